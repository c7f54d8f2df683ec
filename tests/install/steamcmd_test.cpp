#include "install/detail/steamcmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "install/steam.h"
#include "install_fixture.h"
#include "platform/file_modes.h"
#include "platform/spawn.h"
#include "support/archive_writer.h"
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
}

TEST(SteamSecretTest, FreshHexEachTime) {
  auto a = detail::newInstallSecret();
  auto b = detail::newInstallSecret();
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{20}")) << a;
  EXPECT_NE(a, b);
}

// A stand-in for SteamCMD: records its arguments, prints what the file "mode" in its folder
// asks for, and copies its "payload" folder into the install folder on success.
const char kFakeSteamCmd[] = R"SH(#!/bin/bash
here="$(cd "$(dirname "$0")" && pwd)"
printf '%s\n' "$@" > "$here/args.txt"
pwd > "$here/cwd.txt"
mode=$(cat "$here/mode" 2>/dev/null || echo ok)
case "$mode" in
  ok)
    echo "Redirecting stderr to 'logs/stderr.txt'"
    for p in 0.00 41.5 100.00; do echo " Update state (0x61) downloading, progress: $p (1 / 2)"; done
    for p in 0.00 100.00; do echo " Update state (0x81) verifying update, progress: $p (2 / 2)"; done
    mkdir -p "$2" && cp -a "$here/payload/." "$2/"
    echo "Success! App '$(sed -n '/+app_update/{n;p}' "$here/args.txt")' fully installed."
    exit 8 ;;
  nosub)
    echo "Loading Steam API...OK"
    printf "ERROR! Failed to install app '896660' (No subscription)\r\n"
    exit 0 ;;
  silent)
    exit 5 ;;
esac
)SH";

// The game program the payload brings: prints its arguments.
const char kFakeGame[] = "#!/bin/bash\necho \"game $*\"\n";

class SteamInstallTest : public testing::InstallTest {
 protected:
  SteamInstallTest() : tmp_("TMPDIR", Dir("tmp")), in_(testing::HostSettings(host_)) {
    fs::create_directories(Dir("tmp"));
  }

  std::string SteamZip(const std::vector<ArchiveEntry>& payload) {
    std::vector<ArchiveEntry> entries = {
        {.name = "steamcmd.exe", .data = kFakeSteamCmd, .perm = 0755}};
    for (auto e : payload) {
      e.name = "payload/" + e.name;
      entries.push_back(e);
    }
    std::string path = Dir("steamcmd.zip");
    kv::testing::WriteArchive(path, kv::testing::ArchiveFormat::kZip, entries);
    return ReadAll(path);
  }

  kv::Result<InstallResult> Install(const std::string& slug, const std::string& path, int port) {
    Options o;
    o.game.slug = slug;
    o.game.name = slug;
    o.path = path;
    o.port = port;
    return in_.Install(Context::Background(), log_.Fn(), o);
  }

  static int Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<int>(st.st_mode & 07777);
  }

  static std::string RunScript(const std::string& script) {
    auto out = platform::RunCaptured({.program = platform::LookPath("bash"), .args = {script}},
                                     std::chrono::seconds(20));
    EXPECT_TRUE(out.has_value());
    return out ? *out : "";
  }

  kv::testing::ScopedEnv tmp_;
  kv::testing::FakeDownloadHost host_;
  Installer in_;
  testing::ProgressLog log_;
};

TEST_F(SteamInstallTest, RustInstallsScriptsAndStarts) {
  host_.SetSteamCmd(SteamZip({{.name = "RustDedicated.exe", .data = kFakeGame, .perm = 0755}}));
  const std::string dir = Dir("rust");
  auto r = Install("Rust", dir, 28015);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->game_version.empty());
  EXPECT_TRUE(r->server_type.empty());

  const std::string steamcmd = dir + "/steamcmd";
  EXPECT_EQ(base::Split(ReadAll(steamcmd + "/args.txt"), '\n'),
            (std::vector<std::string>{"+force_install_dir", dir + "/server", "+login", "anonymous",
                                      "+app_update", "258550", "validate", "+quit", ""}));
  EXPECT_EQ(ReadAll(steamcmd + "/cwd.txt"), steamcmd + "\n");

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

  // Scripts: one fresh RCON password in both, readable by the owner only.
  const std::string bat = ReadAll(dir + "/start.bat");
  std::string secret;
  ASSERT_TRUE(RE2::PartialMatch(bat, R"re(\+rcon.password "([0-9a-f]{20})")re", &secret)) << bat;
  const std::string args =
      "-batchmode -nographics +server.ip 0.0.0.0 +server.port 28015 +server.maxplayers 50 "
      "+server.hostname \"My Rust Server\" +server.identity \"server1\" +rcon.port 28016 "
      "+rcon.password \"" +
      secret + "\" +rcon.web 1 +server.queryport 28017";
  EXPECT_EQ(bat, "@echo off\r\ncd /d \"%~dp0server\"\r\n\"RustDedicated.exe\" " + args + "\r\n");
  EXPECT_EQ(
      ReadAll(dir + "/start.sh"),
      "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nexec \"./RustDedicated.exe\" " + args + "\n");
  EXPECT_EQ(Mode(dir + "/start.bat"), 0600);
  EXPECT_EQ(Mode(dir + "/start.sh"), 0700);
  EXPECT_EQ(ReadAll(dir + "/SERVER_INFO.txt"),
            "Rust dedicated server\nGenerated by Kestrova CLI.\n");
  for (const auto& [f, m] : log_.entries) EXPECT_EQ(m.find(secret), std::string::npos) << m;

  // The script starts the program the Steam stand-in left.
  EXPECT_EQ(RunScript(dir + "/start.sh"), "game " + args.substr(0, args.find('"')) +
                                              "My Rust Server +server.identity server1 "
                                              "+rcon.port 28016 +rcon.password " +
                                              secret + " +rcon.web 1 +server.queryport 28017\n");

  // A second install reuses SteamCMD, keeps SERVER_INFO.txt and makes a new password.
  WriteAll(dir + "/SERVER_INFO.txt", "mine");
  ASSERT_TRUE(Install("rust", dir, 28015));
  EXPECT_EQ(host_.Steam().Count("/client/installer/steamcmd.zip"), 1);
  EXPECT_EQ(ReadAll(dir + "/SERVER_INFO.txt"), "mine");
  EXPECT_EQ(ReadAll(dir + "/start.bat").find(secret), std::string::npos);
  EXPECT_TRUE(Listing(Dir("tmp")).empty());
}

