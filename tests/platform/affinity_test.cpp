#include "platform/affinity.h"

#include <gtest/gtest.h>

#include <bit>
#include <future>
#include <thread>

#include "platform/process.h"

namespace kv::platform {
namespace {

// The process takes a mask other than its own, on every thread (one started before the change
// too), and gets its own back.
TEST(Affinity, OwnProcessTakesANewMaskOnEveryThread) {
  EXPECT_GE(LogicalProcessorCount(), 1);
  auto before = ProcessAffinityMask(CurrentPID());
  ASSERT_TRUE(before) << before.error().What();
  if (std::popcount(*before) < 2) GTEST_SKIP() << "this process may run on one processor only";
  const std::uint64_t lowest = *before & (~*before + 1);

  std::promise<void> changed;
  std::promise<Result<std::uint64_t>> seen;
  std::jthread worker([&] {
    changed.get_future().wait();
    seen.set_value(ProcessAffinityMask(0));  // 0: the calling thread
  });
  Status set = SetProcessAffinityMask(CurrentPID(), lowest);
  changed.set_value();
  auto main_mask = ProcessAffinityMask(CurrentPID());
  auto worker_mask = seen.get_future().get();
  ASSERT_TRUE(SetProcessAffinityMask(CurrentPID(), *before));

  ASSERT_TRUE(set) << set.error().What();
  ASSERT_TRUE(main_mask);
  EXPECT_EQ(*main_mask, lowest);
  ASSERT_TRUE(worker_mask);
  EXPECT_EQ(*worker_mask, lowest);
  EXPECT_EQ(*ProcessAffinityMask(CurrentPID()), *before);
}

TEST(Affinity, MissingProcessFails) {
  EXPECT_FALSE(SetProcessAffinityMask(999'999'999, 1));
  EXPECT_FALSE(SetProcessAffinityMask(0, 1));
}

}  // namespace
}  // namespace kv::platform
