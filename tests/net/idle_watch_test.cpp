#include "net/idle_watch.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/wait.h"

namespace kv::net {
namespace {

using namespace std::chrono_literals;

TEST(IdleWatchTest, FiresOnceTheTransferGoesQuietAndNotWhileItMoves) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  IdleWatch w(150ms, std::move(cancel));
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(25ms);
    w.Touch();
  }
  EXPECT_FALSE(w.Fired());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(kv::testing::WaitUntil([&] { return w.Fired(); }, 5s));
  EXPECT_TRUE(ctx.Done());
}

// Transfers end at any moment of the watch's wait, also just as it runs out: every watch must
// let its thread go, or the transfer that owns it never returns.
TEST(IdleWatchTest, EndsAtOnceWheneverItIsDropped) {
  for (int i = 0; i < 3000; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    IdleWatch w(std::chrono::milliseconds(i % 3), std::move(cancel));
    if (i % 5 == 0) std::this_thread::yield();
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto started = std::chrono::steady_clock::now();
  { IdleWatch w(1h, std::move(cancel)); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace kv::net
