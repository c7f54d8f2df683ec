#include "archive/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>  // the named pipes that feed an extraction
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/spawn.h"
#include "support/archive_writer.h"
#include "support/run_binary.h"
#include "support/temp_config.h"

namespace kv::archive {
namespace {

namespace fs = std::filesystem;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using kv::testing::WriteArchive;

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().lexically_relative(dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

int ModeOf(const std::string& p) {
  std::error_code ec;
  return static_cast<int>(fs::symlink_status(p, ec).permissions() & fs::perms::mask);
}

// Skips the running test unless `tool` is on PATH (the checks by other readers: python3, unzip).
#define REQUIRE_TOOL(tool)                                                          \
  if (kv::platform::LookPath(tool).empty()) GTEST_SKIP() << tool " is not installed here"
#define REQUIRE_SYMLINKS()                   \
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links"

// One way of unpacking: a format and what its links become.
struct Kind {
  ArchiveFormat fixture;
  Format format;
  Links links;
  const char* label;
  const char* ext;
};
const Kind kZip{ArchiveFormat::kZip, Format::kZip, Links::kAsFile, "zip", "zip"};
const Kind kSevenZip{ArchiveFormat::kSevenZip, Format::kSevenZip, Links::kAsFile, "7z", "7z"};
const Kind kTar{ArchiveFormat::kTarGz, Format::kTar, Links::kCreate, "tar", "tar.gz"};

class ArchiveTest : public kv::testing::ConfigTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    fs::create_directories(outside_);
    archive_ = root_ + "/a." + GetParam().ext;
  }
  void Write(const std::vector<ArchiveEntry>& entries) {
    fs::remove(archive_);
    WriteArchive(archive_, GetParam().fixture, entries);
  }
  ExtractOptions Options() const {
    return {.format = GetParam().format, .label = GetParam().label, .links = GetParam().links};
  }
  Status Extract(const ExtractOptions& opts) { return ExtractAll(archive_, dest_, opts); }
  Status Extract() { return Extract(Options()); }
  bool CreatesLinks() const { return GetParam().links == Links::kCreate; }

