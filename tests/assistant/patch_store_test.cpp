#include "assistant/patch_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "patch_store_fixture.h"
#include "platform/file_modes.h"

namespace kv::assistant {
namespace {

namespace fs = std::filesystem;
using testing::PatchStoreFixture;

template <std::size_t N>
std::string storeBytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// UTF-16 of ASCII text, with its mark.
std::string storeUtf16(std::string_view ascii, bool little) {
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    out += little ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

class PatchStoreTest : public PatchStoreFixture {};

TEST_F(PatchStoreTest, ProposeApplyRollbackRestoresEveryEncodingByteForByte) {
  struct Case {
    std::string name, file, bytes, old_text, new_text, patched;
    int mode;
  };
  const std::vector<Case> cases = {
      {"lf", "a.txt", "one\ntwo\nthree\n", "two\n", "2\nzwei\n", "one\n2\nzwei\nthree\n", 0644},
      // The old text is sent with LF against a CRLF file; the new text takes CRLF too.
      {"crlf", "cfg/b.cfg", "one\r\ntwo\r\nthree\r\n", "one\ntwo", "uno\ndos",
       "uno\r\ndos\r\nthree\r\n", 0600},
      {"utf-8 bom", "c.ini", "\xEF\xBB\xBFk=v\n", "k=v", "k=w\xC3\xA9", "\xEF\xBB\xBFk=w\xC3\xA9\n",
       0640},
      {"utf-16le crlf", "d.txt", storeUtf16("x=1\r\ny=2\r\n", true), "y=2", "y=3\nz=4",
       storeUtf16("x=1\r\ny=3\r\nz=4\r\n", true), 0644},
      {"utf-16be", "e.txt", storeUtf16("hello\nworld\n", false), "world", "there",
       storeUtf16("hello\nthere\n", false), 0755},
      {"cr", "f.txt", "a\rb\r", "b", "c\nd", "a\rc\rd\r", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.file, c.bytes, c.mode);
    auto store = Store();
    auto read = store.Read(c.file);
    ASSERT_TRUE(read) << read.error().What();
    EXPECT_EQ(read->path, c.file);
    auto p = store.Propose(c.file, read->revision, c.old_text, c.new_text);
    ASSERT_TRUE(p) << p.error().What();
    EXPECT_EQ(p->state, "proposed");
    EXPECT_EQ(p->expected_revision, aiPatchRevision(c.bytes, true));
    EXPECT_EQ(p->new_revision, aiPatchRevision(c.patched, true));
    EXPECT_EQ(Get(c.file), c.bytes) << "a proposal changes nothing";

    auto applied = store.Apply(p->id);
    ASSERT_FALSE(applied.error) << applied.error->What();
    EXPECT_EQ(applied.result->state, "applied");
    EXPECT_EQ(applied.result->revision, p->new_revision);
    EXPECT_FALSE(applied.result->already_applied);
    EXPECT_EQ(Get(c.file), c.patched);
    ExpectMode(c.file, c.mode);

    auto back = store.Rollback(p->id);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, (AiPatchResult{c.file, p->expected_revision, "rolled_back", false, p->id,
                                    std::string(kPatchRolledBackSentence)}));
    EXPECT_EQ(Get(c.file), c.bytes);
    ExpectMode(c.file, c.mode);
  }
  // No temporary file is left behind in either folder.
  for (const auto& dir : {root_, state_}) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
  }
}

TEST_F(PatchStoreTest, CrlfMatchKeepsTheFilesFormInBefore) {
  Put("a.cfg", "x\r\ny\r\nz\r\n");
  auto store = Store();
  auto p = store.Propose("a.cfg", Revision("a.cfg"), "x\ny", "q");
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->before, "x\r\ny");
  EXPECT_EQ(p->diff, "--- a.cfg\n+++ a.cfg\n-x\n-y\n+q\n");
}

TEST_F(PatchStoreTest, NewFileIsCreatedAndRemovedAgain) {
  auto store = Store();
  auto read = store.Read("plugins/new/conf.yml");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->revision, "missing");
  EXPECT_EQ(read->encoding, "utf-8");
  auto p = store.Propose("plugins/new/conf.yml", "missing", "", "a: 1\r\nb: 2\r\nc: 3\n");
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->after, "a: 1\r\nb: 2\r\nc: 3\r\n");
  auto applied = store.Apply(p->id);
  ASSERT_FALSE(applied.error) << applied.error->What();
  EXPECT_EQ(Get("plugins/new/conf.yml"), "a: 1\r\nb: 2\r\nc: 3\r\n");
  ExpectMode("plugins/new/conf.yml", 0600);

  auto back = store.Rollback(p->id);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->revision, "missing");
  EXPECT_FALSE(Exists("plugins/new/conf.yml"));
  EXPECT_TRUE(fs::is_directory(Path("plugins/new"))) << "folders the patch made stay";

  auto plain = store.Propose("one-line.txt", "missing", "", "no breaks");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->after, "no breaks");
  auto empty = store.Propose("empty.txt", "missing", "", "");
  ASSERT_TRUE(empty) << "a new, empty file is allowed";
}