TEST_F(SteamInstallTest, GameSpecificArgumentsAndDefaults) {
  host_.SetSteamCmd(SteamZip({{.name = "cstrike/maps/de_inferno.bsp", .data = "bsp"},
                              {.name = "hlds.exe", .data = kFakeGame, .perm = 0755}}));
  const std::string cs = Dir("cs16");
  ASSERT_TRUE(Install("cs16", cs, 27016));
  EXPECT_EQ(base::Split(ReadAll(cs + "/steamcmd/args.txt"), '\n'),
            (std::vector<std::string>{"+force_install_dir", cs + "/server", "+login", "anonymous",
                                      "+app_set_config", "90", "mod", "cstrike", "+app_update",
                                      "90", "validate", "+quit", ""}));
  EXPECT_EQ(ReadAll(cs + "/start.bat"),
            "@echo off\r\ncd /d \"%~dp0server\"\r\n\"hlds.exe\" -console -game cstrike +ip 0.0.0.0 "
            "+maxplayers 32 +map de_inferno +port 27016\r\n");

  const std::string gm = Dir("gmod");
  ASSERT_TRUE(Install("gmod", gm, 27015));
  const std::string cfg = gm + "/server/garrysmod/cfg/server.cfg";
  const std::string text = ReadAll(cfg);
  EXPECT_TRUE(RE2::FullMatch(text,
                             "hostname \"Garry's Mod Server\"\nsv_password \"\"\n"
                             "rcon_password \"[0-9a-f]{20}\"\nsv_lan 0\nsv_region 255\n"
                             "sv_allowdownload 1\nsv_allowupload 1\n"))
      << text;
  EXPECT_EQ(Mode(cfg), 0600);
  ASSERT_TRUE(Install("gmod", gm, 27015));
  EXPECT_EQ(ReadAll(cfg), text);  // a reinstall keeps the password

  const std::string pz = Dir("pz");
  ASSERT_TRUE(Install("projectzomboid", pz, 16262));
  EXPECT_EQ(ReadAll(pz + "/data/Server/kestrova.ini"),
            "PublicName=Kestrova Project Zomboid Server\nPublic=true\nOpen=true\nPassword=\n"
            "MaxPlayers=16\nDefaultPort=16262\nRCONPort=27015\nRCONPassword=\nPauseEmpty=true\n"
            "SaveWorldEveryMinutes=10\nWorkshopItems=\nMods=\n");
  EXPECT_EQ(ReadAll(pz + "/start.sh"),
            "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nexec \"./StartServer64.bat\" "
            "-cachedir=../data -servername kestrova\n");
  EXPECT_FALSE(Exists(pz + "/server/garrysmod"));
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
    fs::create_directories(dir + "/steamcmd");
    WriteAll(dir + "/steamcmd/steamcmd.exe", kFakeSteamCmd);
    EXPECT_TRUE(kv::platform::SetMode(dir + "/steamcmd/steamcmd.exe",
                                      kv::platform::kPrivateExecutableMode));
    WriteAll(dir + "/steamcmd/mode", c.mode);
    auto r = Install("valheim", dir, 2456);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().What(), c.want);
    EXPECT_FALSE(Exists(dir + "/start.bat"));
  }
  EXPECT_EQ(host_.Steam().Count("/client/installer/steamcmd.zip"), 0);
}

TEST_F(SteamInstallTest, NonPlainFolderIsRefusedWithoutAShortForm) {
  host_.SetSteamCmd(SteamZip({}));
  const std::string dir = Dir("Zo\xc3\xab/servers/rust");
  auto r = Install("rust", dir, 28015);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "SteamCMD cannot work in this folder because its path is not plain ASCII:\n  " + dir +
                "/steamcmd\nThis is a SteamCMD limitation (accents and other non-English "
                "characters, usually from the account name).\nCreate this server in a folder such "
                "as C:\\Kestrova instead.");
}

}  // namespace
}  // namespace kv::install
