#include "install/hytale.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "base/strings.h"
#include "install_fixture.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "platform/script.h"
#include "platform/spawn.h"
#include "support/archive_writer.h"
#include "support/run_binary.h"
#include "support/wine.h"
#include "support/windows/stand_ins.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using kv::testing::ArchiveEntry;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// Compared with the whole README file, so any change in wording or in the final newline has to be
// made in both places. The two literals join into a single line.
constexpr char kReadme[] =
    "Hytale uses the official downloader. First start may ask for OAuth2 login and download "
    "HytaleServer.jar plus Assets.zip.\n";

// The installer learns the download URL when it is constructed, while the reply behind that URL
// can be set later, as the constructor body and the failure test do.
class HytaleTest : public testing::InstallTest {
 protected:
  HytaleTest() : in_(Hosts()) {
    hytale_.Route("/hytale-downloader.zip",
                  FakeResponse{.body = Zip("downloader.zip",
                                           {{.name = "hytale-downloader-windows-amd64.exe",
                                             .data = "MZ downloader"},
                                            {.name = "hytale-downloader-linux-amd64",
                                             .data = "#!/bin/bash\nexit 0\n",
                                             .perm = 0755},
                                            {.name = "QUICKSTART.md", .data = "read me"}})});
  }

  // Runs from the constructor's initializer list, before the fixture is complete, so it may use
  // only members declared ahead of in_.
  Settings Hosts() {
    Settings s;
    s.hytale_downloader_url = hytale_.URL();
    return s;
  }

  // The archive is written to a file in the test's folder and read back, because the fake server
  // needs its bytes as a response body.
  std::string Zip(const std::string& name, const std::vector<ArchiveEntry>& entries) {
    const std::string path = Dir(name);
    kv::testing::WriteArchive(path, kv::testing::ArchiveFormat::kZip, entries);
    return ReadAll(path);
  }

  // Clears the log first, so the milestones a test reads belong to the latest install alone. The
  // default port is the 5520 that the tests expect after --bind.
  kv::Result<InstallResult> Install(const std::string& dir, int port = 5520) {
    Options o;
    o.game.slug = "hytale";
    o.game.name = "Hytale";
    o.path = dir;
    o.port = port;
    log_.entries.clear();
    return in_.Install(Context::Background(), log_.Fn(), o);
  }

  // Must stay above in_: members are constructed in declaration order, and in_ is built from this
  // server's URL.
  FakeHttpServer hytale_;
  Installer in_;
  testing::ProgressLog log_;
};

#ifndef _WIN32
// Returns the permission bits without the file type, or -1 when stat fails, a value that no
// expected mode can equal.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}
#endif

TEST_F(HytaleTest, InstallsTheDownloaderAndItsScripts) {
  const std::string dir = Dir("hytale");
  auto r = Install(dir);
  ASSERT_TRUE(r) << r.error().What();
  // Only the downloader is installed at this point, so the result names neither a game version nor
  // a server type.
  EXPECT_TRUE(r->game_version.empty());
  EXPECT_TRUE(r->server_type.empty());
  // The list is exact: three files from the zip, the README and four scripts. A downloaded archive
  // left in the folder would fail here.
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{
                              "QUICKSTART.md", "README-Hytale.txt", "hytale-downloader-linux-amd64",
                              "hytale-downloader-windows-amd64.exe", "start.bat", "start.sh",
                              "update.bat", "update.sh"}));
  EXPECT_EQ(ReadAll(testing::InFolder(dir, "README-Hytale.txt")), kReadme);
#ifndef _WIN32
  // The expected modes follow the umask of whoever runs the test. With a umask of 027, the shell
  // scripts come to 0750 and start.bat to 0640.
  const int mask = Umask();
  EXPECT_EQ(ModeOf(dir + "/start.sh"), 0755 & ~mask);
  EXPECT_EQ(ModeOf(dir + "/update.sh"), 0755 & ~mask);
  EXPECT_EQ(ModeOf(dir + "/start.bat"), 0644 & ~mask);