  std::string root_ = config_.Root();
  std::string outside_ = root_ + "/outside";
  std::string dest_ = root_ + "/dest";
  std::string archive_;
};

TEST_P(ArchiveTest, ExtractsFilesFoldersModesTimesAndNamesInAnyLanguage) {
#ifdef _WIN32
  if (GetParam().format == Format::kTar) {
    GTEST_SKIP() << "libarchive on Windows writes no tar entry whose name the code page lacks";
  }
#endif
  Write({{.name = "top/", .type = ArchiveEntry::kDir, .perm = 0755},
         {.name = "top/run.sh", .data = "#!/bin/sh\necho hi\n", .perm = 04755},
         {.name = "top/deep/er/file.txt", .data = "deep", .perm = 0600},
         {.name = "./dot.txt", .data = "dot"},
         {.name = "win\\style.txt", .data = "backslash"},
         {.name = "empty.txt", .data = ""},
         {.name = "café/naïve 名前.txt", .data = "utf-8"},
         {.name = "lnk", .type = ArchiveEntry::kSymlink, .link = "top/deep/er/file.txt"}});
  ASSERT_TRUE(Extract()) << Extract().error().What();
  EXPECT_EQ(Listing(dest_),
            (std::vector<std::string>{"café", "café/naïve 名前.txt", "dot.txt", "empty.txt", "lnk",
                                      "top", "top/deep", "top/deep/er", "top/deep/er/file.txt",
                                      "top/run.sh", "win", "win/style.txt"}));
  EXPECT_EQ(ReadAll(dest_ + "/top/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(ReadAll(dest_ + "/win/style.txt"), "backslash");
  EXPECT_EQ(ReadAll(dest_ + "/café/naïve 名前.txt"), "utf-8");
  if (kv::testing::kFileModes) {
    EXPECT_EQ(ModeOf(dest_ + "/top/run.sh"), 0755) << "no set-user bit";
    EXPECT_EQ(ModeOf(dest_ + "/top/deep/er/file.txt"), 0600);
  }
  EXPECT_EQ(fs::last_write_time(dest_ + "/dot.txt").time_since_epoch(),
            (fs::file_time_type::clock::from_sys(
                 std::chrono::sys_seconds(std::chrono::seconds(1700000000))))
                .time_since_epoch());
  if (CreatesLinks()) {
    EXPECT_EQ(fs::read_symlink(dest_ + "/lnk"), "top/deep/er/file.txt");
  } else {
    EXPECT_FALSE(fs::is_symlink(dest_ + "/lnk"));
    EXPECT_EQ(ReadAll(dest_ + "/lnk"), "top/deep/er/file.txt");
  }
}

TEST_P(ArchiveTest, ReplacesFilesOfTheSameNameAndNothingElse) {
  REQUIRE_SYMLINKS();
  fs::create_directories(dest_);
  WriteAll(dest_ + "/keep.txt", "old");
  WriteAll(dest_ + "/other.txt", "untouched");
  WriteAll(outside_ + "/target", "outside");
  fs::create_symlink(outside_ + "/target", dest_ + "/was-link");
  Write({{.name = "keep.txt", .data = "new"}, {.name = "was-link", .data = "a file now"}});
  ASSERT_TRUE(Extract());
  EXPECT_EQ(ReadAll(dest_ + "/keep.txt"), "new");
  EXPECT_EQ(ReadAll(dest_ + "/other.txt"), "untouched");
  EXPECT_FALSE(fs::is_symlink(dest_ + "/was-link")) << "the link itself is replaced";
  EXPECT_EQ(ReadAll(dest_ + "/was-link"), "a file now");
  EXPECT_EQ(ReadAll(outside_ + "/target"), "outside");
  EXPECT_EQ(Listing(dest_), (std::vector<std::string>{"keep.txt", "other.txt", "was-link"}));
}

TEST_P(ArchiveTest, UnsafeEntriesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::vector<ArchiveEntry> bad;
    std::string message;  // after the label
    const ErrorKind* kind = &ErrUnsafeEntry;
  };
  const std::string abs = outside_ + "/evil.txt";
  std::vector<Case> cases = {
      {{{.name = "../evil.txt", .data = "x"}}, "entry escapes destination: ../evil.txt"},
      {{{.name = "a/../../evil.txt", .data = "x"}}, "entry escapes destination: a/../../evil.txt"},
      {{{.name = "..\\evil.txt", .data = "x"}}, "entry escapes destination: ..\\evil.txt"},
      {{{.name = "a\\..\\b.txt", .data = "x"}}, "entry escapes destination: a\\..\\b.txt"},
      {{{.name = abs, .data = "x"}}, "entry escapes destination: " + abs},
      {{{.name = "C:\\evil.txt", .data = "x"}}, "entry escapes destination: C:\\evil.txt"},
      {{{.name = "c:evil.txt", .data = "x"}}, "entry escapes destination: c:evil.txt"},
      {{{.name = "NUL", .data = "x"}}, "entry has a device name: NUL"},
      {{{.name = "sub/con.txt", .data = "x"}}, "entry has a device name: sub/con.txt"},
      {{{.name = "Com1 .log", .data = "x"}}, "entry has a device name: Com1 .log"},
      {{{.name = "twice.txt", .data = "1"}, {.name = "twice.txt", .data = "2"}},
       "archive holds this name more than once: twice.txt"},
      {{{.name = "d/a.txt", .data = "x"}, {.name = "d", .data = "file"}},
       "archive holds this name more than once: d"},
      {{{.name = "f", .data = "file"}, {.name = "f/g.txt", .data = "g"}},
       "entry lies inside a file: f/g.txt"},
      {{{.name = "up", .type = ArchiveEntry::kSymlink, .link = "../outside"}},
       "entry escapes destination through a link: up"},
      {{{.name = "sub/up", .type = ArchiveEntry::kSymlink, .link = "..\\..\\outside\\x"}},
       "entry escapes destination through a link: sub/up"},
      {{{.name = "abs", .type = ArchiveEntry::kSymlink, .link = outside_}},
       "entry escapes destination through a link: abs"},
      // Each link alone stays inside; followed one through the other, c leads out.
      {{{.name = "x/y/b", .type = ArchiveEntry::kSymlink, .link = "../../z"},
        {.name = "c", .type = ArchiveEntry::kSymlink, .link = "x/y/b/../../../ex"},
        {.name = "c/pwned.txt", .data = "x"}},
       "entry escapes destination through a link: c"},
      // The same with the link that makes the way out coming last.
      {{{.name = "c", .type = ArchiveEntry::kSymlink, .link = "q/../ex"},
        {.name = "q", .type = ArchiveEntry::kSymlink, .link = "."}},
       "entry escapes destination through a link: c"},
      {{{.name = "in", .type = ArchiveEntry::kSymlink, .link = "sub"},
        {.name = "in/file.txt", .data = "x"}},
       "entry escapes destination through a link: in/file.txt"},
  };
  if (GetParam().format == Format::kTar) {
    cases.push_back({{{.name = "pipe", .type = ArchiveEntry::kFifo}},
                     "entry is neither a file, a folder nor a link: pipe"});
    cases.push_back({{{.name = "hard", .type = ArchiveEntry::kHardlink, .link = abs}},
                     "entry escapes destination through a link: hard"});
    cases.push_back({{{.name = "hard", .type = ArchiveEntry::kHardlink, .link = "later.txt"},
                      {.name = "later.txt", .data = "x"}},
                     "entry escapes destination through a link: hard"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<ArchiveEntry> entries = {{.name = "first.txt", .data = "written first"},
                                         {.name = "folder/", .type = ArchiveEntry::kDir}};
    entries.insert(entries.end(), c.bad.begin(), c.bad.end());
    entries.push_back({.name = "last.txt", .data = "written last"});
    Write(entries);
    auto st = Extract();
    ASSERT_FALSE(st.has_value());
    // The zip reader hands names over with "/" where the archive has "\".
    std::string slashed = c.message;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string label = GetParam().label;
    EXPECT_THAT(st.error().What(),
                ::testing::AnyOf(label + " " + c.message, label + " " + slashed));
    EXPECT_TRUE(Is(st.error(), *c.kind));
    EXPECT_FALSE(Exists(dest_)) << "the destination it made is gone again";
    EXPECT_TRUE(fs::is_empty(outside_));
    EXPECT_EQ(Listing(root_), (std::vector<std::string>{fs::path(archive_).filename().string(),
                                                        "appdata", "home", "outside"}));
  }
}

TEST_P(ArchiveTest, LinksAlreadyInTheDestinationAreNeverFollowed) {
  REQUIRE_SYMLINKS();
  fs::create_directories(dest_ + "/sub");
  fs::create_directory_symlink(outside_, dest_ + "/out");
  fs::create_directory_symlink("sub", dest_ + "/inside");  // even one that stays inside
  fs::create_directory_symlink(root_ + "/missing", dest_ + "/gone");
  const std::string label = GetParam().label;
  struct Case {
    ArchiveEntry entry;
    std::string message;
  };
  const Case cases[] = {
      {{.name = "out/x.txt", .data = "x"}, "entry escapes destination through a link: out/x.txt"},
      {{.name = "inside/x.txt", .data = "x"},
       "entry escapes destination through a link: inside/x.txt"},
      {{.name = "gone/y.txt", .data = "y"}, "entry escapes destination through a link: gone/y.txt"},
      {{.name = "out/", .type = ArchiveEntry::kDir},
       "directory escapes destination through a link: out/"},
      {{.name = "via", .type = ArchiveEntry::kSymlink, .link = "out/../sub"},
       "entry escapes destination through a link: via"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name);
    Write({c.entry});
    auto st = Extract();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), label + " " + c.message);
  }
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_FALSE(Exists(root_ + "/missing"));
  EXPECT_TRUE(fs::is_empty(dest_ + "/sub"));
}

TEST_P(ArchiveTest, CapsOnBytesAndEntries) {
  fs::create_directories(dest_);
  WriteAll(dest_ + "/mine.txt", "mine");
  auto opts = Options();
  opts.limits.max_total_bytes = 1000;
  Write({{.name = "a.bin", .data = std::string(600, 'a')},
         {.name = "b.bin", .data = std::string(600, 'b')}});
  auto st = Extract(opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(),
            std::string(GetParam().label) + " archive would extract more than 1000 bytes");
  EXPECT_TRUE(Is(st.error(), ErrTooLarge));
  EXPECT_EQ(Listing(dest_), std::vector<std::string>{"mine.txt"});

  opts.limits = {.max_entries = 3};
  Write({{.name = "1"}, {.name = "2"}, {.name = "3"}, {.name = "4"}});
  st = Extract(opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrTooLarge));
  EXPECT_EQ(Listing(dest_), std::vector<std::string>{"mine.txt"});

  opts.limits = {.max_total_bytes = 1000, .max_entries = 3};
  Write({{.name = "a.bin", .data = std::string(1000, 'a')}, {.name = "2"}, {.name = "3"}});
  EXPECT_TRUE(Extract(opts));
}

TEST_P(ArchiveTest, AFailureUndoesEverythingTheExtractionDid) {
  fs::create_directories(dest_ + "/busy");
  WriteAll(dest_ + "/busy/content", "a folder is never replaced by a file");
  WriteAll(dest_ + "/keep.txt", "old");
  Write({{.name = "keep.txt", .data = "new"},
         {.name = "new/deep/file.txt", .data = "new"},
         {.name = "busy", .data = "file"}});
  auto st = Extract();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Listing(dest_), (std::vector<std::string>{"busy", "busy/content", "keep.txt"}));
  EXPECT_EQ(ReadAll(dest_ + "/keep.txt"), "old");
}

