#include "catalogue/detail/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_writer.h"
#include "support/temp_config.h"

namespace kv::catalogue::detail {
namespace {

namespace fs = std::filesystem;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;

TEST(CatalogueFilesTest, SafeJoin) {
  struct Case {
    std::string root, rel, want;  // want "": refused
  };
  const std::vector<Case> cases = {
      {"/srv", "mods/a.jar", "/srv/mods/a.jar"},
      {"/srv/", "mods\\a.jar", "/srv/mods/a.jar"},
      {"/srv", "plugins/./x/../b.jar", "/srv/plugins/b.jar"},
      {"/srv", "resources/police/", "/srv/resources/police"},
      {"/srv", "..\\x", ""},
      {"/srv", "../srv2/x", ""},
      {"/srv", "a/../../x", ""},
      {"/srv", ".", ""},
      {"/srv", "", ""},
      {"/srv", "a/..", ""},
      {"/srv", "C:\\other\\x", ""},
      {"/srv", "c:x", ""},
      {"/srv", "/etc/passwd", ""},
      {"/srv", "\\\\server\\share", ""},
      {"/srv", "..data", ""},
      {"/srv", "...", ""},
      {"", "a", ""},
  };
  for (const auto& c : cases) {
    auto [path, ok] = safeJoin(c.root, c.rel);
    EXPECT_EQ(ok, !c.want.empty()) << c.root << " + " << c.rel;
    // Windows takes "/srv" as the current drive's and writes its own separators.
    EXPECT_EQ(path, c.want.empty() ? "" : fs::absolute(c.want).string())
        << c.root << " + " << c.rel;
  }
  EXPECT_EQ(safeRelative("/srv", "mods\\x/../a.jar"), std::optional<std::string>("mods/a.jar"));
  EXPECT_EQ(safeRelative("/srv", "../a"), std::nullopt);
  // A relative root is taken from the working folder.
  auto [rel_root, ok] = safeJoin("srv", "a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(rel_root, (fs::current_path() / "srv" / "a").string());
}

TEST(CatalogueFilesTest, Names) {
  struct Case {
    std::string in, file, segment;
  };
  const std::vector<Case> cases = {
      {"  My: Plugin?.jar. ", "My_ Plugin_.jar", "My_ Plugin_.jar"},
      {"   ", "", "Mod"},
      {"...", "", "Mod"},
      {"..", "", "Mod"},
      {"a/b\\c*d\"e<f>g|h", "a_b_c_d_e_f_g_h", "a_b_c_d_e_f_g_h"},
      {"Better Chat", "Better Chat", "Better Chat"},
      {"x. . ", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeFileName(c.in), c.file) << c.in;
    EXPECT_EQ(sanitizeSegment(c.in), c.segment) << c.in;
  }
  EXPECT_EQ(relToServer("/srv", "/srv/server/BepInEx"), "server/BepInEx");
  EXPECT_EQ(relToServer("/srv", "/other/x"), "../other/x");
}

TEST(CatalogueFilesTest, CommonZipRoot) {
  auto entries = [](std::vector<std::string> names) {
    std::vector<archive::Entry> out;
    for (auto& n : names) {
      archive::Entry e{.name = n};
      if (n.ends_with('/')) e.type = archive::EntryType::kDir;
      out.push_back(e);
    }
    return out;
  };
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"pack/a.lua", "pack/b/c.lua"}, "pack"},
      {{"pack/a.lua", "other/b.lua"}, ""},
      {{"pack/a.lua", "readme.txt"}, ""},
      {{}, ""},
      {{"pack/", "pack/fxmanifest.lua", "pack/client/"}, "pack"},
      {{"/pack/a.lua", "pack\\b.lua"}, "pack"},
      {{"Pack/a.lua", "pack/b.lua"}, ""},
      {{"", "/", "pack/a"}, "pack"},
      {{"top/"}, "top"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commonZipRoot(entries(c.names)), c.want) << ::testing::PrintToString(c.names);
  }
}

class UnzipTest : public kv::testing::ConfigTest {
 protected:
  std::string Zip(const std::vector<ArchiveEntry>& entries) {
    std::string path = config_.Root() + "/a" + std::to_string(n_++) + ".zip";
    kv::testing::WriteArchive(path, ArchiveFormat::kZip, entries);
    return path;
  }
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dest_, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(fs::relative(it->path(), dest_).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static int Mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<int>(st.st_mode & 07777);
  }

  std::string dest_ = config_.Root() + "/server/resources/demo";
  int n_ = 0;
};

TEST_F(UnzipTest, WrapperFolderIsRemoved) {
  auto zip = Zip({{"pack/", "", ArchiveEntry::kDir, "", 0755},
                  {"pack/fxmanifest.lua", "fx_version 'cerulean'"},
                  {"pack/client/script.lua", "print(1)", ArchiveEntry::kFile, "", 0777},
                  {"pack/run.sh", "#!/bin/sh", ArchiveEntry::kFile, "", 0775}});
  ASSERT_TRUE(unzipStripWrapper(zip, dest_, {}));
  EXPECT_EQ(Tree(),
            (std::vector<std::string>{"client", "client/script.lua", "fxmanifest.lua", "run.sh"}));
  EXPECT_EQ(kv::testing::ReadAll(dest_ + "/fxmanifest.lua"), "fx_version 'cerulean'");
  // Modes are masked: nothing writable by others, no more than 0755.
  if (kv::testing::kFileModes) {
    EXPECT_EQ(Mode(dest_ + "/client/script.lua") & 022, 0);
    EXPECT_EQ(Mode(dest_ + "/run.sh") & ~0755, 0);
    EXPECT_EQ(Mode(dest_ + "/fxmanifest.lua") & ~0644, 0);
  }

  // Again over what is there: same names are replaced, others stay.
  kv::testing::WriteAll(dest_ + "/config.lua", "mine");
  auto v2 = Zip({{"pack-2/fxmanifest.lua", "v2"}, {"pack-2/client/other.lua", "o"}});
  ASSERT_TRUE(unzipStripWrapper(v2, dest_, {}));
  EXPECT_EQ(kv::testing::ReadAll(dest_ + "/fxmanifest.lua"), "v2");
  EXPECT_EQ(kv::testing::ReadAll(dest_ + "/config.lua"), "mine");
  EXPECT_EQ(Tree(), (std::vector<std::string>{"client", "client/other.lua", "config.lua",
                                              "fxmanifest.lua", "run.sh"}));
}

