#include "local/java.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "local/helpers.h"
#include "platform/file_modes.h"
#include "platform/java.h"
#include "support/fake_http_server.h"
#include "support/temp_config.h"
#ifdef _WIN32
#include "support/windows/stand_ins.h"
#endif

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

struct JdkArchiveEntry {
  std::string name;
  std::string data;
  char type = 'f';  // 'f' file, 'd' folder, 'l' symbolic link (data is the target)
  int mode = 0644;
};

// Builds a tar.gz (or zip) archive in memory.
std::string MakeArchive(const std::vector<JdkArchiveEntry>& entries, bool zip = false) {
  std::string out;
  ::archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  archive_write_open(
      a, &out, nullptr,
      [](::archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (e.type == 'd') {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else if (e.type == 'l') {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.data.c_str());
      archive_entry_set_perm(en, 0777);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, e.mode);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, en);
    if (e.type == 'f') archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Text that names paths, with this system's separators, as the runtime spells the paths it
// joins in what it reports.
using testing::Native;

std::vector<std::string> Native(std::vector<std::string> lines) {
  for (auto& l : lines) l = Native(l);
  return lines;
}

// The launcher of the runtime at `home`.
std::string Launcher(const std::string& home) {
  return Native(home + "/bin/" + platform::JavaExecutableName());
}

// What runtimes for this system come in.
#ifdef _WIN32
constexpr bool kZipRuntimes = true;
#else
constexpr bool kZipRuntimes = false;
#endif

#ifdef _WIN32
// The launcher is the Java stand-in program, which reports the version of the "release" file
// that every runtime has beside its bin folder.
std::string ReleaseFile(int major) {
  return "JAVA_VERSION=\"" + std::to_string(major) + ".0.1\"\r\n";
}
#else
std::string FakeJavaScript(int major) {
  return "#!/bin/sh\necho 'openjdk version \"" + std::to_string(major) + ".0.1\" 2024-01-01' >&2\n";
}
#endif

// A runtime archive as Adoptium ships it: one top folder with bin/java, plus a bulky file so
// that the download spans several progress reports. The Windows one is a zip without links.
std::string RuntimeArchive(int major) {
  auto bulk = base::RandomBytes(11'000'000);
  std::string top = "jdk-" + std::to_string(major) + ".0.1+9-jre";
#ifdef _WIN32
  const std::string launcher = ReadAll(kv::testing::WindowsStandIn("fake_program.exe"));
  return MakeArchive({{top + "/", "", 'd'},
                      {top + "/bin/java.exe", launcher},
                      {top + "/release", ReleaseFile(major)},
                      {top + "/lib/modules", std::string(bulk.begin(), bulk.end())},
                      {top + "/legal/", "", 'd'}},
                     kZipRuntimes);
#else
  return MakeArchive({{top + "/", "", 'd'},
                      {top + "/bin/java", FakeJavaScript(major), 'f', 0755},
                      {top + "/lib/modules", std::string(bulk.begin(), bulk.end())},
                      {top + "/legal", "lib/modules", 'l'}});
#endif
}

void MakeRuntime(const std::string& home, int reported_major) {
  fs::create_directories(home + "/bin");
#ifdef _WIN32
  fs::copy_file(kv::platform::PathFromUTF8(kv::testing::WindowsStandIn("fake_program.exe")),
                kv::platform::PathFromUTF8(Launcher(home)), fs::copy_options::overwrite_existing);
  WriteAll(home + "/release", ReleaseFile(reported_major));
#else
  WriteAll(home + "/bin/java", FakeJavaScript(reported_major));
  EXPECT_TRUE(kv::platform::SetMode(home + "/bin/java", kv::platform::kExecutableMode));
#endif
}

TEST(JavaVersion, FromFolderNames) {
  struct Case {
    const char* path;
    int major;
  };
  std::vector<Case> cases = {
      {"/opt/jdk-21.0.5+11", 21},
      {"C:\\Java\\jdk1.8.0_202\\", 8},
      {"jre1.8.0_391", 8},
      {"temurin-25", 25},
      {"zulu17.44.53-ca-jdk17.0.8.1-win_x64", 17},
      {"/usr/lib/jvm/java-17-openjdk-amd64", 17},
      {"/usr/lib/jvm/java-1.17.0-openjdk-amd64", 17},
      {"/usr/lib/jvm/temurin-25-jdk-amd64/", 25},
      {"openjdk", 0},
      {"1.x", 1},
      {"jdk-0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(versionFromPath(c.path), c.major) << c.path;
}

TEST(JavaVersion, RangeTextAndChoice) {
  EXPECT_EQ(describeRange(21, 1 << 30), "21+");
  EXPECT_EQ(describeRange(17, 17), "17");
  EXPECT_EQ(describeRange(8, 11), "8-11");

  auto j = [](int major, const char* src) { return JavaInstall{major, src, src}; };
  std::vector<JavaInstall> installed = {j(21, "a"), j(25, "b"), j(17, "c"), j(21, "d")};
  struct Case {
    int min, max;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {17, 21, "a"},                      // highest inside the range, earlier one of a tie
      {17, 17, "c"},      {18, 20, "a"},  // nothing inside: the lowest above
      {22, 1 << 30, "b"}, {26, 30, std::nullopt},
  };
  for (const auto& c : cases) {
    auto best = pickBest(installed, c.min, c.max);
    EXPECT_EQ(best ? std::optional(best->executable_path) : std::nullopt, c.want)
        << c.min << "-" << c.max;
  }
}

class JavaTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    env_.Set("JAVA_HOME", std::nullopt);
    fs::create_directories(path_dir_);
    env_.Set("PATH", path_dir_);
    java_.emplace(JavaSettings{.adoptium_base_url = adoptium_.URL(),
                               .corretto_base_url = corretto_.URL(),
                               .system_roots = std::vector<std::string>{system_root_},
                               .cache_root = cache_});
  }

  std::string AdoptiumPath(int major, const char* image) {
    auto t = platform::JavaDownloadPlatform();
    return "/v3/binary/latest/" + std::to_string(major) + "/ga/" + t.os + "/" + t.arch + "/" +
           image + "/hotspot/normal/eclipse";
  }
  std::string CorrettoPath(int major) {
    auto t = platform::JavaDownloadPlatform();
    return "/downloads/latest/amazon-corretto-" + std::to_string(major) + "-" + t.arch + "-" +
           t.os + "-jdk." + t.archive_ext;
  }

  std::vector<std::string> Ensure(int min, int max, Result<JavaInstall>* out) {
    std::vector<std::string> log;
    std::mutex mu;
    *out = java_->EnsureJava(Context::Background(), min, max, [&](const std::string& l) {
      std::lock_guard lk(mu);
      log.push_back(l);
    });
    return log;
  }

  std::string path_dir_ = config_.Root() + "/path-bin";
  std::string system_root_ = config_.Root() + "/jvm";
  std::string cache_ = config_.Root() + "/cache/kestrova/java";
  FakeHttpServer adoptium_, corretto_;
  std::optional<JavaRuntimes> java_;
  kv::testing::ScopedEnv env_;
};

TEST_F(JavaTest, DiscoveryFindsEachPlaceOnceInOrder) {
  std::string home = config_.Root() + "/homes/jdk1.8.0_202";
  MakeRuntime(home, 99);  // the name decides; java is not run
  env_.Set("JAVA_HOME", home);
#ifdef _WIN32
  env_.Set("PATH", home + "/bin");  // the same runtime again (Wine makes no links)
#else
  fs::create_symlink(home + "/bin/java", path_dir_ + "/java");  // the same runtime again
#endif
  MakeRuntime(system_root_ + "/zulu17.44.53-ca-jdk17.0.8.1", 99);
  MakeRuntime(system_root_ + "/mystery", 25);  // no version in the name: asked
  MakeRuntime(system_root_ + "/broken", 0);
  fs::remove(kv::platform::PathFromUTF8(Launcher(system_root_ + "/broken")));
#ifndef _WIN32
  MakeRuntime(config_.Root() + "/elsewhere/jdk-11", 11);
  fs::create_symlink(config_.Root() + "/elsewhere/jdk-11", system_root_ + "/linked-jdk-11");
#endif
  MakeRuntime(cache_ + "/temurin-21/jdk-21.0.5+11-jre", 99);
  MakeRuntime(cache_ + "/misc/jdk-19", 99);

  std::vector<std::string> got;
  for (const auto& j : java_->ListJavaInstalls()) {
    got.push_back(j.source + " " + std::to_string(j.major) + " " + Native(j.executable_path));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "JAVA_HOME 8 " + Launcher(home),
                     "System 25 " + Launcher(system_root_ + "/mystery"),
                     "System 17 " + Launcher(system_root_ + "/zulu17.44.53-ca-jdk17.0.8.1"),
                     "Cache 19 " + Launcher(cache_ + "/misc/jdk-19"),
                     "Cache 21 " + Launcher(cache_ + "/temurin-21/jdk-21.0.5+11-jre"),
                 }));
}

