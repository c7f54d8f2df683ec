// Stand-in for a program that a start script runs. Copied as java.exe it is a Java runtime, as
// the Linux tests' bash stand-ins for java are: it answers -version on its error stream as the
// real one does, with the version that the runtime's "release" file (beside its bin folder, as
// in every JDK and JRE) names, 17.0.2 without one. Given "-jar <loader>-installer.jar
// --installServer" it is a Forge or NeoForge installer run: it lays the folder out as modern
// installers do (the library folder of the version and the launch scripts run.bat and run.sh
// naming it) and prints a hundred lines, and one line on its error stream; an installer whose
// bytes begin with "broken" instead makes it write 5,000 bytes to its error stream and exit 1.
// A copy with a file "java-mode" beside it is the modpack tests' Java instead (their bash
// stand-in in install/modpack_fixture.h): it appends the folder it runs in and its arguments to
// java-calls.txt beside itself and acts as java-mode says: "fail" prints 5,000 bytes and
// "LAST-LINE" and exits 3, "hang" sleeps a minute; otherwise it lays out a Forge library and the
// run scripts, as an installer does.
// Asked for its settings (-XshowSettings:properties -version) it prints its properties and its
// version on its error stream, as Java does; its runtime version is the release file's
// JAVA_RUNTIME_VERSION, else the version with "+7". Asked for its flags (-XX:+PrintFlagsFinal
// -version) it prints UseBASE64Intrinsics, false when _JAVA_OPTIONS turns it off, unless a file
// "java-ignores-options" lies beside it. Like Java it says "Picked up _JAVA_OPTIONS: <value>" on
// its error stream in every run where that variable is set. Every other run writes the folder
// it runs in and then its arguments, one a line in UTF-8, to invocation.txt in that folder, and
// prints one line; then it is a server's console: each line it reads comes back as "echo: <line>",
// and "stop" ends it with "stopping" (the end of its input ends it too). A copy with text appended
// to its file, then the text's length in four hex digits and "KV-SAYS" (a server program of a
// release, one per version), prints that text only.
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

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A key of the runtime's release file, as JDKs write it: JAVA_VERSION="21.0.5"; "" without it.
std::string releaseValue(const fs::path& self, const std::string& name) {
  const std::string text = readFile(self.parent_path().parent_path() / "release");
  const std::string key = name + "=\"";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    if (at > 0 && text[at - 1] != '\n') continue;
    size_t end = text.find('"', at + key.size());
    return end == std::string::npos ? "" : text.substr(at + key.size(), end - at - key.size());
  }
  return "";
}

std::string runtimeVersion(const fs::path& self) {
  std::string v = releaseValue(self, "JAVA_VERSION");
  return v.empty() ? "17.0.2" : v;
}

std::string javaOptions() {
  wchar_t buf[32767];
  DWORD n = ::GetEnvironmentVariableW(L"_JAVA_OPTIONS", buf, 32767);
  return n == 0 || n >= 32767 ? "" : kv::stand_in::UTF8(std::wstring(buf, n));
}

// A loader installer's run in the current folder: 0, or the exit code.
int installLoader(const fs::path& jar) {
  if (readFile(jar).starts_with("broken")) {
    std::fprintf(stderr, "HEAD%s", std::string(4996, 'e').c_str());
    return 1;
  }
  // forge-1.20.1-47.10.2-installer.jar names 1.20.1-47.10.2 of net\minecraftforge\forge.
  std::string name = jar.filename().string();
  const std::string tail = "-installer.jar";
  std::string version = name.substr(name.find('-') + 1);
  if (version.ends_with(tail)) version.resize(version.size() - tail.size());
  const std::string group =
      name.starts_with("neoforge-") ? "net\\neoforged\\neoforge" : "net\\minecraftforge\\forge";
  const std::string lib = "libraries\\" + group + "\\" + version;
  fs::create_directories(fs::path(lib));
  std::string unix_lib = lib;
  for (auto& c : unix_lib) c = c == '\\' ? '/' : c;
  std::ofstream(fs::path("run.bat"), std::ios::binary)
      << "@echo off\r\njava @user_jvm_args.txt @" << lib << "\\win_args.txt %*\r\n";
  std::ofstream(fs::path("run.sh"), std::ios::binary)
      << "#!/usr/bin/env sh\njava @user_jvm_args.txt @" << unix_lib << "/unix_args.txt \"$@\"\n";
  for (int i = 1; i <= 100; ++i) std::printf("Extracting library %d\n", i);
  std::fflush(stdout);
  std::fprintf(stderr, "a warning\n");
  return 0;
}