TEST_F(UnzipTest, WithoutWrapperEverythingLandsAsItIs) {
  auto zip = Zip({{"fxmanifest.lua", "m"}, {"client/a.lua", "a"}});
  ASSERT_TRUE(unzipStripWrapper(zip, dest_, {}));
  EXPECT_EQ(Tree(), (std::vector<std::string>{"client", "client/a.lua", "fxmanifest.lua"}));
}

TEST_F(UnzipTest, UnsafeArchivesWriteNothing) {
  struct Case {
    std::string what;
    std::vector<ArchiveEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"traversal",
       {{"pack/a.lua", "a"}, {"../../evil.dll", "x"}},
       "zip entry escapes destination: ../../evil.dll"},
      {"traversal inside the wrapper",
       {{"pack/a.lua", "a"}, {"pack/../../evil.dll", "x"}},
       "zip entry escapes destination: pack/../../evil.dll"},
      {"absolute", {{"/etc/evil", "x"}, {"b", "b"}}, "zip entry escapes destination: /etc/evil"},
      {"link",
       {{"pack/a.lua", "a"}, {"pack/l", "", ArchiveEntry::kSymlink, "/etc/passwd"}},
       "zip entry is a link: pack/l"},
      {"link inside",
       {{"pack/a.lua", "a"}, {"pack/l", "", ArchiveEntry::kSymlink, "a.lua"}},
       "zip entry is a link: pack/l"},
      {"set-user mode",
       {{"pack/su", "x", ArchiveEntry::kFile, "", 04755}},
       "zip entry has a set-user or set-group mode: pack/su"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    kv::testing::WriteAll(dest_ + "/keep.lua", "kept");
    auto st = unzipStripWrapper(Zip(c.entries), dest_, {});
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().What(), c.error) << c.what;
    EXPECT_TRUE(Is(st.error(), archive::ErrUnsafeEntry)) << c.what;
    EXPECT_EQ(Tree(), std::vector<std::string>{"keep.lua"}) << c.what;
    EXPECT_FALSE(fs::exists(config_.Root() + "/evil.dll")) << c.what;
    EXPECT_FALSE(fs::exists(config_.Root() + "/server/evil.dll")) << c.what;
  }
}

TEST_F(UnzipTest, BombsAndCrowdsAreRefused) {
  // A megabyte of zeros compresses to about a kilobyte; the cap is on what it unpacks to.
  auto bomb = Zip({{"pack/zeros.bin", std::string(1 << 20, '\0')}});
  ASSERT_LT(fs::file_size(bomb), 16u * 1024);
  UnzipLimits small;
  small.limits.max_total_bytes = 64 * 1024;
  auto st = unzipStripWrapper(bomb, dest_, small);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), archive::ErrTooLarge)) << st.error().What();
  EXPECT_TRUE(Tree().empty());

  std::vector<ArchiveEntry> many;
  for (int i = 0; i < 30; ++i) many.push_back({"pack/f" + std::to_string(i), "x"});
  UnzipLimits few;
  few.limits.max_entries = 20;
  auto crowded = unzipStripWrapper(Zip(many), dest_, few);
  ASSERT_FALSE(crowded);
  EXPECT_TRUE(Is(crowded.error(), archive::ErrTooLarge)) << crowded.error().What();

  // A cancelled extraction is undone.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  UnzipLimits cancelled;
  cancelled.ctx = ctx;
  auto cut = unzipStripWrapper(Zip({{"pack/a", "a"}}), dest_, cancelled);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Tree().empty());
}

TEST_F(UnzipTest, OneEntryToOneFile) {
  const std::string target = config_.Root() + "/server/BepInEx/plugins/x/Mod.dll";
  archive::ReadContent read = [](const archive::ContentSink& sink) -> Status {
    if (auto st = sink("part one,"); !st) return st;
    return sink("part two");
  };
  ASSERT_TRUE(extractZipFile(read, target));
  EXPECT_EQ(kv::testing::ReadAll(target), "part one,part two");
  if (kv::testing::kFileModes) {
    EXPECT_EQ(Mode(target) & ~0644, 0);
  }
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  // A link where the file goes is not followed.
  const std::string outside = config_.Root() + "/outside.txt";
  kv::testing::WriteAll(outside, "untouched");
  fs::remove(target);
  fs::create_symlink(outside, target);
  EXPECT_FALSE(extractZipFile(read, target));
  EXPECT_EQ(kv::testing::ReadAll(outside), "untouched");
}

}  // namespace
}  // namespace kv::catalogue::detail
