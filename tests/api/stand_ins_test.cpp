// The HTTP stand-ins the account client's tests run against: dozens of them start and go in one
// run of the program, so each must take its threads along when it goes.
#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_http_server.h"
#include "support/process_threads.h"
#include "support/wait.h"

namespace kv::testing {
namespace {

TEST(StandInsTest, ServersThatGoLeaveNoThreadBehind) {
  const size_t before = ThreadsOfThisProcess();
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 12; ++i) {
    FakeHttpServer a, b;
    EXPECT_NE(a.Port(), b.Port());
  }
  size_t after = 0;
  EXPECT_TRUE(WaitUntil([&] { return (after = ThreadsOfThisProcess()) <= before + 2; }))
      << before << " threads before, " << after << " after";
}

}  // namespace
}  // namespace kv::testing
