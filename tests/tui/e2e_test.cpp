// The real program in a real terminal (tmux) against the stand-in account service: first-run
// choices, the server list, signing out and in again, the language picker and quitting.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "base/version.h"
#include "platform/spawn.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "tmux.h"
#include "tui/style/text.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOwner = "owner@devcloud.test";
constexpr const char* kPassword = "e2e-pass-1";

// The stand-in cloud, running until the end of the test.
class Cloud {
 public:
  explicit Cloud(const std::string& root) {
    auto child = platform::Spawn(
        {.program = KV_DEVCLOUD_PATH,
         .args = {"--root", root, "--panel-port", std::to_string(kv::testing::FreePort()),
                  "--owner-password", kPassword}},
        {.out = true, .err_to_out = true});
    if (!child) {
      ADD_FAILURE() << child.error().What();
      return;
    }
    child_ = std::move(*child);
    out_ = child_->TakeStdout();
    std::string text;
    char buf[1024];
    while (text.find("devcloud: ready") == std::string::npos) {
      auto n = out_->Read(buf, sizeof buf);
      if (!n || *n == 0) {
        ADD_FAILURE() << "devcloud did not start: " << text;
        return;
      }
      text.append(buf, *n);
    }
    for (const auto& line : base::Split(text, '\n')) {
      if (auto eq = line.find('='); eq != std::string::npos)
        env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  const std::string& Var(const std::string& k) { return env_[k]; }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::unique_ptr<platform::PipeReader> out_;
  std::map<std::string, std::string> env_;
};

// The screen once it shows `marker` and has stopped changing.
std::string settled(const testing::Tmux& tmux, const std::string& marker) {
  std::string screen;
  EXPECT_TRUE(tmux.WaitFor(marker, &screen)) << "waiting for " << marker << " on:\n" << screen;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    std::string again = tmux.Capture();
    if (again == screen) break;
    screen = again;
  }
  return screen;
}

const std::string kVer = "v" + std::string(kVersion);

TEST(TuiEndToEnd, FirstRunSignInListLanguageAndQuit) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  Cloud cloud(dir.Root() + "/cloud");
  ASSERT_FALSE(cloud.Var("APPDATA").empty());
  const std::string home = cloud.Var("HOME");
  const std::string script = dir.Root() + "/run.sh";
  kv::testing::WriteAll(script, "export KESTROVA_API_URL='" + cloud.Var("KESTROVA_API_URL") +
                                    "' APPDATA='" + cloud.Var("APPDATA") + "' HOME='" + home +
                                    "' XDG_CONFIG_HOME='" + home + "/.config' XDG_CACHE_HOME='" +
                                    home +
                                    "/.cache' KV_NO_SERVICE=1 KV_TEST_SCHEDULER=/dev/null "
                                    "KESTROVA_IP_ECHO_URLS=http://127.0.0.1:9\n'" KV_BINARY_PATH
                                    "'\necho \"exit=$?\"\nsleep 60\n");
  testing::Tmux tmux(100, 30, "sh " + script);

  // A stored session and no ui_pref: the first-run choices.
  EXPECT_EQ(
      settled(tmux, "Welcome to Kestrova"),
      R"(  Kestrova  /  Welcome                                                                …  )" +
          kVer + R"(
  ────────────────────────────────────────────────────────────────────────────────────────────────
                ██╗  ██╗███████╗███████╗████████╗██████╗  ██████╗ ██╗   ██╗ █████╗
                ██║ ██╔╝██╔════╝██╔════╝╚══██╔══╝██╔══██╗██╔═══██╗██║   ██║██╔══██╗
                █████╔╝ █████╗  ███████╗   ██║   ██████╔╝██║   ██║██║   ██║███████║
                ██╔═██╗ ██╔══╝  ╚════██║   ██║   ██╔══██╗██║   ██║╚██╗ ██╔╝██╔══██║
                ██║  ██╗███████╗███████║   ██║   ██║  ██║╚██████╔╝ ╚████╔╝ ██║  ██║
                ╚═╝  ╚═╝╚══════╝╚══════╝   ╚═╝   ╚═╝  ╚═╝ ╚═════╝   ╚═══╝  ╚═╝  ╚═╝

                                        Welcome to Kestrova
     Choose your language, theme and how servers open. You can change these later in Settings.

                                            01  Language
                                  < 🇬🇧 English (United Kingdom) >

                                           02  Appearance
                                                OLED

                                   03  Default server experience
                                             Web panel
                          Choose how a server opens from the server list.

                                              Continue





  ────────────────────────────────────────────────────────────────────────────────────────────────
    ↑/↓ navigate   ←/→ choose   Enter Continue   q quit)");

