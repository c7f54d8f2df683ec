#include "local/delete.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>

#include <filesystem>

#include "local/helpers.h"
#include "local/manager.h"
#include "local/pidstore.h"
#include "local/server_settings.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "support/wine.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using testing::WaitUntil;

TEST(DeletePath, ContainsIsLexicalAndCountsThePathItself) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  } cases[] = {
      {"/srv/a", "/srv/a", true}, {"/srv/a", "/srv/a/b/c", true}, {"/srv/a", "/srv/ab", false},
      {"/srv/a", "/srv", false},  {"/srv/a", "/other", false},    {"/", "/srv", true},
      // A climb back out through the folder's own names is outside, however it is spelled.
      {"/srv/a", "/srv/a/x/../../b", false}, {"/srv/a", "/srv/a/x/../y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(deletePathContains(c.root, c.path), c.want) << c.path;
}

class DeletePathTest : public testing::RuntimeTest {};

TEST_F(DeletePathTest, RefusesWhatMustNeverBeDeleted) {
  std::string refuse = "refusing to delete a drive, home folder or application folder";
  fs::path cwd = fs::current_path();
  std::string exe_dir = fs::path(platform::ExecutablePath().value()).parent_path().string();
  const bool links = !kv::testing::UnderWine();  // Wine makes no symbolic links
  if (links) fs::create_symlink(config_.Root() + "/servers", config_.Root() + "/link");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"servers/x", "the server folder must be an absolute path"},
      {kv::platform::SystemDriveRoot(), refuse},
      {config_.Home(), refuse},
      {config_.Root(), refuse},
      {cwd.string(), refuse},
      {cwd.parent_path().string(), refuse},
      {exe_dir, refuse},
      {config_.Root() + "/link/x", "the server path contains a symbolic link or junction"},
      {config_.Root() + "/link", "the server path contains a symbolic link or junction"},
  };
  for (const auto& c : cases) {
    if (!links && c.path.starts_with(config_.Root() + "/link")) continue;
    auto r = validateDeletePath(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().What(), c.error) << c.path;
  }
  auto ok = validateDeletePath(config_.Root() + "/servers//a/../missing/");
  ASSERT_TRUE(ok.has_value()) << ok.error().What();
  EXPECT_EQ(kv::platform::PathFromUTF8(*ok),
            kv::platform::PathFromUTF8(config_.Root() + "/servers/missing"));
}

TEST_F(DeletePathTest, FilesGoWithTheirRightsAndLinksAreNotFollowed) {
  std::string dir = ServerDir("tree");
  fs::create_directories(dir + "/world/region");
  WriteAll(dir + "/world/region/r.0.0.mca", "data");
  std::string outside = config_.Root() + "/outside.txt";
  WriteAll(outside, "keep me");
#ifdef _WIN32
  fs::permissions(kv::platform::PathFromUTF8(dir + "/world/region/r.0.0.mca"),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);  // read-only
#else
  ::chmod((dir + "/world/region/r.0.0.mca").c_str(), 0444);
  ::chmod((dir + "/world/region").c_str(), 0555);
#endif
  if (!kv::testing::UnderWine()) {
    fs::create_symlink(outside, dir + "/link-to-outside");
    fs::create_directory_symlink(config_.Root(), dir + "/link-to-root");
  }
  ASSERT_TRUE(DeleteServerFiles(dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(kv::testing::ReadAll(outside), "keep me");
  EXPECT_TRUE(DeleteServerFiles(dir));  // already gone
}

// The program's own marks: a .kestrova.json naming the server, a folder inside the base folder
// of new servers, or a start script in a form the installers write. A user's own start.sh is
// none of them.
TEST_F(DeletePathTest, OnlyFoldersThisProgramMadeMayBeDeleted) {
  std::string base = config_.Home() + "/Kestrova Servers";
  const std::string steam_sh =
      "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nexec \"./valheim_server.x86_64\" -port 2456\n";
  struct Case {
    std::string dir;
    std::string file, text;  // a file written into the folder, or ""
    bool confined;
  } cases[] = {
      {base + "/Valheim", "", "", true},
      {base + "/a/b", "", "", true},
      {base, "", "", false},
      {base + "/other", ".kestrova.json", R"({"server_id": 9})", false},
      {config_.Root() + "/docs", "", "", false},
      {config_.Root() + "/docs/notes", "README.txt", "x", false},
      {config_.Root() + "/own-sh", "start.sh", "#!/bin/bash\njava -jar server.jar\n", false},
      {config_.Root() + "/own-bat", "start.bat", "@echo off\r\nrun.exe\r\n", false},
      {config_.Root() + "/own-json", ".kestrova.json", R"({"cpu_cores": 2})", false},
      {config_.Root() + "/srv-bat", "start.bat", "@echo off\r\nbedrock_server.exe\r\n", true},
      {config_.Root() + "/srv-chcp", "start.bat",
       "@chcp 65001>nul\r\n@echo off\r\ncd /d \"%~dp0server\"\r\n\"RustDedicated.exe\" -x\r\n",
       true},
      {config_.Root() + "/srv-sh", "start.sh", steam_sh, true},
      {config_.Root() + "/srv-json", ".kestrova.json", R"({"server_id": 7, "cpu_cores": 2})", true},
      {config_.Root() + "/gone", "", "", true},
  };
  for (const auto& c : cases) {
    if (!c.dir.ends_with("/gone")) fs::create_directories(c.dir);
    if (!c.file.empty()) WriteAll(c.dir + "/" + c.file, c.text);
    EXPECT_EQ(deletionConfined(c.dir, 7), c.confined) << c.dir;
  }
  // The base folder itself, however the server's path spells it: a deletion of the server must
  // not take every other server with it.
  std::vector<std::string> spellings = {base + "/", base + "//", base + "/x/.."};
#ifdef _WIN32
  std::string upper = base;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  spellings.insert(spellings.end(), {base + "\\", upper, upper + "\\", base + "."});
#endif
  for (const auto& spelled : spellings) {
    auto clean = validateDeletePath(spelled);
    ASSERT_TRUE(clean) << spelled << ": " << clean.error().What();
    EXPECT_FALSE(deletionConfined(*clean, 7)) << spelled << " as " << *clean;
  }
  // A folder naming another server is that server's, whatever scripts it holds.
  WriteAll(config_.Root() + "/srv-sh/.kestrova.json", R"({"server_id": 8})");
  EXPECT_FALSE(deletionConfined(config_.Root() + "/srv-sh", 7));
  EXPECT_TRUE(deletionConfined(config_.Root() + "/srv-sh", 8));
  ASSERT_TRUE(RecordServerFolder(config_.Root() + "/own-sh", 7));
  EXPECT_TRUE(deletionConfined(config_.Root() + "/own-sh", 7));
  // A marker that is a link to someone else's file does not count.
  if (kv::testing::UnderWine()) return;  // Wine makes no symbolic links
  std::string linked = config_.Root() + "/linked";
  fs::create_directories(linked);
  fs::create_symlink(config_.Root() + "/srv-bat/start.bat", linked + "/start.bat");
  fs::create_symlink(config_.Root() + "/srv-json/.kestrova.json", linked + "/.kestrova.json");
  EXPECT_FALSE(deletionConfined(linked, 7));
}

}  // namespace
}  // namespace kv::local
