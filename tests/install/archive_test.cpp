#include "install/detail/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "install_fixture.h"
#include "support/archive_writer.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using Entry = kv::testing::ArchiveEntry;
using kv::testing::WriteArchive;

enum class Format { kZip, kSevenZip };

void writeArchive(const std::string& path, Format f, const std::vector<Entry>& entries) {
  WriteArchive(
      path,
      f == Format::kZip ? kv::testing::ArchiveFormat::kZip : kv::testing::ArchiveFormat::kSevenZip,
      entries);
}

class ArchiveTest : public testing::InstallTest, public ::testing::WithParamInterface<Format> {
 protected:
  void SetUp() override {
    root_ = Dir("work");
    fs::create_directories(root_);
    archive_ = (fs::path(root_) / (GetParam() == Format::kZip ? "a.zip" : "a.7z")).string();
    dest_ = (fs::path(root_) / "dest").string();
  }
  Status Extract(const std::string& dest) {
    return GetParam() == Format::kZip ? detail::unzip(*installer_, archive_, dest)
                                      : detail::extractSevenZip(*installer_, archive_, dest);
  }
  std::string Label() const { return GetParam() == Format::kZip ? "zip" : "7z"; }
  std::string root_, archive_, dest_;
  std::optional<Installer> installer_{std::in_place};
};