#endif
  // All four scripts use bare line feeds, the batch files included, which is why the searches
  // below can end in a plain \n.
  for (const char* f : {"start.bat", "update.bat", "start.sh", "update.sh"}) {
    EXPECT_EQ(ReadAll(testing::InFolder(dir, f)).find('\r'), std::string::npos) << f;
  }
  const std::string bat = ReadAll(testing::InFolder(dir, "start.bat"));
  // The trailing newline in the pattern pins the end of the command, so nothing may follow the
  // port. The escaped text is a single backslash in the file.
  EXPECT_NE(bat.find("java -jar HytaleServer.jar --assets \"..\\Assets.zip\" --bind 5520\n"),
            std::string::npos);
  EXPECT_NE(bat.find("\"hytale-downloader-windows-amd64.exe\"\n"), std::string::npos);
  // A pause command waits for a key press, which would hold up a script run with nobody at the
  // console.
  EXPECT_EQ(bat.find("pause"), std::string::npos);
  // The archive's name reaches PowerShell as data, never as part of its command text.
  EXPECT_NE(bat.find("Expand-Archive -LiteralPath $env:GAMEZIP "), std::string::npos);
  EXPECT_EQ(bat.find("'!GAMEZIP!'"), std::string::npos);
  EXPECT_EQ(log_.Milestones(),
            (std::vector<std::string>{"Downloading Hytale Downloader CLI...",
                                      "Extracting Hytale downloader...",
                                      "Creating Hytale scripts...", "Hytale server ready."}));
  // at(0) throws if no request arrived, so a missing download fails the test instead of reading
  // past the end.
  EXPECT_EQ(hytale_.Requests().at(0).Header("User-Agent"), "kestrovago/2.0.0.0");
}

// Covers a reply with an error status and a successful reply whose body is no archive. Both must
// end before any start script is written.
TEST_F(HytaleTest, FailedDownloadOrBrokenArchiveEndsTheInstall) {
  struct Case {
    std::string name;
    FakeResponse reply;
    std::string error_part;
  };
  const Case cases[] = {
      {"missing", FakeResponse{.status = 404}, "download returned 404 Not Found"},
      {"not a zip", FakeResponse{.body = "<html>maintenance</html>"},
       "Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the place of the good archive that the constructor routed at the same path.
    hytale_.Route("/hytale-downloader.zip", c.reply);
    // Each case gets its own folder, so files from one cannot hide or cause a failure in the next.
    const std::string dir = Dir("bad-" + c.name);
    auto r = Install(dir);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find(c.error_part), std::string::npos) << r.error().What();
    EXPECT_FALSE(Exists(dir + "/start.sh"));
    EXPECT_FALSE(Exists(dir + "/start.bat"));
  }
}

