// A SteamCMD game installed with its Windows layout, under Wine: the stand-in steamcmd.exe
// (support/windows/fake_steamcmd.cpp) in the server's SteamCMD folder fetches the Windows
// build, and the start.bat the install writes starts the game's program through cmd.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/strings.h"
#include "install/install.h"
#include "platform/cachedir.h"
#include "platform/folders.h"
#include "platform/script.h"
#include "platform/spawn.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;

// The test program doubles as the game's server program: it prints its arguments and folder.
const bool g_game_role = [] {
  wchar_t role[32] = L"";
  if (::GetEnvironmentVariableW(L"KV_STEAM_TEST_ROLE", role, 32) == 0) return false;
  if (std::wstring(role) != L"game") return false;
  wchar_t dir[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, dir);
  std::printf("game in %ls: %ls\n", dir, ::GetCommandLineW());
  std::fflush(stdout);
  ::ExitProcess(0);
  return true;
}();

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(WindowsSteamInstall, FetchesTheWindowsBuildAndItsStartScriptRunsIt) {
  fs::path root = fs::path(platform::TempDir()) /
                  ("kv steam " + std::to_string(::GetCurrentProcessId()));
  fs::remove_all(root);
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self.has_value());
  // Valheim's Windows build as the stand-in's content.
  fs::path build = root / "content" / "896660" / "windows";
  fs::create_directories(build);
  fs::copy_file(*self, build / "valheim_server.exe");
  ::SetEnvironmentVariableW(L"FAKE_STEAM_CONTENT", (root / "content").wstring().c_str());
  fs::path server = root / "Kestrova Servers" / "Valheim";
  fs::create_directories(server / "steamcmd");
  fs::copy_file(fs::path(*self).parent_path() / "fake_steamcmd.exe",
                server / "steamcmd" / "steamcmd.exe");

  Settings settings;
  // A runtime this PC lacks is fetched from here: nothing answers, and the install goes on.
  settings.vc_redist_url = "http://127.0.0.1:9";
  Installer in(settings);
  Options opts;
  opts.name = "Valheim";
  opts.game.slug = "valheim";
  opts.game.name = "Valheim";
  opts.path = server.string();
  opts.port = 2470;
  std::vector<std::string> steps;
  auto r = in.Install(Context::Background(),
                      [&](double, const std::string& m) { steps.push_back(m); }, opts);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(steps.back(), "Valheim server ready.");

  auto args = base::Split(readFile(server / "steamcmd" / "args.txt"), '\n');
  ASSERT_GE(args.size(), 9u);
  EXPECT_EQ(args[0], "+@sSteamCmdForcePlatformType");
  EXPECT_EQ(args[1], "windows");
  EXPECT_EQ(args[2], "+force_install_dir");
  EXPECT_TRUE(fs::equivalent(args[3], server / "server")) << args[3];
  EXPECT_EQ((std::vector<std::string>(args.begin() + 4, args.begin() + 9)),
            (std::vector<std::string>{"+login", "anonymous", "+app_update", "896660", "validate"}));
  ASSERT_TRUE(fs::exists(server / "server" / "valheim_server.exe"));

  std::string bat = readFile(server / "start.bat");
  EXPECT_TRUE(bat.starts_with("@echo off\r\ncd /d \"%~dp0server\"\r\n\"valheim_server.exe\" "))
      << bat;
  EXPECT_NE(bat.find("-port 2470"), std::string::npos) << bat;

  ::SetEnvironmentVariableW(L"KV_STEAM_TEST_ROLE", L"game");
  platform::Command cmd = platform::ScriptCommand((server / "start.bat").string(), server.string());
  cmd.program_variables = true;
  auto out = platform::RunCaptured(cmd, std::chrono::seconds(60));
  ::SetEnvironmentVariableW(L"KV_STEAM_TEST_ROLE", nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().What();
  EXPECT_NE(out->find("\\Kestrova Servers\\Valheim\\server: "), std::string::npos) << *out;
  EXPECT_NE(out->find("-port 2470"), std::string::npos) << *out;
  EXPECT_NE(out->find("-name \"Valheim Server\""), std::string::npos) << *out;

  ::SetEnvironmentVariableW(L"FAKE_STEAM_CONTENT", nullptr);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace kv::install
