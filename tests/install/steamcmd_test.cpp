#include "install/detail/steamcmd.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "install/steam.h"
#include "install_fixture.h"
#include "platform/file_modes.h"
#include "platform/script.h"
#include "platform/spawn.h"
#include "support/archive_writer.h"
#include "support/fake_steamcmd.h"
#include "support/temp_config.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using kv::testing::ArchiveEntry;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

TEST(SteamVerdictTest, FailuresAndReasons) {
  struct Case {
    std::string name, tail;
    std::optional<std::string> err;
    std::optional<std::string> reason;  // none: success
  };
  const Case cases[] = {
      {"success with exit 8", "Loading Steam API...OK\nSuccess! App '258550' fully installed.\n",
       "exit status 8", std::nullopt},
      {"clean exit without a verdict", "Loading Steam API...OK\n", std::nullopt, std::nullopt},
      {"no subscription",
       "Update state (0x61) downloading, progress: 3.00\r\nERROR! Failed to install app '896660' "
       "(No subscription)\r\n",
       std::nullopt, "ERROR! Failed to install app '896660' (No subscription)"},
      {"a failure word wins over success",
       "Success! App '1' fully installed.\nDisk write failure\n", std::nullopt,
       "Disk write failure"},
      {"reason is the last error line, not the last line",
       "Error! App '730' state is 0x202 after update job.\nUnloading Steam API...\n",
       "exit status 1", "Error! App '730' state is 0x202 after update job."},
      {"no error line: the last line", "Redirecting stderr\nLogging in...\n  \n", "exit status 3",
       "Logging in..."},
      {"silent failure", "", "exit status 5", "exit status 5"},
      {"nothing at all", "assertion failed", std::nullopt, "assertion failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::steamCMDFailed(c.tail, c.err), c.reason) << c.name;
  }
  EXPECT_EQ(detail::steamCMDReason("", std::nullopt), "SteamCMD reported no output.");
}

// The scripts carry the server's fresh RCON password: they get it in a new file that has the
// owner-only mode from the start. A reader that opened the old script (while it was readable by
// others) keeps the old text and never sees the password.
TEST(SteamStartScriptsTest, ThePasswordNeverEntersAFileOthersCouldRead) {
#ifdef _WIN32
  GTEST_SKIP() << "the check reads through POSIX descriptors and modes";
#else
  kv::testing::TempConfig tmp;
  const std::string dir = tmp.Root() + "/rust";
  fs::create_directories(dir + "/server");
  WriteAll(dir + "/start.bat", "@echo off\r\nold\r\n");
  WriteAll(dir + "/start.sh", "#!/bin/bash\nold\n");
  EXPECT_TRUE(kv::platform::SetMode(dir + "/start.bat", kv::platform::kSharedFileMode));
  EXPECT_TRUE(kv::platform::SetMode(dir + "/start.sh", kv::platform::kExecutableMode));
  int bat = ::open((dir + "/start.bat").c_str(), O_RDONLY | O_CLOEXEC);
  int sh = ::open((dir + "/start.sh").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(bat, 0);
  ASSERT_GE(sh, 0);
  ASSERT_TRUE(detail::writeSteamStartScripts(dir, dir + "/server", 28015, steamGames().at("rust")));
  auto seen = [](int fd) {
    char buf[4096];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  EXPECT_EQ(seen(bat), "@echo off\r\nold\r\n");
  EXPECT_EQ(seen(sh), "#!/bin/bash\nold\n");
  EXPECT_NE(ReadAll(dir + "/start.bat").find("+rcon.password \""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/start.bat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/start.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST(SteamSecretTest, FreshHexEachTime) {
  auto a = detail::newInstallSecret();
  auto b = detail::newInstallSecret();
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{20}")) << a;
  EXPECT_NE(a, b);
}

// The game program a build brings: prints its arguments. On Windows it is the stand-in program,
// which records its folder and arguments in invocation.txt where it runs.
const char kFakeGame[] = "#!/bin/bash\necho \"game $*\"\n";

#ifdef _WIN32
constexpr games::System kThisSystem = games::System::kWindows;
constexpr char kThisPlatform[] = "windows";
#else
constexpr games::System kThisSystem = games::System::kLinux;
constexpr char kThisPlatform[] = "linux";
#endif

std::string FakeGame() {
#ifdef _WIN32
  return ReadAll(kv::testing::WindowsStandIn("fake_program.exe"));
#else
  return kFakeGame;
#endif
}

// The program of `slug` that this system's build brings, '/' between folders.
std::string Program(const std::string& slug) {
  std::string exe = steamGames().at(slug).Exe(kThisSystem);
  std::replace(exe.begin(), exe.end(), '\\', '/');
  return exe;
}

class SteamInstallTest : public testing::InstallTest {
 protected:
  SteamInstallTest()
      : tmp_("TMPDIR", Dir("tmp")),
        content_("FAKE_STEAM_CONTENT", Dir("content")),
        in_(testing::HostSettings(host_)) {
    fs::create_directories(platform::PathFromUTF8(Dir("tmp")));
#ifdef _WIN32
    // Where the Windows program keeps its temporary files.
    tmp_.Set("TMP", Dir("tmp"));
    tmp_.Set("TEMP", Dir("tmp"));
#endif
  }

  // Publishes `files` as the `platform` build of `app` and serves SteamCMD's package.
  void Publish(int app, const std::vector<ArchiveEntry>& files,
               const std::string& platform = kThisPlatform) {
    const std::string root = Dir("content/" + std::to_string(app) + "/" + platform);
    fs::create_directories(platform::PathFromUTF8(root));
    for (const auto& f : files) {
      const std::string file = testing::InFolder(root, f.name);
      fs::create_directories(platform::PathFromUTF8(file).parent_path());
      WriteAll(file, f.data);
      fs::permissions(platform::PathFromUTF8(file), static_cast<fs::perms>(f.perm));
    }
    host_.SetSteamCmd(kv::testing::FakeSteamCmdPackage(Dir("package.pkg")));
  }

  // A SteamCMD folder as a finished first run leaves it, asked to behave as `mode` says.
  void PlaceSteamCmd(const std::string& dir, const std::string& mode) {
    fs::create_directories(platform::PathFromUTF8(dir) / "package");
#ifdef _WIN32
    fs::copy_file(platform::PathFromUTF8(kv::testing::WindowsStandIn("fake_steamcmd.exe")),
                  platform::PathFromUTF8(dir) / "steamcmd.exe");
    WriteAll(testing::InFolder(dir, "package/steam_cmd_win32.installed"), "");
#else
    fs::create_directories(dir + "/linux32");
    WriteAll(dir + "/steamcmd.sh", kv::testing::kFakeSteamCmdSh);
    WriteAll(dir + "/linux32/steamcmd", kv::testing::kFakeSteamCmdClient);
    WriteAll(dir + "/package/steam_cmd_linux.installed", "");
    fs::permissions(dir + "/steamcmd.sh", fs::perms::owner_all);
    fs::permissions(dir + "/linux32/steamcmd", fs::perms::owner_all);
#endif
    WriteAll(testing::InFolder(dir, "mode"), mode);
  }

  kv::Result<InstallResult> Install(const std::string& slug, const std::string& path, int port) {
    Options o;
    o.game.slug = slug;
    o.game.name = slug;
    o.path = path;
    o.port = port;
    return in_.Install(Context::Background(), log_.Fn(), o);
  }

#ifndef _WIN32
  static int Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<int>(st.st_mode & 07777);
  }
#endif

  // Runs the start script this system runs of the server in `dir` and returns what the game's
  // program got: "game" and its arguments, as the Linux stand-in prints them. On Windows that is
  // start.bat through cmd.exe, as the runtime runs it, and the program must run in the server
  // folder.
  static std::string RunStart(const std::string& dir) {
#ifdef _WIN32
    const std::string server = testing::InFolder(dir, "server");
    std::error_code ec;
    fs::remove(platform::PathFromUTF8(testing::InFolder(server, "invocation.txt")), ec);
    auto cmd = platform::ScriptCommand(testing::InFolder(dir, "start.bat"), dir);
    EXPECT_TRUE(cmd.has_value()) << cmd.error().What();
    if (!cmd) return "";
    auto out = platform::RunCaptured(*cmd, std::chrono::seconds(60));
    EXPECT_TRUE(out.has_value()) << out.error().What();
    auto lines = base::Split(ReadAll(testing::InFolder(server, "invocation.txt")), '\n');
    if (lines.size() < 2) return "nothing ran: " + (out ? *out : std::string());
    EXPECT_TRUE(fs::equivalent(platform::PathFromUTF8(lines[0]), platform::PathFromUTF8(server),
                               ec))
        << lines[0];
    std::string got = "game";
    for (size_t i = 1; i + 1 < lines.size(); ++i) got += " " + lines[i];
    return got + "\n";
#else
    auto out = platform::RunCaptured(
        {.program = platform::LookPath("bash"), .args = {testing::InFolder(dir, "start.sh")}},
        std::chrono::seconds(20));
    EXPECT_TRUE(out.has_value());
    return out ? *out : "";
#endif
  }

  int Downloads() { return host_.Steam().Count(std::string(host_.SteamCmdPath())); }

  kv::testing::ScopedEnv tmp_;
  kv::testing::ScopedEnv content_;
  kv::testing::FakeDownloadHost host_;
  Installer in_;
  testing::ProgressLog log_;
};

// This system's layout end to end: SteamCMD's package from Valve's host (on Linux the tarball
// with steamcmd.sh, on Windows steamcmd.zip with steamcmd.exe), its first run updating itself
// and starting again, this system's build of the game in the server folder, and the start
// script this system runs starting the game's program there.
TEST_F(SteamInstallTest, RustInstallsThisSystemsBuildThroughThisSystemsSteamCmd) {
  const std::string other = kThisSystem == games::System::kWindows ? "linux" : "windows";
  Publish(258550, {{.name = Program("rust"), .data = FakeGame(), .perm = 0755}});
  // The other system's build is published too: SteamCMD must not be given it.
  Publish(258550,
          {{.name = other == "windows" ? "RustDedicated.exe" : "RustDedicated", .data = "MZ",
            .perm = 0644}},
          other);
  const std::string dir = Dir("rust");
  auto r = Install("Rust", dir, 28015);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->game_version.empty());
  EXPECT_TRUE(r->server_type.empty());

  const std::string steamcmd = testing::InFolder(dir, "steamcmd");
  const std::string server = testing::InFolder(dir, "server");
  EXPECT_EQ(base::Split(ReadAll(testing::InFolder(steamcmd, "args.txt")), '\n'),
            (std::vector<std::string>{"+@sSteamCmdForcePlatformType", kThisPlatform,
                                      "+force_install_dir", server, "+login", "anonymous",
                                      "+app_update", "258550", "validate", "+quit", ""}));
  std::error_code ec;
  auto cwd = base::Split(ReadAll(testing::InFolder(steamcmd, "cwd.txt")), '\n');
  ASSERT_EQ(cwd.size(), 2u);
  EXPECT_TRUE(fs::equivalent(platform::PathFromUTF8(cwd[0]), platform::PathFromUTF8(steamcmd), ec))
      << cwd[0];
  // SteamCMD updated itself on its first run and was started again (by steamcmd.sh on Linux, by
  // itself on Windows, its first process ending with 7): one real run.
  EXPECT_EQ(ReadAll(testing::InFolder(steamcmd, "runs.txt")), "run\n");
#ifdef _WIN32
  EXPECT_EQ(Listing(steamcmd),
            (std::vector<std::string>{"args.txt", "cwd.txt", "package",
                                      "package/steam_cmd_win32.installed", "runs.txt",
                                      "steamcmd.exe"}));
  EXPECT_TRUE(Exists(testing::InFolder(server, "RustDedicated.exe")));
  EXPECT_FALSE(Exists(testing::InFolder(server, "RustDedicated")));
#else
  EXPECT_EQ(Mode(steamcmd + "/steamcmd.sh"), 0755);
  EXPECT_EQ(Mode(steamcmd + "/linux32/steamcmd"), 0755);
  EXPECT_TRUE(Exists(dir + "/server/RustDedicated"));
  EXPECT_FALSE(Exists(dir + "/server/RustDedicated.exe"));
#endif

  // Milestones in order, with the Steam progress in between never going down.
  auto milestones = log_.Milestones();
  std::vector<std::string> steam_lines;
  double last = 0;
  for (const auto& [f, m] : log_.entries) {
    if (!m.starts_with("Steam: ")) continue;
    EXPECT_GE(f, last) << m;
    last = f;
    steam_lines.push_back(m);
  }
  ASSERT_EQ(steam_lines.size(), 5u);
  EXPECT_EQ(steam_lines[0], "Steam: Update state (0x61) downloading, progress: 0.00 (1 / 2)");
  EXPECT_NEAR(log_.entries[0].first, 0.05, 1e-9);
  EXPECT_DOUBLE_EQ(last, 0.80);
  std::erase_if(milestones, [](const std::string& m) { return m.starts_with("Steam: "); });
  EXPECT_EQ(milestones,
            (std::vector<std::string>{"Setting up SteamCMD...", "Installing Rust via SteamCMD...",
                                      "Steam files installed.", "Creating start scripts...",
                                      "Rust server ready."}));

  // Scripts: one fresh RCON password in both, readable by the owner only; the batch script
  // names the Windows program, the shell script this system's.
  const std::string bat = ReadAll(testing::InFolder(dir, "start.bat"));
  std::string secret;
  ASSERT_TRUE(RE2::PartialMatch(bat, R"re(\+rcon.password "([0-9a-f]{20})")re", &secret)) << bat;
  const std::string args =
      "-batchmode -nographics +server.ip 0.0.0.0 +server.port 28015 +server.maxplayers 50 "
      "+server.hostname \"My Rust Server\" +server.identity \"server1\" +rcon.port 28016 "
      "+rcon.password \"" +
      secret + "\" +rcon.web 1 +server.queryport 28017";
  EXPECT_EQ(bat, "@echo off\r\ncd /d \"%~dp0server\"\r\n\"RustDedicated.exe\" " + args + "\r\n");
  EXPECT_EQ(ReadAll(testing::InFolder(dir, "start.sh")),
            "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nexec \"./" + Program("rust") + "\" " +
                args + "\n");
#ifndef _WIN32
  EXPECT_EQ(Mode(dir + "/start.bat"), 0600);
  EXPECT_EQ(Mode(dir + "/start.sh"), 0700);
#endif
  EXPECT_EQ(ReadAll(testing::InFolder(dir, "SERVER_INFO.txt")),
            "Rust dedicated server\nGenerated by Kestrova CLI.\n");
  for (const auto& [f, m] : log_.entries) EXPECT_EQ(m.find(secret), std::string::npos) << m;

  // The script starts the program the build brought.
  EXPECT_EQ(RunStart(dir), "game " + args.substr(0, args.find('"')) +
                               "My Rust Server +server.identity server1 "
                               "+rcon.port 28016 +rcon.password " +
                               secret + " +rcon.web 1 +server.queryport 28017\n");

  // A second install reuses SteamCMD, keeps SERVER_INFO.txt and makes a new password.
  WriteAll(testing::InFolder(dir, "SERVER_INFO.txt"), "mine");
  ASSERT_TRUE(Install("rust", dir, 28015));
  EXPECT_EQ(Downloads(), 1);
  EXPECT_EQ(host_.Steam().Count(other == "windows" ? "/client/installer/steamcmd.zip"
                                                   : "/client/installer/steamcmd_linux.tar.gz"),
            0);
  EXPECT_EQ(ReadAll(testing::InFolder(steamcmd, "runs.txt")), "run\nrun\n");
  EXPECT_EQ(ReadAll(testing::InFolder(dir, "SERVER_INFO.txt")), "mine");
  EXPECT_EQ(ReadAll(testing::InFolder(dir, "start.bat")).find(secret), std::string::npos);
  EXPECT_TRUE(Listing(Dir("tmp")).empty());
}

// The Windows row keeps the Windows layout: steamcmd.exe, the Windows platform type and the
// Windows program in both scripts.
TEST_F(SteamInstallTest, TheWindowsRowKeepsTheWindowsLayout) {
  const auto& pkg = games::SteamCmdFor(games::System::kWindows);
  EXPECT_EQ(pkg.download, "/client/installer/steamcmd.zip");
  EXPECT_FALSE(pkg.tarball);
  EXPECT_EQ(pkg.program, "steamcmd.exe");
  EXPECT_EQ(pkg.platform_type, "windows");
  const auto& linux_pkg = games::SteamCmdFor(games::System::kLinux);
  EXPECT_EQ(linux_pkg.download, "/client/installer/steamcmd_linux.tar.gz");
  EXPECT_EQ(linux_pkg.program, "steamcmd.sh");
  EXPECT_EQ(linux_pkg.platform_type, "linux");

  const std::string dir = Dir("win");
  const std::string steamcmd = testing::InFolder(dir, "steamcmd");
#ifdef _WIN32
  // The real program of the package (its stand-in), given the Windows build to fetch.
  PlaceSteamCmd(steamcmd, "ok");
  Publish(90, {{.name = "hlds.exe", .data = FakeGame()}}, "windows");
#else
  fs::create_directories(steamcmd);
  WriteAll(steamcmd + "/steamcmd.exe",
           "#!/bin/bash\nprintf '%s\\n' \"$@\" > args.txt\necho \"Success! App '90' fully "
           "installed.\"\n");
  fs::permissions(steamcmd + "/steamcmd.exe", fs::perms::owner_all);
#endif
  const auto& cs = steamGames().at("cs16");
  ASSERT_TRUE(detail::runSteamCMD(in_, Context::Background(), steamcmd,
                                  testing::InFolder(dir, "server"), "cs16", nullptr, cs,
                                  games::System::kWindows));
  EXPECT_EQ(base::Split(ReadAll(testing::InFolder(steamcmd, "args.txt")), '\n'),
            (std::vector<std::string>{"+@sSteamCmdForcePlatformType", "windows",
                                      "+force_install_dir", testing::InFolder(dir, "server"),
                                      "+login", "anonymous", "+app_set_config", "90", "mod",
                                      "cstrike", "+app_update", "90", "validate", "+quit", ""}));
#ifdef _WIN32
  EXPECT_TRUE(Exists(testing::InFolder(dir, "server/hlds.exe")));
#endif
  ASSERT_TRUE(detail::writeSteamStartScripts(dir, testing::InFolder(dir, "server"), 8211,
                                             steamGames().at("palworld"), games::System::kWindows));
  EXPECT_EQ(ReadAll(testing::InFolder(dir, "start.sh")),
            "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nexec "
            "\"./Pal/Binaries/Win64/PalServer-Win64-Shipping-Cmd.exe\" Pal -port=8211 "
            "-useperfthreads -NoAsyncLoadingThread -UseMultithreadForDS -log -stdout\n");
  ASSERT_TRUE(detail::writeSteamStartScripts(dir, testing::InFolder(dir, "server"), 8211,
                                             steamGames().at("palworld"), games::System::kLinux));
  EXPECT_EQ(ReadAll(testing::InFolder(dir, "start.sh")),
            "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nexec bash \"./PalServer.sh\" Pal "
            "-port=8211 -useperfthreads -NoAsyncLoadingThread -UseMultithreadForDS -log -stdout\n");
}

TEST_F(SteamInstallTest, GameSpecificArgumentsAndDefaults) {
  Publish(90, {{.name = "cstrike/maps/de_inferno.bsp", .data = "bsp"},
               {.name = Program("cs16"), .data = FakeGame(), .perm = 0755}});
  Publish(4020, {{.name = Program("gmod"), .data = FakeGame(), .perm = 0755}});
#ifdef _WIN32
  // Project Zomboid's Windows program is a batch script, which starts the game's own program.
  Publish(380870, {{.name = "StartServer64.bat", .data = "@\"%~dp0game.exe\" %*\r\n"},
                   {.name = "game.exe", .data = FakeGame()}});
#else
  Publish(380870, {{.name = "start-server.sh", .data = kFakeGame, .perm = 0644}});
#endif
  const std::string cs = Dir("cs16");
  ASSERT_TRUE(Install("cs16", cs, 27016));
  EXPECT_EQ(base::Split(ReadAll(testing::InFolder(cs, "steamcmd/args.txt")), '\n'),
            (std::vector<std::string>{"+@sSteamCmdForcePlatformType", kThisPlatform,
                                      "+force_install_dir", testing::InFolder(cs, "server"),
                                      "+login", "anonymous", "+app_set_config", "90", "mod",
                                      "cstrike", "+app_update", "90", "validate", "+quit", ""}));
  EXPECT_EQ(ReadAll(testing::InFolder(cs, "start.bat")),
            "@echo off\r\ncd /d \"%~dp0server\"\r\n\"hlds.exe\" -console -game cstrike +ip 0.0.0.0 "
            "+maxplayers 32 +map de_inferno +port 27016\r\n");
  EXPECT_EQ(RunStart(cs),
            "game -console -game cstrike +ip 0.0.0.0 +maxplayers 32 +map de_inferno +port "
            "27016\n");

  const std::string gm = Dir("gmod");
  ASSERT_TRUE(Install("gmod", gm, 27015));
  const std::string cfg = testing::InFolder(gm, "server/garrysmod/cfg/server.cfg");
  const std::string text = ReadAll(cfg);
  EXPECT_TRUE(RE2::FullMatch(text,
                             "hostname \"Garry's Mod Server\"\nsv_password \"\"\n"
                             "rcon_password \"[0-9a-f]{20}\"\nsv_lan 0\nsv_region 255\n"
                             "sv_allowdownload 1\nsv_allowupload 1\n"))
      << text;
#ifndef _WIN32
  EXPECT_EQ(Mode(cfg), 0600);
#endif
  ASSERT_TRUE(Install("gmod", gm, 27015));
  EXPECT_EQ(ReadAll(cfg), text);  // a reinstall keeps the password
  EXPECT_EQ(RunStart(gm),
            "game -game garrysmod -console -condebug -port 27015 +maxplayers 16 +gamemode sandbox "
            "+map gm_construct +exec server.cfg\n");

  const std::string pz = Dir("pz");
  ASSERT_TRUE(Install("projectzomboid", pz, 16262));
  EXPECT_EQ(ReadAll(testing::InFolder(pz, "data/Server/kestrova.ini")),
            "PublicName=Kestrova Project Zomboid Server\nPublic=true\nOpen=true\nPassword=\n"
            "MaxPlayers=16\nDefaultPort=16262\nRCONPort=27015\nRCONPassword=\nPauseEmpty=true\n"
            "SaveWorldEveryMinutes=10\nWorkshopItems=\nMods=\n");
#ifndef _WIN32
  // Its Linux program is a script the build leaves without the executable bit.
  EXPECT_EQ(ReadAll(pz + "/start.sh"),
            "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nexec bash \"./start-server.sh\" "
            "-cachedir=../data -servername kestrova\n");
#endif
  EXPECT_EQ(RunStart(pz), "game -cachedir=../data -servername kestrova\n");
  EXPECT_FALSE(Exists(testing::InFolder(pz, "server/garrysmod")));
}

TEST_F(SteamInstallTest, SteamCmdFailuresEndTheInstall) {
  struct Case {
    std::string mode, want;
  };
  const Case cases[] = {
      {"nosub",
       "SteamCMD could not finish downloading: ERROR! Failed to install app '896660' (No "
       "subscription)"},
      {"silent", "SteamCMD could not finish downloading: exit status 5"},
  };
  for (const auto& c : cases) {
    const std::string dir = Dir("valheim-" + c.mode);
    PlaceSteamCmd(testing::InFolder(dir, "steamcmd"), c.mode);
    auto r = Install("valheim", dir, 2456);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().What(), c.want);
    EXPECT_FALSE(Exists(testing::InFolder(dir, "start.bat")));
  }
  EXPECT_EQ(Downloads(), 0);
}

// The first run after a self-update may not know the app yet ("Missing configuration"): the
// same command is run again and the install goes on. A failure that persists stays one.
TEST_F(SteamInstallTest, AFirstRunThatMissesTheAppsConfigurationIsRunAgain) {
  Publish(896660, {{.name = Program("valheim"), .data = FakeGame(), .perm = 0755}});
  const std::string dir = Dir("valheim");
  PlaceSteamCmd(testing::InFolder(dir, "steamcmd"), "missingcfg");
  auto r = Install("valheim", dir, 2456);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(ReadAll(testing::InFolder(dir, "steamcmd/runs.txt")), "run\nrun\n");
  EXPECT_TRUE(Exists(testing::InFolder(dir, "server/" + Program("valheim"))));
  EXPECT_NE(std::find(log_.entries.begin(), log_.entries.end(),
                      std::pair<double, std::string>{0.55,
                                                     "SteamCMD updated itself; running it again..."}),
            log_.entries.end());

  // Every run "forgets" the app again: at most three runs, then the failure is reported.
  const std::string stuck = Dir("stuck");
  PlaceSteamCmd(testing::InFolder(stuck, "steamcmd"), "forgetscfg");
  auto failed = Install("valheim", stuck, 2456);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(),
            "SteamCMD could not finish downloading: ERROR! Failed to install app '896660' "
            "(Missing configuration)");
  EXPECT_EQ(ReadAll(testing::InFolder(stuck, "steamcmd/runs.txt")), "run\nrun\nrun\n");
}

// A game without a server for this system is refused before anything is made.
TEST_F(SteamInstallTest, AGameWithoutALinuxServerIsRefusedUpFront) {
#ifdef _WIN32
  GTEST_SKIP() << "every game of the table has a Windows server";
#endif
  host_.SetSteamCmd(kv::testing::FakeSteamCmdPackage(Dir("package.tar.gz")));
  const std::string dir = Dir("asa");
  auto r = Install("ark_ascended", dir, 7777);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "ARK: Survival Ascended has no dedicated server for Linux, so it cannot be installed "
            "on this system.");
  EXPECT_FALSE(Exists(dir + "/steamcmd"));
  EXPECT_EQ(Downloads(), 0);
  EXPECT_TRUE(steamGames().at("ark_ascended").HasServer(games::System::kWindows));
}

TEST_F(SteamInstallTest, NonPlainFolderIsRefusedWithoutAShortForm) {
#ifdef _WIN32
  GTEST_SKIP() << "the folder has a short form here: NonPlainFolderReachesSteamCmdByItsShortForm";
#endif
  Publish(258550, {});
  const std::string dir = Dir("Zo\xc3\xab/servers/rust");
  auto r = Install("rust", dir, 28015);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "SteamCMD cannot work in this folder because its path is not plain ASCII:\n  " + dir +
                "/steamcmd\nThis is a SteamCMD limitation (accents and other non-English "
                "characters, usually from the account name).\nCreate this server in a folder such "
                "as C:\\Kestrova instead.");
}

