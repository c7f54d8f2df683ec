/*
 * Builds a small server folder, backs it up with CreateZip, restores it with ExtractZip and
 * compares the two trees as maps from relative path to Snap. The fixture's SetUp plants the
 * awkward content, and Expected() derives from the same folder what a backup should keep, so the
 * fixture and the expectation cannot drift apart. Refusal tests take a snapshot of the destination
 * first and demand an equal one afterwards, which also reveals files written before an error was
 * noticed. Other tests read the archive with unzip and python3, or check file naming, listing and
 * pruning through explicit modification times. Checks that need links, pipes or POSIX modes are
 * left out on Windows.
 */
#include "local/backup.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "archive/archive.h"
#include "archive/names.h"
#include "local/helpers.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "support/archive_writer.h"
#include "support/run_binary.h"
#include "support/temp_config.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// One entry of a tree in a form that compares by value, so that two whole trees can be compared
// with a single ==. The time is filled in for regular files only; for folders, links and special
// files it stays 0 and therefore never causes a difference.
struct Snap {
  std::string kind;  // "file", "dir", "link"
  std::string data;
  int mode = 0;
  std::int64_t mtime = 0;
  bool operator==(const Snap&) const = default;
};

// Everything under `root`, links not followed. Modes are POSIX's: on Windows they stay 0.
std::map<std::string, Snap> Snapshot(const std::string& root) {
  std::map<std::string, Snap> out;
  const fs::path top = kv::platform::PathFromUTF8(root);
  // The iterator's default options do not descend into linked folders, so a link shows up as one
  // entry and nothing behind it is listed.
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    std::error_code ec;
    // symlink_status reports on the link itself. Plain status would describe its target, and the
    // "link" branch below would never be taken.
    fs::file_status st = fs::symlink_status(it->path(), ec);
    EXPECT_FALSE(ec) << ec.message();
    Snap s;
#ifndef _WIN32
    s.mode = static_cast<int>(st.permissions() & fs::perms::mask);
#endif
    std::string rel = kv::platform::UTF8Of(fs::relative(it->path(), top));
    // Gives keys the same separator on each platform. On POSIX a backslash inside a name changes
    // as well: "back\slash.txt" becomes the key "back/slash.txt". That does no harm as long as
    // both sides of a comparison come from this function.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (fs::is_symlink(st)) {
      s.kind = "link";
      s.data = kv::platform::UTF8Of(fs::read_symlink(it->path()));
    } else if (fs::is_directory(st)) {
      s.kind = "dir";
    } else if (fs::is_regular_file(st)) {
      s.kind = "file";
      s.data = ReadAll(kv::platform::UTF8Of(it->path()));
      // Times are rounded down to whole seconds, so a difference in the fraction of a second
      // between original and copy does not count.
      s.mtime = std::chrono::floor<std::chrono::seconds>(
                    std::chrono::file_clock::to_sys(fs::last_write_time(it->path())))
                    .time_since_epoch()
                    .count();
    } else {
      // The content of pipes and the like is not read: reading a named pipe could block until
      // somebody writes to it.
      s.kind = "special";
    }
    out[rel] = s;
  }
  return out;
}

// Fixture with one server folder, srv_, holding the things a backup must keep beside those it must
// skip, and a second folder, outside_, that the links point to. Tests use outside_ to notice reads
// or writes that left the server folder.
class BackupTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    srv_ = config_.Root() + "/srv";
    fs::create_directories(srv_ + "/world/region");
    fs::create_directories(srv_ + "/empty");
    WriteAll(srv_ + "/server.properties", "rcon.password=secret\n");
    // Three different modes are set on purpose: private here, executable for start.sh and
    // read-only for readonly.txt. A restore that gave all files one default mode would fail the
    // comparison.
    EXPECT_TRUE(kv::platform::SetMode(srv_ + "/server.properties", kv::platform::kPrivateFileMode));
    WriteAll(srv_ + "/start.sh", "#!/bin/sh\necho hi\n");
    EXPECT_TRUE(kv::platform::SetMode(srv_ + "/start.sh", kv::platform::kExecutableMode));
    WriteAll(srv_ + "/readonly.txt", "do not touch");
#ifndef _WIN32
    ::chmod((srv_ + "/readonly.txt").c_str(), 0444);
