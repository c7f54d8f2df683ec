// The server screen never waits on the event loop: with the account service holding every call
// and a daemon that takes every action and never answers, each key in each section and each
// frame still comes back at once; what waits runs as a command.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;

class ServerNeverBlocksTest : public testing::ServerScreenTest {
 protected:
  void SetUp() override {
    ServerScreenTest::SetUp();
    api_.OnCall("*", [this](const net::Request&) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return released_; });
    });
    procs_->SetExternallyOwned(true);
    auto held = [this] {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return released_; });
    };
    fakes_.control = std::make_shared<host::DaemonControl>(
        host::DaemonChannel{
            .act = [held](std::int64_t, const std::string&, const std::string&) -> kv::Status {
              held();
              return Fail("the daemon did not answer");
            },
            .remove = [held](const Context&, std::int64_t) -> Result<local::ServerDeletion> {
              held();
              return Fail("the daemon did not answer");
            }},
        procs_);
  }
  void TearDown() override {
    Release();
    ServerScreenTest::TearDown();
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(ServerNeverBlocksTest, EveryKeyAndFrameAnswersAtOnce) {
  const std::string dir = Folder("held");
  std::vector<Cmd> started;
  auto loop = std::async(std::launch::async, [&] {
    for (const char* slug : {"minecraft_bedrock", "discordbot"}) {
      auto s = Screen(Game(7, slug, dir), 80, 24);
      for (const auto& c : testing::Flatten(s->Init())) started.push_back(c);
      (void)s->Update(ServerTunnelStatusMsg{.server_id = 7, .active = true, .addr = "n:1"});
      (void)s->Update(ServerExtraPortsMsg{.server_id = 7, .state = {.ok = true, .ports = {{}}}});
      const std::vector<std::string> keys = {
          "tab", "right",  "j",      "k", "down", "up",        "a",         "s",
          "x",   "ctrl+r", "ctrl+k", "w", "r",    "h",         "backspace", "n",
          "p",   "P",      "u",      "X", "C",    "N",         "e",         "+",
          "=",   "-",      "_",      "b", "m",    "shift+tab", "left"};
      for (int section = 1; section <= 8; ++section) {
        (void)Key(*s, std::to_string(section));
        for (const auto& k : keys) {
          started.push_back(Key(*s, k));
          if (!s->State().input_mode.empty()) {
            Type(*s, "1");
            started.push_back(Key(*s, "enter"));
            (void)Key(*s, "esc");
          }
          (void)s->View();
          (void)Key(*s, std::to_string(section));
        }
        (void)s->Update(ServerTickMsg{s.get()});
        (void)s->View();
      }
    }
  });
  // Everything the loop could wait for is held far longer than this.
  if (loop.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the loop waited";
    Release();
  }
  loop.get();
  int work = 0;
  for (const auto& c : started) work += c && !c.Immediate() ? 1 : 0;
  // The keys did start work, none of it on the loop (the power keys one action at a time: the
  // daemon never answers the first).
  EXPECT_GT(work, 40);
}

}  // namespace
}  // namespace kv::tui
