#include "support/build_paths.h"

#include <filesystem>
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

}  // namespace

std::string BuildPath(std::string_view in_build) { return (buildRoot() / in_build).string(); }

std::string FakeGameServerPath() { return BuildPath(KV_FAKE_GAME_SERVER_IN_BUILD); }
std::string DevcloudPath() { return BuildPath(KV_DEVCLOUD_IN_BUILD); }
std::string DevnodePath() { return BuildPath(KV_DEVNODE_IN_BUILD); }

}  // namespace kv::testing
