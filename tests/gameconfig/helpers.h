// A server folder of its own per test, inside the test's private configuration folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "session/store.h"
#include "support/temp_config.h"

namespace kv::gameconfig::testing {

class FolderTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_); }
  std::string Path(const std::string& rel) const {
    return (std::filesystem::path(dir_) / rel).string();
  }
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    kv::testing::WriteAll(Path(rel), text);
  }
  std::string Read(const std::string& rel) const {
    if (!std::filesystem::exists(Path(rel))) return "<missing>";
    return kv::testing::ReadAll(Path(rel));
  }
  std::string dir_ = config_.Root() + "/server";
  const session::Store store_;  // the preferences of the configuration folder
};

}  // namespace kv::gameconfig::testing