// The Windows scripts through cmd.exe, as the runtime runs them, with the java.exe stand-in on
// PATH (it records where and how it was started) and a downloader stand-in that says it ran.
TEST_F(HytaleTest, TheBatchScriptsRunTheDownloaderOrTheInstalledServerThroughCmd) {
#ifndef _WIN32
  GTEST_SKIP() << "start.bat runs through cmd.exe on Windows; start.sh runs in HytaleScriptTest";
#else
  const std::string dir = Dir("srv");
  ASSERT_TRUE(Install(dir));
  const std::string program = ReadAll(kv::testing::WindowsStandIn("fake_program.exe"));
  const fs::path bin = platform::PathFromUTF8(Dir("bin"));
  fs::create_directories(bin);
  WriteAll(platform::UTF8Of(bin / "java.exe"), program);
  const char* path = std::getenv("PATH");
  kv::testing::ScopedEnv env("PATH", platform::UTF8Of(bin) + ";" + (path ? path : ""));
  const std::string says = "downloader ran\n";  // written in text mode: CRLF
  // The text is 15 characters long, so this gives "000f": four hex digits and the terminator,
  // which fit in the eight bytes. Appended after the text and before the marker, it lets the text
  // be located from the end of the file.
  char length[8];
  std::snprintf(length, sizeof length, "%04zx", says.size());
  const std::string downloader = testing::InFolder(dir, "hytale-downloader-windows-amd64.exe");
  // Runs a script and returns its exit code with its combined output, or -1 and an empty text if
  // it could not be started. It uses EXPECT because a fatal ASSERT returns void, which a lambda
  // returning a pair cannot do.
  auto run = [&](const std::string& script) {
    auto cmd = platform::ScriptCommand(testing::InFolder(dir, script), dir);
    EXPECT_TRUE(cmd) << cmd.error().What();
    auto child = platform::Spawn(*cmd, platform::Stdio{.out = true, .err_to_out = true});
    EXPECT_TRUE(child) << child.error().What();
    if (!child) return std::pair(-1, std::string());
    auto out = (*child)->TakeStdout();
    // Output is drained before the wait; a child blocked on a full pipe would otherwise never
    // exit.
    std::string text = testing::ReadToEnd(*out);
    int code = (*child)->WaitExit();
    (*child)->Release();
    return std::pair(code, text);
  };
  auto javaRan = [&](const std::string& folder) {
    return base::Split(ReadAll(testing::InFolder(folder, "invocation.txt")), '\n');
  };

  // No game yet: the downloader runs, and a start that finds no game archive after it ends with 1
  // before any java, as does one whose downloader is missing. Wine's cmd.exe leaves a block when
  // a "for /f" in it reads no line, and so starts java after the downloader all the same.
  int code = 0;
  std::string out;
  if (!kv::testing::UnderWine()) {
    WriteAll(downloader, program + says + length + "KV-SAYS");
    std::tie(code, out) = run("start.bat");
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("HytaleServer.jar not found, running downloader..."), std::string::npos)
        << out;
    EXPECT_NE(out.find("downloader ran"), std::string::npos) << out;
    EXPECT_FALSE(Exists(testing::InFolder(dir, "invocation.txt")));
    // Makes the next start the case with no downloader. Under Wine this block is skipped, and the
    // file is still the archive's "MZ downloader" text, which is no runnable program.
    fs::remove(platform::PathFromUTF8(downloader));
  }
  std::tie(code, out) = run("start.bat");
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("HytaleServer.jar not found, running downloader..."), std::string::npos) << out;
  EXPECT_FALSE(Exists(testing::InFolder(dir, "invocation.txt")));

  // Installed beneath Server: java starts there with the assets one folder up.
  fs::create_directories(platform::PathFromUTF8(testing::InFolder(dir, "Server")));
  WriteAll(testing::InFolder(dir, "Server/HytaleServer.jar"), "jar");
  std::tie(code, out) = run("start.bat");
  EXPECT_EQ(code, 0) << out;
  auto ran = javaRan(testing::InFolder(dir, "Server"));
  // One folder, six arguments and the empty tail make eight. The check is fatal because the lines
  // below index into the list.
  ASSERT_EQ(ran.size(), 8u) << out;
  std::error_code ec;
  // Compares the folders themselves rather than their spelling, since Windows can write one path
  // in several ways. An error counts as not equal instead of throwing.
  EXPECT_TRUE(fs::equivalent(platform::PathFromUTF8(ran[0]),
                             platform::PathFromUTF8(testing::InFolder(dir, "Server")), ec))
      << ran[0];
  EXPECT_EQ(std::vector(ran.begin() + 1, ran.end()),
            (std::vector<std::string>{"-jar", "HytaleServer.jar", "--assets", "..\\Assets.zip",
                                      "--bind", "5520", ""}));

  // In the folder itself.
  fs::rename(platform::PathFromUTF8(testing::InFolder(dir, "Server")),
             platform::PathFromUTF8(testing::InFolder(dir, "game")));
  WriteAll(testing::InFolder(dir, "HytaleServer.jar"), "jar");
  std::tie(code, out) = run("start.bat");
  EXPECT_EQ(code, 0) << out;
  ran = javaRan(dir);
  ASSERT_EQ(ran.size(), 8u) << out;
  // Index 0 is the folder, 1 to 3 are -jar, the jar and --assets, and 4 is the assets path, now
  // without the step up.
  EXPECT_EQ(ran[4], "Assets.zip");

  // update.bat removes the game's jars, keeps its settings and runs the downloader.
  WriteAll(downloader, program + says + length + "KV-SAYS");
  fs::create_directories(platform::PathFromUTF8(testing::InFolder(dir, "Server")));
  WriteAll(testing::InFolder(dir, "Server/HytaleServer.jar"), "jar");
  WriteAll(testing::InFolder(dir, "Server/config.json"), "{}");
  WriteAll(testing::InFolder(dir, "Assets.zip"), "assets");
  std::tie(code, out) = run("update.bat");
  EXPECT_EQ(code, 0) << out;
  // An exact match: update.bat must print nothing of its own around the downloader's line.
  EXPECT_EQ(out, "downloader ran\r\n");
  for (const char* gone : {"HytaleServer.jar", "Assets.zip", "Server/HytaleServer.jar"}) {
    EXPECT_FALSE(Exists(testing::InFolder(dir, gone))) << gone;
  }
  EXPECT_TRUE(Exists(testing::InFolder(dir, "Server/config.json")));
