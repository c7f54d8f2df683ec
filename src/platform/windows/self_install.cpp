#include "platform/self_install.h"

#include <filesystem>

#include "platform/folders.h"
#include "platform/detach.h"
#include "platform/script.h"
#include "platform/spawn.h"
#include "platform/windows/win.h"

namespace kv::platform {

std::string ProgramFileName() { return "kestrova.exe"; }

std::string ReleaseSystemName() { return "windows"; }

Result<std::string> ReleaseArch() {
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return std::string("amd64");
    case PROCESSOR_ARCHITECTURE_ARM64:
      return std::string("arm64");
    default:
      return Fail("unsupported architecture: " + std::to_string(si.wProcessorArchitecture));
  }
}

Result<std::string> DefaultProgramDir() {
  namespace fs = std::filesystem;
  if (auto v = win::Env(L"LOCALAPPDATA"); !v.empty()) {
    return (win::PathOf(v) / "Programs" / "kestrova").string();
  }
  auto home = HomeDir();
  if (home.empty()) return Fail("cannot find the home folder for the program");
  return (win::PathOf(home) / "AppData" / "Local" / "Programs" / "kestrova").string();
}

bool StandardOutputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

Status RemoveProgramFile(const std::string& path) {
  if (::DeleteFileW(win::WidePath(path).c_str())) return Ok();
  DWORD code = ::GetLastError();
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) {
    return Fail(win::FromCode("remove " + path, code));
  }
  const std::string comspec = ScriptInterpreter();
  // The path reaches the interpreter in a variable: expanded once, a "%" or "&" in a folder's
  // name stays part of the name. Each round waits about two seconds (three pings) and tries
  // again, ten rounds in all: a program may take a while to end. (Plain rounds, as every
  // command interpreter reads them alike.)
  auto env = WithoutProgramVariables(CurrentEnvironment());
  env.push_back("OLD_PROGRAM_FILE=" + path);
  std::string line;
  for (int round = 0; round < 10; ++round) {
    if (round > 0) line += " & ";
    line += "ping -n 3 127.0.0.1 >nul & del /f /q \"%OLD_PROGRAM_FILE%\" 2>nul";
  }
  Command cmd{.program = comspec,
              .args = {"/d", "/c", line},
              .env = std::move(env)};
  // Not waited for: it outlives the program, outside its job and without a console.
  return StartDetached(cmd, "NUL");
}

}  // namespace kv::platform
