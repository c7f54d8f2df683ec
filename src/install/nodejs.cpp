#include "install/nodejs.h"

#include <cstdlib>
#include <filesystem>

#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace kv::install {

namespace {

namespace fs = std::filesystem;

bool nodeIsFile(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string envOr(const char* name, const char* fallback = "") {
  std::string v = platform::FolderVariable(name);
  return v.empty() ? fallback : v;
}

std::string absoluteOr(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  return ec ? p.string() : abs.lexically_normal().string();
}

}  // namespace

std::vector<std::string> wellKnownNodeDirs() {
  std::vector<std::string> out;
  auto add = [&out](const std::string& base, std::initializer_list<const char*> parts) {
    if (base.empty()) return;
    fs::path p = platform::PathFromUTF8(base);
    for (const char* part : parts) p /= part;
    out.push_back(p.string());
  };
  add(envOr("ProgramFiles", "C:\\Program Files"), {"nodejs"});
  add(envOr("ProgramW6432"), {"nodejs"});
  add(envOr("ProgramFiles(x86)"), {"nodejs"});
  const std::string local = envOr("LOCALAPPDATA");
  add(local, {"Programs", "nodejs"});
  add(local, {"Volta", "bin"});
  return out;
}

std::string findNodeExecutable() {
  if (std::string found = platform::LookPath("node"); !found.empty()) return absoluteOr(found);
  for (const auto& dir : wellKnownNodeDirs()) {
    fs::path candidate = platform::PathFromUTF8(dir) / "node.exe";
    if (nodeIsFile(candidate)) return candidate.string();
  }
  return "";
}

std::string findNpmCli() {
  std::string node = findNodeExecutable();
  if (node.empty()) return "";
  const fs::path dir = platform::PathFromUTF8(node).parent_path();
  const fs::path script = fs::path("npm") / "bin" / "npm-cli.js";
  for (const fs::path& candidate :
       {dir / "node_modules" / script, dir.parent_path() / "lib" / "node_modules" / script,
        dir.parent_path() / "node_modules" / script}) {
    if (nodeIsFile(candidate)) return absoluteOr(candidate);
  }
  return "";
}

}  // namespace kv::install
