#include "install/detail/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/strings.h"
#include "install_fixture.h"
#include "platform/paths.h"
#include "platform/file_modes.h"
#include "support/archive_writer.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

TEST(VersionTest, SplitAndCompare) {
  EXPECT_EQ(detail::splitVersion("1.20.4"), (std::vector<std::int64_t>{1, 20, 4}));
  EXPECT_EQ(detail::splitVersion("1.21-pre1"), (std::vector<std::int64_t>{1, 21, 0}));
  EXPECT_EQ(detail::splitVersion("..1__2--"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(detail::splitVersion("+5.x"), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(detail::splitVersion("99999999999999999999999.1"), (std::vector<std::int64_t>{0, 1}));
  EXPECT_TRUE(detail::splitVersion("").empty());

  const std::tuple<const char*, const char*, int> cases[] = {
      {"1.20.1", "1.20", 1},    {"1.20", "1.20.0", 0}, {"2.0-rc1", "2.0", 0},
      {"1.9", "1.10", -1},      {"1.10", "1.9", 1},    {"1.21.4-pre1", "1.21.4", 0},
      {"0.16.10", "0.16.9", 1}, {"", "0", 0},          {"1_2", "1.3", -1},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(detail::compareVersion(a, b), want) << a << " vs " << b;
  }
}

TEST(PathRulesTest, DriveRoots) {
  const std::pair<const char*, bool> cases[] = {
      {"/", true},           {"\\", true},
      {"C:", true},          {"C:\\", true},
      {"c:/", true},         {"C:\\games\\..", true},
      {"//srv/share", true}, {"\\\\srv\\share\\", true},
      {"C:\\games", false},  {"/home", false},
      {"servers", false},    {"\\\\srv\\share\\x", false},
      {"///", true},
  };
  for (const auto& [path, root] : cases) EXPECT_EQ(detail::isDriveRoot(path), root) << path;
}

TEST(PathRulesTest, SafeNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"My Server #1", "my-server-1"}, {"!!!", "server"},        {"", "server"},
      {"  Zoë's Café  ", "zos-caf"},   {"-._Alpha_.-", "alpha"}, {"a\tb", "ab"},
      {"v1.2_final", "v1.2_final"},    {"- -", "server"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(detail::safeName(name), safe) << name;
}

class FileHelpersTest : public testing::InstallTest {};

TEST_F(FileHelpersTest, WriteFileIfMissingNeverOverwrites) {
  std::string f = Dir("empty.txt");
  WriteAll(f, "");
  ASSERT_TRUE(detail::writeFileIfMissing(f, "new", 0644).has_value());
  EXPECT_EQ(ReadAll(f), "");

  std::string fresh = Dir("fresh.sh");
  ASSERT_TRUE(detail::writeFileIfMissing(fresh, "#!/bin/sh\n", 0700).has_value());
  EXPECT_EQ(ReadAll(fresh), "#!/bin/sh\n");
#ifndef _WIN32  // no POSIX modes, and Wine makes no symbolic links
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_mode & 0777), 0700 & ~Umask());

  // A dangling link is something: it stays.
  fs::create_symlink(Dir("nowhere"), Dir("dangling"));
  ASSERT_TRUE(detail::writeFileIfMissing(Dir("dangling"), "x", 0644).has_value());
  EXPECT_FALSE(Exists(Dir("nowhere")));
#endif

  // A lookup that fails for another reason than absence leads to a write, whose error counts.
  EXPECT_FALSE(detail::writeFileIfMissing(f + "/below", "x", 0644).has_value());
}

TEST_F(FileHelpersTest, ReplaceInFile) {
  std::string f = Dir("server.properties");
  WriteAll(f, "server-port=25565\nquery.port=25565\nmotd=25565\n");
  ASSERT_TRUE(detail::replaceInFile(f, "port=25565", "port=25570").has_value());
  EXPECT_EQ(ReadAll(f), "server-port=25570\nquery.port=25570\nmotd=25565\n");

  auto missing = detail::replaceInFile(Dir("missing.properties"), "a", "b");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_FALSE(Exists(Dir("missing.properties")));
}

TEST_F(FileHelpersTest, CopyDirContentsOverwritesAndKeepsModes) {
  std::string src = Dir("src"), dst = Dir("dst");
  fs::create_directories(platform::PathFromUTF8(src + "/a/b"));
  fs::create_directories(platform::PathFromUTF8(src + "/empty"));
  WriteAll(src + "/top.txt", "top");
  WriteAll(src + "/a/b/deep.sh", "deep");
  EXPECT_TRUE(kv::platform::SetMode(src + "/a/b/deep.sh", kv::platform::kExecutableMode));
  fs::create_directories(platform::PathFromUTF8(dst));
  WriteAll(dst + "/top.txt", "old top, longer than the new one");
  WriteAll(dst + "/mine.txt", "mine");

  ASSERT_TRUE(detail::copyDirContents(src, dst).has_value());
  EXPECT_EQ(Listing(dst),
            (std::vector<std::string>{"a", "a/b", "a/b/deep.sh", "empty", "mine.txt", "top.txt"}));
  EXPECT_EQ(ReadAll(dst + "/top.txt"), "top");
  EXPECT_EQ(ReadAll(dst + "/mine.txt"), "mine");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat((dst + "/a/b/deep.sh").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_mode & 0777), 0755 & ~Umask());
#endif

  EXPECT_FALSE(detail::copyDirContents(Dir("nope"), dst).has_value());
}

