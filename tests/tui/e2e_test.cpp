// The real program in a real terminal (tmux) against the stand-in account service: first-run
// choices, the server list, signing out and in again, the settings, a server started from its
// screen, a server deleted from the list, the list while the service is away, and quitting.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "base/version.h"
#include "platform/spawn.h"
#include "stand_in.h"
#include "support/build_paths.h"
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
class Cloud : public testing::StandIn {
 public:
  explicit Cloud(const std::string& root)
      : StandIn(kv::testing::DevcloudPath(),
                {"--root", root, "--panel-port", std::to_string(kv::testing::FreePort()),
                 "--owner-password", kPassword},
                "devcloud: ready") {}

  // One HTTP exchange with the account service as the owner; the reply's body.
  std::string OwnerCall(const std::string& method, const std::string& path,
                        const base::Json& body) {
    return testing::AccountCall(Var("KESTROVA_API_URL"), token_, method, path, body);
  }
  void SignInOwner() {
    token_ = testing::AccountSignIn(Var("KESTROVA_API_URL"), kOwner, kPassword);
  }

 private:
  std::string token_;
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

// The screen with the web panel's banner line as "<banner>": it names this machine's LAN
// address and the panel's port, and is centred by their length.
std::string bannerless(const std::string& screen) {
  std::string out;
  for (const auto& line : Lines(screen)) {
    if (!out.empty()) out += '\n';
    const auto at = line.find("Web panel running at http://");
    out +=
        at != std::string::npos && base::TrimSpace(line.substr(0, at)).empty() ? "<banner>" : line;
  }
  return out;
}

TEST(TuiEndToEnd, FirstRunListServerScreenDeleteOfflineAndQuit) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  Cloud cloud(dir.Root() + "/cloud");
  ASSERT_FALSE(cloud.Var("APPDATA").empty());
  const std::string script = testing::RunScript(dir.Root(), cloud);
  testing::Tmux tmux(100, 30, script);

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
  // English, the OLED theme, servers open in this app.
  tmux.Keys({"Left", "Down", "Down", "Right", "Down", "Enter"});
  const std::string list = bannerless(settled(tmux, "Demo World"));
  // The server's folder, cut to its column.
  const std::string folder = dir.Root() + "/cloud/servers/demo-world";
  const std::string pathCell = Width(folder) > 22 ? Truncate(folder, 21) + "…"
                                                  : folder + std::string(22 - folder.size(), ' ');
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

    ╭──────────────────────────────────────────────────────────────────────────────────────────╮
    │ Servers                                                                                  │
    │  #     Server                  Game              Session         Path                    │
    │ ──────────────────────────────────────────────────────────────────────────────────────── │
    │  1     Demo World              Terraria          ○ offline       )" +
          pathCell + R"(  │
    │                                                                                          │
    │                                                                                          │
    │                                                                                          │
    │                                                                                          │
    │                                                                                          │
    │                                                                                          │
    │                                                                                          │
    ╰──────────────────────────────────────────────────────────────────────────────────────────╯

                            1 owned servers   ·   0 local running sessions
                             g settings · r refresh · d delete selected

<banner>

  ────────────────────────────────────────────────────────────────────────────────────────────────
    ↑↓/jk navigate   ↵ open   n new   d delete   g settings   r refresh   l logout   q quit)");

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
  for (int i = 0; i < 100 && bannerless(tmux.Capture()) != list; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(bannerless(tmux.Capture()), list);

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
  EXPECT_EQ(bannerless(settled(tmux, "Demo World")), list);

  // The settings are one key away, and Esc comes back to a fresh list.
  tmux.Keys({"g"});
  EXPECT_NE(settled(tmux, "Settings").find("Kestrova  /  Servers / Settings"), std::string::npos);
  tmux.Keys({"Escape"});
  EXPECT_EQ(bannerless(settled(tmux, "Demo World")), list);
  auto prefs =
      base::Json::parse(kv::testing::ReadAll(cloud.Var("APPDATA") + "/kestrova/prefs.json"));
  EXPECT_EQ(prefs["ui_pref"], "cli");

  // The server of this PC opens its screen and starts there; the list shows it running.
  tmux.Keys({"Enter"});
  settled(tmux, "Servers / Demo World");
  tmux.Keys({"s"});
  std::string screen;
  EXPECT_TRUE(tmux.WaitFor("start complete.", &screen)) << screen;
  EXPECT_TRUE(tmux.WaitFor("Server started. Type a command or stop.", &screen)) << screen;
  tmux.Keys({"Escape"});
  // The server's screen says "● running" too: the list's own row tells that the list is back.
  const std::string running_row = "1     Demo World              Terraria          ● running       ";
  screen = settled(tmux, running_row);
  EXPECT_NE(screen.find(running_row), std::string::npos) << screen;

  // A server of another device, with escape sequences in its name, deleted after typing the
  // word. The name shows as plain text: it neither clears the screen nor sets the title.
  cloud.SignInOwner();
  cloud.OwnerCall("POST", "/api/v1/servers",
                  {{"name", "Old\x1b]2;pwned\a\x1b[2J\x1b[H Box"},
                   {"game_id", 1},
                   {"path", "C:/Servers/old"},
                   {"device_id", "another-pc"}});
  tmux.Keys({"r"});
  screen = settled(tmux, "Old Box");
  EXPECT_EQ(tmux.Format("#{pane_title}").find("pwned"), std::string::npos);
  EXPECT_NE(screen.find("Kestrova  /  Servers"), std::string::npos) << screen;
  EXPECT_NE(
      screen.find("2     Old Box                 Terraria          other device    another-pc"),
      std::string::npos)
      << screen;
  tmux.Keys({"Down", "d"});
  screen = settled(tmux, "Delete Old Box");
  EXPECT_NE(screen.find("Remove this server from your account? Files on its other device will be "
                        "kept."),
            std::string::npos)
      << screen;
  tmux.Type("Delete");
  tmux.Keys({"Enter"});
  EXPECT_TRUE(tmux.WaitFor("! Type 'delete' to confirm, or Esc to cancel.", &screen)) << screen;
  tmux.Keys({"BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
  tmux.Type("delete");
  tmux.Keys({"Enter"});
  screen = settled(tmux, "Server deleted.");
  EXPECT_EQ(screen.find("Old Box"), std::string::npos) << screen;
  EXPECT_NE(screen.find("1     Demo World"), std::string::npos) << screen;

  // The service goes away: the list stays from the offline copy and says why.
  cloud.Stop();
  tmux.Keys({"r"});
  screen = settled(tmux, "! GetServers: ");
  EXPECT_NE(screen.find("1     Demo World"), std::string::npos) << screen;

  tmux.Keys({"C-c"});
  EXPECT_NE(settled(tmux, "exit=").find("exit=0"), std::string::npos);
  EXPECT_EQ(tmux.Format("#{alternate_on}#{cursor_flag}#{mouse_button_flag}"), "010");
}

}  // namespace
}  // namespace kv::tui