#endif
    // 300000 bytes with values from 0 to 250, zero bytes included: index 0 gives 0, index 1 gives
    // 7919 % 251 = 138, index 2 gives 25. The cast to unsigned matters, because the product
    // reaches about 2.4 billion, more than a 32-bit int can hold.
    std::string blob;
    for (int i = 0; i < 300000; ++i)
      blob += static_cast<char>((static_cast<unsigned>(i) * 7919u) % 251u);
    WriteAll(srv_ + "/world/region/r.0.0.mca", blob);
    WriteAll(srv_ + "/world/level.dat", "level");
    // The same lock name twice: inside world it is ordinary data that must be kept, at the top
    // level it must be left out.
    WriteAll(srv_ + "/world/" + std::string(kScheduleLockName), "nested lock is data");
    WriteAll(srv_ + "/" + std::string(kScheduleLockName), "");
    // Times far in the past, so that a restore which merely left files with the current time would
    // be noticed.
    testing::SetModTime(srv_ + "/world/level.dat", 1600000000);
    testing::SetModTime(srv_ + "/start.sh", 1500000000);
    outside_ = config_.Root() + "/outside";
    fs::create_directories(outside_);
    WriteAll(outside_ + "/secret.txt", "outside");
    // Wine makes no symbolic links, and named pipes are POSIX's.
#ifndef _WIN32
    fs::create_symlink(outside_ + "/secret.txt", srv_ + "/link.txt");
    fs::create_directory_symlink(outside_, srv_ + "/linkdir");
    // A backup has to pass over this pipe. Opening it to read its content could wait for a writer
    // that never comes.
    ASSERT_EQ(::mkfifo((srv_ + "/pipe").c_str(), 0600), 0);
#endif
  }

  // What a backup of the fixture must hold: the fixture without links, special files and the
  // top-level schedule lock.
  std::map<std::string, Snap> Expected() {
    // Starts from the real folder at the moment of the call, so archives a test has written into
    // srv_ are in the map too; the ".zip" condition takes them out again.
    auto want = Snapshot(srv_);
    for (auto it = want.begin(); it != want.end();) {
      // The lock is compared with the whole relative path, which is why the one under world/
      // stays. erase returns the next valid iterator, so the loop header must not advance by
      // itself.
      bool drop = it->second.kind == "link" || it->second.kind == "special" ||
                  it->first == kScheduleLockName || it->first.ends_with(".zip");
      it = drop ? want.erase(it) : std::next(it);
    }
#ifndef _WIN32
    for (auto& [name, s] : want) {
      if (s.kind == "dir") s.mode = 0755;  // folders are restored with the usual rights
    }
#endif
    return want;
  }

  std::string srv_;
  std::string outside_;
};

TEST(BackupFileName, NamesAreSafeAndUnique) {
  // The date, the time and eight characters from A-Z and 2-7. regex_match has to cover everything
  // after the prefix, so extra characters at either end fail as well.
  std::regex tail(R"(-\d{4}-\d{2}-\d{2}-\d{6}-[A-Z2-7]{8}\.zip)");
  // Each byte that is not allowed turns into one dash: "My Server #1" becomes "My-Server--1", and
  // "é/.." gives five dashes because é takes two bytes in UTF-8. An empty name falls back to
  // "server".
  struct Case {
    std::string server, prefix;
  } cases[] = {
      {"My Server #1", "My-Server--1"}, {"", "server"}, {"a_b-C9", "a_b-C9"}, {"é/..", "-----"}};
  for (const auto& c : cases) {
    std::string n = BackupFileName(c.server);
    ASSERT_TRUE(n.starts_with(c.prefix)) << n;
    EXPECT_TRUE(std::regex_match(n.substr(c.prefix.size()), tail)) << n;
  }
  // Both names will usually be made within the same second, so the time cannot tell them apart;
  // the eight characters at the end have to.
  EXPECT_NE(BackupFileName("x"), BackupFileName("x"));
}

