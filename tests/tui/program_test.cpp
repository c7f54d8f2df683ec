#include "tui/runtime/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "tui_support.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;
using testing::VirtualScreen;

// A console the test types into; it draws what it is sent on a virtual screen and records how
// the loop waited.
class FakeConsole : public Console {
 public:
  FakeConsole(int w, int h) : size_{w, h}, screen_(w, h) {}

  Result<platform::TerminalSize> Size() override {
    std::lock_guard lk(mu_);
    return size_;
  }
  Status Write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    screen_.Apply(bytes);
    return Ok();
  }
  Result<platform::TerminalEvents> Wait(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lk(mu_);
    waits_.push_back(timeout);
    auto ready = [this] { return woken_ || !events_.empty(); };
    if (timeout) {
      cv_.wait_for(lk, *timeout, ready);
    } else {
      cv_.wait(lk, ready);
    }
    woken_ = false;
    if (events_.empty()) return platform::TerminalEvents{};
    auto ev = std::move(events_.front());
    events_.pop_front();
    return ev;
  }
  void Wake() override {
    std::lock_guard lk(mu_);
    woken_ = true;
    cv_.notify_all();
  }

  void Type(std::string bytes) { push({.input = std::move(bytes)}); }
  void Resize(int w, int h) {
    {
      std::lock_guard lk(mu_);
      size_ = {w, h};
      screen_ = VirtualScreen(w, h);
    }
    push({.resized = true});
  }
  void End() { push({.ended = true}); }

  std::string Screen() {
    std::lock_guard lk(mu_);
    return screen_.Text();
  }
  // Waits made without a time-out: the loop was idle and asleep.
  int IdleWaits() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& w : waits_) n += !w.has_value();
    return n;
  }
  bool SawTimedWait() {
    std::lock_guard lk(mu_);
    for (const auto& w : waits_) {
      if (w && *w > 0ms) return true;
    }
    return false;
  }

 private:
  void push(platform::TerminalEvents e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  platform::TerminalSize size_;
  VirtualScreen screen_;
  std::deque<platform::TerminalEvents> events_;
  bool woken_ = false;
  std::vector<std::optional<std::chrono::milliseconds>> waits_;
};

struct Note {
  std::string text;
};

// Logs what reaches it; keys start commands. Its view is the log.
class LogModel : public Model {
 public:
  Cmd Init() override {
    return Cmd([] { return Msg(Note{"init"}); });
  }
  Cmd Update(const Msg& msg) override {
    std::lock_guard lk(mu_);
    quiet_ = false;
    if (auto* k = msg.As<KeyMsg>(); k && k->key == "n") {  // changes nothing shown
      quiet_ = true;
      ++quiet_keys_;
      return {};
    }
    if (auto* n = msg.As<Note>()) log_.push_back(n->text);
    if (auto* s = msg.As<WindowSizeMsg>()) {
      log_.push_back("size " + std::to_string(s->width) + "x" + std::to_string(s->height));
    }
    auto* k = msg.As<KeyMsg>();
    if (k == nullptr) return {};
    log_.push_back("key " + k->key);
    if (k->key == "q") return Quit();
    if (k->key == "s") {
      return Sequence({Cmd([] {
                         std::this_thread::sleep_for(30ms);
                         return Msg(Note{"slow first"});
                       }),
                       Cmd([] { return Msg(Note{"second"}); })});
    }
    if (k->key == "b") {
      return Batch({Cmd([] { return Msg(Note{"one"}); }), Cmd(), Cmd::Of(Note{"at once"})});
    }
    if (k->key == "t") return Tick(10ms, [](auto) { return Msg(Note{"tick"}); });
    if (k->key == "w") {
      return Cmd([this] {
        release_.wait();
        return Msg(Note{"late"});
      });
    }
    if (k->key == "W") {
      return Cmd::Wait([this] {
        release_.wait();
        return Msg(Note{"waited"});
      });
    }
    if (k->key == "V") {  // a wait that ends at once
      return Cmd::Wait([] { return Msg(Note{"not held"}); });
    }
    if (k->key == "S") {  // a sequence that holds a wait
      return Sequence({Cmd::Wait([this] {
                         release_.wait();
                         return Msg(Note{"waited"});
                       }),
                       Cmd([] { return Msg(Note{"after the wait"}); })});
    }
    return {};
  }
  std::string View() override {
    std::lock_guard lk(mu_);
    ++views_;
    std::string out;
    for (size_t i = log_.size() > 8 ? log_.size() - 8 : 0; i < log_.size(); ++i) {
      if (!out.empty()) out += '\n';
      out += log_[i];
    }
    return out;
  }

