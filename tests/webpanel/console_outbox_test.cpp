/*
 * Tests how ConsoleOutbox passes console lines to a WebSocket, using a fake socket that keeps
 * queued texts in memory. The tests push batches or a backlog, then compare what the socket holds
 * with what was pushed and check whether the outbox dropped the connection. A full socket or an
 * invalid session must end in a drop and an abort, while a backlog that is too large is only
 * trimmed.
 */
#include "webpanel/detail/console_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kv::webpanel::detail {
namespace {

// A socket that records what is queued; it refuses once `room` messages are in.
class FakeSocket : public net::WebSocket {
 public:
  // The default leaves the queue practically unlimited, so only tests that pass a room see a
  // refusal.
  explicit FakeSocket(size_t room = SIZE_MAX) : room_(room) {}
  const Context& Ctx() const override { return ctx_; }
  Result<std::string> Read() override { return Fail(Error(net::ErrClosed)); }
  Status WriteText(std::string_view) override { return Ok(); }
  Status WriteTexts(std::span<const std::string_view>) override { return Ok(); }
  Status WriteBinary(std::string_view) override { return Ok(); }
  void Close(int, std::string_view) override {}
  // A batch is taken whole or not at all. With room 3 and two texts queued, a batch of two would
  // make four, so neither is stored. After Abort, any batch is refused.
  bool QueueTexts(std::span<const std::string_view> texts) override {
    std::lock_guard lk(mu_);
    if (aborted_ || queued_.size() + texts.size() > room_) return false;
    queued_.insert(queued_.end(), texts.begin(), texts.end());
    return true;
  }
  void Serve(net::WebSocketEvents) override {}
  void Abort() override {
    std::lock_guard lk(mu_);
    aborted_ = true;
  }

  // Returns a copy made under the lock, so the caller can compare it without holding mu_.
  std::vector<std::string> Queued() {
    std::lock_guard lk(mu_);
    return queued_;
  }
  bool Aborted() {
    std::lock_guard lk(mu_);
    return aborted_;
  }

 private:
  const size_t room_;
  Context ctx_ = Context::Background();
  std::mutex mu_;
  bool aborted_ = false;
  std::vector<std::string> queued_;
};

using Lines = std::vector<std::string>;

TEST(ConsoleOutboxTest, QueuesEveryLineInOrder) {
  auto ws = std::make_shared<FakeSocket>();
  ConsoleOutbox box(ws);
  Lines want;
  for (int b = 0; b < 5; ++b) {
    Lines batch;
    for (int i = 0; i < 100; ++i) batch.push_back("line " + std::to_string(b * 100 + i));
    want.insert(want.end(), batch.begin(), batch.end());
    box.Push(batch);
  }
  EXPECT_EQ(ws->Queued(), want);
  EXPECT_FALSE(box.Dropped());
  EXPECT_FALSE(ws->Aborted());
}

TEST(ConsoleOutboxTest, ASocketThatCannotTakeABatchIsDroppedAndGetsNothingMore) {
  auto ws = std::make_shared<FakeSocket>(/*room=*/3);
  ConsoleOutbox box(ws);
  box.Push(Lines{"a", "b"});
  box.Push(Lines{"c", "d"});  // one too many: the browser fell behind
  EXPECT_TRUE(box.Dropped());
  EXPECT_TRUE(ws->Aborted());
  // One more line would still fit in the room of 3; it stays out because the drop is final.
  box.Push(Lines{"e"});
  EXPECT_EQ(ws->Queued(), (Lines{"a", "b"}));
}

TEST(ConsoleOutboxTest, NothingGoesOutOnceTheSessionIsInvalid) {
  auto ws = std::make_shared<FakeSocket>();
  std::atomic<bool> valid{true};
  // The outbox keeps asking this check, so flipping valid between two pushes takes effect on the
  // second.
  ConsoleOutbox box(ws, [&] { return valid.load(); });
  box.Push(Lines{"before"});
  valid = false;
  box.Push(Lines{"after"});
  EXPECT_TRUE(box.Dropped());
  EXPECT_TRUE(ws->Aborted());
  EXPECT_EQ(ws->Queued(), Lines{"before"});
}

TEST(ConsoleOutboxTest, TheBacklogKeepsTheNewestLinesThatFit) {
  const size_t big = ConsoleOutbox::kMaxBacklogBytes / 2;
  struct Case {
    std::string name;
    Lines backlog;
    size_t sent;  // the newest this many lines go out
  };
  // Lines count from the newest back, up to the byte bound. Of three half-size lines, b and c fit
  // and a does not. In the third case the newest line alone is too big, so nothing goes out: "old"
  // is not sent in its place.
  const std::vector<Case> cases = {
      {"a usual backlog", Lines(1000, std::string(120, 'x')), 1000},
      {"giant lines", {std::string(big, 'a'), std::string(big, 'b'), std::string(big, 'c')}, 2},
      {"one line beyond the bound",
       {"old", std::string(ConsoleOutbox::kMaxBacklogBytes + 1, 'z')},
       0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = std::make_shared<FakeSocket>();
    ConsoleOutbox box(ws);
    box.PushBacklog(c.backlog);
    EXPECT_EQ(ws->Queued(), Lines(c.backlog.end() - static_cast<long>(c.sent), c.backlog.end()));
    // Trimming a backlog is normal and must not count as a browser that fell behind.
    EXPECT_FALSE(box.Dropped());
  }
}

}  // namespace
}  // namespace kv::webpanel::detail