TEST_P(ArchiveTest, ModesNeverLetOthersWriteAndDepthIsCapped) {
  Write({{.name = "open/", .type = ArchiveEntry::kDir, .perm = 0777},
         {.name = "open/run.sh", .data = "#!/bin/sh\n", .perm = 0777},
         {.name = "open/shared.txt", .data = "s", .perm = 0666},
         {.name = "open/private.txt", .data = "p", .perm = 0600},
         {.name = "open/none.txt", .data = "n", .perm = 0}});
  ASSERT_TRUE(Extract());
  const std::pair<const char*, int> want[] = {{"open", 0755},
                                              {"open/run.sh", 0755},
                                              {"open/shared.txt", 0644},
                                              {"open/private.txt", 0600},
                                              {"open/none.txt", 0644}};
  for (const auto& [name, mode] : want) {
    if (kv::testing::kFileModes) {
      EXPECT_EQ(ModeOf(dest_ + "/" + name), mode) << name;
    }
    EXPECT_TRUE(Exists(dest_ + "/" + name)) << name;
  }

  auto opts = Options();
  opts.limits.max_depth = 3;
  Write({{.name = "a/b/c.txt", .data = "three levels"}});
  EXPECT_TRUE(Extract(opts));
  Write({{.name = "a/b/c/d.txt", .data = "four"}});
  auto st = Extract(opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrTooLarge));
  EXPECT_EQ(st.error().What(), std::string(GetParam().label) +
                                   " entry is nested more than 3 levels deep: a/b/c/d.txt");
  EXPECT_FALSE(Exists(dest_ + "/a/b/c"));
}

