// The real program in a real terminal (tmux) against the stand-in cloud: the server's files
// browsed (into a folder, back up, a file in the editor's place), a local backup of the stopped
// server restored over its files, the server's memory changed from Settings, and the section
// panes in place of their lists.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>

#include "stand_in.h"
#include "support/archive_writer.h"
#include "support/build_paths.h"
#include "support/fake_catalogue_hosts.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "tmux.h"
#include "tui/style/text.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;

std::string itemsWait(const testing::Tmux& tmux, const std::string& text,
                      std::chrono::milliseconds limit = 20s) {
  std::string screen;
  EXPECT_TRUE(tmux.WaitFor(text, &screen, limit)) << "waiting for " << text << " on:\n" << screen;
  return screen;
}

// Presses `key` until the status line says `text`, at most five times. For a key whose answer
// a section load that is still on its way may clear (every successful load clears the status
// line) and that does nothing else when pressed again.
bool pressUntilSaid(const testing::Tmux& tmux, const std::string& key, const std::string& text) {
  std::string screen;
  for (int i = 0; i < 5; ++i) {
    tmux.Keys({key});
    if (tmux.WaitFor(text, &screen, 4s)) return true;
  }
  ADD_FAILURE() << "waiting for " << text << " on:\n" << screen;
  return false;
}

TEST(TuiServerItemsEndToEnd, FilesRestoreAndMemory) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  testing::Devcloud cloud(dir.Root(), "e2e-pass-4");
  const std::string appdata = cloud.Var("APPDATA");
  ASSERT_FALSE(appdata.empty());
  const std::string folder = dir.Root() + "/cloud/servers/demo-world";
  ASSERT_TRUE(std::filesystem::exists(folder + "/start.sh"));

  // The demo server's files: a folder to browse, a file the backup will bring back, and a start
  // line with a heap option the memory prompt changes.
  std::filesystem::create_directories(folder + "/world/region");
  kv::testing::WriteAll(folder + "/world/region/r.0.0.mca", "region");
  kv::testing::WriteAll(folder + "/notes.txt", "edited since the backup");
  std::string script = kv::testing::ReadAll(folder + "/start.sh");
  auto at = script.find(" --banner");
  ASSERT_NE(at, std::string::npos);
  script.insert(at, " -Xmx1G");
  kv::testing::WriteAll(folder + "/start.sh", script);
  // A local backup of the demo server, where the program keeps them.
  const std::string backups = appdata + "/kestrova/backups/" + cloud.Var("SERVER_ID");
  std::filesystem::create_directories(backups);
  kv::testing::WriteArchive(
      backups + "/demo-world-backup.zip", kv::testing::ArchiveFormat::kZip,
      {{.name = "notes.txt", .data = "as it was"}, {.name = "world/level.dat", .data = "level"}});

  const std::string run = testing::RunScript(dir.Root(), cloud);
  testing::Tmux tmux(124, 40, run);
  itemsWait(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  itemsWait(tmux, "Demo World");
  tmux.Keys({"Enter"});
  itemsWait(tmux, "Console  ○ stopped");

  // Files: folders first, into world and region, a file in the editor and back, back up.
  tmux.Keys({"2"});
  std::string screen = itemsWait(tmux, "│  │ File manager");
  itemsWait(tmux, "dir  world");
  EXPECT_NE(screen.find("root"), std::string::npos);
  // Rows: logs? world, then files; walk down to "world".
  for (int i = 0; i < 10 && tmux.Capture().find("> dir  world") == std::string::npos; ++i) {
    tmux.Keys({"Down"});
    tmux.WaitFor("> ", nullptr, 2s);
  }
  itemsWait(tmux, "> dir  world");
  tmux.Keys({"Enter"});
  itemsWait(tmux, "root / world");
  tmux.Keys({"Enter"});
  itemsWait(tmux, "root / world/region");
  itemsWait(tmux, "> file r.0.0.mca");
  // A file opens in the editor; Esc without changes comes back to its folder.
  tmux.Keys({"Enter"});
  itemsWait(tmux, "Ln 1/1   Col 1   6 chars");
  tmux.Keys({"Escape"});
  itemsWait(tmux, "root / world/region");
  itemsWait(tmux, "> file r.0.0.mca");
  tmux.Keys({"BSpace"});
  itemsWait(tmux, "> dir  region");
  tmux.Keys({"BSpace"});
  itemsWait(tmux, "> dir  world");

  // Backups: the local backup is listed and restored over the stopped server's files.
  tmux.Keys({"7"});
  itemsWait(tmux, "│  │ Backups");
  itemsWait(tmux, "> local  demo-world-backup.zip");
  tmux.Keys({"Enter"});
  EXPECT_TRUE(kv::testing::WaitUntil(
      [&] { return kv::testing::ReadAll(folder + "/notes.txt") == "as it was"; }, 20s));
  EXPECT_EQ(kv::testing::ReadAll(folder + "/world/region/r.0.0.mca"), "region");  // kept
  // The files are back before the restore has ended; its end closes any prompt then open.
  itemsWait(tmux, "Restore saved.");
  // A second d deletes it; the first only asks. The list's reload after the restore may clear
  // the question before it is seen, and then the next d asks again.
  pressUntilSaid(tmux, "d", "Press d again to delete demo-world-backup.zip.");
  EXPECT_TRUE(std::filesystem::exists(backups + "/demo-world-backup.zip"));

  // Settings: the memory from the start line, changed through its prompt.
  tmux.Keys({"8"});
  itemsWait(tmux, "│  │ Server settings");
  itemsWait(tmux, "m  Memory  1G");
  tmux.Keys({"m"});
  itemsWait(tmux, "│ Input");
  tmux.Keys({"C-u"});
  tmux.Type("2g");
  tmux.Keys({"Enter"});
  itemsWait(tmux, "Memory set to 2G. Applies on the next server start.");
  itemsWait(tmux, "m  Memory  2G");
  EXPECT_NE(kv::testing::ReadAll(folder + "/start.sh").find("-Xmx2G"), std::string::npos);

  tmux.Keys({"q"});
  itemsWait(tmux, "Demo World");
  tmux.Keys({"C-c"});
  EXPECT_NE(itemsWait(tmux, "exit=").find("exit=0"), std::string::npos);
}

