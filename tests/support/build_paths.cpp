#include "support/build_paths.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/folders.h"

namespace kv::testing {

namespace {

std::filesystem::path buildRoot() {
  static const std::filesystem::path root = [] {
    auto exe = platform::ExecutablePath();
    if (!exe) throw std::runtime_error("the test program's own path: " + exe.error().What());
    for (auto dir = std::filesystem::path(*exe).parent_path(); !dir.empty();
         dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / "CMakeCache.txt")) return dir;
      if (dir == dir.root_path()) break;
    }
    throw std::runtime_error(*exe + " is not inside a build folder");
  }();
  return root;
}

std::filesystem::path sourceRoot() {
  static const std::filesystem::path root = [] {
    const std::string want = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    std::ifstream cache(buildRoot() / "CMakeCache.txt");
    for (std::string line; std::getline(cache, line);) {
      if (line.starts_with(want)) return std::filesystem::path(line.substr(want.size()));
    }
    throw std::runtime_error("the build's CMakeCache.txt does not name its source folder");
  }();
  return root;
}

}  // namespace

std::string SourcePath(std::string_view in_source) { return (sourceRoot() / in_source).string(); }

std::string BuildPath(std::string_view in_build) { return (buildRoot() / in_build).string(); }

std::string FakeGameServerPath() { return BuildPath(KV_FAKE_GAME_SERVER_IN_BUILD); }
std::string DevcloudPath() { return BuildPath(KV_DEVCLOUD_IN_BUILD); }
std::string DevnodePath() { return BuildPath(KV_DEVNODE_IN_BUILD); }

}  // namespace kv::testing