TEST_F(JavaTest, AnInstalledRuntimeIsUsedRatherThanDownloaded) {
  MakeRuntime(system_root_ + "/jdk-21", 21);
  MakeRuntime(system_root_ + "/jdk-25", 25);
  Result<JavaInstall> java = Fail("unset");
  auto log = Ensure(17, 17, &java);
  ASSERT_TRUE(java.has_value()) << java.error().What();
  EXPECT_EQ(java->major, 21);
  EXPECT_EQ(Native(log), std::vector<std::string>{"[Java] Using System Java 21 at " +
                                                  Launcher(system_root_ + "/jdk-21")});
  EXPECT_TRUE(adoptium_.Requests().empty());

  MakeRuntime(system_root_ + "/jdk-17", 17);
  Ensure(17, 21, &java);
  EXPECT_EQ(java->major, 21);
}

TEST_F(JavaTest, DownloadsWhenNothingFitsAndFindsItInTheCacheNextTime) {
  adoptium_.Route("GET " + AdoptiumPath(21, "jre"), FakeResponse{404, "no jre"});
  const std::string archive = RuntimeArchive(21);
  adoptium_.Route("GET " + AdoptiumPath(21, "jdk"), FakeResponse{200, archive});
  fs::create_directories(cache_ + "/temurin-21/jdk-old");  // an earlier download goes away

  Result<JavaInstall> java = Fail("unset");
  auto log = Ensure(21, 0, &java);
  ASSERT_TRUE(java.has_value()) << java.error().What();
  std::string top = cache_ + "/temurin-21/jdk-21.0.1+9-jre";
  EXPECT_EQ(java->major, 21);
  EXPECT_EQ(Native(java->executable_path), Launcher(top));
  EXPECT_EQ(java->source, "Downloaded");
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[0], "[Java] No Java 21+ found on system. Downloading Temurin 21…");
  EXPECT_EQ(log[1],
            "[Java] Trying JRE: " + adoptium_.URL() + AdoptiumPath(21, "jre") + "?project=jdk");
  EXPECT_EQ(log[2], "[Java] JRE not available, trying JDK: " + adoptium_.URL() +
                        AdoptiumPath(21, "jdk") + "?project=jdk");
  EXPECT_TRUE(log[3].starts_with("[Java] Downloaded 4 MB / " +
                                 std::to_string(archive.size() / 1048576) + " MB ("))
      << log[3];
  EXPECT_EQ(log[log.size() - 2], "[Java] Extracting…");
  EXPECT_EQ(Native(log.back()), Native("[Java] Installed Java 21 → " + top));
  EXPECT_FALSE(fs::exists(cache_ + "/temurin-21/jdk-old"));
  EXPECT_FALSE(
      fs::exists(cache_ + "/temurin-21/download." + platform::JavaDownloadPlatform().archive_ext));
