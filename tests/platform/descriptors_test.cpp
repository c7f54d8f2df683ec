// The process's descriptor limit: read, and raised as far as the system lets it.
#include "platform/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace kv::platform {
namespace {

// Puts the process's limits back as they were.
class LimitGuard {
 public:
  LimitGuard() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~LimitGuard() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  LimitGuard guard;
  rlimit low = guard.saved();
  ASSERT_GE(low.rlim_max, 512u);
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(DescriptorLimit(), 256u);

  std::uint64_t raised = RaiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, guard.saved().rlim_max);
  EXPECT_EQ(raised, static_cast<std::uint64_t>(now.rlim_cur));
  EXPECT_EQ(DescriptorLimit(), raised);
  // Already as high as it goes: nothing changes.
  EXPECT_EQ(RaiseDescriptorLimit(), raised);
}

}  // namespace
}  // namespace kv::platform