TEST_F(BackupTest, ABackupRestoresByteExactWithModesAndTimes) {
  auto dir = BackupDir(42);
  ASSERT_TRUE(dir);
  // Compared as paths, not as strings, since the two sides may use different separators on
  // Windows.
  EXPECT_EQ(kv::platform::PathFromUTF8(*dir),
            kv::platform::PathFromUTF8(config_.ConfigDir() + "/backups/42"));
  // Written into the folder it backs up: it must not hold itself.
  std::string zip = srv_ + "/" + BackupFileName("My Server");
  ASSERT_TRUE(CreateZip(srv_, zip));
#ifndef _WIN32  // owner-only on Windows is an ACL, which Wine does not keep
  EXPECT_EQ(fs::status(*dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(zip).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif

  std::string dest = config_.Root() + "/restored";
  auto st = ExtractZip(zip, dest);
  ASSERT_TRUE(st) << st.error().What();
  // Expected() holds no ".zip" entry, so an archive that had packed itself would appear here as an
  // extra key. The one comparison covers names, content, modes and file times.
  EXPECT_EQ(Snapshot(dest), Expected());
  EXPECT_EQ(ReadAll(outside_ + "/secret.txt"), "outside");

  // Restoring over a folder replaces what the archive holds and keeps the rest.
  WriteAll(dest + "/world/level.dat", "changed");
  WriteAll(dest + "/extra.txt", "mine");
  // By now dest holds readonly.txt with mode 0444, so on POSIX the second restore also has to
  // replace a file that an ordinary user cannot open for writing.
  ASSERT_TRUE(ExtractZip(zip, dest));
  auto after = Snapshot(dest);
  // operator[] creates an empty Snap for an absent name, so a lost file shows up as a wrong value
  // here and not as a crash.
  EXPECT_EQ(after["world/level.dat"].data, "level");
  EXPECT_EQ(after["extra.txt"].data, "mine");
  // After a successful restore no temporary staging entry may be left at the top of the
  // destination.
  for (const auto& [name, s] : after) EXPECT_FALSE(name.starts_with(kRestoreStagingPrefix)) << name;
}

TEST_F(BackupTest, OtherZipReadersSeeTheSameArchive) {
#ifdef _WIN32
  GTEST_SKIP() << "the other readers are unzip and python3";
#else
  std::string zip = config_.Root() + "/b.zip";
  ASSERT_TRUE(CreateZip(srv_, zip));
  // The -t option makes unzip read each entry and check its checksum without writing anything.
  auto test = kv::testing::RunCommand({"unzip", "-tq", zip});
  EXPECT_EQ(test.exit_code, 0) << test.out + test.err;
  std::string out = config_.Root() + "/unzipped";
  auto un = kv::testing::RunCommand({"unzip", "-q", zip, "-d", out});
  ASSERT_EQ(un.exit_code, 0) << un.out + un.err;
  auto got = Snapshot(out);
  // Goes through the expected entries one by one, because unzip decides the folder modes itself
  // and only files can be compared on mode and time. The size check after the loop catches entries
  // that should not be there at all.
  for (const auto& [name, s] : Expected()) {
    ASSERT_TRUE(got.contains(name)) << name;
    EXPECT_EQ(got[name].data, s.data) << name;
    if (s.kind == "file") {
      EXPECT_EQ(got[name].mode, s.mode) << name;
      EXPECT_EQ(got[name].mtime, s.mtime) << name;
    }
  }
  EXPECT_EQ(got.size(), Expected().size());

  // Every entry deflated, folders end in "/", Unix rights in the external attributes.
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    if not i.filename.endswith('/'): assert i.compress_type == zipfile.ZIP_DEFLATED, i\n"
      "    print(i.filename, oct((i.external_attr >> 16) & 0o7777))\n";
  // An assertion that fails inside the script ends python3 with a non-zero exit code, so the check
  // of exit_code covers the script's own assertions too.
  auto py = kv::testing::RunCommand({"python3", "-c", script, zip});
  ASSERT_EQ(py.exit_code, 0) << py.out + py.err;
  EXPECT_NE(py.out.find("start.sh 0o755"), std::string::npos) << py.out + py.err;
  EXPECT_NE(py.out.find("server.properties 0o600"), std::string::npos) << py.out + py.err;
  // print puts a space between name and mode, so the text "world/region/ " proves that the stored
  // name itself ends in a slash.
  EXPECT_NE(py.out.find("world/region/ "), std::string::npos) << py.out + py.err;
  EXPECT_EQ(py.out.find("link"), std::string::npos) << py.out + py.err;
#endif
}

// Covers three ways to fail: the target file exists already, the source is a link, or part of the
// source cannot be read. An existing file must survive untouched, and a failed run must not leave
// a new archive behind.
TEST_F(BackupTest, CreateRefusesWhatItMustNotWriteAndLeavesNoArchiveOnFailure) {
  std::string zip = config_.Root() + "/exists.zip";
  WriteAll(zip, "keep me");
  EXPECT_FALSE(CreateZip(srv_, zip));
  EXPECT_EQ(ReadAll(zip), "keep me");
#ifndef _WIN32  // Wine makes no symbolic links; folder modes are POSIX's
  std::string linked = config_.Root() + "/srvlink";
  fs::create_directory_symlink(srv_, linked);
  auto st = CreateZip(linked, config_.Root() + "/l.zip");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "backup source must be a directory, not a symbolic link");
  EXPECT_FALSE(fs::exists(config_.Root() + "/l.zip"));

  if (::geteuid() != 0) {  // the superuser reads any folder
    ::chmod((srv_ + "/world").c_str(), 0);
    // The failure comes from inside the source tree, not from the source folder itself, which can
    // still be opened.
    EXPECT_FALSE(CreateZip(srv_, config_.Root() + "/u.zip"));
    // The rights are given back at once, so that the folder can be read and removed again.
    EXPECT_TRUE(kv::platform::SetMode(srv_ + "/world", kv::platform::kSharedDirMode));
    EXPECT_FALSE(fs::exists(config_.Root() + "/u.zip"));
  }
#endif
}

TEST_F(BackupTest, UnsafeArchivesAreRefusedBeforeAnythingIsWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "the destination holds a symbolic link, and python3 writes a crafted archive";
#else
  std::string dest = config_.Root() + "/dest";
  fs::create_directories(dest + "/mods");
  WriteAll(dest + "/mods/a.jar", "old");
  // A link that already sits in the destination. Entries named "plugins" or below it have harmless
  // names, so they can be refused only by looking at what is on disk.
  fs::create_directory_symlink(outside_, dest + "/plugins");
  // One crafted archive per case, with the exact message expected. The messages name the entry as
  // the zip reader reports it, which is why the cases with backslashes expect forward slashes. In
  // "file then folder", x would have to be a file and the parent folder of x/y at once, so x
  // counts as a duplicate.
  struct Case {
    std::string label;
    std::vector<ArchiveEntry> entries;
    std::string error;
  } cases[] = {
      {"parent step",
       {{.name = "../evil.txt", .data = "x"}},
       "unsafe path or symbolic link in archive: ../evil.txt"},
      // The zip reader hands "\\" over as "/".
      {"backslash parent",
       {{.name = "..\\evil.txt", .data = "x"}},
       "unsafe path or symbolic link in archive: ../evil.txt"},
      {"deep parent",
       {{.name = "mods/../../evil.txt", .data = "x"}},
       "unsafe path or symbolic link in archive: mods/../../evil.txt"},
      {"absolute",
       {{.name = "/tmp/evil.txt", .data = "x"}},
       "unsafe path or symbolic link in archive: /tmp/evil.txt"},
      {"drive",
       {{.name = "C:\\x.txt", .data = "x"}},
       "unsafe path or symbolic link in archive: C:/x.txt"},
      {"device", {{.name = "NUL", .data = "x"}}, "unsafe path or symbolic link in archive: NUL"},
      {"device with extension",
       {{.name = "mods/com1.txt", .data = "x"}},
       "unsafe path or symbolic link in archive: mods/com1.txt"},
      {"symbolic link",
       {{.name = "l", .type = ArchiveEntry::kSymlink, .link = "/etc/passwd"}},
       "unsafe path or symbolic link in archive: l"},
      {"linked parent",
       {{.name = "plugins/x.jar", .data = "x"}},
       "backup conflicts with a symbolic link: plugins/x.jar"},
      {"linked target",
       {{.name = "plugins", .data = "x"}},
       "backup conflicts with a symbolic link: plugins"},
      {"duplicate",
       {{.name = "mods/b.jar", .data = "1"}, {.name = "mods\\b.jar", .data = "2"}},
       "the archive holds mods/b.jar more than once"},
      {"file then folder",
       {{.name = "x", .data = "1"}, {.name = "x/y", .data = "2"}},
       "the archive holds x more than once"},
  };
  auto before = Snapshot(dest);
  for (auto& c : cases) {
    std::string zip = config_.Root() + "/bad.zip";
    fs::remove(zip);
    // Two valid entries go in front of the bad one: first.txt would create a file and mods/a.jar
    // would overwrite "old". Code that extracts as it reads would have written both before it met
    // the bad entry, and the snapshot would differ.
    c.entries.insert(c.entries.begin(), {.name = "mods/a.jar", .data = "new"});
    c.entries.insert(c.entries.begin(), {.name = "first.txt", .data = "first"});
    kv::testing::WriteArchive(zip, ArchiveFormat::kZip, c.entries);
    auto st = ExtractZip(zip, dest);
    ASSERT_FALSE(st) << c.label;
    EXPECT_EQ(st.error().What(), c.error) << c.label;
    EXPECT_EQ(Snapshot(dest), before) << c.label;
  }
  // Snapshot does not look behind links, so a file written through dest/plugins would be invisible
  // in the comparisons above. Counting the entries of outside_ closes that gap: only secret.txt
  // may be there.
  EXPECT_EQ(Snapshot(outside_).size(), 1u);

  // A link as Info-ZIP stores one: the Unix file type in the external attributes.
  for (std::string kind : {"0o120777"}) {
    std::string crafted = config_.Root() + "/crafted.zip";
    std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "z.writestr('first.txt', 'first')\n"
        "i = zipfile.ZipInfo('special')\n"
        "i.create_system = 3\n"
        "i.external_attr = " +
        kind +
        " << 16\n"
        "z.writestr(i, '/etc/passwd')\n"
        "z.close()\n";
    auto py = kv::testing::RunCommand({"python3", "-c", script, crafted});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    auto st = ExtractZip(crafted, dest);
    ASSERT_FALSE(st) << kind;
    EXPECT_EQ(st.error().What(), "unsafe path or symbolic link in archive: special");
    EXPECT_EQ(Snapshot(dest), before);
  }

  // The destination itself may not be a link.
  std::string zip = config_.Root() + "/good.zip";
  kv::testing::WriteArchive(zip, ArchiveFormat::kZip, {{.name = "ok.txt", .data = "ok"}});
  auto st = ExtractZip(zip, dest + "/plugins");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "backup destination must not be a symbolic link");
  // An archive that does not exist is an error as well, and the destination has to stay as it was.
  EXPECT_FALSE(ExtractZip(config_.Root() + "/missing.zip", dest));
  EXPECT_EQ(Snapshot(dest), before);
#endif
}