#endif
}

// The Linux scripts under the real bash, with a stand-in java that reports where and how it was
// started and a stand-in downloader that does what the test asks.
class HytaleScriptTest : public HytaleTest {
 protected:
  // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests below can
  // rely on a finished install.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the Linux scripts under bash; the batch scripts run in "
                    "HytaleTest.TheBatchScriptsRunTheDownloaderOrTheInstalledServerThroughCmd";
#endif
    HytaleTest::SetUp();
    dir_ = Dir("srv");
    ASSERT_TRUE(Install(dir_));
    bin_ = Dir("bin");
    fs::create_directories(bin_);
    Script(bin_ + "/java", "echo \"java in ${PWD##*/}: $*\"\n");
  }

  // The executable mode is needed because the scripts start java and the downloader as commands of
  // their own.
  void Script(const std::string& path, const std::string& body) {
    WriteAll(path, "#!/bin/bash\n" + body);
    EXPECT_TRUE(kv::platform::SetMode(path, kv::platform::kPrivateExecutableMode));
  }
  // Replaces the installed downloader. The echo comes before the body, so the output shows that it
  // ran even when the body exits with an error.
  void Downloader(const std::string& body) {
    Script(dir_ + "/hytale-downloader-linux-amd64", "echo downloader ran\n" + body);
  }
  // A game archive as the downloader leaves it, dated `age` seconds ago.
  void GameZip(const std::string& name, const std::string& label, int age) {
    const std::string path = dir_ + "/" + name;
    kv::testing::WriteArchive(path, kv::testing::ArchiveFormat::kZip,
                              {{.name = "Server/HytaleServer.jar", .data = "jar " + label},
                               {.name = "Assets.zip", .data = "assets " + label}});
    // Set after the archive is written, since writing would move the time back to now.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }

  // Runs the script with `path` as PATH (the stand-in java first).
  kv::testing::RunResult Run(const std::string& script, const std::string& path) {
    kv::testing::RunOptions o;
    o.env["PATH"] = bin_ + ":" + path;
    o.timeout = std::chrono::seconds(30);
    return kv::testing::RunCommand({bash_, dir_ + "/" + script}, o);
  }
  kv::testing::RunResult Run(const std::string& script) {
    return Run(script, "/usr/local/bin:/usr/bin:/bin");
  }

  const std::string bash_ = platform::LookPath("bash");
  std::string dir_, bin_;
};

TEST_F(HytaleScriptTest, FirstStartEndsWithOneWithoutAGameArchive) {
  struct Case {
    std::string name;
    std::string downloader;
  };
  // The cases share one folder, and the last leaves its two zips there, so it has to stay last.
  // The capitals in the downloader's zip check that its name is excluded whatever its case.
  const Case cases[] = {
      {"downloader fails", "exit 3\n"},
      {"downloader leaves nothing", "exit 0\n"},
      {"only the assets and the downloader's own zip",
       "echo a > Assets.zip; echo d > HYTALE-DOWNLOADER.zip\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Downloader(c.downloader);
    auto r = Run("start.sh");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("HytaleServer.jar not found, running downloader..."), std::string::npos);
    EXPECT_NE(r.out.find("downloader ran"), std::string::npos);
    EXPECT_EQ(r.out.find("java in"), std::string::npos) << r.out;
  }
}

