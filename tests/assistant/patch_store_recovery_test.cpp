// Interrupted operations, hand-edited records, and folders or links swapped under the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "assistant/patch_store.h"
#include "base/crypto.h"
#include "patch_store_fixture.h"

namespace kv::assistant {
namespace {

namespace fs = std::filesystem;
using testing::PatchStoreFixture;

class PatchRecoveryTest : public PatchStoreFixture {
 protected:
  // A proposal of "v1" -> "v2" in a.txt, with its record on disk.
  AiPatchProposal Proposed() {
    Put("a.txt", "v1\n");
    auto store = Store();
    auto p = store.Propose("a.txt", Revision("a.txt"), "v1", "v2");
    EXPECT_TRUE(p);
    return *p;
  }
  void SetState(const std::string& id, const std::string& state) {
    auto j = Record(id);
    j["state"] = state;
    PutRecord(id, j);
  }
};

TEST_F(PatchRecoveryTest, InterruptedOperationsAreSettledByTheFilesRevision) {
  const std::string unknown =
      "interrupted patch has an unknown file revision; recovery will not overwrite it";
  struct Case {
    std::string name, state, file, settled;  // settled "" means refused
  };
  const std::vector<Case> cases = {
      {"applying at the new revision", "applying", "v2\n", "applied"},
      {"applying at the old revision", "applying", "v1\n", "proposed"},
      {"applying at a third revision", "applying", "v3\n", ""},
      {"rolling back at the new revision", "rolling_back", "v2\n", "applied"},
      {"rolling back at the old revision", "rolling_back", "v1\n", "rolled_back"},
      {"rolling back at a third revision", "rolling_back", "v3\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Proposed();
    SetState(p.id, c.state);
    Put("a.txt", c.file);
    auto store = Store();
    auto got = store.Get(p.id);
    if (c.settled.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), unknown);
      EXPECT_EQ(store.Apply(p.id).error->What(), unknown);
      EXPECT_EQ(store.Rollback(p.id).error().What(), unknown);
      EXPECT_EQ(Record(p.id)["state"], c.state) << "the record stays unsettled";
      EXPECT_EQ(Get("a.txt"), c.file) << "nothing overwrites an unknown revision";
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->state, c.settled);
    EXPECT_EQ(Record(p.id)["state"], c.settled) << "the settled record is saved";
    EXPECT_EQ(Get("a.txt"), c.file);
  }
}

TEST_F(PatchRecoveryTest, SettledApplyCarriesOnOrRepeats) {
  // Settled back to "proposed": it can still be applied, until the original 900 s are over.
  auto p = Proposed();
  SetState(p.id, "applying");
  auto store = Store();
  clock_->Advance(std::chrono::seconds(600));
  auto applied = store.Apply(p.id);
  ASSERT_FALSE(applied.error) << applied.error->What();
  EXPECT_FALSE(applied.result->already_applied);
  EXPECT_EQ(Get("a.txt"), "v2\n");

  auto late = Proposed();
  SetState(late.id, "applying");
  clock_->Advance(std::chrono::seconds(901));
  EXPECT_EQ(store.Apply(late.id).error->What(),
            "patch proposal expired; read the file and propose it again");
  EXPECT_EQ(Record(late.id)["state"], "proposed");
  EXPECT_EQ(Get("a.txt"), "v1\n");

  // Settled to "applied": Apply only confirms it.
  auto done = Proposed();
  SetState(done.id, "applying");
  Put("a.txt", "v2\n");
  auto repeated = store.Apply(done.id);
  ASSERT_FALSE(repeated.error) << repeated.error->What();
  EXPECT_TRUE(repeated.result->already_applied);
  EXPECT_EQ(repeated.result->revision, done.new_revision);
  ASSERT_TRUE(store.Rollback(done.id));
  EXPECT_EQ(Get("a.txt"), "v1\n");
}

TEST_F(PatchRecoveryTest, HandEditedAndForeignRecordsAreNeverActedOn) {
  const std::string corrupt = "patch recovery record is corrupt or belongs to another server";
  struct Case {
    std::string name;
    std::function<void(base::Json&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version", [](auto& j) { j["version"] = 2; }, corrupt},
      {"other id", [](auto& j) { j["id"] = std::string(32, 'a'); }, corrupt},
      {"root", [](auto& j) { j["root"] = j["root"].template get<std::string>() + "/"; }, corrupt},
      {"no time", [](auto& j) { j.erase("created_utc"); }, corrupt},
      {"zero time", [](auto& j) { j["created_utc"] = "0001-01-01T00:00:00Z"; }, corrupt},
      {"bad time", [](auto& j) { j["created_utc"] = "yesterday"; }, corrupt},
      {"mode text", [](auto& j) { j["mode"] = "0644"; }, corrupt},
      {"bad base64", [](auto& j) { j["original"] = "not base64!"; }, corrupt},
      {"replacement", [](auto& j) { j["replacement"] = base::Base64Encode(std::string("v9\n")); },
       "patch recovery content does not match its revisions"},
      {"original", [](auto& j) { j["original_exists"] = false; },
       "patch recovery content does not match its revisions"},
      {"consistent but other replacement",
       [](auto& j) {
         j["replacement"] = base::Base64Encode(std::string("v9\n"));
         j["new_revision"] = base::HexLower(base::Sha256("v9\n"));
       },
       "patch recovery preview does not match the stored replacement"},
      {"before elsewhere", [](auto& j) { j["before"] = "nowhere"; },
       "patch recovery preview does not identify one original text range"},
      {"empty before", [](auto& j) { j["before"] = ""; },
       "patch recovery preview does not identify one original text range"},
      {"mode", [](auto& j) { j["mode"] = 4095; },
       "patch recovery metadata does not match a valid proposal"},
      {"negative mode", [](auto& j) { j["mode"] = -1; },
       "patch recovery metadata does not match a valid proposal"},
      {"unclean path", [](auto& j) { j["path"] = "./a.txt"; },
       "patch recovery metadata does not match a valid proposal"},
      {"escaping path", [](auto& j) { j["path"] = "../a.txt"; },
       "patch path escapes the server sandbox or is linked"},
      {"absolute path", [](auto& j) { j["path"] = "/etc/passwd"; },
       "patch path must be relative to the server root"},
      {"state", [](auto& j) { j["state"] = "done"; }, "unknown patch recovery state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Proposed();
    auto j = Record(p.id);
    c.edit(j);
    PutRecord(p.id, j);
    auto store = Store();
    EXPECT_EQ(store.Get(p.id).error().What(), c.error);
    EXPECT_EQ(store.Apply(p.id).error->What(), c.error);
    EXPECT_EQ(Get("a.txt"), "v1\n");
  }

  // Text that is not JSON, a record that is a link, and one past the size limit.
  auto p = Proposed();
  auto store = Store();
  kv::testing::WriteAll(RecordPath(p.id), "{");
  EXPECT_EQ(store.Get(p.id).error().What(), corrupt);
  fs::remove(RecordPath(p.id));
  if (kv::testing::CanMakeSymlinks()) {
    kv::testing::WriteAll(outside_ + "/record.json", "{}");
    fs::create_symlink(outside_ + "/record.json", RecordPath(p.id));
    EXPECT_EQ(store.Get(p.id).error().What(), "patch recovery record is unavailable or invalid");
    fs::remove(RecordPath(p.id));
  }
  kv::testing::WriteAll(RecordPath(p.id), std::string(2'097'153, ' '));
  EXPECT_EQ(store.Get(p.id).error().What(), "patch recovery record is unavailable or invalid");
}

TEST_F(PatchRecoveryTest, StoredDiffAndValidationAreRecomputed) {
  auto p = Proposed();
  auto j = Record(p.id);
  j["diff"] = "anything";
  j["validation"] = "Trust me.";
  PutRecord(p.id, j);
  auto got = Store().Get(p.id);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->diff, p.diff);
  EXPECT_EQ(got->validation, p.validation);
}

TEST_F(PatchRecoveryTest, RecordFromAnotherServersFolderIsRefused) {
  auto p = Proposed();
  const std::string other_root = config_.Root() + "/servers/other";
  const std::string other_state = config_.ConfigDir() + "/ai-patches/7/13/other";
  fs::create_directories(other_root);
  kv::testing::WriteAll(other_root + "/a.txt", "v1\n");
  auto other = newAIFilePatchStore(other_root, other_state, locks_);
  ASSERT_TRUE(other);
  fs::copy_file(RecordPath(p.id), other_state + "/" + p.id + ".json");
  EXPECT_EQ(other->Apply(p.id).error->What(),
            "patch recovery record is corrupt or belongs to another server");
  EXPECT_EQ(kv::testing::ReadAll(other_root + "/a.txt"), "v1\n");
}

TEST_F(PatchRecoveryTest, FolderSwappedBetweenCallsIsRefused) {
  auto p = Proposed();
  auto store = Store();
  const std::string moved = config_.Root() + "/servers/srv.old";
  fs::rename(root_, moved);
  fs::create_directories(root_);
  kv::testing::WriteAll(root_ + "/a.txt", "v1\n");
  const std::string changed = "patch directory changed or became linked";
  EXPECT_EQ(store.Apply(p.id).error->What(), changed);
  EXPECT_EQ(store.Read("a.txt").error().What(), changed);
  EXPECT_EQ(store.Propose("a.txt", Revision("a.txt"), "v1", "v2").error().What(), changed);

  fs::remove_all(root_);
  if (kv::testing::CanMakeSymlinks()) {
    fs::create_directory_symlink(moved, root_);
    // The same folder, reached through a link: the path check meets the link first.
    EXPECT_EQ(store.Apply(p.id).error->What(),
              "patch path escapes the server sandbox or is linked");
    EXPECT_EQ(store.Propose("b.txt", "missing", "", "x").error().What(),
              "patch path escapes the server sandbox or is linked");
    EXPECT_EQ(kv::testing::ReadAll(moved + "/a.txt"), "v1\n");
    fs::remove(root_);
  }

  // The recovery folder swapped for another.
  fs::rename(moved, root_);
  fs::rename(state_, state_ + ".old");
  fs::create_directories(state_);
  fs::copy_file(state_ + ".old/" + p.id + ".json", RecordPath(p.id));
  EXPECT_EQ(store.Get(p.id).error().What(), changed);
  EXPECT_EQ(store.Propose("a.txt", Revision("a.txt"), "v1", "v3").error().What(), changed);
}

TEST_F(PatchRecoveryTest, LinkPlantedAfterTheProposalIsNeverWrittenThrough) {
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  Put("cfg/a.txt", "v1\n");
  Put("b.txt", "v1\n");
  auto store = Store();
  auto in_dir = store.Propose("cfg/a.txt", Revision("cfg/a.txt"), "v1", "v2");
  auto file = store.Propose("b.txt", Revision("b.txt"), "v1", "v2");
  ASSERT_TRUE(in_dir && file);

  // The same bytes outside, reached through a planted folder link and a planted file link.
  fs::create_directories(outside_ + "/cfg");
  kv::testing::WriteAll(outside_ + "/cfg/a.txt", "v1\n");
  kv::testing::WriteAll(outside_ + "/b.txt", "v1\n");
  fs::remove_all(Path("cfg"));
  fs::create_directory_symlink(outside_ + "/cfg", Path("cfg"));
  fs::remove(Path("b.txt"));
  fs::create_symlink(outside_ + "/b.txt", Path("b.txt"));

  const std::string linked = "patch path escapes the server sandbox or is linked";
  EXPECT_EQ(store.Apply(in_dir->id).error->What(), linked);
  EXPECT_EQ(store.Apply(file->id).error->What(), linked);
  EXPECT_EQ(store.Read("b.txt").error().What(), linked);
  EXPECT_EQ(kv::testing::ReadAll(outside_ + "/cfg/a.txt"), "v1\n");
  EXPECT_EQ(kv::testing::ReadAll(outside_ + "/b.txt"), "v1\n");
  for (const auto& e : fs::directory_iterator(outside_ + "/cfg")) {
    EXPECT_EQ(e.path().filename(), "a.txt");
  }
}

TEST_F(PatchRecoveryTest, ConcurrentAppliesWriteOnce) {
  auto p = Proposed();
  std::vector<AiPatchApplyOutcome> outcomes(4);
  std::vector<std::thread> threads;
  for (auto& out : outcomes) {
    threads.emplace_back([this, &out, &p] { out = Store().Apply(p.id); });
  }
  for (auto& t : threads) t.join();
  int fresh = 0;
  for (const auto& o : outcomes) {
    ASSERT_FALSE(o.error) << o.error->What();
    if (!o.result->already_applied) ++fresh;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(Get("a.txt"), "v2\n");
}

}  // namespace
}  // namespace kv::assistant