// The modpack tests' Java: 0, or the exit code.
int packJava(const fs::path& self, const std::vector<std::wstring>& args) {
  const fs::path beside = self.parent_path();
  {
    std::ofstream calls(beside / "java-calls.txt", std::ios::app | std::ios::binary);
    calls << kv::stand_in::UTF8(fs::current_path().wstring()) << "\n";
    for (const auto& a : args) calls << kv::stand_in::UTF8(a) << "\n";
  }
  std::string mode = readFile(beside / "java-mode");
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r')) mode.pop_back();
  if (mode == "fail") {
    std::printf("%sLAST-LINE", std::string(5000, 'e').c_str());
    return 3;
  }
  if (mode == "hang") {
    ::Sleep(60000);
    return 0;
  }
  const fs::path lib = fs::path("libraries") / "net" / "minecraftforge" / "forge" / "1.20.1-47.2.0";
  fs::create_directories(lib);
  std::ofstream(lib / "forge.jar", std::ios::binary) << "";
  std::ofstream(fs::path("run.sh"), std::ios::binary) << "#!/bin/sh\n";
  std::ofstream(fs::path("run.bat"), std::ios::binary) << "@echo off\r\n";
  return 0;
}

}  // namespace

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
  if (std::error_code ec; fs::exists(self.parent_path() / "java-mode", ec)) {
    return packJava(self, args);
  }
  const std::string options = javaOptions();
  if (!options.empty()) std::fprintf(stderr, "Picked up _JAVA_OPTIONS: %s\n", options.c_str());
  if (args.size() == 1 && args[0] == L"-version") {
    const std::string v = runtimeVersion(self);
    std::fprintf(stderr, "openjdk version \"%s\" 2024-10-15 LTS\n", v.c_str());
    std::fprintf(stderr, "OpenJDK Runtime Environment Temurin-%s+11 (build %s+11-LTS)\n", v.c_str(),
                 v.c_str());
    std::fprintf(stderr, "OpenJDK 64-Bit Server VM Temurin-%s+11 (build %s+11-LTS, mixed mode)\n",
                 v.c_str(), v.c_str());
    return 0;
  }
  if (args.size() == 2 && args[0] == L"-XshowSettings:properties" && args[1] == L"-version") {
    const std::string v = runtimeVersion(self);
    std::string build = releaseValue(self, "JAVA_RUNTIME_VERSION");
    if (build.empty()) build = v + "+7";
    std::fprintf(stderr,
                 "Property settings:\n    java.runtime.version = %s\n"
                 "    java.vm.name = OpenJDK 64-Bit Server VM\n    os.arch = amd64\n\n",
                 build.c_str());
    std::fprintf(stderr, "openjdk version \"%s\" 2024-10-15 LTS\n", v.c_str());
    return 0;
  }
  if (args.size() == 2 && args[0] == L"-XX:+PrintFlagsFinal" && args[1] == L"-version") {
    std::error_code ec;
    const bool off = options.find("-XX:-UseBASE64Intrinsics") != std::string::npos &&
                     !fs::exists(self.parent_path() / "java-ignores-options", ec);
    std::printf(
        "[Global flags]\n     bool UseBASE64Intrinsics                      = %-5s"
        "                               {diagnostic} {default}\n",
        off ? "false" : "true");
    std::fflush(stdout);
    std::fprintf(stderr, "openjdk version \"%s\" 2024-10-15 LTS\n", runtimeVersion(self).c_str());
    return 0;
  }
  const fs::path here = fs::current_path();
  {
    std::ofstream log(here / "invocation.txt", std::ios::binary);
    log << kv::stand_in::UTF8(here.wstring()) << "\n";
    for (const auto& a : args) log << kv::stand_in::UTF8(a) << "\n";
  }
  if (args.size() == 3 && args[0] == L"-jar" && args[1].ends_with(L"-installer.jar") &&
      args[2] == L"--installServer") {
    return installLoader(fs::path(args[1]));
  }
  std::printf("java stand-in ran\n");  // text mode: CRLF
  std::fflush(stdout);
  std::string pending;
  char buf[512];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
    pending.append(buf, got);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "stop") {
        std::printf("stopping\n");
        std::fflush(stdout);
        return 0;
      }
      std::printf("echo: %s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
