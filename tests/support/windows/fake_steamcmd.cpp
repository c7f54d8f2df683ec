// Stand-in for Valve's steamcmd.exe (the program in steamcmd.zip), as the Linux tests' bash
// stand-in does (support/fake_steamcmd.h): on its first run it "updates itself" (the lines the
// real one prints, and a marker file beside it); it appends its arguments, one a line in UTF-8,
// to args.txt beside it, then works through its commands:
//   +@sSteamCmdForcePlatformType P   the build fetched is the folder %FAKE_STEAM_CONTENT%\<app>\<P>
//   +force_install_dir D             where +app_update puts it
//   +app_update N [validate]         copies that build; no build: "No subscription"
#include "stand_in.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main() {
  const std::vector<std::wstring> args = kv::stand_in::Arguments();
  const fs::path here = kv::stand_in::Self().parent_path();
  {
    std::ofstream log(here / "args.txt", std::ios::app | std::ios::binary);
    for (const auto& a : args) log << kv::stand_in::UTF8(a) << "\n";
  }
  if (!fs::exists(here / "package" / "steam_cmd_win32.installed")) {
    std::printf("[  0%%] Checking for available updates...\r\n");
    std::printf("[----] Downloading update (0 of 39,227 KB)...\r\n");
    std::printf("[100%%] Download Complete.\r\n[----] Applying update...\r\n");
    fs::create_directories(here / "package");
    std::ofstream(here / "package" / "steam_cmd_win32.installed") << "";
  }
  std::printf("Steam Console Client (c) Valve Corporation - version 1700000000\r\n");
  std::wstring platform = L"windows", dir;
  wchar_t content[MAX_PATH] = L"";
  ::GetEnvironmentVariableW(L"FAKE_STEAM_CONTENT", content, MAX_PATH);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    auto next = [&]() { return i + 1 < args.size() ? args[++i] : std::wstring(); };
    if (a == L"+@sSteamCmdForcePlatformType") {
      platform = next();
    } else if (a == L"+force_install_dir") {
      dir = next();
    } else if (a == L"+login") {
      std::wstring user = next();
      std::printf("Connecting anonymously to Steam Public...OK\r\nWaiting for user info...OK\r\n");
    } else if (a == L"+app_update") {
      std::wstring app = next();
      if (i + 1 < args.size() && args[i + 1] == L"validate") ++i;
      fs::path build = fs::path(content) / app / platform;
      std::error_code ec;
      if (dir.empty() || !fs::is_directory(build, ec)) {
        std::printf("ERROR! Failed to install app '%ls' (No subscription)\r\n", app.c_str());
        return 8;
      }
      std::printf(" Update state (0x61) downloading, progress: 42.00 (1 / 2)\r\n");
      fs::create_directories(dir, ec);
      for (fs::recursive_directory_iterator it(build, ec), end; !ec && it != end; it.increment(ec)) {
        fs::path to = fs::path(dir) / fs::relative(it->path(), build, ec);
        if (it->is_directory()) {
          fs::create_directories(to, ec);
        } else {
          fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
        }
      }
      if (ec) {
        std::printf("ERROR! Failed to install app '%ls' (Disk write failure: %s)\r\n", app.c_str(),
                    ec.message().c_str());
        return 8;
      }
      std::printf("Success! App '%ls' fully installed.\r\n", app.c_str());
    } else if (a == L"+quit") {
      break;
    }
  }
  return 0;
}
