#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace kv::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, DestructionCancelsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    TaskGroup g;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(g.Spawn([&](const Context& ctx) {
        ctx.Wait();
        ++ended;
      }));
    }
    EXPECT_EQ(g.Running(), 3u);
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroup, FinishedTasksAreReapedAndAClosedGroupRunsNothing) {
  TaskGroup g;
  // A promise, not a std::latch: the Windows build's latch waits on the C++ library's emulated
  // atomic wait, which now and then misses its wake-up on a loaded machine.
  std::promise<void> done;
  g.Spawn([&](const Context&) { done.set_value(); });
  done.get_future().wait();
  for (int i = 0; i < 200 && g.Running() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(g.Running(), 0u);
  g.Reap();
  g.Close();
  bool ran = false;
  EXPECT_FALSE(g.Spawn([&](const Context&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(g.Closed());
  g.Close();  // a second close is harmless
}

TEST(TaskGroup, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup g(parent);
  std::atomic<bool> saw{false};
  g.Spawn([&](const Context& ctx) {
    ctx.Wait();
    saw = true;
  });
  cancel();
  g.Close();
  EXPECT_TRUE(saw.load());
}

TEST(TaskGroup, ATaskMayCloseItsOwnGroup) {
  auto g = std::make_shared<TaskGroup>();
  std::promise<void> closed;
  auto was_closed = closed.get_future();
  g->Spawn([&, raw = g.get()](const Context&) {
    raw->Close();
    closed.set_value();
  });
  was_closed.wait();
  EXPECT_TRUE(g->Closed());
}

}  // namespace
}  // namespace kv::base
