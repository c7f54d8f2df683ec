// Stand-in for Node.js and npm on Windows (copied as node.exe or npm.exe), as the bot tests'
// bash stand-ins are elsewhere (tests/bot/toolchain.h): in the folder it runs in it writes its
// arguments, one a line in UTF-8, to .fake-args and its environment to .fake-env, prints
// .fake-output, sleeps .fake-sleep seconds and exits with .fake-exit (0 when missing), making
// node_modules\discord.js when that is 0.
#include "stand_in.h"

#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The number a file holds, `fallback` without one.
int numberIn(const fs::path& p, int fallback) {
  const std::string text = readFile(p);
  try {
    return text.empty() ? fallback : std::stoi(text);
  } catch (...) {
    return fallback;
  }
}

}  // namespace

int main() {
  {
    std::ofstream args(".fake-args", std::ios::binary);
    for (const auto& a : kv::stand_in::Arguments()) args << kv::stand_in::UTF8(a) << "\n";
  }
  {
    std::ofstream env(".fake-env", std::ios::binary);
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* v = block; *v != L'\0'; v += std::wcslen(v) + 1) {
      env << kv::stand_in::UTF8(v) << "\n";
    }
    ::FreeEnvironmentStringsW(block);
  }
  // As it stands, without the C runtime's text mode.
  const std::string out = readFile(".fake-output");
  DWORD wrote = 0;
  if (!out.empty()) {
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()),
                &wrote, nullptr);
  }
  if (int secs = numberIn(".fake-sleep", 0); secs > 0) ::Sleep(static_cast<DWORD>(secs) * 1000);
  const int code = numberIn(".fake-exit", 0);
  if (code == 0) {
    std::error_code ec;
    fs::create_directories(fs::path("node_modules") / "discord.js", ec);
  }
  return code;
}
