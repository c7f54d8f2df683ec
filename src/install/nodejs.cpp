#include "install/nodejs.h"

#include <filesystem>

#include "platform/spawn.h"

namespace kv::install {

namespace {

namespace fs = std::filesystem;

bool nodeIsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string findNodeExecutable() {
  std::string found = platform::LookPath("node");
  if (found.empty()) return "";
  std::error_code ec;
  auto abs = fs::absolute(found, ec);
  return ec ? found : abs.lexically_normal().string();
}

std::string findNpmCli() {
  std::string node = findNodeExecutable();
  if (node.empty()) return "";
  const fs::path dir = fs::path(node).parent_path();
  const fs::path script = fs::path("npm") / "bin" / "npm-cli.js";
  for (const fs::path& candidate :
       {dir / "node_modules" / script, dir / ".." / "lib" / "node_modules" / script,
        dir / ".." / "node_modules" / script}) {
    if (nodeIsFile(candidate)) return candidate.lexically_normal().string();
  }
  return "";
}

}  // namespace kv::install