// A Rust server's plugin found in the catalogue window and installed from it, from a stand-in
// uMod.
TEST(TuiServerItemsEndToEnd, CatalogueInstall) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  kv::testing::FakeCatalogueHosts hosts;
  const std::string url =
      hosts.ServeFile("/plugins/BetterChat.cs", "namespace Oxide.Plugins { class BetterChat {} }");
  hosts.UMod().Route("GET /plugins/search.json",
                     kv::testing::FakeResponse::Json({{"data",
                                                       {{{"slug", "better-chat"},
                                                         {"name", "Better Chat"},
                                                         {"download_url", url},
                                                         {"description", "Chat formatting"},
                                                         {"downloads", "120"},
                                                         {"latest_release_version", "5.2.14"}}}}}));
  testing::Devcloud cloud(dir.Root(), "e2e-pass-5", {"--game", "rust"});
  const std::string folder = dir.Root() + "/cloud/servers/demo-world";
  const std::string run = testing::RunScript(
      dir.Root(), cloud,
      {.set = {{"KESTROVA_UMOD_URL", hosts.UMod().URL()}, {"KV_TEST_CATALOGUE_HTTP", "1"}}});
  testing::Tmux tmux(124, 40, run);
  itemsWait(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  itemsWait(tmux, "Demo World");
  tmux.Keys({"Enter"});
  itemsWait(tmux, "Console  ○ stopped");
  tmux.Keys({"3"});
  itemsWait(tmux, "a search catalogue   d uninstall selected");
  tmux.Keys({"a"});
  itemsWait(tmux, "Search plugins");
  tmux.Type("chat");
  tmux.Keys({"Enter"});
  itemsWait(tmux, "> Better Chat");
  itemsWait(tmux, "Chat formatting");
  tmux.Keys({"Enter"});
  EXPECT_TRUE(kv::testing::WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
          if (e.path().extension() == ".cs") return true;
        }
        return false;
      },
      20s));
  // Installed and registered: the catalogue window closes on the installed list.
  itemsWait(tmux, "a search catalogue   d uninstall selected");
  tmux.Keys({"C-c"});
  EXPECT_NE(itemsWait(tmux, "exit=").find("exit=0"), std::string::npos);
}

