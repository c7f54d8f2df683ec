// Temporary Palworld folders for the tests: a LOCALAPPDATA with the game's saves, and a server
// folder with its worlds folder and settings file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "palworld/worlds.h"
#include "support/temp_config.h"

namespace kv::palworld::testing {

namespace fs = std::filesystem;

// Writes a world folder: Level.sav, the given player saves and any other files.
inline void WriteWorld(const std::string& folder, const std::string& level,
                       const std::vector<std::pair<std::string, std::string>>& players = {},
                       const std::vector<std::pair<std::string, std::string>>& other = {}) {
  fs::create_directories(fs::path(folder) / "Players");
  kv::testing::WriteAll(folder + "/Level.sav", level);
  for (const auto& [id, bytes] : players)
    kv::testing::WriteAll(folder + "/Players/" + id + ".sav", bytes);
  for (const auto& [name, bytes] : other) {
    fs::create_directories(fs::path(folder + "/" + name).parent_path());
    kv::testing::WriteAll(folder + "/" + name, bytes);
  }
}

inline void SetTime(const std::string& path, std::chrono::system_clock::time_point t) {
  ASSERT_TRUE(kv::testing::SetFileTime(path, t)) << path;
}

// Every file below `folder` with its bytes, by relative path.
inline std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto rel = fs::relative(it->path(), folder).string();
    if (it->is_symlink()) {
      out[rel] = "(link)";
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = kv::testing::ReadAll(it->path().string());
    }
  }
  return out;
}

class WorldTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    local_ = config_.Root() + "/localappdata";
    saves_ = local_ + "/Pal/Saved/SaveGames";
    server_ = config_.Root() + "/servers/pal";
    fs::create_directories(saves_);
    fs::create_directories(server_ + "/server");
    env_.Set("LOCALAPPDATA", local_);
  }

  std::string Worlds() const { return ServerWorldsFolder(server_); }
  std::string Settings() const { return ServerSettingsFile(server_); }
  std::string Backups() const { return server_ + "/.kv-backup"; }
  std::vector<std::string> BackupFolders() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Backups(), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  kv::testing::ScopedEnv env_;
  std::string local_;
  std::string saves_;
  std::string server_;
};

}  // namespace kv::palworld::testing