#ifdef _WIN32
  EXPECT_EQ(ReadAll(top + "/release"), ReleaseFile(21));
#else
  EXPECT_EQ(fs::read_symlink(top + "/legal"), "lib/modules");
#endif
  for (const auto& r : adoptium_.Requests()) EXPECT_EQ(r.Header("User-Agent"), "Kestrova/1.0");

  log = Ensure(21, 0, &java);
  ASSERT_TRUE(java.has_value());
  EXPECT_EQ(java->source, "Cache");
  EXPECT_EQ(Native(log),
            std::vector<std::string>{"[Java] Using Cache Java 21 at " + Launcher(top)});
}

TEST_F(JavaTest, ABoundedRangeDownloadsItsUpperVersionAndFallsBackToCorretto) {
  corretto_.Route("GET " + CorrettoPath(11), FakeResponse{200, RuntimeArchive(11)});
  Result<JavaInstall> java = Fail("unset");
  auto log = Ensure(8, 11, &java);
  ASSERT_TRUE(java.has_value()) << java.error().What();
  EXPECT_EQ(java->major, 11);
  EXPECT_EQ(log[0], "[Java] No Java 8-11 found on system. Downloading Temurin 11…");
  EXPECT_EQ(log[3], "[Java] Adoptium unavailable, trying Amazon Corretto: " + corretto_.URL() +
                        CorrettoPath(11));
  EXPECT_EQ(adoptium_.Count("GET " + AdoptiumPath(11, "jre")), 1);
  EXPECT_EQ(adoptium_.Count("GET " + AdoptiumPath(11, "jdk")), 1);
}