TEST_P(ArchiveTest, ExtractsFilesFoldersAndModes) {
  KV_SKIP_ON_WINDOWS();
  writeArchive(archive_, GetParam(),
               {{.name = "top/", .type = Entry::kDir, .perm = 0755},
                {.name = "top/run.sh", .data = "#!/bin/sh\necho hi\n", .perm = 0755},
                {.name = "top/deep/er/file.txt", .data = "deep"},
                {.name = "./dot.txt", .data = "dot"},
                {.name = "win\\style.txt", .data = "backslash"},
                {.name = "empty.txt", .data = ""},
                {.name = "café/naïve.txt", .data = "utf-8"},
                {.name = "lnk", .type = Entry::kSymlink, .link = "top/deep/er/file.txt"}});
  ASSERT_TRUE(Extract(dest_).has_value());
  EXPECT_EQ(Listing(dest_),
            (std::vector<std::string>{"café", "café/naïve.txt", "dot.txt", "empty.txt", "lnk",
                                      "top", "top/deep", "top/deep/er", "top/deep/er/file.txt",
                                      "top/run.sh", "win", "win/style.txt"}));
  EXPECT_EQ(ReadAll(dest_ + "/top/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(ReadAll(dest_ + "/top/deep/er/file.txt"), "deep");
  EXPECT_EQ(ReadAll(dest_ + "/win/style.txt"), "backslash");
  struct stat st {};
  ASSERT_EQ(::stat((dest_ + "/top/run.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // A link entry becomes an ordinary file holding the link's text.
  EXPECT_FALSE(fs::is_symlink(dest_ + "/lnk"));
  EXPECT_EQ(ReadAll(dest_ + "/lnk"), "top/deep/er/file.txt");
}

TEST_P(ArchiveTest, UnsafeEntriesAreRefusedBeforeAnythingIsWritten) {
  const std::string outside = (fs::path(root_) / "outside").string();
  fs::create_directories(outside);
  struct Case {
    Entry bad;
    std::string message;  // after "zip " / "7z "
  };
  const Case cases[] = {
      {{.name = "../evil.txt", .data = "x"}, "entry escapes destination: ../evil.txt"},
      {{.name = "a/../../evil.txt", .data = "x"}, "entry escapes destination: a/../../evil.txt"},
      {{.name = "..\\evil.txt", .data = "x"}, "entry escapes destination: ..\\evil.txt"},
      {{.name = "a\\..\\..\\evil.txt", .data = "x"},
       "entry escapes destination: a\\..\\..\\evil.txt"},
      {{.name = "a\\..\\b.txt", .data = "x"}, "entry escapes destination: a\\..\\b.txt"},
      {{.name = outside + "/evil.txt", .data = "x"},
       "entry escapes destination: " + outside + "/evil.txt"},
      {{.name = "C:\\evil.txt", .data = "x"}, "entry escapes destination: C:\\evil.txt"},
      {{.name = "c:evil.txt", .data = "x"}, "entry escapes destination: c:evil.txt"},
      {{.name = "up", .type = Entry::kSymlink, .link = "../outside"},
       "entry escapes destination through a link: up"},
      {{.name = "sub/up", .type = Entry::kSymlink, .link = "..\\..\\outside\\x"},
       "entry escapes destination through a link: sub/up"},
      {{.name = "abs", .type = Entry::kSymlink, .link = outside},
       "entry escapes destination through a link: abs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad.name);
    fs::remove(archive_);
    writeArchive(archive_, GetParam(),
                 {{.name = "first.txt", .data = "written first"},
                  {.name = "folder/", .type = Entry::kDir},
                  c.bad,
                  {.name = "last.txt", .data = "written last"}});
    auto st = Extract(dest_);
    ASSERT_FALSE(st.has_value());
    // The zip reader hands names over with "/" where the archive has "\\".
    std::string slashed = c.message;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT_THAT(st.error().What(),
                ::testing::AnyOf(Label() + " " + c.message, Label() + " " + slashed));
    EXPECT_FALSE(Exists(dest_)) << "the destination it created is gone again";
    EXPECT_EQ(Listing(root_),
              (std::vector<std::string>{fs::path(archive_).filename().string(), "outside"}));
  }
}

TEST_P(ArchiveTest, OversizeArchivesAreRefused) {
  installer_.emplace(Settings{.max_extract_bytes = 1000});
  fs::create_directories(dest_);
  WriteAll(dest_ + "/mine.txt", "mine");

  writeArchive(
      archive_, GetParam(),
      {{.name = "small.txt", .data = "ok"}, {.name = "big.bin", .data = std::string(4096, 'x')}});
  auto st = Extract(dest_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), Label() + " archive would extract more than 1000 bytes");
  EXPECT_EQ(Listing(dest_), std::vector<std::string>{"mine.txt"});

  // The limit counts every entry together.
  fs::remove(archive_);
  writeArchive(archive_, GetParam(),
               {{.name = "a.bin", .data = std::string(600, 'a')},
                {.name = "b.bin", .data = std::string(600, 'b')}});
  st = Extract(dest_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Listing(dest_), std::vector<std::string>{"mine.txt"});

  fs::remove(archive_);
  writeArchive(archive_, GetParam(), {{.name = "a.bin", .data = std::string(1000, 'a')}});
  EXPECT_TRUE(Extract(dest_).has_value());
}

TEST_P(ArchiveTest, LinksInsideTheDestinationThatLeadOut) {
  KV_SKIP_ON_WINDOWS();
  const std::string outside = (fs::path(root_) / "outside").string();
  fs::create_directories(outside);
  fs::create_directories(dest_);
  fs::create_directory_symlink(outside, dest_ + "/out");

  writeArchive(archive_, GetParam(), {{.name = "out/x.txt", .data = "x"}});
  auto st = Extract(dest_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), Label() + " entry escapes destination through a link: out/x.txt");

  fs::remove(archive_);
  writeArchive(archive_, GetParam(), {{.name = "out/", .type = Entry::kDir}});
  st = Extract(dest_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), Label() + " directory escapes destination through a link: out/");

  // A dangling link on the way is no way in either.
  fs::create_directory_symlink(root_ + "/missing", dest_ + "/gone");
  fs::remove(archive_);
  writeArchive(archive_, GetParam(), {{.name = "gone/y.txt", .data = "y"}});
  st = Extract(dest_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), Label() + " entry escapes destination through a link: gone/y.txt");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(Exists(root_ + "/missing"));
}

INSTANTIATE_TEST_SUITE_P(Formats, ArchiveTest, ::testing::Values(Format::kZip, Format::kSevenZip),
                         [](const auto& info) {
                           return info.param == Format::kZip ? std::string("Zip")
                                                             : std::string("SevenZip");
                         });

}  // namespace
}  // namespace kv::install