  bool Changed() const override { return !quiet_; }
  int QuietKeys() {
    std::lock_guard lk(mu_);
    return quiet_keys_;
  }

  std::vector<std::string> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  bool Logged(const std::string& s) { return Count(s) > 0; }
  long Count(const std::string& s) {
    auto l = Log();
    return std::count(l.begin(), l.end(), s);
  }
  int Views() {
    std::lock_guard lk(mu_);
    return views_;
  }
  void Release() {
    std::lock_guard lk(mu_);
    if (!released_set_) released_.set_value();
    released_set_ = true;
  }

 private:
  std::promise<void> released_;
  std::shared_future<void> release_ = released_.get_future().share();
  bool released_set_ = false;
  std::mutex mu_;
  std::vector<std::string> log_;
  int views_ = 0;
  bool quiet_ = false;
  int quiet_keys_ = 0;
};

using kv::testing::WaitUntil;

class ProgramTest : public ::testing::Test {
 protected:
  void Start(ProgramOptions opts = {}) {
    program_ = std::make_unique<Program>(model_, console_, opts);
    done_ = std::async(std::launch::async, [this] { return program_->Run(); });
  }
  void TearDown() override {
    model_.Release();
    if (done_.valid()) console_.End();  // a failed test must not leave the loop running
  }
  Status Finish() {
    EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
    return done_.get();
  }

  FakeConsole console_{40, 10};
  LogModel model_;
  std::unique_ptr<Program> program_;
  std::future<Status> done_;
};

TEST_F(ProgramTest, RunsInitUpdateAndViewUntilQuit) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return model_.Logged("init"); }));
  console_.Type("xy");
  ASSERT_TRUE(WaitUntil([&] { return console_.Screen().ends_with("key x\nkey y"); }))
      << console_.Screen();
  // The size comes first, before anything the user does.
  EXPECT_EQ(model_.Log().front(), "size 40x10");
  console_.Type("q");
  ASSERT_TRUE(Finish());
}

TEST_F(ProgramTest, BatchSequenceAndTick) {
  Start();
  console_.Type("s");
  console_.Type("b");
  console_.Type("t");
  ASSERT_TRUE(WaitUntil(
      [&] { return model_.Logged("second") && model_.Logged("one") && model_.Logged("tick"); }));
  auto log = model_.Log();
  auto at = [&](const std::string& s) {
    return std::find(log.begin(), log.end(), s) - log.begin();
  };
  EXPECT_LT(at("slow first"), at("second"));  // a sequence waits for each message
  EXPECT_LT(at("at once"), at("key t"));      // a plain value is delivered without a worker
  console_.Type("q");
  ASSERT_TRUE(Finish());
}

TEST(Commands, ABatchInsideABatchIsItsCommands) {
  Cmd a([] { return Msg(Note{"a"}); });
  Cmd w = Cmd::Wait([] { return Msg(Note{"w"}); });
  Cmd all = Batch({Batch({a, Cmd(), w}), Cmd::Of(Note{"now"}), Batch({})});
  auto* b = all.Run().As<BatchMsg>();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->cmds.size(), 3u);
  EXPECT_FALSE(b->cmds[0].Waits());
  EXPECT_TRUE(b->cmds[1].Waits());
  EXPECT_TRUE(b->cmds[2].Immediate());
  EXPECT_FALSE(Batch({Batch({a})}).Immediate());  // a batch of one is that command
}

TEST_F(ProgramTest, WaitsNeverHoldUpQuickCommands) {
  Start({.workers = 2, .wait_workers = 2});
  // More waits than there are workers of either kind, one of them inside a sequence.
  console_.Type("WWWSW");
  ASSERT_TRUE(WaitUntil([&] { return model_.Count("key W") == 4 && model_.Logged("key S"); }));
  console_.Type("b");
  EXPECT_TRUE(WaitUntil([&] { return model_.Logged("one"); }));
  EXPECT_FALSE(model_.Logged("waited"));
  // Once they may end, the waits that queued run too, each sequence in its order.
  model_.Release();
  EXPECT_TRUE(WaitUntil([&] { return model_.Count("waited") == 5; }));
  EXPECT_TRUE(WaitUntil([&] { return model_.Logged("after the wait"); }));
  console_.Type("q");
  ASSERT_TRUE(Finish());
}

