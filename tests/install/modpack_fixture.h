// Shared by the modpack tests: a stand-in for Java that plays a pack's loader installer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "install/detail/pack.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "support/temp_config.h"
#include "support/windows/stand_ins.h"

namespace kv::install::testing {

// Records its folder and arguments in "java-calls.txt" beside itself, then acts as the file
// "java-mode" beside it says: "fail" prints 5000 bytes and "LAST-LINE" and exits 3, "hang"
// sleeps; otherwise it lays out a Forge library and run.sh and run.bat, as an installer does.
inline constexpr const char* kStubJava = R"sh(#!/bin/bash
printf '%s\n' "$PWD" "$@" >> "$(dirname "$0")/java-calls.txt"
case "$(cat "$(dirname "$0")/java-mode" 2>/dev/null)" in
  fail) head -c 5000 /dev/zero | tr '\0' 'e'; printf 'LAST-LINE'; exit 3 ;;
  hang) exec sleep 60 ;;
esac
mkdir -p libraries/net/minecraftforge/forge/1.20.1-47.2.0
touch libraries/net/minecraftforge/forge/1.20.1-47.2.0/forge.jar
printf '#!/bin/sh\n' > run.sh
printf '@echo off\r\n' > run.bat
)sh";

// The program the stand-in at `path` is: on Windows the stand-in program of
// support/windows/fake_program.cpp as `path`.exe, which the java-mode file beside it makes this
// stand-in.
inline std::string StubJavaProgram(const std::string& path) {
#ifdef _WIN32
  return path + ".exe";
#else
  return path;
#endif
}

// Writes the stand-in at `path` (its folder must exist).
inline void WriteStubJava(const std::string& path) {
#ifdef _WIN32
  std::filesystem::copy_file(platform::PathFromUTF8(kv::testing::WindowsStandIn("fake_program.exe")),
                             platform::PathFromUTF8(StubJavaProgram(path)),
                             std::filesystem::copy_options::overwrite_existing);
  kv::testing::WriteAll(
      platform::UTF8Of(platform::PathFromUTF8(path).parent_path() / "java-mode"), "install");
#else
  kv::testing::WriteAll(path, kStubJava);
  EXPECT_TRUE(kv::platform::SetMode(path, kv::platform::kExecutableMode));
#endif
}

inline detail::JavaFinder StubJava(const std::string& path) {
  return [java = StubJavaProgram(path)]() -> kv::Result<std::string> { return java; };
}

// The lines of "java-calls.txt" beside the stand-in at `java`.
inline std::vector<std::string> JavaCalls(const std::string& java) {
  const std::filesystem::path file = platform::PathFromUTF8(java).parent_path() / "java-calls.txt";
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return out;
  std::string text = kv::testing::ReadAll(platform::UTF8Of(file));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace kv::install::testing
