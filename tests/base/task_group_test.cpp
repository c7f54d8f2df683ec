#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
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
  std::latch done(1);
  g.Spawn([&](const Context&) { done.count_down(); });
  done.wait();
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
  std::latch closed(1);
  g->Spawn([&, raw = g.get()](const Context&) {
    raw->Close();
    closed.count_down();
  });
  closed.wait();
  EXPECT_TRUE(g->Closed());
}

}  // namespace
}  // namespace kv::base
