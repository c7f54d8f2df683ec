// Stand-in for Valve's steamcmd.exe (the one program in steamcmd.zip), as the Linux tests' bash
// stand-in is for the Linux package (support/fake_steamcmd.h). On its first run it "updates
// itself" as the real one does on Windows, where no wrapper script restarts it: it prints the
// update lines, leaves package\steam_cmd_win32.installed, starts itself again with the same
// command line on the same output and exits 7 at once; the new process does the work. A run
// that works writes its arguments to args.txt (one a line, UTF-8) and its folder to cwd.txt
// beside it, appends "run" to runs.txt, and works through its commands:
//   +@sSteamCmdForcePlatformType P   the build fetched is the folder %FAKE_STEAM_CONTENT%\<app>\<P>
//   +force_install_dir D             where +app_update puts it
//   +app_set_config N words...       skipped
//   +app_update N [validate]         copies that build; no build: "No subscription"
//   +workshop_download_item A N      copies %FAKE_STEAM_CONTENT%\workshop\<A>\<N> (if there) to
//                                    steamapps\workshop\content\<A>\<N>
// A failed command does not stop the later ones; the exit code is then 8. The file "mode" beside
// it may ask for: "nosub" (every app refused), "silent" (exit 5, no output), "missingcfg" (the
// first app_update fails with "Missing configuration", later runs work), "forgetscfg" (every
// app_update fails so).
#include "stand_in.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fwrite("\r\n", 1, 2, stdout);
  std::fflush(stdout);
}

// Copies the tree `from` into `to`; false with `ec` set when a file could not be written.
bool copyTree(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::create_directories(to, ec);
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path dest = to / fs::relative(it->path(), from, ec);
    if (ec) break;
    if (it->is_directory()) {
      fs::create_directories(dest, ec);
    } else {
      fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
    }
  }
  return !ec;
}

// The restart after the self-update: the same command line, the same standard handles.
bool startAgain() {
  std::wstring cmdline = ::GetCommandLineW();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const fs::path self = kv::stand_in::Self();
  if (!::CreateProcessW(self.c_str(), cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &si, &pi)) {
    return false;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

}  // namespace

int main() {
  const std::vector<std::wstring> args = kv::stand_in::Arguments();
  const fs::path here = kv::stand_in::Self().parent_path();
  std::error_code ec;
  if (!fs::exists(here / "package" / "steam_cmd_win32.installed", ec)) {
    line("[  0%] Checking for available updates...");
    line("[----] Downloading update (0 of 39,227 KB)...");
    line("[100%] Download Complete.");
    line("[----] Extracting package...");
    line("[----] Installing update...");
    fs::create_directories(here / "package", ec);
    std::ofstream(here / "package" / "steam_cmd_win32.installed") << "";
    line("[----] Update complete, launching Steamcmd...");
    if (!startAgain()) {
      line("Failed to launch steamcmd (error " + std::to_string(::GetLastError()) + ")");
      return 1;
    }
    return 7;
  }
  {
    std::ofstream log(here / "args.txt", std::ios::trunc | std::ios::binary);
    for (const auto& a : args) log << kv::stand_in::UTF8(a) << "\n";
    std::ofstream(here / "cwd.txt", std::ios::trunc | std::ios::binary)
        << kv::stand_in::UTF8(fs::current_path().wstring()) << "\n";
    std::ofstream(here / "runs.txt", std::ios::app | std::ios::binary) << "run\n";
  }
  const std::string mode = readText(here / "mode");
  if (mode == "silent") return 5;
  line("Redirecting stderr to '" + kv::stand_in::UTF8((here / "logs" / "stderr.txt").wstring()) +
       "'");
  line("Steam Console Client (c) Valve Corporation - version 1700000000");
  line("-- type 'quit' to exit --");
  line("Loading Steam API...OK");
  wchar_t content_buf[MAX_PATH] = L"";
  ::GetEnvironmentVariableW(L"FAKE_STEAM_CONTENT", content_buf, MAX_PATH);
  const fs::path content(content_buf);
  std::wstring platform = L"windows";
  fs::path dir = here;
  int result = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    auto next = [&]() { return i + 1 < args.size() ? args[++i] : std::wstring(); };
    if (a == L"+@sSteamCmdForcePlatformType") {
      platform = next();
    } else if (a == L"+force_install_dir") {
      dir = fs::path(next());
    } else if (a == L"+login") {
      next();
      line("Connecting anonymously to Steam Public...OK");
      line("Waiting for client config...OK");
      line("Waiting for user info...OK");
    } else if (a == L"+app_set_config") {
      next();
      while (i + 1 < args.size() && !args[i + 1].starts_with(L"+")) ++i;
    } else if (a == L"+app_update") {
      const std::string app = kv::stand_in::UTF8(next());
      if (i + 1 < args.size() && args[i + 1] == L"validate") ++i;
      const fs::path known = here / "config_known";
      if (mode == "forgetscfg" || (mode == "missingcfg" && !fs::exists(known, ec))) {
        std::ofstream(known) << "";
        line("ERROR! Failed to install app '" + app + "' (Missing configuration)");
        result = 8;
        continue;
      }
      const fs::path build = content / fs::path(app) / platform;
      if (mode == "nosub" || !fs::is_directory(build, ec)) {
        line("ERROR! Failed to install app '" + app + "' (No subscription)");
        result = 8;
        continue;
      }
      for (const char* p : {"0.00", "41.50", "100.00"}) {
        line(std::string(" Update state (0x61) downloading, progress: ") + p + " (1 / 2)");
      }
      for (const char* p : {"0.00", "100.00"}) {
        line(std::string(" Update state (0x81) verifying update, progress: ") + p + " (2 / 2)");
      }
      if (!copyTree(build, dir, ec)) {
        line("Error! App '" + app + "' state is 0x202 after update job. (" + ec.message() + ")");
        result = 8;
        continue;
      }
      line("Success! App '" + app + "' fully installed.");
    } else if (a == L"+workshop_download_item") {
      const std::wstring app = next(), item = next();
      const fs::path from = content / "workshop" / app / item;
      const fs::path to = here / "steamapps" / "workshop" / "content" / app / item;
      if (fs::is_directory(from, ec) && copyTree(from, to, ec)) {
        line("Success. Downloaded item " + kv::stand_in::UTF8(item) + " to \"" +
             kv::stand_in::UTF8(to.wstring()) + "\" (1 bytes)");
      } else {
        line("ERROR! Download item " + kv::stand_in::UTF8(item) + " failed (Failure).");
        result = 8;
      }
    } else if (a == L"+quit") {
      line("Unloading Steam API...OK");
      break;
    }
  }
  return result;
}
