// Stand-in for a program that a start script runs. Copied as java.exe it is a Java runtime, as
// the Linux tests' bash stand-in for java is: it answers -version on its error stream, and
// otherwise writes the folder it runs in and then its arguments, one a line in UTF-8, to
// invocation.txt in that folder, and prints one line. A copy with text appended to its file,
// then the text's length in four hex digits and "KV-SAYS" (a server program of a release, one
// per version), prints that text only.
#include "stand_in.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main() {
  const std::vector<std::wstring> args = kv::stand_in::Arguments();
  const fs::path self = kv::stand_in::Self();
  {
    std::ifstream in(self, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string tail = "KV-SAYS";
    if (bytes.size() > tail.size() + 4 && bytes.ends_with(tail)) {
      size_t n = std::stoul(bytes.substr(bytes.size() - tail.size() - 4, 4), nullptr, 16);
      if (n <= bytes.size() - tail.size() - 4) {
        std::fwrite(bytes.data() + bytes.size() - tail.size() - 4 - n, 1, n, stdout);
        return 0;
      }
    }
  }
  if (args.size() == 1 && args[0] == L"-version") {
    std::fprintf(stderr, "openjdk version \"17.0.2\" 2022-01-18\n");
    return 0;
  }
  const fs::path here = fs::current_path();
  std::ofstream log(here / "invocation.txt", std::ios::binary);
  log << kv::stand_in::UTF8(here.wstring()) << "\n";
  for (const auto& a : args) log << kv::stand_in::UTF8(a) << "\n";
  std::printf("java stand-in ran\n");  // text mode: CRLF
  return 0;
}