// Every section of a Paper server lists what the account and this PC hold for it; a local
// backup made from the Backups section is refused while the server runs and, once it is
// stopped, brings the files back.
TEST(TuiServerItemsEndToEnd, EachSectionListsItsItemsAndALocalBackupComesBack) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  const std::string password = "e2e-pass-6";
  testing::Devcloud cloud(dir.Root(), password, {"--game", "minecraft", "--server-type", "paper"});
  const std::string api = cloud.Var("KESTROVA_API_URL");
  const std::int64_t id = std::stoll(cloud.Var("SERVER_ID"));
  const std::string folder = dir.Root() + "/cloud/servers/demo-world";
  kv::testing::WriteAll(folder + "/notes.txt", "as it was");

  // What the account holds for the server beside it.
  const std::string token = testing::AccountSignIn(api, cloud.Var("OWNER_EMAIL"), password);
  testing::AccountCall(api, token, "POST", "/api/v1/schedules",
                       {{"server_id", id},
                        {"name", "Nightly restart"},
                        {"action", "restart"},
                        {"schedule_type", "daily"},
                        {"time_of_day", "04:00"},
                        {"enabled", 1}});
  testing::AccountCall(api, token, "POST", "/api/v1/webhooks",
                       {{"name", "Alerts"},
                        {"url", "https://discord.com/api/webhooks/1/x"},
                        {"events", "server_start,server_stop"},
                        {"server_id", id},
                        {"enabled", 1}});
  testing::AccountCall(api, token, "POST", "/api/v1/plugins",
                       {{"server_id", id},
                        {"source", "modrinth"},
                        {"external_id", "luckperms"},
                        {"name", "LuckPerms"},
                        {"version", "5.4"},
                        {"file_path", "plugins/LuckPerms.jar"},
                        {"plugin_type", "plugin"}});

  const std::string run = testing::RunScript(dir.Root(), cloud);
  testing::Tmux tmux(124, 40, run);
  itemsWait(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  itemsWait(tmux, "Demo World");
  tmux.Keys({"Enter"});
  itemsWait(tmux, "Console  ○ stopped");

  tmux.Keys({"3"});
  itemsWait(tmux,
            "> LuckPerms                       modrinth  plugin  5.4       plugins/LuckPerms.jar");
  tmux.Keys({"4"});
  itemsWait(tmux, "> on   Nightly restart         Restart server  daily 04:00");
  tmux.Keys({"5"});
  itemsWait(tmux, "> " + cloud.Var("USER_EMAIL"));
  itemsWait(tmux, "power:1 cmd:1 files:0");
  tmux.Keys({"6"});
  itemsWait(tmux, "> on   Alerts                  server_start,server_stop");

  // A local backup of the stopped server, made from its form.
  tmux.Keys({"7"});
  itemsWait(tmux, "No backups yet. Press a to create one.");
  tmux.Keys({"a"});
  itemsWait(tmux, "> Local snapshot on this PC");
  tmux.Keys({"Enter"});
  itemsWait(tmux, "> local  Demo-World-");
  const std::string backups = cloud.Var("APPDATA") + "/kestrova/backups/" + cloud.Var("SERVER_ID");
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(backups),
                          std::filesystem::directory_iterator()),
            1);
  kv::testing::WriteAll(folder + "/notes.txt", "changed since the backup");
  kv::testing::WriteAll(folder + "/added.txt", "new since the backup");

  // The console lists the running server's lines; a restore under it is refused.
  tmux.Keys({"1", "s"});
  itemsWait(tmux, "Console  ● running");
  itemsWait(tmux, "Server started. Type a command or stop.");
  tmux.Keys({"7"});
  itemsWait(tmux, "> local  Demo-World-");
  pressUntilSaid(tmux, "Enter", "Stop the server before restoring a backup.");
  EXPECT_EQ(kv::testing::ReadAll(folder + "/notes.txt"), "changed since the backup");
  tmux.Keys({"x"});
  itemsWait(tmux, "stop complete.");
  // The screen says "stop complete." before it has read the server's state again: an Enter
  // before then is refused as under a running server.
  pressUntilSaid(tmux, "Enter", "Restore saved.");
  EXPECT_TRUE(kv::testing::WaitUntil(
      [&] { return kv::testing::ReadAll(folder + "/notes.txt") == "as it was"; }, 20s));
  EXPECT_EQ(kv::testing::ReadAll(folder + "/added.txt"), "new since the backup");  // kept

  // Settings: the server's rows.
  tmux.Keys({"8"});
  itemsWait(tmux, "n  Name    Demo World");
  itemsWait(tmux, "Type       paper");
  itemsWait(tmux, "t  farwire off   (t to enable a public tunnel)");

  tmux.Keys({"q"});
  itemsWait(tmux, "Demo World");
  tmux.Keys({"C-c"});
  EXPECT_NE(itemsWait(tmux, "exit=").find("exit=0"), std::string::npos);
}

