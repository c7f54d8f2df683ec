// The screens never wait on the event loop: with the preference store locked by another
// program and a daemon that does not answer, every key and every frame still comes back at
// once, and what waits runs as a command.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/terminal_panel.h"
#include "fakes.h"
#include "host/host.h"
#include "platform/files.h"
#include "session/store.h"
#include "support/black_hole.h"
#include "support/fake_account_api.h"
#include "support/temp_config.h"
#include "tui/servers.h"
#include "tui/settings.h"
#include "tui_support.h"
#include "webpanel/service.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;
using testing::Flatten;
using testing::Plain;
using testing::Yield;

constexpr const char* kOwnerEmail = "ana@example.com";

class NeverBlocksTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 1, .email = kOwnerEmail, .password = "pw"});
    // The web panel in front of a daemon: its port is the stored preference and whether it
    // runs is asked of the daemon, whose address leads into a black hole.
    service_.SetExternalHost();
    kv::testing::WriteAll(config_.ConfigDir() + "/daemon-control.json",
                          base::Json({{"url", hole_.URL()}, {"secret", "s"}, {"pid", 1}}).dump());
    auto lock = platform::FileLock::Acquire(config_.ConfigDir() + "/prefs.json.lock");
    ASSERT_TRUE(lock.has_value());
    lock_ = std::move(*lock);
    fakes_.prefs->Put("ui_pref", "web");
    fakes_.prefs->Hold();
    fakes_.panel = panel_;
    svc_ = fakes_.Make(testing::TestClient(kOwnerEmail, api_.IssueToken(kOwnerEmail), api_.URL(), store_));
  }
  void TearDown() override { Release(); }
  void Release() {
    fakes_.prefs->Release();
    lock_ = platform::FileLock();
  }

  // Runs `fn` as the loop would. Everything it could wait for is held far longer than the limit
  // here, so a call that waits shows as a failure rather than as a slow test.
  void OnTheLoop(const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the loop waited";
      Release();
    }
    done.get();
  }

  kv::testing::FakeAccountAPI api_;
  kv::testing::BlackHole hole_;
  // Every lock file is waited for far longer than a loop may wait.
  std::shared_ptr<session::Store> store_ =
      std::make_shared<session::Store>(session::Store::Options{.lock_timeout = 60s});
  host::Host host_{nullptr, nullptr, {.store = store_}};
  webpanel::Service service_{host_, 0};
  cli::TerminalPanel panel_{service_, host_};
  platform::FileLock lock_;
  testing::TestServices fakes_;
  std::shared_ptr<const Services> svc_;
};

TEST_F(NeverBlocksTest, TheListAndTheSettingsAnswerEveryKey) {
  std::shared_ptr<GlobalSettingsScene> settings;
  std::vector<Cmd> waits, list_waits;
  OnTheLoop([&] {
    auto list = newServersScene(svc_, NewStyles());
    (void)list->Update(WindowSizeMsg{.width = 80, .height = 24});
    // The list's reload: the account's replies in a quick command, the panel's state in a wait.
    for (const auto& c : Flatten(list->Init())) {
      if (c.Waits()) {
        list_waits.push_back(c);
      } else if (!c.Immediate()) {
        (void)list->Update(c.Run());
      }
    }
    EXPECT_NE(Plain(list->View()).find("No owned servers yet."), std::string::npos);
    Msg next = Yield(list->Update(KeyMsg{.key = "g"}));
    ASSERT_NE(next.As<SceneSwitchMsg>(), nullptr);
    settings = std::dynamic_pointer_cast<GlobalSettingsScene>(next.As<SceneSwitchMsg>()->next);
    ASSERT_NE(settings, nullptr);
    (void)settings->Update(WindowSizeMsg{.width = 80, .height = 24});
    for (const auto& c : Flatten(settings->Init())) {
      // The account's replies come from a quick command; the store and the panel only from
      // a wait (the list's is still under way).
      if (c.Waits()) {
        waits.push_back(c);
      } else {
        (void)settings->Update(c.Run());
      }
    }
    EXPECT_NE(Plain(settings->View()).find("General · Settings"), std::string::npos);
    EXPECT_EQ(settings->LineFor(6), "Web panel         port …  ");
    // Every row, its Enter and the way back out of an input. The default experience, not
    // known yet, is changed where it is stored.
    for (int row = 0; row < GlobalSettingsScene::kRows; ++row) {
      Cmd c = settings->Update(KeyMsg{.key = "enter"});
      if (row == 0) {
        EXPECT_TRUE(c.Waits());
      }
      if (settings->InputMode() != SettingsInput::kNone)
        (void)settings->Update(KeyMsg{.key = "esc"});
      (void)settings->View();
      (void)settings->Update(KeyMsg{.key = "down"});
    }
    (void)settings->Update(KeyMsg{.key = "r"});
    (void)settings->View();
  });
  // One read of this PC's settings for the whole UI: the list's, still waiting, serves the
  // settings too.
  ASSERT_EQ(list_waits.size(), 1u);
  EXPECT_TRUE(waits.empty());
  EXPECT_FALSE(settings->UIPref().has_value());  // nobody could read it yet

  // Once the store and the daemon answer, the screen then current shows what they said.
  auto read = std::async(std::launch::async, [&] { return list_waits[0].Run(); });
  Release();
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  (void)settings->Update(read.get());
  EXPECT_EQ(settings->UIPref(), "web");
  EXPECT_EQ(Plain(settings->LineFor(6)), "Web panel         port 8090  stopped");
}

}  // namespace
}  // namespace kv::tui