// SteamCMD cannot work in a folder beyond plain ASCII: it is given the folder's short (8.3) form,
// and the game still lands in the folder the user chose.
TEST_F(SteamInstallTest, NonPlainFolderReachesSteamCmdByItsShortForm) {
#ifndef _WIN32
  GTEST_SKIP() << "no short names on this system";
#else
  Publish(258550, {{.name = Program("rust"), .data = FakeGame()}});
  const std::string dir = Dir("Zo\xc3\xab servers/rust");
  auto r = Install("rust", dir, 28015);
  ASSERT_TRUE(r) << r.error().What();
  const std::string steamcmd = testing::InFolder(dir, "steamcmd");
  auto args = base::Split(ReadAll(testing::InFolder(steamcmd, "args.txt")), '\n');
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[2], "+force_install_dir");
  EXPECT_TRUE(base::IsPrintableASCII(args[3])) << args[3];
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(platform::PathFromUTF8(args[3]),
                             platform::PathFromUTF8(testing::InFolder(dir, "server")), ec))
      << args[3];
  auto cwd = base::Split(ReadAll(testing::InFolder(steamcmd, "cwd.txt")), '\n');
  EXPECT_TRUE(base::IsPrintableASCII(cwd[0])) << cwd[0];
  EXPECT_TRUE(Exists(testing::InFolder(dir, "server/RustDedicated.exe")));
  EXPECT_EQ(RunStart(dir).substr(0, 16), "game -batchmode ");
#endif
}

}  // namespace
}  // namespace kv::install
