#include "local/leftovers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "local/helpers.h"
#include "platform/confined.h"
#include "platform/paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "support/wine.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// A chain of `depth` folders named "d" below `top`, each but the last holding a file: deeper
// than any path the system's path calls take, so made one level at a time, each relative to
// the folder above.
void MakeChain(const std::string& top, int depth) {
  fs::create_directories(kv::platform::PathFromUTF8(top));
  auto dir = platform::ConfinedDir::Open(top);
  ASSERT_TRUE(dir) << dir.error().What();
  for (int i = 0; i < depth; ++i) {
    ASSERT_TRUE(dir->MkdirAll("d", platform::kSharedDirMode));
    ASSERT_TRUE(dir->Create("f", platform::kSharedFileMode));
    auto next = dir->Sub("d");
    ASSERT_TRUE(next) << next.error().What();
    dir = std::move(next);
  }
}

std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  const fs::path top = kv::platform::PathFromUTF8(dir);
  for (auto it = fs::recursive_directory_iterator(top); it != fs::end(it); ++it) {
    out.insert(it->path().lexically_relative(top).generic_string() +
               (it->is_symlink() ? "@" : ""));
  }
  return out;
}

class LeftoversTest : public kv::testing::ConfigTest {
 protected:
  std::string srv_ = config_.Root() + "/srv";
  std::string outside_ = config_.Root() + "/outside";
};

TEST_F(LeftoversTest, AKilledRunsStagingItemsGoAndNothingElse) {
  constexpr std::int64_t kOld = 1'600'000'000;
  fs::create_directories(outside_);
  WriteAll(outside_ + "/.kestrova-upload-outside", "not ours to remove");
  testing::SetModTime(outside_ + "/.kestrova-upload-outside", kOld);
  fs::create_directories(srv_ + "/world/region");
  WriteAll(srv_ + "/world/level.dat", "level");
  WriteAll(srv_ + "/.kestrova.json", "the program's marker stays");
  WriteAll(srv_ + "/.kestrova-bedrock-version", "1.0");
  // Left by a killed run: an upload, a save, a copy, an extraction, a deletion of a deep tree.
  WriteAll(srv_ + "/world/.kestrova-upload-1a2b", "partial");
  WriteAll(srv_ + "/.kestrova-write-3c4d", "partial");
  fs::create_directories(srv_ + "/world/region/.kestrova-copy-5e6f/x");
  fs::create_directories(srv_ + "/plugins/.kestrova-extract-7a8b/a/b");
  WriteAll(srv_ + "/plugins/.kestrova-extract-7a8b/a/b/c.jar", "jar");
  MakeChain(srv_ + "/.kestrova-delete-9c0d", 300);
  // The assistant's patch of a file, killed between its write and its rename.
  WriteAll(srv_ + "/world/.kestrova-ai-0123456789abcdef.tmp", "patched");
  // What an extraction set aside may be the only copy of an item: it stays.
  fs::create_directories(srv_ + "/plugins/.kestrova-extract-backup-1111");
  WriteAll(srv_ + "/plugins/.kestrova-extract-backup-1111/old.jar", "only copy");
  for (const char* old : {"/world/.kestrova-upload-1a2b", "/.kestrova-write-3c4d",
                          "/world/region/.kestrova-copy-5e6f", "/plugins/.kestrova-extract-7a8b",
                          "/.kestrova-delete-9c0d", "/plugins/.kestrova-extract-backup-1111",
                          "/world/.kestrova-ai-0123456789abcdef.tmp"}) {
    testing::SetModTime(srv_ + old, kOld);
  }
  // This run's own work in progress is newer than the start.
  WriteAll(srv_ + "/.kestrova-upload-fresh", "in progress");
  std::set<std::string> linked;
  if (!kv::testing::UnderWine()) {  // Wine makes no symbolic links
    fs::create_directory_symlink(kv::platform::PathFromUTF8(outside_),
                                 kv::platform::PathFromUTF8(srv_ + "/linked"));
    linked.insert("linked@");
  }

  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_EQ(RemoveStagingLeftovers(Context::Background(), srv_, now - 60), 6u);
  std::set<std::string> want{".kestrova-bedrock-version",
                             ".kestrova-upload-fresh",
                             ".kestrova.json",
                             "plugins",
                             "plugins/.kestrova-extract-backup-1111",
                             "plugins/.kestrova-extract-backup-1111/old.jar",
                             "world",
                             "world/level.dat",
                             "world/region"};
  want.merge(linked);
  EXPECT_EQ(Tree(srv_), want);
  EXPECT_EQ(ReadAll(outside_ + "/.kestrova-upload-outside"), "not ours to remove");
  EXPECT_TRUE(IsStagingName(".kestrova-delete-x"));
  EXPECT_FALSE(IsStagingName(".kestrova-extract-backup-x"));
  EXPECT_FALSE(IsStagingName(".kestrova-upload-"));
}

// A chain of folders deeper than a path can name goes in one pass; every step names at most two
// levels below the top, so its cost does not grow with the depth. On Windows 300 levels are
// past MAX_PATH, which the C runtime's path calls keep to; Wine walks every level of a path
// for each call, so 3,000 would take it minutes there.
TEST_F(LeftoversTest, ADeepTreeIsRemovedAndAnEndedContextStopsTheRemoval) {
#ifdef _WIN32
  constexpr int kDepth = 300;
#else
  constexpr int kDepth = 3000;  // past PATH_MAX
#endif
  MakeChain(srv_ + "/deep", kDepth);
  WriteAll(srv_ + "/keep.txt", "keep");
  auto dir = platform::ConfinedDir::Open(srv_);
  ASSERT_TRUE(dir);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto stopped = RemoveTree(ctx, *dir, "deep");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrCanceled));
  EXPECT_TRUE(fs::exists(srv_ + "/deep/d/d"));

  auto st = RemoveTree(Context::Background(), *dir, "deep");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Tree(srv_), std::set<std::string>{"keep.txt"});
  EXPECT_TRUE(RemoveTree(Context::Background(), *dir, "deep")) << "already gone";
}

// A link put in place of a folder of the tree is removed as a link; what it points to stays.
TEST_F(LeftoversTest, LinksInsideATreeAreRemovedNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree holds symbolic links and a POSIX named pipe (mkfifo)";
#else
  fs::create_directories(outside_ + "/inner");
  WriteAll(outside_ + "/inner/secret", "outside");
  fs::create_directories(srv_ + "/tree/a");
  fs::create_directory_symlink(outside_, srv_ + "/tree/a/out");
  fs::create_symlink(outside_ + "/inner/secret", srv_ + "/tree/file-link");
  ASSERT_EQ(::mkfifo((srv_ + "/tree/a/pipe").c_str(), 0600), 0);
  auto dir = platform::ConfinedDir::Open(srv_);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(RemoveTree(Context::Background(), *dir, "tree"));
  EXPECT_FALSE(fs::exists(srv_ + "/tree"));
  EXPECT_EQ(ReadAll(outside_ + "/inner/secret"), "outside");
#endif
}

}  // namespace
}  // namespace kv::local