TEST_P(ArchiveTest, AnEndedContextStopsBeforeAnythingIsWritten) {
  Write({{.name = "a.txt", .data = "a"}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto opts = Options();
  opts.ctx = ctx;
  auto st = Extract(opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_FALSE(Exists(dest_ + "/a.txt"));
}

TEST_P(ArchiveTest, TheDestinationMayBeReachedThroughALink) {
  REQUIRE_SYMLINKS();
  fs::create_directories(root_ + "/real");
  fs::create_directory_symlink(root_ + "/real", dest_);
  Write({{.name = "d/f.txt", .data = "f"}});
  ASSERT_TRUE(Extract());
  EXPECT_EQ(ReadAll(root_ + "/real/d/f.txt"), "f");
}

TEST_P(ArchiveTest, ForEachStreamsEntriesInOrderWithinItsCaps) {
  Write({{.name = "d", .type = ArchiveEntry::kDir, .perm = 0700},
         {.name = "d/a.bin", .data = std::string(600, 'a'), .perm = 0640},
         {.name = "b.bin", .data = std::string(600, 'b')}});
  std::vector<std::string> seen;
  auto st = ForEach(archive_, GetParam().format, [&](const Entry& e, const ReadContent& read) {
    std::string data;
    if (e.name == "d/a.bin") {
      EXPECT_EQ(e.mode, 0640);
      if (auto r = read([&](std::string_view b) -> Status {
            data += b;
            return Ok();
          });
          !r)
        return r;
      // The content goes once.
      EXPECT_FALSE(read([](std::string_view) -> Status { return Ok(); }));
    }
    seen.push_back(e.name + ":" + std::to_string(data.size()));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().What();
  // 7z keeps its folders after the files.
  EXPECT_THAT(
      seen, ::testing::UnorderedElementsAre(::testing::StartsWith("d"), "d/a.bin:600", "b.bin:0"));

  // Content read past the cap, and a visitor's own error, end the walk.
  auto read_all = [](const Entry&, const ReadContent& read) {
    return read([](std::string_view) -> Status { return Ok(); });
  };
  st = ForEach(archive_, GetParam().format, read_all, {.max_total_bytes = 1000});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTooLarge));
  EXPECT_TRUE(ForEach(archive_, GetParam().format, read_all, {.max_total_bytes = 1200}));
  int calls = 0;
  st = ForEach(archive_, GetParam().format, [&](const Entry&, const ReadContent&) -> Status {
    ++calls;
    return Fail("stop");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "stop");
  EXPECT_EQ(calls, 1);
}

TEST_P(ArchiveTest, ListAndReadOneEntry) {
  Write({{.name = "dir/", .type = ArchiveEntry::kDir, .perm = 0750},
         {.name = "dir/a.txt", .data = "alpha", .perm = 0640},
         {.name = "b.json", .data = R"({"k":1})"}});
  auto entries = List(archive_, GetParam().format);
  ASSERT_TRUE(entries.has_value()) << entries.error().What();
  ASSERT_EQ(entries->size(), 3u);
  // 7z keeps folders apart from files, so the order is not the one written.
  std::map<std::string, Entry> by_name;
  for (const auto& e : *entries) by_name[e.name] = e;
  EXPECT_EQ(by_name["dir/"].type, EntryType::kDir);
  EXPECT_EQ(by_name["dir/a.txt"].type, EntryType::kFile);
  EXPECT_EQ(by_name["dir/a.txt"].size, 5u);
  EXPECT_EQ(by_name["dir/a.txt"].mode, 0640);
  EXPECT_EQ(by_name["dir/a.txt"].mtime, 1700000000);
  EXPECT_FALSE(List(archive_, GetParam().format, {.max_entries = 2}).has_value());

  EXPECT_EQ(ReadEntry(archive_, GetParam().format, "./dir\\a.txt", 100), "alpha");
  auto big = ReadEntry(archive_, GetParam().format, "b.json", 3);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), ErrTooLarge));
  auto none = ReadEntry(archive_, GetParam().format, "missing", 100);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrNotFound));
}

