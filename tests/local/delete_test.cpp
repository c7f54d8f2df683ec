#include "local/delete.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "local/helpers.h"
#include "local/manager.h"
#include "local/pidstore.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/spawn.h"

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
  };
  for (const auto& c : cases) EXPECT_EQ(deletePathContains(c.root, c.path), c.want) << c.path;
}

class DeletePathTest : public testing::RuntimeTest {};

TEST_F(DeletePathTest, RefusesWhatMustNeverBeDeleted) {
  std::string refuse = "refusing to delete a drive, home folder or application folder";
  fs::path cwd = fs::current_path();
  std::string exe_dir = fs::path(platform::ExecutablePath().value()).parent_path().string();
  fs::create_symlink(config_.Root() + "/servers", config_.Root() + "/link");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"servers/x", "the server folder must be an absolute path"},
      {"/", refuse},
      {config_.Home(), refuse},
      {config_.Root(), refuse},
      {cwd.string(), refuse},
      {cwd.parent_path().string(), refuse},
      {exe_dir, refuse},
      {config_.Root() + "/link/x", "the server path contains a symbolic link or junction"},
      {config_.Root() + "/link", "the server path contains a symbolic link or junction"},
  };
  for (const auto& c : cases) {
    auto r = validateDeletePath(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().What(), c.error) << c.path;
  }
  auto ok = validateDeletePath(config_.Root() + "/servers//a/../missing/");
  ASSERT_TRUE(ok.has_value()) << ok.error().What();
  EXPECT_EQ(*ok, config_.Root() + "/servers/missing");
}

TEST_F(DeletePathTest, FilesGoWithTheirRightsAndLinksAreNotFollowed) {
  std::string dir = ServerDir("tree");
  fs::create_directories(dir + "/world/region");
  WriteAll(dir + "/world/region/r.0.0.mca", "data");
  ::chmod((dir + "/world/region/r.0.0.mca").c_str(), 0444);
  ::chmod((dir + "/world/region").c_str(), 0555);
  std::string outside = config_.Root() + "/outside.txt";
  WriteAll(outside, "keep me");
  fs::create_symlink(outside, dir + "/link-to-outside");
  fs::create_directory_symlink(config_.Root(), dir + "/link-to-root");
  ASSERT_TRUE(DeleteServerFiles(dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(kv::testing::ReadAll(outside), "keep me");
  EXPECT_TRUE(DeleteServerFiles(dir));  // already gone
}

TEST_F(DeletePathTest, OnlyFoldersThisProgramMadeMayBeDeleted) {
  std::string base = config_.Home() + "/Kestrova Servers";
  struct Case {
    std::string dir;
    std::string marker;  // a file written into the folder, or ""
    bool confined;
  } cases[] = {
      {base + "/Valheim", "", true},
      {base + "/a/b", "", true},
      {base, "", false},
      {config_.Root() + "/docs", "", false},
      {config_.Root() + "/docs/notes", "README.txt", false},
      {config_.Root() + "/srv-bat", "start.bat", true},
      {config_.Root() + "/srv-sh", "start.sh", true},
      {config_.Root() + "/srv-json", ".kestrova.json", true},
      {config_.Root() + "/gone", "", true},
  };
  for (const auto& c : cases) {
    if (!c.dir.ends_with("/gone")) fs::create_directories(c.dir);
    if (!c.marker.empty()) WriteAll(c.dir + "/" + c.marker, "x");
    EXPECT_EQ(deletionConfined(c.dir), c.confined) << c.dir;
  }
  // A marker that is a link to someone else's file does not count.
  std::string linked = config_.Root() + "/linked";
  fs::create_directories(linked);
  fs::create_symlink(config_.Root() + "/srv-sh/start.sh", linked + "/start.sh");
  EXPECT_FALSE(deletionConfined(linked));
}

}  // namespace
}  // namespace kv::local