// Whatever a folder on this system may hold comes back from its backup, and every name the
// archive stores is one that Windows can hold too (and that other readers take as UTF-8).
TEST_F(BackupTest, OddNamesComeBackAndEveryStoredNameFitsWindows) {
#ifdef _WIN32
  GTEST_SKIP() << "the folder holds names that only POSIX systems can (a:b, q?\"<>|*, trail.)";
#else
  std::string odd = config_.Root() + "/odd";
  // Each name is trouble in its own way: bytes that are not valid UTF-8, characters or device
  // names Windows reserves, endings Windows trims, two names that differ only in case, a control
  // character, and a private-use character that is valid but unusual. plain.txt is the ordinary
  // one for contrast.
  const std::vector<std::string> names = {
      "caf\xE9.txt", "a:b.txt", "aux.json",         "con.txt",  "back\\slash.txt",
      "trail.",      "trail ",  "Case.txt",         "case.txt", "q?\"<>|*.txt",
      "tab\there",   "COM1",    "\xEF\x80\xBA.txt", "plain.txt"};
  for (const auto& dir : {std::string(), std::string("sub:dir."), std::string("nul")}) {
    fs::create_directories(odd + "/" + dir);
    // Each file contains its own name, so if two stored names were swapped on the way back, the
    // data would give it away.
    for (const auto& n : names) WriteAll(odd + "/" + dir + (dir.empty() ? "" : "/") + n, n);
  }
  // Modes are set on files whose names cannot be stored as they are, to show that rights still
  // find the right file after the renaming.
  EXPECT_TRUE(kv::platform::SetMode(odd + "/a:b.txt", kv::platform::kPrivateFileMode));
  EXPECT_TRUE(kv::platform::SetMode(odd + "/sub:dir./trail.", kv::platform::kExecutableMode));
  std::string zip = config_.Root() + "/odd.zip";
  auto made = CreateZip(odd, zip);
  ASSERT_TRUE(made) << made.error().What();

  auto entries = archive::List(zip, archive::Format::kZip);
  ASSERT_TRUE(entries);
  std::map<std::string, std::set<std::string>> folded;  // folder → its entries, case folded
  for (const auto& e : *entries) {
    // Splits the entry into folder and last part: "a/b/" loses its final slash and gives "a" and
    // "b". Without that step the last part of a folder entry would be empty.
    std::string name = e.name;
    if (name.ends_with('/')) name.pop_back();
    auto cut = name.rfind('/');
    std::string folder = cut == std::string::npos ? "" : name.substr(0, cut);
    std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
    EXPECT_TRUE(archive::WindowsCanHold(last)) << e.name;
    // insert reports false if the folded name is already in that folder. Case.txt and case.txt
    // must therefore be stored under names that differ by more than case.
    EXPECT_TRUE(folded[folder].insert(archive::FoldedName(last)).second) << e.name;
  }
  // 14 names in three folders make 42 files, plus one entry each for "sub:dir." and "nul". The top
  // folder gets no entry of its own.
  EXPECT_EQ(entries->size(), 3 * names.size() + 2);
  auto unzip = kv::testing::RunCommand({"unzip", "-tq", zip});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.out + unzip.err;

  std::string dest = config_.Root() + "/odd-back";
  auto st = ExtractZip(zip, dest);
  ASSERT_TRUE(st) << st.error().What();
  auto want = Snapshot(odd);
  for (auto& [name, s] : want) {
    if (s.kind == "dir") s.mode = 0755;
  }
  EXPECT_EQ(Snapshot(dest), want);
#endif
}