  tmux.Keys({"Right"});
  EXPECT_NE(settled(tmux, "Português (Portugal)").find("< 🇵🇹 Português (Portugal) >"),
            std::string::npos);
  tmux.Keys({"Left", "Down", "Down", "Down", "Enter"});
  const std::string list = settled(tmux, "Demo World");
  EXPECT_EQ(
      list,
      R"(  Kestrova  /  Servers                                              owner@devcloud.test  )" +
          kVer + R"(
  ────────────────────────────────────────────────────────────────────────────────────────────────
                ██╗  ██╗███████╗███████╗████████╗██████╗  ██████╗ ██╗   ██╗ █████╗
                ██║ ██╔╝██╔════╝██╔════╝╚══██╔══╝██╔══██╗██╔═══██╗██║   ██║██╔══██╗
                █████╔╝ █████╗  ███████╗   ██║   ██████╔╝██║   ██║██║   ██║███████║
                ██╔═██╗ ██╔══╝  ╚════██║   ██║   ██╔══██╗██║   ██║╚██╗ ██╔╝██╔══██║
                ██║  ██╗███████╗███████║   ██║   ██║  ██║╚██████╔╝ ╚████╔╝ ██║  ██║
                ╚═╝  ╚═╝╚══════╝╚══════╝   ╚═╝   ╚═╝  ╚═╝ ╚═════╝   ╚═══╝  ╚═╝  ╚═╝

                   #     Server                  Game              Status
                  ────────────────────────────────────────────────────────────────
                   1     Demo World              Terraria          ○ offline
















  ────────────────────────────────────────────────────────────────────────────────────────────────
    ↑↓/jk navigate   ↵ open in web panel   g language   r refresh   l logout   q quit)");

  // A new window size reaches the program and the frame is laid out again for it.
  tmux.Run({"resize-window", "-x", "120", "-y", "35"});
  std::vector<std::string> wide;
  for (int i = 0; i < 100 && (wide.empty() || Width(wide[0]) != 118); ++i) {
    std::this_thread::sleep_for(100ms);
    wide = Lines(tmux.Capture());
  }
  EXPECT_EQ(wide.size(), 35u);
  ASSERT_FALSE(wide.empty());
  EXPECT_EQ(Width(wide[0]), 118);  // the header spans the new width, less the margins
  tmux.Run({"resize-window", "-x", "100", "-y", "30"});
  for (int i = 0; i < 100 && tmux.Capture() != list; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tmux.Capture(), list);

  // Signing out leads to the sign-in; signing in comes back to the list.
  tmux.Keys({"l"});
  EXPECT_EQ(settled(tmux, "Sign in to manage"), R"(



                        ██╗  ██╗███████╗███████╗████████╗██████╗  ██████╗ ██╗   ██╗ █████╗
                        ██║ ██╔╝██╔════╝██╔════╝╚══██╔══╝██╔══██╗██╔═══██╗██║   ██║██╔══██╗
                        █████╔╝ █████╗  ███████╗   ██║   ██████╔╝██║   ██║██║   ██║███████║
                        ██╔═██╗ ██╔══╝  ╚════██║   ██║   ██╔══██╗██║   ██║╚██╗ ██╔╝██╔══██║
                        ██║  ██╗███████╗███████║   ██║   ██║  ██║╚██████╔╝ ╚████╔╝ ██║  ██║
                        ╚═╝  ╚═╝╚══════╝╚══════╝   ╚═╝   ╚═╝  ╚═╝ ╚═════╝   ╚═══╝  ╚═╝  ╚═╝
                                  Sign in to manage your servers.

                        ╭─────────────────────────────────────────────────╮
                        │                                                 │
                        │  Email                                          │
                        │    you@example.com                              │
                        │                                                 │
                        │  Password                                       │
                        │    password                                     │
                        │                                                 │
                        ╰─────────────────────────────────────────────────╯



    Tab next field   Enter Sign in   Ctrl-O open register page   Ctrl-F forgot password   Esc quit)");
  tmux.Type(kOwner);
  tmux.Keys({"Tab"});
  tmux.Type(kPassword);
  tmux.Keys({"Enter"});
  EXPECT_EQ(settled(tmux, "Demo World"), list);

  // The language picker saves the language and returns to the list.
  tmux.Keys({"g"});
  EXPECT_EQ(
      settled(tmux, "Settings / Language"),
      R"(  Kestrova  /  Settings / Language                                  owner@devcloud.test  )" +
          kVer + R"(
  ────────────────────────────────────────────────────────────────────────────────────────────────
                                                Language
                                     > 🇬🇧 English (United Kingdom)
                                         🇵🇹 Português (Portugal)
                                          🇧🇷 Português (Brasil)
                                         🇩🇪 Deutsch (Deutschland)
                                           🇨🇳 简体中文（中国）
                                           🇫🇷 Français (France)
                                           🇪🇸 Español (España)
                                           🇷🇺 Русский (Россия)
                                         🇺🇦 Українська (Україна)
                                               🇮🇳 हिन्दी (भारत)
                                            🇯🇵 日本語（日本）
                                           🇰🇷 한국어 (대한민국)
                                           🇮🇹 Italiano (Italia)
                                           🇹🇷 Türkçe (Türkiye)
                                          🇸🇦 العربية (السعودية)










  ────────────────────────────────────────────────────────────────────────────────────────────────
    ↑/↓ Language   Enter Apply   Esc Back)");
  tmux.Keys({"Down", "Down", "Down", "Enter"});
  EXPECT_EQ(settled(tmux, "Demo World"), list);
  auto prefs =
      base::Json::parse(kv::testing::ReadAll(cloud.Var("APPDATA") + "/kestrova/prefs.json"));
  EXPECT_EQ(prefs["ui_language"], "de");
  EXPECT_EQ(prefs["ui_pref"], "web");

  tmux.Keys({"C-c"});
  EXPECT_NE(settled(tmux, "exit=").find("exit=0"), std::string::npos);
  EXPECT_EQ(tmux.Format("#{alternate_on}#{cursor_flag}#{mouse_button_flag}"), "010");
}

}  // namespace
}  // namespace kv::tui
