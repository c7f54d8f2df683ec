// A SteamCMD game installed with its Windows layout, under Wine: SteamCMD's Windows package
// (steamcmd.zip, holding the stand-in steamcmd.exe of support/windows/fake_steamcmd.cpp) comes
// from a local stand-in of Valve's host, the stand-in fetches the game's Windows build, and the
// start.bat the install writes starts the game's program through cmd.exe.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "install/install.h"
#include "platform/cachedir.h"
#include "platform/folders.h"
#include "platform/script.h"
#include "platform/spawn.h"
#include "support/archive_writer.h"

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
  fs::path zip = root / "steamcmd.zip";
  kv::testing::WriteArchive(
      zip.string(), kv::testing::ArchiveFormat::kZip,
      {{.name = "steamcmd.exe",
        .data = readFile(fs::path(*self).parent_path() / "fake_steamcmd.exe")}});
  const std::string package = readFile(zip);
  // Valve's host: one connection, one GET of the package, answered whole.
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET lsock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(lsock, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lsock, 4), 0);
  int len = sizeof addr;
  ::getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string request;
  std::thread valve([&] {
    SOCKET c = ::accept(lsock, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                        std::to_string(package.size()) + "\r\nConnection: close\r\n\r\n" + package;
    for (size_t off = 0; off < reply.size();) {
      int n = ::send(c, reply.data() + off, static_cast<int>(reply.size() - off), 0);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(c, SD_SEND);
    ::closesocket(c);
  });

  Settings settings;
  settings.steamcmd_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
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
  // Closed first, so that a host never asked stops waiting.
  ::closesocket(lsock);
  valve.join();
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(steps.back(), "Valheim server ready.");
  EXPECT_TRUE(request.starts_with("GET /client/installer/steamcmd.zip HTTP/1.1\r\n")) << request;
  ASSERT_TRUE(fs::exists(server / "steamcmd" / "steamcmd.exe"));
  EXPECT_TRUE(fs::exists(server / "steamcmd" / "package" / "steam_cmd_win32.installed"))
      << "the package's program ran";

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
  auto script = platform::ScriptCommand((server / "start.bat").string(), server.string());
  ASSERT_TRUE(script.has_value()) << script.error().What();
  platform::Command cmd = std::move(*script);
  cmd.program_variables = true;
  auto out = platform::RunCaptured(cmd, std::chrono::seconds(60));
  ::SetEnvironmentVariableW(L"KV_STEAM_TEST_ROLE", nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().What();
  EXPECT_NE(out->find("\\Kestrova Servers\\Valheim\\server: "), std::string::npos) << *out;
  EXPECT_NE(out->find("-port 2470"), std::string::npos) << *out;
  EXPECT_NE(out->find("-name \"Valheim Server\""), std::string::npos) << *out;

  ::SetEnvironmentVariableW(L"FAKE_STEAM_CONTENT", nullptr);
  ::WSACleanup();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace kv::install
