#include "platform/affinity.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace kv::platform {
namespace {

TEST(Affinity, OwnProcessKeepsItsMask) {
  EXPECT_GE(LogicalProcessorCount(), 1);
  auto before = ProcessAffinityMask(CurrentPID());
  ASSERT_TRUE(before) << before.error().What();
  ASSERT_TRUE(SetProcessAffinityMask(CurrentPID(), *before));
  EXPECT_EQ(*ProcessAffinityMask(CurrentPID()), *before);
}

TEST(Affinity, MissingProcessFails) {
  EXPECT_FALSE(SetProcessAffinityMask(999'999'999, 1));
  EXPECT_FALSE(SetProcessAffinityMask(0, 1));
}

}  // namespace
}  // namespace kv::platform
