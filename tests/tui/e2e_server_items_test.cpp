// The real program in a real terminal (tmux) against the stand-in cloud: the server's files
// browsed (into a folder, back up, a file in the editor's place), a local backup of the stopped
// server restored over its files, the server's memory changed from Settings, and the section
// panes in place of their lists.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

TEST(TuiServerItemsEndToEnd, FilesRestoreAndMemory) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  testing::StandIn cloud(
      kv::testing::DevcloudPath(),
      {"--root", dir.Root() + "/cloud", "--panel-port", std::to_string(kv::testing::FreePort()),
       "--owner-password", "e2e-pass-4"},
      "devcloud: ready");
  const std::string appdata = cloud.Var("APPDATA");
  const std::string home = cloud.Var("HOME");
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

  const std::string run = dir.Root() + "/run.sh";
  kv::testing::WriteAll(
      run, "export KESTROVA_API_URL='" + cloud.Var("KESTROVA_API_URL") + "' APPDATA='" + appdata +
               "' HOME='" + home + "' XDG_CONFIG_HOME='" + home + "/.config' XDG_CACHE_HOME='" +
               home +
               "/.cache' KV_NO_SERVICE=1 KV_TEST_SCHEDULER=/dev/null "
               "KESTROVA_IP_ECHO_URLS=http://127.0.0.1:9\n'" +
               kv::testing::KestrovaBinaryPath() + "'\necho \"exit=$?\"\nsleep 60\n");
  testing::Tmux tmux(124, 40, "sh " + run);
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
  // "Restore saved." shows until the list's reload clears it: the files tell.
  EXPECT_TRUE(kv::testing::WaitUntil(
      [&] { return kv::testing::ReadAll(folder + "/notes.txt") == "as it was"; }, 20s));
  EXPECT_EQ(kv::testing::ReadAll(folder + "/world/region/r.0.0.mca"), "region");  // kept
  // A second d deletes it; the first only asks.
  tmux.Keys({"d"});
  itemsWait(tmux, "Press d again to delete demo-world-backup.zip.");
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
  testing::StandIn cloud(
      kv::testing::DevcloudPath(),
      {"--root", dir.Root() + "/cloud", "--panel-port", std::to_string(kv::testing::FreePort()),
       "--owner-password", "e2e-pass-5", "--game", "rust"},
      "devcloud: ready");
  const std::string home = cloud.Var("HOME");
  const std::string folder = dir.Root() + "/cloud/servers/demo-world";
  const std::string run = dir.Root() + "/run.sh";
  kv::testing::WriteAll(run, "export KESTROVA_API_URL='" + cloud.Var("KESTROVA_API_URL") +
                                 "' APPDATA='" + cloud.Var("APPDATA") + "' HOME='" + home +
                                 "' XDG_CONFIG_HOME='" + home + "/.config' XDG_CACHE_HOME='" +
                                 home + "/.cache' KESTROVA_UMOD_URL='" + hosts.UMod().URL() +
                                 "' KV_TEST_CATALOGUE_HTTP=1 KV_NO_SERVICE=1 "
                                 "KV_TEST_SCHEDULER=/dev/null "
                                 "KESTROVA_IP_ECHO_URLS=http://127.0.0.1:9\n'" +
                                 kv::testing::KestrovaBinaryPath() +
                                 "'\necho \"exit=$?\"\nsleep 60\n");
  testing::Tmux tmux(124, 40, "sh " + run);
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

}  // namespace
}  // namespace kv::tui
