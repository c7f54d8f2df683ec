#include "webpanel/detail/console_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kv::webpanel::detail {
namespace {

using namespace std::chrono_literals;

// A socket whose writes block while it is held, as with a browser that stopped reading.
class FakeSocket : public net::WebSocket {
 public:
  Result<std::string> Read() override { return Fail(Error(net::ErrClosed)); }
  Status WriteText(std::string_view text) override { return WriteTexts({&text, 1}); }
  Status WriteTexts(std::span<const std::string_view> texts) override {
    std::unique_lock lk(mu_);
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_ || aborted_; });
    --blocked_;
    if (aborted_) return Fail(Error(net::ErrClosed));
    written_.insert(written_.end(), texts.begin(), texts.end());
    cv_.notify_all();
    return Ok();
  }
  Status WriteBinary(std::string_view) override { return Ok(); }
  void Close(int, std::string_view) override {}
  void Abort() override {
    std::lock_guard lk(mu_);
    aborted_ = true;
    cv_.notify_all();
  }

  void Hold(bool held) {
    std::lock_guard lk(mu_);
    held_ = held;
    cv_.notify_all();
  }
  bool WaitUntilBlocked() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return blocked_ > 0; });
  }
  bool WaitForWritten(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return written_.size() >= n; });
  }
  std::vector<std::string> Written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  bool Aborted() {
    std::lock_guard lk(mu_);
    return aborted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool aborted_ = false;
  int blocked_ = 0;
  std::vector<std::string> written_;
};

TEST(ConsoleOutboxTest, DeliversInOrder) {
  FakeSocket ws;
  ConsoleOutbox box(ws);
  for (int i = 0; i < 500; ++i) box.Push("line " + std::to_string(i));
  ASSERT_TRUE(ws.WaitForWritten(500));
  auto got = ws.Written();
  for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], "line " + std::to_string(i));
  EXPECT_FALSE(ws.Aborted());
}

TEST(ConsoleOutboxTest, AReaderThatFallsBehindIsDroppedWithoutBlockingThePusher) {
  FakeSocket ws;
  ws.Hold(true);
  ConsoleOutbox box(ws, {}, /*max_lines=*/100, /*max_bytes=*/1 << 20);
  auto start = std::chrono::steady_clock::now();
  // The writer takes the first line and blocks on it; the queue then fills up and overflows.
  for (int i = 0; i < 1000; ++i) box.Push("x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(box.Dropped());
  EXPECT_TRUE(ws.Aborted());
  box.Stop();
  EXPECT_TRUE(ws.Written().empty());
}

TEST(ConsoleOutboxTest, TheByteBoundCountsToo) {
  FakeSocket ws;
  ws.Hold(true);
  ConsoleOutbox box(ws, {}, 1000, /*max_bytes=*/64);
  box.Push(std::string(10, 'a'));  // taken by the writer, which then blocks
  ASSERT_TRUE(ws.WaitUntilBlocked());
  box.Push(std::string(60, 'b'));
  EXPECT_FALSE(box.Dropped());
  box.Push(std::string(10, 'c'));
  EXPECT_TRUE(box.Dropped());
}

TEST(ConsoleOutboxTest, NothingGoesOutOnceTheSessionIsInvalid) {
  FakeSocket ws;
  std::atomic<bool> valid{true};
  ConsoleOutbox box(ws, [&] { return valid.load(); });
  box.Push("before");
  ASSERT_TRUE(ws.WaitForWritten(1));
  valid = false;
  box.Push("after");
  for (int i = 0; i < 200 && !box.Dropped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(box.Dropped());
  EXPECT_TRUE(ws.Aborted());
  EXPECT_EQ(ws.Written(), std::vector<std::string>{"before"});
}

TEST(ConsoleOutboxTest, AFailedWriteDropsTheConnection) {
  FakeSocket ws;
  ws.Abort();
  ConsoleOutbox box(ws);
  box.Push("one");
  for (int i = 0; i < 200 && !box.Dropped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(box.Dropped());
  box.Push("ignored");
  box.Stop();
}

}  // namespace
}  // namespace kv::webpanel::detail