TEST_F(HytaleScriptTest, InstalledServerStartsWithoutTheDownloader) {
  // Must never run: its "downloader ran" line would break the exact output match below.
  Downloader("exit 9\n");
  fs::create_directories(dir_ + "/Server");
  WriteAll(dir_ + "/Server/HytaleServer.jar", "jar");
  auto r = Run("start.sh");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "java in Server: -jar HytaleServer.jar --assets ../Assets.zip --bind 5520\n");

  // With Server out of the way, the jar in the folder itself is used, and java starts in srv with
  // the assets beside it.
  fs::rename(dir_ + "/Server", dir_ + "/game");
  WriteAll(dir_ + "/HytaleServer.jar", "jar");
  r = Run("start.sh");
  EXPECT_EQ(r.out, "java in srv: -jar HytaleServer.jar --assets Assets.zip --bind 5520\n");
}

TEST_F(HytaleScriptTest, FirstStartUnpacksTheNewestGameArchive) {
  // Without unzip on the path the scripts fall back to python3's zipfile.
  const std::string no_unzip = Dir("no-unzip");
  fs::create_directories(no_unzip);
  for (const char* tool : {"dirname", "rm", "chmod", "python3"}) {
    // The system's own python3: a version manager's shim needs more than this PATH.
    const std::string real = std::string_view(tool) == "python3" && Exists("/usr/bin/python3")
                                 ? "/usr/bin/python3"
                                 : platform::LookPath(tool);
    ASSERT_FALSE(real.empty()) << tool;
    fs::create_symlink(real, no_unzip + "/" + tool);
  }
  for (const std::string& path : {std::string("/usr/local/bin:/usr/bin:/bin"), no_unzip}) {
    SCOPED_TRACE(path);
    // Without this, the jar unpacked in the first round would be found and the second would start
    // it without running the downloader.
    fs::remove_all(dir_ + "/Server");
    Downloader("");
    // Ages of 600 and 60 seconds make the second archive the newest by file time. Its upper-case
    // extension checks that .ZIP is accepted too.
    GameZip("2026.01.10-old.zip", "old", 600);
    GameZip("2026.01.20-new.ZIP", "new", 60);
    WriteAll(dir_ + "/Assets.zip", "stale assets");  // newer than both, never the game archive
    auto r = Run("start.sh", path);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // A search rather than an exact match, as other output may come before these lines. The two
    // lines must still be adjacent, so unpacking prints nothing between them.
    EXPECT_NE(
        r.out.find("downloader ran\n"
                   "java in Server: -jar HytaleServer.jar --assets ../Assets.zip --bind 5520\n"),
        std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(ReadAll(dir_ + "/Server/HytaleServer.jar"), "jar new");
    // The stale file is overwritten, so unpacking has to replace existing files without asking.
    EXPECT_EQ(ReadAll(dir_ + "/Assets.zip"), "assets new");
    // Just the archive that was unpacked is deleted; the older one stays.
    EXPECT_FALSE(Exists(dir_ + "/2026.01.20-new.ZIP"));
    EXPECT_TRUE(Exists(dir_ + "/2026.01.10-old.zip"));
    fs::remove(dir_ + "/2026.01.10-old.zip");
  }
}

TEST_F(HytaleScriptTest, UpdateRemovesTheGameAndRunsTheDownloader) {
  Downloader("");
  // Both spellings of the folder are covered. Where file names ignore case they are one folder,
  // and the checks below still hold.
  for (const char* d : {"Server", "server"}) {
    fs::create_directories(dir_ + "/" + d);
    WriteAll(dir_ + "/" + d + "/HytaleServer.jar", "jar");
    WriteAll(dir_ + "/" + d + "/config.json", "{}");
  }
  WriteAll(dir_ + "/HytaleServer.jar", "jar");
  WriteAll(dir_ + "/Assets.zip", "assets");
  auto r = Run("update.sh");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Exact output: the update neither prints more nor starts java.
  EXPECT_EQ(r.out, "downloader ran\n");
  for (const char* gone :
       {"HytaleServer.jar", "Assets.zip", "Server/HytaleServer.jar", "server/HytaleServer.jar"}) {
    EXPECT_FALSE(Exists(dir_ + "/" + gone)) << gone;
  }
  // Settings beside a removed jar must survive the update.
  EXPECT_TRUE(Exists(dir_ + "/Server/config.json"));
}

}  // namespace
}  // namespace kv::install