TEST_F(PatchStoreTest, ExistingEmptyFileTakesAnEmptyOldText) {
  Put("empty.txt", "");
  auto store = Store();
  auto p = store.Propose("empty.txt", Revision("empty.txt"), "", "now\n");
  ASSERT_TRUE(p) << p.error().What();
  ASSERT_FALSE(store.Apply(p->id).error);
  EXPECT_EQ(Get("empty.txt"), "now\n");
}

TEST_F(PatchStoreTest, ProposalRefusalsWriteNoRecord) {
  Put("a.txt", "dup dup\n");
  Put("b.txt", "text\n");
  Put("aaa.txt", "aaa\n");
  Put("zero.txt", storeBytes("a\0b"));  // not "nul.txt", a device on Windows
  Put("odd.txt",
      "\xFF\xFE"
      "a");
  Put("server.properties", "server-port=25565\n");
  Put("c.xml", "<a/>\n");
  Put("big.txt", std::string(524'289, 'x'));
  Put("near.txt", std::string(524'280, 'x') + "!");
  fs::create_directories(outside_ + "/etc");
  kv::testing::WriteAll(outside_ + "/etc/passwd", "secret");
  const bool links = kv::testing::CanMakeSymlinks();
  if (links) {
    fs::create_directory_symlink(outside_ + "/etc", Path("linkdir"));
    fs::create_symlink(outside_ + "/etc/passwd", Path("link.txt"));
  }
  fs::create_directories(Path("sub"));
  auto store = Store();

  struct Case {
    std::string path, expected, old_text, new_text, error;
  };
  const std::string b = Revision("b.txt");
  std::vector<Case> cases = {
      {"b.txt", Revision("a.txt"), "text", "x",
       "file revision changed; read the file again before proposing a patch"},
      {"b.txt", std::string(b.size(), 'A'), "text", "x",
       "file revision changed; read the file again before proposing a patch"},
      {"a.txt", Revision("a.txt"), "dup", "x",
       "old_text must occur exactly once in the current file"},
      // Overlapping matches leave the target ambiguous too: "aa" stands twice in "aaa".
      {"aaa.txt", Revision("aaa.txt"), "aa", "x",
       "old_text must occur exactly once in the current file"},
      {"a.txt", Revision("a.txt"), "missing words", "x",
       "old_text must occur exactly once in the current file"},
      {"b.txt", b, "", "x", "existing-file patches require a non-empty unique old_text"},
      {"new.txt", "missing", "something", "x", "new-file patches require empty old_text"},
      {"b.txt", b, "text", "text", "patch does not change the file"},
      {"b.txt", b, std::string(16001, 'x'), "x",
       "patch replacements are limited to 16000 characters"},
      {"b.txt", b, "text", std::string(16001, 'x'),
       "patch replacements are limited to 16000 characters"},
      {"zero.txt", Revision("zero.txt"), "a", "c",
       "binary/control data is not supported by text patches"},
      {"odd.txt", Revision("odd.txt"), "a", "c", "invalid UTF-16 text"},
      {"server.properties", Revision("server.properties"), "25565", "0",
       "server.properties ports must be integers from 1 to 65535"},
      {"c.xml", Revision("c.xml"), "<a/>", "<a/><b/>", "patch requires one complete XML document"},
      {"big.txt", Revision("big.txt"), "x", "y",
       "patches require a regular text file no larger than 512 KiB"},
      {"near.txt", Revision("near.txt"), "!", "!!!!!!!!!!", "patched file exceeds 512 KiB"},
      {"sub", "missing", "", "x", "patches require a regular text file no larger than 512 KiB"},
      {"../outside/x.txt", "missing", "", "x",
       "patch path escapes the server sandbox or is linked"},
      {"sub/../../x.txt", "missing", "", "x", "patch path escapes the server sandbox or is linked"},
      // A browser on Windows sends `\` as often as `/`.
      {"..\\outside\\x.txt", "missing", "", "x",
       "patch path escapes the server sandbox or is linked"},
      {"sub\\..\\..\\x.txt", "missing", "", "x",
       "patch path escapes the server sandbox or is linked"},
      {"C:x.txt", "missing", "", "x", "patch path must be relative to the server root"},
      {"C:\\x.txt", "missing", "", "x", "patch path must be relative to the server root"},
      {"\\\\host\\share\\x.txt", "missing", "", "x",
       "patch path must be relative to the server root"},
      {"a:b", "missing", "", "x", "patch path must be relative to the server root"},
      {"/b.txt", b, "text", "x", "patch path must be relative to the server root"},
      {"\\b.txt", b, "text", "x", "patch path must be relative to the server root"},
      {"", "missing", "", "x", "patch path must be relative to the server root"},
      {".", "missing", "", "x", "patch path escapes the server sandbox or is linked"},
      {"sub/..", "missing", "", "x", "patch path escapes the server sandbox or is linked"},
  };
  if (links) {
    cases.push_back({"linkdir/passwd", "missing", "", "x",
                     "patch path escapes the server sandbox or is linked"});
    cases.push_back(
        {"link.txt", "missing", "", "x", "patch path escapes the server sandbox or is linked"});
  }
  for (const auto& c : cases) {
    auto p = store.Propose(c.path, c.expected, c.old_text, c.new_text);
    ASSERT_FALSE(p) << c.path << " " << c.old_text.substr(0, 20);
    EXPECT_EQ(p.error().What(), c.error) << c.path;
  }
  EXPECT_EQ(RecordCount(), 0u);
  EXPECT_EQ(kv::testing::ReadAll(outside_ + "/etc/passwd"), "secret");
}

TEST_F(PatchStoreTest, ApplyTwiceWritesOnceAndNoticesLaterEdits) {
  Put("a.txt", "v1\n");
  auto store = Store();
  auto p = store.Propose("a.txt", Revision("a.txt"), "v1", "v2");
  ASSERT_TRUE(p);
  ASSERT_FALSE(store.Apply(p->id).error);
  fs::remove(Path("a.txt"));
  Put("a.txt", "v2\n", 0644);  // same bytes, a new file: nothing may write it again
  struct stat before {};
  ::stat(Path("a.txt").c_str(), &before);
  auto again = store.Apply(p->id);
  ASSERT_FALSE(again.error) << again.error->What();
  EXPECT_TRUE(again.result->already_applied);
  EXPECT_EQ(again.result->state, "applied");
  struct stat after {};
  ::stat(Path("a.txt").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);

  Put("a.txt", "hand edit\n");
  auto edited = store.Apply(p->id);
  ASSERT_TRUE(edited.error);
  EXPECT_EQ(edited.error->What(),
            "this operation already completed, but the file changed afterward; no write was "
            "performed and the current file is not verified");
  EXPECT_FALSE(edited.result);
  EXPECT_EQ(Get("a.txt"), "hand edit\n");

  auto rb = store.Rollback(p->id);
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().What(),
            "file changed after the patch; rollback will not overwrite user changes");
  EXPECT_EQ(Get("a.txt"), "hand edit\n");
}

TEST_F(PatchStoreTest, StateMachineRefusals) {
  Put("a.txt", "v1\n");
  auto store = Store();
  auto p = store.Propose("a.txt", Revision("a.txt"), "v1", "v2");
  ASSERT_TRUE(p);
  EXPECT_EQ(store.Rollback(p->id).error().What(), "only an applied patch can be rolled back");
  ASSERT_FALSE(store.Apply(p->id).error);
  ASSERT_TRUE(store.Rollback(p->id));
  EXPECT_EQ(store.Apply(p->id).error->What(),
            "a rolled-back patch cannot be applied again; propose a new change");
  auto repeated = store.Rollback(p->id);
  ASSERT_TRUE(repeated) << repeated.error().What();
  EXPECT_TRUE(repeated->already_applied);
  EXPECT_EQ(repeated->revision, p->expected_revision);
  EXPECT_EQ(repeated->validation, kPatchRolledBackSentence);
  EXPECT_EQ(store.Get(p->id)->state, "rolled_back");
}

TEST_F(PatchStoreTest, ApplyRechecksRevisionAndOwnerWriteBit) {
  Put("a.txt", "v1\n", 0644);
  auto store = Store();
  auto p1 = store.Propose("a.txt", Revision("a.txt"), "v1", "v2");
  ASSERT_TRUE(p1);
  Put("a.txt", "v1 edited\n", 0644);
  EXPECT_EQ(store.Apply(p1->id).error->What(),
            "file revision changed; the approved patch was not applied");
  EXPECT_EQ(store.Get(p1->id)->state, "proposed");

  auto p2 = store.Propose("a.txt", Revision("a.txt"), "edited", "changed");
  ASSERT_TRUE(p2);
  ::chmod(Path("a.txt").c_str(), 0444);
  EXPECT_EQ(store.Apply(p2->id).error->What(),
            "file permissions changed; read the file and prepare a new patch");
  EXPECT_EQ(Get("a.txt"), "v1 edited\n");

  EXPECT_TRUE(kv::platform::SetMode(Path("a.txt"), kv::platform::kSharedFileMode));
  ASSERT_FALSE(store.Apply(p2->id).error);
  ::chmod(Path("a.txt").c_str(), 0400);
  EXPECT_EQ(store.Rollback(p2->id).error().What(),
            "file permissions changed after the patch; rollback will not overwrite user changes");
}

TEST_F(PatchStoreTest, ProposalsExpireButRollbacksDoNot) {
  Put("a.txt", "v1\n");
  Put("b.txt", "v1\n");
  auto store = Store();
  auto late = store.Propose("a.txt", Revision("a.txt"), "v1", "v2");
  auto early = store.Propose("b.txt", Revision("b.txt"), "v1", "v2");
  ASSERT_TRUE(late && early);
  clock_->Advance(std::chrono::seconds(900));
  ASSERT_TRUE(store.Get(late->id)) << "900 seconds are still within the lifetime";
  ASSERT_FALSE(store.Apply(early->id).error);
  clock_->Advance(std::chrono::seconds(1));
  const std::string expired = "patch proposal expired; read the file and propose it again";
  EXPECT_EQ(store.Get(late->id).error().What(), expired);
  EXPECT_EQ(store.Apply(late->id).error->What(), expired);
  EXPECT_TRUE(fs::exists(RecordPath(late->id))) << "expired records stay";
  clock_->Advance(std::chrono::hours(24));
  EXPECT_EQ(store.Get(early->id)->state, "applied");
  ASSERT_TRUE(store.Rollback(early->id));
  EXPECT_EQ(Get("b.txt"), "v1\n");
}

TEST_F(PatchStoreTest, IdentifiersAreCheckedBeforeAnyFileIsTouched) {
  auto store = Store();
  for (std::string id : {"0123456789ABCDEF0123456789ABCDEF", "01234567-89ab-cdef-0123-456789abcdef",
                         "0123456789abcdef0123456789abcde", "../../../../etc/passwd", ""}) {
    EXPECT_EQ(store.Get(id).error().What(), "invalid patch proposal identifier") << id;
    EXPECT_EQ(store.Apply(id).error->What(), "invalid patch proposal identifier") << id;
    EXPECT_EQ(store.Rollback(id).error().What(), "invalid patch proposal identifier") << id;
  }
  EXPECT_EQ(store.Get("0123456789abcdef0123456789abcdef").error().What(),
            "patch recovery record is unavailable or invalid");
}

TEST_F(PatchStoreTest, RecoveryFolderIsPrivateAndOutsideTheRoot) {
  auto store = Store();
  // Windows makes them private with an access list, which the platform tests check.
#ifndef _WIN32
  EXPECT_EQ(fs::status(state_).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  Put("a.txt", "v1\n");
  auto p = store.Propose("a.txt", Revision("a.txt"), "v1", "v2");
  ASSERT_TRUE(p);
#ifndef _WIN32
  EXPECT_EQ(fs::status(RecordPath(p->id)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  auto record = Record(p->id);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"after", "before", "created_utc", "diff",
                                            "expected_revision", "id", "mode", "new_revision",
                                            "original", "original_exists", "path", "replacement",
                                            "root", "state", "validation", "version"}));
  // Written in its documented order.
  std::string text = kv::testing::ReadAll(RecordPath(p->id));
  EXPECT_LT(text.find("\"id\""), text.find("\"path\""));
  EXPECT_LT(text.find("\"validation\""), text.find("\"version\""));
  EXPECT_LT(text.find("\"mode\""), text.find("\"created_utc\""));
  EXPECT_EQ(record["created_utc"], "2025-03-04T10:00:00Z");
  EXPECT_EQ(record["root"], fs::canonical(root_).string());

  struct Case {
    std::string root, recovery, error;
  };
  std::vector<Case> cases = {
      {root_, root_ + "/.kestrova-ai", "recovery directory must be outside the server root"},
      {root_, root_, "recovery directory must be outside the server root"},
      // Letter case does not tell folders apart where the product runs.
      {root_, config_.Root() + "/SERVERS/SRV/rec",
       "recovery directory must be outside the server root"},
      {config_.Root() + "/missing", state_, "server root is unavailable or linked"},
      {Path("a.txt"), state_, "server root is unavailable or linked"},
      {"  ", state_, "server root and private recovery directory are required"},
      {root_, " ", "server root and private recovery directory are required"},
  };
#ifdef _WIN32
  // Nor do the separators there, where a folder may be named with either.
  cases.push_back({root_, config_.Root() + "/servers/srv\\.kestrova-ai",
                   "recovery directory must be outside the server root"});
  cases.push_back({config_.Root() + "/servers/srv/", state_, ""});
#endif
  if (kv::testing::CanMakeSymlinks()) {
    fs::create_directory_symlink(root_, config_.Root() + "/root-link");
    cases.push_back({root_, config_.Root() + "/root-link/deeper/rec",
                     "recovery directory must be outside the server root"});
    cases.push_back({config_.Root() + "/root-link", state_, "server root is unavailable or linked"});
  }
  for (const auto& c : cases) {
    auto s = newAIFilePatchStore(c.root, c.recovery, locks_);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.recovery;
      continue;
    }
    ASSERT_FALSE(s) << c.root << " " << c.recovery;
    EXPECT_EQ(s.error().What(), c.error) << c.root << " " << c.recovery;
  }
}

// The recovery folder is named as the program names its configuration folder: on Windows with
// `\` throughout. Its missing folders are made where it says.
TEST_F(PatchStoreTest, ARecoveryFolderYetToBeMadeIsMadeWhereItsNameSays) {
  const std::string recovery = platform::UTF8Of(
      platform::PathFromUTF8(config_.ConfigDir() + "/ai-patches/9/3/00112233445566778899aabbccddeeff")
          .make_preferred());
  ASSERT_FALSE(fs::exists(platform::PathFromUTF8(config_.ConfigDir() + "/ai-patches/9")));
  auto store = newAIFilePatchStore(root_, recovery, locks_, {.clock = clock_});
  ASSERT_TRUE(store) << store.error().What();
  Put("a.txt", "v1\n");
  auto p = store->Propose("a.txt", Revision("a.txt"), "v1", "v2");
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_TRUE(fs::is_regular_file(platform::PathFromUTF8(recovery) / (p->id + ".json")));
  ASSERT_FALSE(store->Apply(p->id).error);
  EXPECT_EQ(Get("a.txt"), "v2\n");
#ifdef _WIN32
  // A folder on a drive that is not there: refused, with nothing above it to make it in.
  auto nowhere = newAIFilePatchStore(root_, "Q:\\nowhere\\rec", locks_, {.clock = clock_});
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().What().find("Q:"), std::string::npos) << nowhere.error().What();
#endif
}

TEST_F(PatchStoreTest, StoresOfOneRecoveryFolderShareOneLock) {
  auto a = locks_.For("/x/Rec");
  auto b = locks_.For("/x/rec");
  auto c = locks_.For("/x/other");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST_F(PatchStoreTest, RecoveryDirKeyFollowsTheResolvedFolder) {
  auto direct = aiPatchRecoveryDir("/cfg", 7, 12, root_);
  ASSERT_TRUE(direct);
  // The same folder by other names: a link to it, and on Windows other separators and case.
  std::vector<std::string> others;
  if (kv::testing::CanMakeSymlinks()) {
    fs::create_directory_symlink(root_, config_.Root() + "/via-link");
    others.push_back(config_.Root() + "/via-link/");
  }
#ifdef _WIN32
  std::string upper = config_.Root() + "/servers/srv/";
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  others.push_back(upper);
  others.push_back(config_.Root() + "\\servers\\.\\srv");
#endif
  for (const auto& other : others) {
    auto same = aiPatchRecoveryDir("/cfg", 7, 12, other);
    ASSERT_TRUE(same) << other;
    EXPECT_EQ(*same, *direct) << other;
  }
  std::string real = fs::canonical(root_).string();
  for (char& ch : real) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto digest = base::Sha256(real);
  digest.resize(16);
  EXPECT_EQ(*direct, platform::UTF8Of(platform::PathFromUTF8("/cfg") / "ai-patches" / "7" / "12" /
                                      base::HexLower(digest)));
}

}  // namespace
}  // namespace kv::assistant