TEST_P(ArchiveTest, BrokenOrMissingArchivesAreErrors) {
  WriteAll(archive_, "this is not an archive at all, just some text");
  EXPECT_FALSE(Extract().has_value());
  EXPECT_FALSE(Exists(dest_));
  EXPECT_FALSE(ExtractAll(root_ + "/missing", dest_, Options()).has_value());
  EXPECT_FALSE(List(root_ + "/missing", GetParam().format).has_value());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveTest, ::testing::Values(kZip, kSevenZip, kTar),
                         [](const auto& info) {
                           return std::string(info.param.label) == "7z"
                                      ? std::string("SevenZip")
                                      : std::string(info.param.label);
                         });

class TarTest : public kv::testing::ConfigTest {
 protected:
  std::string archive_ = config_.Root() + "/a.tar.gz";
  std::string dest_ = config_.Root() + "/dest";
};

// A 7-Zip start header that places the header past the end of the file, with its check sum
// right, so that only its sizes are wrong: libarchive would first allocate what it declares.
TEST_F(TarTest, ASevenZipHeaderPastTheEndIsRefusedBeforeItIsRead) {
  const std::string good = config_.Root() + "/good.7z";
  WriteArchive(good, ArchiveFormat::kSevenZip, {{.name = "a.txt", .data = "hello"}});
  const std::string bytes = ReadAll(good);
  ASSERT_GT(bytes.size(), 32u);
  auto crc32 = [](std::string_view d) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : d) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  auto patched = [&](std::uint64_t offset, std::uint64_t size) {
    std::string out = bytes;
    for (int i = 0; i < 8; ++i) {
      out[12 + i] = static_cast<char>(offset >> (8 * i));
      out[20 + i] = static_cast<char>(size >> (8 * i));
    }
    std::uint32_t c = crc32(std::string_view(out).substr(12, 20));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<char>(c >> (8 * i));
    return out;
  };
  const std::uint64_t end = bytes.size() - 32;
  struct Case {
    const char* what;
    std::uint64_t offset, size;
  } cases[] = {
      {"a header of petabytes", 0, 0x0091000000000022ull},
      {"a header one byte too long", 0, end + 1},
      {"an offset past the end", end + 1, 1},
      {"sizes whose sum wraps", 0x8000000000000000ull, 0x8000000000000000ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bad = config_.Root() + "/bad.7z";
    WriteAll(bad, patched(c.offset, c.size));
    auto listed = List(bad, Format::kSevenZip);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().What(),
              "open " + bad + ": damaged 7-Zip archive: its header lies past the end");
    auto dir = platform::ConfinedDir::Open(config_.Root());
    ASSERT_TRUE(dir.has_value());
    auto file = dir->OpenRead("bad.7z");
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(List(*file, Format::kSevenZip).has_value());
    EXPECT_FALSE(ExtractAll(bad, dest_, {.format = Format::kSevenZip}));
    EXPECT_FALSE(Exists(dest_ + "/a.txt"));
  }
  auto listed = List(good, Format::kSevenZip);
  ASSERT_TRUE(listed.has_value()) << listed.error().What();
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(TarTest, HardLinksBecomeCopiesAndLinksInsideAreMade) {
  REQUIRE_SYMLINKS();
  WriteArchive(
      archive_, ArchiveFormat::kTarGz,
      {{.name = "jdk/lib/libjvm.so", .data = "code", .perm = 0755},
       {.name = "jdk/lib/copy.so", .type = ArchiveEntry::kHardlink, .link = "jdk/lib/libjvm.so"},
       {.name = "jdk/legal/java.se/LICENSE",
        .type = ArchiveEntry::kSymlink,
        .link = "../java.base/LICENSE"},
       {.name = "jdk/legal/java.base/LICENSE", .data = "GPL"}});
  ASSERT_TRUE(ExtractAll(archive_, dest_, {.format = Format::kTar, .links = Links::kCreate}));
  EXPECT_EQ(ReadAll(dest_ + "/jdk/lib/copy.so"), "code");
  if (kv::testing::kFileModes) {
    EXPECT_EQ(ModeOf(dest_ + "/jdk/lib/copy.so"), 0755);
  }
  EXPECT_EQ(fs::read_symlink(dest_ + "/jdk/legal/java.se/LICENSE"), "../java.base/LICENSE");
  EXPECT_EQ(ReadAll(dest_ + "/jdk/legal/java.se/LICENSE"), "GPL");
  // The system's tar agrees about the content.
  auto listed = kv::testing::RunCommand({"tar", "-tzf", archive_});
  EXPECT_NE(listed.out.find("jdk/legal/java.se/LICENSE"), std::string::npos);
}

