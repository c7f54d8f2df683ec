// The file browser: folders read beneath the server folder whatever the path, the names or the
// links say; the sort; going up; the location line; opening a folder and a file from the list.
#include <fmt/format.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_modes.h"
#include "platform/paths.h"
#include "server_fixture.h"
#include "support/hostile_folder.h"

namespace kv::tui {
namespace {

namespace fs = std::filesystem;
using testing::Plain;

class ServerFilesTest : public testing::ServerScreenTest {
 protected:
  void SetUp() override {
    ServerScreenTest::SetUp();
    root_ = config_.Root() + "/srv/alpha";
    fs::create_directories(root_ + "/Zeta");
    fs::create_directories(root_ + "/alpha");
    fs::create_directories(root_ + "/logs");
    fs::create_directories(root_ + "/..old");
    kv::testing::WriteAll(root_ + "/B.txt", "b");
    kv::testing::WriteAll(root_ + "/a.txt", std::string(1048576, 'a'));
    kv::testing::WriteAll(root_ + "/logs/latest.log", "log");
    kv::testing::WriteAll(root_ + "/..old/inside", "x");
    // Outside the server folder, next to it.
    fs::create_directories(config_.Root() + "/srv/secret");
    kv::testing::WriteAll(config_.Root() + "/srv/secret/key.txt", "secret");
    kv::testing::WriteAll(config_.Root() + "/srv/loose.txt", "x");
    if (kv::testing::CanMakeSymlinks()) {
      fs::create_directory_symlink(config_.Root() + "/srv/secret", root_ + "/out");
      fs::create_symlink(config_.Root() + "/srv/secret/key.txt", root_ + "/key-link.txt");
    }
  }
  // A path as the system spells it, for comparing paths that mix separators.
  static std::string Native(const std::string& path) {
    return kv::platform::UTF8Of(kv::platform::PathFromUTF8(path).lexically_normal());
  }
  static std::vector<std::string> Names(const std::vector<FileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
  std::string root_;
};

TEST_F(ServerFilesTest, ReadsBeneathTheRootWhateverThePathSays) {
  const std::vector<std::string> root_names = {"..old", "alpha", "logs", "Zeta", "a.txt", "B.txt"};
  struct Case {
    std::string requested;
    std::string cwd;  // "" : the request fails
    std::vector<std::string> names;
  };
  std::vector<Case> cases = {
      {root_, root_, root_names},
      {root_ + "/", root_, root_names},
      {root_ + "/logs", root_ + "/logs", {"latest.log"}},
      {root_ + "/logs/../logs/./", root_ + "/logs", {"latest.log"}},
      // Leaving the root lists the root.
      {root_ + "/../..", root_, root_names},
      {root_ + "/..\\..", root_, root_names},  // a backslash is a name here, not a separator
      {root_ + "/../secret", root_, root_names},
      {"/", root_, root_names},
      {"relative/elsewhere", root_, root_names},
      // A name that begins with two dots counts as outside: the root again.
      {root_ + "/..old", root_, root_names},
      // A link leading out is refused, never followed.
      {root_ + "/out", "", {}},
      {root_ + "/missing", "", {}},
  };
#ifdef _WIN32
  // Either separator, and the root spelt in other letter cases.
  std::string shouted = root_;
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  cases.push_back({root_ + "\\logs\\..\\logs\\", root_ + "/logs", {"latest.log"}});
  cases.push_back({shouted + "\\LOGS", shouted + "\\LOGS", {"latest.log"}});
  cases.push_back({shouted + "\\..", root_, root_names});
#endif
  for (const auto& c : cases) {
    auto r = listServerFolder(root_, c.requested);
    if (c.cwd.empty()) {
      EXPECT_FALSE(r) << c.requested;
      continue;
    }
    ASSERT_TRUE(r) << c.requested << ": " << r.error().What();
    EXPECT_EQ(Native(r->cwd), Native(c.cwd)) << c.requested;
    EXPECT_EQ(Names(r->entries), c.names) << c.requested;
  }
  auto r = listServerFolder(root_, root_);
  ASSERT_TRUE(r);
  // Links are not listed at all: neither the folder link nor the file link.
  for (const auto& e : r->entries) {
    EXPECT_NE(e.name, "out");
    EXPECT_NE(e.name, "key-link.txt");
  }
  EXPECT_TRUE(r->entries[0].dir);
  EXPECT_EQ(r->entries[4].size, 1048576);
  EXPECT_EQ(Native(r->entries[4].path), Native(root_ + "/a.txt"));
}

// Folders and files named beyond ASCII, as users' folders often are on Windows: listed, entered,
// named on the location line and opened by the names they carry.
TEST_F(ServerFilesTest, NamesBeyondASCIIAreListedEnteredAndOpened) {
  namespace p = kv::platform;
  const std::string root = config_.Root() + "/srv/Über José";
  const std::string folder = root + "/Señor ñandú";
  fs::create_directories(p::PathFromUTF8(folder));
  kv::testing::WriteAll(folder + "/Grüße.txt", "olé");
  kv::testing::WriteAll(root + "/ß.log", "x");
  auto top = listServerFolder(root, root);
  ASSERT_TRUE(top) << top.error().What();
  EXPECT_EQ(Names(top->entries), (std::vector<std::string>{"Señor ñandú", "ß.log"}));
  ASSERT_EQ(top->entries.size(), 2u);
  EXPECT_EQ(Native(top->entries[0].path), Native(folder));
  auto sub = listServerFolder(root, top->entries[0].path);
  ASSERT_TRUE(sub) << sub.error().What();
  EXPECT_EQ(Native(sub->cwd), Native(folder));
  ASSERT_EQ(Names(sub->entries), (std::vector<std::string>{"Grüße.txt"}));
  EXPECT_EQ(Native(sub->entries[0].path), Native(folder + "/Grüße.txt"));
  EXPECT_EQ(kv::testing::ReadAll(sub->entries[0].path), "olé");
  EXPECT_TRUE(withinRoot(root, sub->entries[0].path));
  EXPECT_EQ(fileManagerPath(root, sub->cwd), "root / Señor ñandú");

  // On the screen: into the folder, and back up to the root.
  auto s = Screen(Game(7, "minecraft", root), 100, 30);
  (void)Drain(*s, Key(*s, "2"));
  (void)Drain(*s, Key(*s, "enter"));
  EXPECT_EQ(Native(s->State().file_cwd), Native(folder));
  EXPECT_NE(Plain(s->View()).find("root / Señor ñandú"), std::string::npos) << Plain(s->View());
  (void)Drain(*s, Key(*s, "backspace"));
  EXPECT_EQ(Native(s->State().file_cwd), Native(root));
}

TEST_F(ServerFilesTest, AnUnreadableFolderShowsItsErrorAndKeepsTheLastGoodFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "the folder is made unreadable through its POSIX mode";
#else
  const std::string locked = root_ + "/locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0);
  bool readable = false;
  kv::testing::WithoutFileAccessOverride([&] {
    if (DIR* d = ::opendir(locked.c_str())) {
      readable = true;
      ::closedir(d);
    }
    if (readable) return;
    auto s = Screen(Game(7, "minecraft", root_), 100, 30);
    (void)Drain(*s, Key(*s, "2"));
    ASSERT_EQ(s->State().file_entries[2].name, "locked");
    (void)Key(*s, "down");
    (void)Key(*s, "down");
    (void)Drain(*s, Key(*s, "enter"));
    EXPECT_NE(s->State().file_err.find("ermission denied"), std::string::npos)
        << s->State().file_err;
    EXPECT_TRUE(s->State().file_entries.empty());
    EXPECT_EQ(s->State().file_cwd, root_);
    EXPECT_NE(Plain(s->View()).find("ermission denied"), std::string::npos);
    // Up and refresh act on the last good folder.
    (void)Drain(*s, Key(*s, "r"));
    EXPECT_TRUE(s->State().file_err.empty());
    EXPECT_EQ(s->State().file_entries.size(), 7u);
  });
  EXPECT_TRUE(kv::platform::SetMode(locked, kv::platform::kSharedDirMode));
  if (readable) GTEST_SKIP() << "this program reads every folder";
#endif
}

TEST_F(ServerFilesTest, TheScreenBrowsesOpensAndGoesUp) {
  auto s = Screen(Game(7, "minecraft", root_), 100, 30);
  (void)Drain(*s, Key(*s, "2"));
  EXPECT_EQ(Names(s->State().file_entries),
            (std::vector<std::string>{"..old", "alpha", "logs", "Zeta", "a.txt", "B.txt"}));
  // Backspace in the root does nothing.
  EXPECT_FALSE(Key(*s, "backspace"));
  // Enter on "..old" lists the root: it counts as outside.
  (void)Drain(*s, Key(*s, "enter"));
  EXPECT_EQ(Native(s->State().file_cwd), Native(root_));
  // Into logs, where the location line names it, and back up.
  (void)Key(*s, "down");
  (void)Key(*s, "down");
  (void)Drain(*s, Key(*s, "enter"));
  EXPECT_EQ(Native(s->State().file_cwd), Native(root_ + "/logs"));
  EXPECT_EQ(s->State().item_index, 0);
  std::string view = Plain(s->View());
  EXPECT_NE(view.find("root / logs"), std::string::npos) << view;
  EXPECT_NE(view.find("file latest.log"), std::string::npos) << view;

  // The folder vanishes: its error shows, the location line keeps the last good folder.
  fs::remove_all(root_ + "/logs");
  (void)Drain(*s, Key(*s, "r"));
  EXPECT_FALSE(s->State().file_err.empty());
  EXPECT_TRUE(s->State().file_entries.empty());
  EXPECT_EQ(Native(s->State().file_cwd), Native(root_ + "/logs"));
  view = Plain(s->View());
  EXPECT_NE(view.find("root / logs"), std::string::npos) << view;
  (void)Drain(*s, Key(*s, "backspace"));
  EXPECT_EQ(Native(s->State().file_cwd), Native(root_));
  EXPECT_TRUE(s->State().file_err.empty());

  // A file opens in the editor's place; a refused one says why.
  for (int i = 0; i < 3; ++i) (void)Key(*s, "down");
  ASSERT_EQ(s->State().file_entries[static_cast<size_t>(s->State().item_index)].name, "a.txt");
  ext_->edit_refusal = "This file is too large to edit here.";
  (void)Drain(*s, Key(*s, "enter"));
  EXPECT_EQ(Status(*s), std::make_pair(std::string("This file is too large to edit here."), true));
  EXPECT_FALSE(s->State().stopped);
  ext_->edit_refusal.clear();
  auto seen = Drain(*s, Key(*s, "enter"));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().Is<SceneSwitchMsg>());
  ASSERT_EQ(ext_->edited.size(), 1u);
  EXPECT_EQ(Native(ext_->edited[0]), Native(root_ + "/a.txt"));
  EXPECT_TRUE(s->State().stopped);
}

// o hands the selected entry to the desktop's opener as one argument, whatever its name holds;
// without an opener the status line says why.
TEST_F(ServerFilesTest, TheDesktopOpensTheSelectedEntryByItsWholeName) {
#ifdef _WIN32
  GTEST_SKIP() << "the opener stood in for is xdg-open, a shell script; Windows starts Explorer";
#endif
  const std::string odd = "a b;$(touch pwned)`touch pwned`'\".txt";
  kv::testing::WriteAll(root_ + "/" + odd, "x");
  const std::string bin = config_.Root() + "/bin";
  fs::create_directories(bin);
  const std::string seen = config_.Root() + "/opened";
  kv::testing::WriteAll(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + seen +
                                               ".tmp'\nmv '" + seen + ".tmp' '" + seen + "'\n");
  EXPECT_TRUE(kv::platform::SetMode(bin + "/xdg-open", kv::platform::kExecutableMode));
  kv::testing::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  auto s = Screen(Game(7, "minecraft", root_), 100, 30);
  (void)Drain(*s, Key(*s, "2"));
  while (s->State().file_entries[static_cast<size_t>(s->State().item_index)].name != odd) {
    ASSERT_LT(s->State().item_index + 1, static_cast<int>(s->State().file_entries.size()));
    (void)Key(*s, "down");
  }
  (void)Drain(*s, Key(*s, "o"));
  EXPECT_EQ(Status(*s), std::make_pair(std::string(), false));
  ASSERT_TRUE(kv::testing::WaitUntil([&] { return fs::exists(seen); }));
  EXPECT_EQ(kv::testing::ReadAll(seen), "1\n" + root_ + "/" + odd + "\n");
  EXPECT_FALSE(fs::exists(root_ + "/pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  path.Set("PATH", config_.Root() + "/nothing-here");
  (void)Drain(*s, Key(*s, "o"));
  EXPECT_TRUE(Status(*s).first.starts_with("open: ")) << Status(*s).first;
  EXPECT_TRUE(Status(*s).second);
}

TEST_F(ServerFilesTest, LocationLineAndWithinRoot) {
  struct Case {
    std::string root, folder, line;
    bool within;
  };
#ifdef _WIN32
  constexpr bool kWindows = true;
#else
  constexpr bool kWindows = false;
#endif
  std::vector<Case> cases = {
      {"/srv/a", "/srv/a", "root", true},
      {"/srv/a/", "/srv/a/logs", "root / logs", true},
      {"/srv/a", "/srv/a/world/region", "root / world/region", true},
      {"/srv/a", "/srv/a/..old", "root / ..old", false},
      {"/srv/a", "/srv/b", "root", false},
      {"/srv/a", "/srv", "root", false},
      {"/srv/a", "/srv/a/../b", "root", false},
      // Backslashes are shown as slashes; only Windows takes them for separators.
      {"C:\\srv\\a", "C:\\srv\\a\\logs", "root / logs", kWindows},
      {"", "/srv/a", "root", false},
  };
#ifdef _WIN32
  // Names compared the way Windows does: either separator, any letter case, a trailing dot
  // dropped; other drives, shares and folders beside the root are outside.
  const std::vector<Case> windows_cases = {
      {"C:\\srv\\a", "c:/SRV/A/logs/", "root / logs", true},
      {"C:\\srv\\a\\", "C:\\srv\\A.\\world\\region", "root / world/region", true},
      {"C:\\srv\\a", "C:\\srv\\a\\..\\b", "root", false},
      {"C:\\srv\\a", "C:\\srv\\ab", "root", false},
      {"C:\\srv\\a", "D:\\srv\\a\\logs", "root", false},
      {"C:\\srv\\a", "C:\\srv\\a\\..old", "root / ..old", false},
      {"\\\\nas\\games\\a", "\\\\nas\\games\\a\\world", "root / world", true},
      {"\\\\nas\\games\\a", "\\\\nas\\other\\a\\world", "root", false},
  };
  cases.insert(cases.end(), windows_cases.begin(), windows_cases.end());
#endif
  for (const auto& c : cases) {
    EXPECT_EQ(fileManagerPath(c.root, c.folder), c.line) << c.root << " " << c.folder;
    EXPECT_EQ(withinRoot(c.root, c.folder), c.within) << c.root << " " << c.folder;
  }
}

TEST_F(ServerFilesTest, TheWindowFollowsTheSelection) {
  const std::string dir = config_.Root() + "/srv/many";
  fs::create_directories(dir);
  for (int i = 0; i < 99; ++i) {
    kv::testing::WriteAll(dir + "/" + fmt::format("f{:03}", i), "");
  }
  kv::testing::WriteAll(dir + "/" + std::string(40, 'n'), "");
  auto s = Screen(Game(7, "minecraft", dir), 100, 30);
  (void)Drain(*s, Key(*s, "2"));
  for (int i = 0; i < 99; ++i) (void)Key(*s, "down");
  std::string view = Plain(s->View());
  EXPECT_EQ(view.find("f089"), std::string::npos) << view;
  EXPECT_NE(view.find("f090"), std::string::npos) << view;
  EXPECT_NE(view.find("  file f098"), std::string::npos) << view;
  // The last row: a 40-byte name, cut to 31 bytes and "…".
  EXPECT_NE(view.find("> file " + std::string(31, 'n') + "… "), std::string::npos) << view;
}

}  // namespace
}  // namespace kv::tui