TEST_F(BackupTest, ListingAndPruningTouchOnlyScheduledArchives) {
  auto dir = BackupDir(9);
  auto sched = ScheduledBackupDir(9);
  ASSERT_TRUE(dir && sched);
  EXPECT_EQ(kv::platform::PathFromUTF8(*sched), kv::platform::PathFromUTF8(*dir + "/scheduled"));
  for (int i = 0; i < 12; ++i) {
    // s0 and s1 get 1700000010, s2 gets 1700000020, and so on up to s11 with 1700000110.
    std::string p = *sched + "/s" + std::to_string(i) + ".zip";
    WriteAll(p, "z");
    // s0 and s1 share the oldest time: the lower name goes first.
    testing::SetModTime(p, 1700000000 + std::max(i, 1) * 10);
  }
  // Older than all the scheduled archives and with its extension in capitals: it must be listed,
  // yet survive pruning because it lies outside the scheduled folder.
  WriteAll(*dir + "/hand-old.ZIP", "z");
  testing::SetModTime(*dir + "/hand-old.ZIP", 1000);
  WriteAll(*dir + "/notes.txt", "not a backup");
  fs::create_directory(*dir + "/folder.zip");

  auto all = ListLocalBackups(9);
  ASSERT_TRUE(all);
  // Twelve scheduled archives and the one made by hand. notes.txt and the folder named folder.zip
  // do not count, although the latter has the right ending.
  ASSERT_EQ(all->size(), 13u);
  EXPECT_EQ(all->front().name, "s11.zip");
  EXPECT_EQ(all->back().name, "hand-old.ZIP");
  EXPECT_EQ(all->back().size, 1);

  // Twelve archives and two deletions mean that ten are kept. The second call further down finds
  // nothing left to remove.
  EXPECT_EQ(PruneBackups(9, kScheduledBackupsKept), 2);
  EXPECT_FALSE(fs::exists(*sched + "/s0.zip"));
  EXPECT_FALSE(fs::exists(*sched + "/s1.zip"));
  EXPECT_TRUE(fs::exists(*sched + "/s2.zip"));
  EXPECT_TRUE(fs::exists(*dir + "/hand-old.ZIP"));
  EXPECT_EQ(PruneBackups(9, kScheduledBackupsKept), 0);

  std::vector<LocalBackupEntry> three = {
      {.name = "a", .mod_time = 2}, {.name = "b", .mod_time = 3}, {.name = "c", .mod_time = 1}};
  // A negative number to keep works like zero: all three are returned, oldest first, as c (1), a
  // (2), b (3). Keeping as many as there are returns none.
  auto drop = SelectBackupsToDelete(three, -1);
  ASSERT_EQ(drop.size(), 3u);
  EXPECT_EQ(drop[0].name, "c");
  EXPECT_EQ(drop[2].name, "b");
  EXPECT_TRUE(SelectBackupsToDelete(three, 3).empty());
}

}  // namespace
}  // namespace kv::local