// A vanilla Minecraft server's update runs its installer over the folder from a stand-in
// Mojang host: refused while the server runs, then done, with the account told the new
// version.
TEST(TuiServerItemsEndToEnd, AJavaServerUpdatesThroughItsInstallerOnlyWhileStopped) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  const std::string password = "e2e-pass-7";
  testing::Devcloud cloud(
      dir.Root(), password,
      {"--game", "minecraft", "--server-type", "Vanilla", "--game-version", "1.20.1"});
  const std::string api = cloud.Var("KESTROVA_API_URL");
  const std::string folder = dir.Root() + "/cloud/servers/demo-world";
  ASSERT_FALSE(cloud.Var("KESTROVA_MOJANG_META_URL").empty());
  const std::string run =
      testing::RunScript(dir.Root(), cloud, {.from_cloud = {"KESTROVA_MOJANG_META_URL"}});
  testing::Tmux tmux(124, 40, run);
  itemsWait(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  itemsWait(tmux, "Demo World");
  tmux.Keys({"Enter"});
  itemsWait(tmux, "Console  ○ stopped");

  tmux.Keys({"s"});
  itemsWait(tmux, "Console  ● running");
  tmux.Keys({"8"});
  itemsWait(tmux, "Version    1.20.1");
  tmux.Keys({"u"});
  itemsWait(tmux, "Update to the latest version?");
  tmux.Type("yes");
  tmux.Keys({"Enter"});
  itemsWait(tmux, "Stop the server before updating it.");
  EXPECT_FALSE(std::filesystem::exists(folder + "/server.jar"));

  tmux.Keys({"x"});
  itemsWait(tmux, "stop complete.");
  tmux.Keys({"u"});
  itemsWait(tmux, "Update to the latest version?");
  tmux.Type("yes");
  tmux.Keys({"Enter"});
  itemsWait(tmux, "Server updated to 1.21.4.", 60s);
  itemsWait(tmux, "Version    1.21.4");
  EXPECT_TRUE(std::filesystem::exists(folder + "/server.jar"));
  EXPECT_NE(kv::testing::ReadAll(folder + "/start.sh").find("-jar"), std::string::npos);
  const std::string token = testing::AccountSignIn(api, cloud.Var("OWNER_EMAIL"), password);
  auto servers = base::ParseJson(testing::AccountCall(api, token, "GET", "/api/v1/servers", {}));
  ASSERT_TRUE(servers && servers->contains("servers"));
  ASSERT_EQ((*servers)["servers"].size(), 1u);
  EXPECT_EQ((*servers)["servers"][0].value("game_version", ""), "1.21.4");
  EXPECT_EQ((*servers)["servers"][0].value("server_type", ""), "Vanilla");

  tmux.Keys({"q"});
  itemsWait(tmux, "Demo World");
  tmux.Keys({"C-c"});
  EXPECT_NE(itemsWait(tmux, "exit=").find("exit=0"), std::string::npos);
}

}  // namespace
}  // namespace kv::tui