class ServerDataTest : public testing::InstallTest {
 protected:
  void SetUp() override {
    parent_ = Dir("fx");
    data_ = parent_ + "/server-data";
    fs::create_directories(data_);
  }
  std::string Zip(const std::vector<kv::testing::ArchiveEntry>& entries) {
    std::string path = Dir("fixture.zip");
    fs::remove(path);
    kv::testing::WriteArchive(path, kv::testing::ArchiveFormat::kZip, entries);
    return ReadAll(path);
  }

  kv::testing::FakeDownloadHost host_;
  Installer installer_{testing::HostSettings(host_)};
  std::string parent_, data_;
};

TEST_F(ServerDataTest, CopiesFromInsideTheArchivesTopFolder) {
  host_.SetCfxServerData(
      Zip({{.name = "cfx-server-data-master/", .type = kv::testing::ArchiveEntry::kDir},
           {.name = "cfx-server-data-master/resources/[gamemodes]/map.lua", .data = "map"},
           {.name = "cfx-server-data-master/README.md", .data = "readme"}}));
  WriteAll(data_ + "/README.md", "old");
  testing::ProgressLog log;
  ASSERT_TRUE(
      detail::downloadServerData(installer_, Context::Background(), data_, log.Fn()).has_value());
  EXPECT_EQ(Listing(data_),
            (std::vector<std::string>{"README.md", "resources", "resources/[gamemodes]",
                                      "resources/[gamemodes]/map.lua"}));
  EXPECT_EQ(ReadAll(data_ + "/README.md"), "readme");
  EXPECT_EQ(Listing(parent_),
            (std::vector<std::string>{"server-data", "server-data/README.md",
                                      "server-data/resources", "server-data/resources/[gamemodes]",
                                      "server-data/resources/[gamemodes]/map.lua"}))
      << "the scratch archive and folder are gone";
  for (const auto& [f, m] : log.entries) {
    EXPECT_GE(f, 0.8);
    EXPECT_LE(f, 0.84);
  }
  auto reqs = host_.GitHub().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/citizenfx/cfx-server-data/archive/refs/heads/master.zip");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "kestrovago/2.0.0.0");
}

TEST_F(ServerDataTest, SeveralTopEntriesAreCopiedAsTheyAre) {
  host_.SetCfxServerData(
      Zip({{.name = "one/a.txt", .data = "a"}, {.name = "two.txt", .data = "2"}}));
  ASSERT_TRUE(detail::downloadServerData(installer_, Context::Background(), data_, {}).has_value());
  EXPECT_EQ(Listing(data_), (std::vector<std::string>{"one", "one/a.txt", "two.txt"}));
}

TEST_F(ServerDataTest, FailuresLeaveNoScratchBehind) {
  auto st =
      detail::downloadServerData(installer_, Context::Background(), data_, {});  // nothing served
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "download returned 404 Not Found");

  host_.SetCfxServerData(Zip({{.name = "../evil.txt", .data = "x"}}));
  st = detail::downloadServerData(installer_, Context::Background(), data_, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "zip entry escapes destination: ../evil.txt");
  EXPECT_EQ(Listing(parent_), std::vector<std::string>{"server-data"});
}

}  // namespace
}  // namespace kv::install