class ExtractRunTest : public kv::testing::ConfigTest {
 protected:
  std::string root_ = config_.Root();
  std::string archive_ = root_ + "/a.tar.gz";
  std::string dest_ = root_ + "/dest";
};

// Feeds an archive through named pipes, one per pass of the extraction, holding back the
// second half of the second pass until told: the extraction is then surely under way.
TEST_F(ExtractRunTest, CancellingMidWayStopsAndUndoesEverything) {
#ifdef _WIN32
  GTEST_SKIP() << "the archive is fed through POSIX named pipes (mkfifo)";
#else
  ::signal(SIGPIPE, SIG_IGN);  // the extraction may stop reading before the feeder is done
  std::vector<ArchiveEntry> entries;
  for (int i = 0; i < 300; ++i) {
    entries.push_back({.name = "new/f" + std::to_string(i), .data = std::string(4096, 'x')});
  }
  entries.push_back({.name = "keep.txt", .data = "new"});
  WriteArchive(archive_, ArchiveFormat::kTarGz, entries);
  // Stored without compression, so that the first half of the bytes is half of the entries.
  std::string plain = root_ + "/plain.tar";
  ASSERT_EQ(kv::testing::RunCommand({"sh", "-c", "gzip -dc '" + archive_ + "' > '" + plain + "'"})
                .exit_code,
            0);
  const std::string bytes = ReadAll(plain);
  // The extraction opens "feed.tar" once per pass; it leads to the first pipe until the first
  // pass has opened it, then to the second.
  std::string feed = root_ + "/feed.tar", pipe1 = root_ + "/p1", pipe2 = root_ + "/p2";
  ASSERT_EQ(::mkfifo(pipe1.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(pipe2.c_str(), 0600), 0);
  fs::create_symlink(pipe1, feed);
  fs::create_directories(dest_);
  WriteAll(dest_ + "/keep.txt", "old");

  std::mutex mu;
  std::condition_variable cv;
  bool half_sent = false, go_on = false, extracted = false;
  auto writeAll = [](int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  };
  std::thread feeder([&] {
    int fd = ::open(pipe1.c_str(), O_WRONLY);
    fs::create_symlink(pipe2, feed + ".new");
    fs::rename(feed + ".new", feed);
    writeAll(fd, bytes);  // the first pass judges every entry
    ::close(fd);
    fd = ::open(pipe2.c_str(), O_WRONLY);
    writeAll(fd, std::string_view(bytes).substr(0, bytes.size() / 2));
    {
      std::unique_lock lk(mu);
      half_sent = true;
      cv.notify_all();
      cv.wait(lk, [&] { return go_on; });
    }
    writeAll(fd, std::string_view(bytes).substr(bytes.size() / 2));
    ::close(fd);
  });

  auto [ctx, cancel] = WithCancel(Context::Background());
  ExtractStats stats;
  Status st = Ok();
  std::thread extractor([&] {
    auto dest = platform::ConfinedDir::Open(dest_);
    ASSERT_TRUE(dest.has_value());
    st = ExtractAllBeneath(feed, *dest,
                           {.format = Format::kTar, .label = "tar", .ctx = ctx, .stats = &stats});
    std::lock_guard lk(mu);
    extracted = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return half_sent || extracted; });
    ASSERT_FALSE(extracted) << st.error().What();
    cancel();
    go_on = true;
    cv.notify_all();
  }
  extractor.join();
  feeder.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().What();
  EXPECT_GT(stats.files, 0u) << "it had begun";
  EXPECT_LT(stats.files, 301u) << "and stopped before the end";
  EXPECT_EQ(Listing(dest_), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(ReadAll(dest_ + "/keep.txt"), "old");
#endif
}

// The record that undoes an extraction grows with the entries: 80,000 entries once took more
// than a minute through a record that was searched whole for every file.
TEST_F(ExtractRunTest, TheWorkOfAnExtractionGrowsWithItsEntries) {
  // A record searched whole for every file placed would take thousands of steps per entry here
  // (bench/ measures the time at 80,000).
  std::vector<ArchiveEntry> entries;
  constexpr int kFolders = 10, kFilesEach = 400;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFilesEach; ++f) {
      entries.push_back({.name = "d" + std::to_string(d) + "/f" + std::to_string(f)});
    }
  }
  std::string zip = root_ + "/many.zip";
  WriteArchive(zip, ArchiveFormat::kZip, entries);
  ExtractStats stats;
  auto st = ExtractAll(zip, dest_, {.format = Format::kZip, .stats = &stats});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(stats.files, 4'000u);
  EXPECT_LE(stats.journal_steps, 6u * 4'000u);
  EXPECT_EQ(Listing(dest_ + "/d9").size(), 400u);
}

class WriterTest : public kv::testing::ConfigTest {
 protected:
  std::string root_ = config_.Root();
};

TEST_F(WriterTest, ZipsKeepModesTimesAndUTF8NamesForEveryReader) {
  WriteAll(root_ + "/big.bin", std::string(300'000, 'z'));
  std::string zip = root_ + "/out.zip";
  {
    auto w = Writer::ToFile(zip, Format::kZip);
    ASSERT_TRUE(w.has_value()) << w.error().What();
    ASSERT_TRUE((*w)->AddDir("saves", {.mode = 0750, .mtime = 1600000000}));
    ASSERT_TRUE((*w)->AddFile("saves/wörld 世界.dat", "data", {.mode = 0600, .mtime = 1600000000}));
    ASSERT_TRUE((*w)->AddFile("run.sh", "#!/bin/sh\n", {.mode = 0755, .mtime = 1600000000}));
    ASSERT_TRUE((*w)->AddFileFrom("big.bin", root_ + "/big.bin", {.mode = 0644}));
    ASSERT_TRUE((*w)->Close());
  }
  EXPECT_LT(fs::file_size(zip), 10'000u) << "deflated";

  // Other readers, where they are installed: Python's zipfile reads the names as UTF-8 only
  // when the archive marks them so.
  if (!kv::platform::LookPath("python3").empty() && !kv::platform::LookPath("unzip").empty()) {
    auto py = kv::testing::RunCommand(
        {"python3", "-c",
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "for i in z.infolist():\n"
         "    print(i.filename, i.flag_bits & 0x800 != 0, oct(i.external_attr >> 16 & 0o777),\n"
         "          i.compress_type, len(z.read(i)))\n",
         zip});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(py.out,
              "saves/ False 0o750 0 0\n"
              "saves/wörld 世界.dat True 0o600 8 4\n"
              "run.sh False 0o755 8 10\n"
              "big.bin False 0o644 8 300000\n");
    auto unzip = kv::testing::RunCommand({"unzip", "-tq", zip});
    EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
  }

  // And it comes back as it went in.
  ASSERT_TRUE(ExtractAll(zip, root_ + "/back", {.format = Format::kZip}));
  EXPECT_EQ(ReadAll(root_ + "/back/saves/wörld 世界.dat"), "data");
  if (kv::testing::kFileModes) {
    EXPECT_EQ(ModeOf(root_ + "/back/run.sh"), 0755);
    EXPECT_EQ(ModeOf(root_ + "/back/saves/wörld 世界.dat"), 0600);
  }
  EXPECT_EQ(ReadAll(root_ + "/back/big.bin"), std::string(300'000, 'z'));
}

TEST_F(WriterTest, PythonZipsWithNamesInAnyLanguageAreRead) {
  REQUIRE_TOOL("python3");
  std::string zip = root_ + "/py.zip";
  auto py = kv::testing::RunCommand({"python3", "-c",
                                     "import sys, zipfile\n"
                                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                     "    z.writestr('mods/größe ✓.jar', 'jar')\n",
                                     zip});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(ReadEntry(zip, Format::kZip, "mods/größe ✓.jar", 100), "jar");
}

TEST_F(WriterTest, StreamsToASinkAndReportsItsFailure) {
  std::string streamed;
  for (Format f : {Format::kZip, Format::kTar, Format::kSevenZip}) {
    streamed.clear();
    auto w = Writer::ToSink(
        [&](std::string_view b) -> Status {
          streamed.append(b);
          return Ok();
        },
        f);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->AddFile("a/ü.txt", "hello"));
    ASSERT_TRUE((*w)->Close());
    std::string path = root_ + "/streamed";
    WriteAll(path, streamed);
    EXPECT_EQ(ReadEntry(path, f, "a/ü.txt", 100), "hello");
  }

  int calls = 0;
  auto w = Writer::ToSink(
      [&](std::string_view) -> Status {
        if (++calls > 1) return Fail("client went away");
        return Ok();
      },
      Format::kZip);
  ASSERT_TRUE(w.has_value());
  Status st = Ok();
  for (int i = 0; i < 50 && st; ++i) {
    st = (*w)->AddFile("f" + std::to_string(i), std::string(100'000, static_cast<char>('a' + i)));
  }
  if (st) st = (*w)->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "client went away");
}

TEST_F(WriterTest, ANameThatIsNotUTF8IsRefusedNotWritten) {
  for (Format f : {Format::kZip, Format::kTar, Format::kSevenZip}) {
    std::string zip = root_ + "/bad";
    auto w = Writer::ToFile(zip, f);
    ASSERT_TRUE(w.has_value());
    auto st = (*w)->AddFile(std::string("caf\xE9.txt"), "latin-1");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), "add caf?.txt: the name is not valid UTF-8");
    EXPECT_FALSE((*w)->AddDir(std::string("d\xC0\xAF")).has_value()) << "an overlong form";
    ASSERT_TRUE((*w)->AddFile("ok.txt", "fine"));
    ASSERT_TRUE((*w)->Close());
    EXPECT_EQ(ReadEntry(zip, f, "ok.txt", 100), "fine");
  }
}

TEST(FormatOf, NamesAnnounceFormats) {
  EXPECT_EQ(FormatOf("Pack.ZIP"), Format::kZip);
  EXPECT_EQ(FormatOf("mod.jar"), Format::kZip);
  EXPECT_EQ(FormatOf("x.7z"), Format::kSevenZip);
  for (const char* n : {"a.tar", "a.tar.gz", "a.tgz", "a.tar.xz", "a.tar.bz2"}) {
    EXPECT_EQ(FormatOf(n), Format::kTar) << n;
  }
  EXPECT_FALSE(FormatOf("a.rar").has_value());
}

}  // namespace
}  // namespace kv::archive