TEST_F(JavaTest, DownloadFailures) {
  auto t = platform::JavaDownloadPlatform();
  struct Case {
    const char* name;
    std::optional<std::string> archive;
    std::string want;
  };
  std::vector<Case> cases = {
      {"nothing anywhere", std::nullopt,
       "no Java 21 build available from Adoptium or Corretto for " + t.os + "/" + t.arch},
      {"no folder", MakeArchive({{"bin-java", "x"}}, kZipRuntimes),
       "Temurin extraction produced no directory"},
      {"no java", MakeArchive({{"jdk-21/", "", 'd'}, {"jdk-21/readme", "x"}}, kZipRuntimes),
       "java binary missing under " + cache_ + "/temurin-21/jdk-21 after extraction"},
      {"escaping entry", MakeArchive({{"jdk-21/bin/java", "x"}, {"../evil", "x"}}, kZipRuntimes),
       "zip entry escapes destination: ../evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    if (c.archive) adoptium_.Route("GET " + AdoptiumPath(21, "jre"), FakeResponse{200, *c.archive});
    Result<JavaInstall> java = Fail("unset");
    Ensure(21, 0, &java);
    ASSERT_FALSE(java.has_value());
    EXPECT_EQ(Native(java.error().What()), Native(c.want));
  }
  EXPECT_FALSE(fs::exists(cache_ + "/evil"));
}

TEST_F(JavaTest, ConcurrentCallsDownloadOnce) {
  adoptium_.Route("GET " + AdoptiumPath(21, "jre"), FakeResponse{200, RuntimeArchive(21)});
  Result<JavaInstall> a = Fail("unset"), b = Fail("unset");
  std::vector<std::string> log_a, log_b;
  std::thread ta([&] { log_a = Ensure(21, 0, &a); });
  std::thread tb([&] { log_b = Ensure(21, 0, &b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(adoptium_.Count("GET " + AdoptiumPath(21, "jre")), 1);
  EXPECT_EQ(a->executable_path, b->executable_path);
  auto found = [](const std::vector<std::string>& log) {
    return !log.empty() && log.back() == "[Java] Found Java 21 in cache.";
  };
  EXPECT_NE(found(log_a), found(log_b));
}

class ExtractTest : public testing::RuntimeTest {};

TEST_F(ExtractTest, RefusesEscapingEntriesBeforeWritingAnything) {
  std::string dest = ServerDir("dest");
  struct Case {
    const char* name;
    std::vector<JdkArchiveEntry> entries;
    std::string want;
  };
  std::vector<Case> cases = {
      {"dot-dot",
       {{"ok/a", "1"}, {"ok/../../out", "2"}, {"ok/b", "3"}},
       "zip entry escapes destination: ok/../../out"},
      {"link out",
       {{"ok/a", "1"}, {"ok/link", "../../outside", 'l'}, {"ok/b", "3"}},
       "zip entry escapes destination through a link: ok/link"},
      {"absolute link",
       {{"ok/a", "1"}, {"ok/link", "/etc", 'l'}, {"ok/b", "3"}},
       "zip entry escapes destination through a link: ok/link"},
      // Each link stays inside on its own; followed through the first, the second leads out.
      {"chained links",
       {{"ok/a", "1"},
        {"x/y/b", "../../z", 'l'},
        {"c", "x/y/b/../../../ex", 'l'},
        {"c/pwned.txt", "2"}},
       "zip entry escapes destination through a link: c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    fs::create_directories(dest);
    bool zip = std::string(c.name) == "dot-dot";
    std::string archive = config_.Root() + (zip ? "/a.zip" : "/a.tar.gz");
    WriteAll(archive, MakeArchive(c.entries, zip));
    auto st = extractArchive(archive, dest);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), c.want);
    EXPECT_TRUE(fs::is_empty(dest)) << "nothing is written, not even what came first";
  }
  EXPECT_FALSE(fs::exists(config_.Root() + "/servers/out"));
  EXPECT_FALSE(fs::exists(config_.Root() + "/servers/ex"));
}

TEST_F(ExtractTest, KeepsPermissionBitsButNoSetUid) {
#ifdef _WIN32
  GTEST_SKIP() << "permission bits are POSIX's";
#endif
  std::string dest = ServerDir("dest");
  std::string archive = config_.Root() + "/a.tgz";
  WriteAll(archive,
           MakeArchive({{"x/run", "#!/bin/sh\n", 'f', 04755}, {"x/data", "d", 'f', 0600}}));
  ASSERT_TRUE(extractArchive(archive, dest));
  EXPECT_EQ(fs::status(dest + "/x/run").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(dest + "/x/data").permissions(), static_cast<fs::perms>(0600));
}

}  // namespace
}  // namespace kv::local
