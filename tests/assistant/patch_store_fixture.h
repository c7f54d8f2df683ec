// A server folder and a private recovery folder in a temporary place, a store over them with a
// clock the test moves, and helpers to read, write and hand-edit what the store keeps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "assistant/patch_store.h"
#include "assistant/patch_text.h"
#include "base/json.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "support/manual_clock.h"
#include "support/temp_config.h"

namespace kv::assistant::testing {

class PatchStoreFixture : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(outside_);
  }

  AiFilePatchStore Store() {
    auto s = newAIFilePatchStore(root_, state_, locks_, {.clock = clock_});
    EXPECT_TRUE(s) << (s ? "" : s.error().What());
    return *s;
  }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& bytes, int mode = 0644) {
    std::filesystem::create_directories(platform::PathFromUTF8(Path(rel)).parent_path());
    kv::testing::WriteAll(Path(rel), bytes);
    EXPECT_TRUE(platform::SetMode(Path(rel), mode));
  }
  std::string Get(const std::string& rel) const { return kv::testing::ReadAll(Path(rel)); }
  bool Exists(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::exists(
        std::filesystem::symlink_status(platform::PathFromUTF8(Path(rel)), ec));
  }
  // The file's permission bits are `mode`. Windows keeps no such bits (a private file is an
  // access list there, which the platform tests check): nothing to compare.
  void ExpectMode(const std::string& rel, int mode) const {
#ifdef _WIN32
    (void)rel;
    (void)mode;
#else
    auto perms = std::filesystem::symlink_status(Path(rel)).permissions();
    EXPECT_EQ(static_cast<int>(perms & std::filesystem::perms::mask), mode) << rel;
#endif
  }
  std::string Revision(const std::string& rel) const {
    return Exists(rel) ? aiPatchRevision(Get(rel), true) : std::string(kRevisionMissing);
  }

  std::string RecordPath(const std::string& id) const { return state_ + "/" + id + ".json"; }
  base::Json Record(const std::string& id) const {
    return *base::ParseJson(kv::testing::ReadAll(RecordPath(id)));
  }
  void PutRecord(const std::string& id, const base::Json& j) const {
    kv::testing::WriteAll(RecordPath(id), base::DumpJson(j));
  }
  // The names in the recovery folder.
  size_t RecordCount() const {
    size_t n = 0;
    if (!std::filesystem::exists(state_)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(state_)) {
      (void)e;
      ++n;
    }
    return n;
  }

  // In the system's own form: on Windows a server folder is named with `\`.
  std::string root_ = platform::UTF8Of(platform::PathFromUTF8(config_.Root() + "/servers/srv").make_preferred());
  std::string state_ = config_.ConfigDir() + "/ai-patches/7/12/0123456789abcdef0123456789abcdef";
  std::string outside_ = config_.Root() + "/outside";
  AiPatchStoreLocks locks_;
  std::shared_ptr<kv::testing::ManualClock> clock_ = [] {
    auto c = kv::testing::NewManualClock();
    c->SetWall(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{10});
    return c;
  }();
};

}  // namespace kv::assistant::testing