TEST_F(ProgramTest, WaitsThatDoNotEndNeverHoldUpAnotherWait) {
  // Every wait worker held, and more held waits than workers: the pool grows for the next.
  Start({.workers = 1, .wait_workers = 2, .max_wait_workers = 8});
  console_.Type("WWWWW");
  ASSERT_TRUE(WaitUntil([&] { return model_.Count("key W") == 5; }));
  console_.Type("V");
  EXPECT_TRUE(WaitUntil([&] { return model_.Logged("not held"); }));
  EXPECT_FALSE(model_.Logged("waited"));
  // Past the most workers, waits queue until one ends.
  console_.Type("WWWV");
  ASSERT_TRUE(WaitUntil([&] { return model_.Count("key V") == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(model_.Count("not held"), 1);
  model_.Release();
  EXPECT_TRUE(WaitUntil([&] { return model_.Count("waited") == 8 && model_.Count("not held") == 2; }));
  console_.Type("q");
  ASSERT_TRUE(Finish());
}

TEST_F(ProgramTest, IdleLoopSleepsWithoutATimeOut) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return model_.Logged("init"); }));
  ASSERT_TRUE(WaitUntil([&] { return console_.IdleWaits() > 0; }));
  console_.Type("q");
  ASSERT_TRUE(Finish());
}

TEST_F(ProgramTest, FramesAreLimited) {
  // With a frame interval longer than the test, only the first frame is ever drawn.
  Start({.frame = std::chrono::hours(1)});
  console_.Type("a");
  console_.Type("b");
  console_.Type("c");
  ASSERT_TRUE(WaitUntil([&] { return model_.Logged("key c"); }));
  console_.Type("q");
  ASSERT_TRUE(Finish());
  EXPECT_EQ(model_.Views(), 1);
}

TEST_F(ProgramTest, AMessageThatChangesNothingShownDrawsNoFrame) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return model_.Logged("init"); }));
  console_.Type("x");
  ASSERT_TRUE(WaitUntil([&] { return console_.Screen().ends_with("key x"); }));
  ASSERT_TRUE(WaitUntil([&] { return console_.IdleWaits() > 0; }));
  const int views = model_.Views();
  for (int i = 1; i <= 3; ++i) {
    console_.Type("n");
    ASSERT_TRUE(WaitUntil([&] { return model_.QuietKeys() == i; }));
    std::this_thread::sleep_for(40ms);  // past a frame's pause
  }
  EXPECT_EQ(model_.Views(), views);
  // The next change is drawn as always, and a resize repaints whatever the model says.
  console_.Type("y");
  ASSERT_TRUE(WaitUntil([&] { return console_.Screen().ends_with("key y"); }));
  const int drawn = model_.Views();
  EXPECT_GT(drawn, views);
  console_.Resize(30, 6);
  ASSERT_TRUE(WaitUntil([&] { return model_.Views() > drawn; }));
  console_.Type("q");
  ASSERT_TRUE(Finish());
}

TEST_F(ProgramTest, LoneEscIsSettledAfterTheWait) {
  Start({.esc_wait = 10ms});
  console_.Type("\x1b");
  ASSERT_TRUE(WaitUntil([&] { return model_.Logged("key esc"); }));
  EXPECT_TRUE(console_.SawTimedWait());
  console_.Type("\x1b[A");  // a whole sequence in one read needs no waiting
  ASSERT_TRUE(WaitUntil([&] { return model_.Logged("key up"); }));
  console_.End();
  ASSERT_TRUE(Finish());
}

TEST_F(ProgramTest, ResizeRepaintsAndTellsTheModel) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return model_.Logged("init"); }));
  console_.Resize(50, 12);
  ASSERT_TRUE(WaitUntil([&] { return model_.Logged("size 50x12"); }));
  // The fresh screen shows the whole frame again.
  ASSERT_TRUE(WaitUntil([&] { return console_.Screen().find("size 40x10") != std::string::npos; }));
  console_.End();
  ASSERT_TRUE(Finish());
}

TEST_F(ProgramTest, MessagesAfterTheEndAreDropped) {
  Start();
  console_.Type("w");  // a command that is still running when the loop ends
  ASSERT_TRUE(WaitUntil([&] { return model_.Logged("key w"); }));
  console_.Type("q");
  ASSERT_TRUE(Finish());
  program_->Send(Note{"after"});
  model_.Release();
  program_.reset();  // waits for the command; its message goes nowhere
  EXPECT_FALSE(model_.Logged("late"));
  EXPECT_FALSE(model_.Logged("after"));
}

}  // namespace
}  // namespace kv::tui
