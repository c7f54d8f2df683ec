/*
 * Checks how archive names are built, which backup references are accepted, and how the panel's
 * backup routes behave over HTTP. The three plain tests call the detail functions directly. The
 * others share a fixture that starts a panel service on a loopback port, with a fake account API
 * behind it. A test first scripts that API with FailNext, Route or OnCall, then sends requests
 * through a browser object. After that it compares the reply, the account's backup records, the
 * server folder and the private temporary folder, where a finished request should leave no
 * archive.
 */
#include "webpanel/detail/backups.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>

#include "platform/cachedir.h"
#include "platform/paths.h"
#include "support/temp_config.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
using kv::testing::FakeAccount;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// The expected name is the cleaned server name, an underscore, then the time as YYYYMMDD_HHMMSS.
// An empty name becomes "server", so the file name never starts with the separator.
TEST(CloudBackupName, KeepsOnlyPortableCharacters) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 126 and 0 come out as 2026 and 01. The
  // one-digit day, hour, minute and second show that each field is padded to two digits.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  const std::pair<const char*, const char*> cases[] = {
      {"My Server 1.2", "My_Server_1_2_20260102_030405.zip"},
      {"", "server_20260102_030405.zip"},
      {"a-b_c", "a-b_c_20260102_030405.zip"},
      {"Caf\xc3\xa9 \xf0\x9f\x8e\xae", "Caf____20260102_030405.zip"},  // one "_" per character
      {"../etc", "___etc_20260102_030405.zip"},
  };
  // The "Caf" case ends in four underscores: one each for the accented letter, the space and the
  // emoji, and a fourth that separates the name from the date. Replacing byte by byte would give
  // more, since the letter takes two bytes in UTF-8 and the emoji four.
  for (auto [name, want] : cases) {
    EXPECT_EQ(detail::cloudBackupName(name, t), want) << name;
  }
}

// A reference is accepted only for the folders "manual" and "scheduled" and for a bare file name.
// The extension is matched without regard to case, and something must stand before it, so ".zip"
// alone fails.
TEST(LocalBackupRef, OnlyOneZipNameInOneOfTheTwoFolders) {
  struct Case {
    std::string folder, name;
    bool ok;
  } cases[] = {
      {"manual", "World-2026-01-02-ABCD.zip", true},
      {"scheduled", "nightly.ZIP", true},
      {"manual", "../7/x.zip", false},
      {"manual", "a\\b.zip", false},
      {"manual", "/etc/x.zip", false},
      {"manual", "C:x.zip", false},
      {"manual", ".zip", false},
      {"manual", ".hidden.zip", false},
      {"manual", "notes.txt", false},
      {"manual", "", false},
      {"manual", "a\nb.zip", false},
      {"", "x.zip", false},
      {"..", "x.zip", false},
      {"scheduled/..", "x.zip", false},
  };
  // The refused names cover each way out of the folder: a slash, a backslash, an absolute path and
  // a drive prefix such as "C:". They are refused on every platform, so a name means the same on
  // POSIX as on Windows.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::localBackupRef(c.folder, c.name).has_value(), c.ok) << c.folder << " " << c.name;
  }
}

// The last argument tells whether the caller owns the server. It matters only for a record without
// a server id.
TEST(CloudBackupName, AnUnassignedBackupBelongsToTheOwnerOnly) {
  auto file = [](std::string server) {
    api::BackupFileInfo f;
    f.server_id = std::move(server);
    return f;
  };
  EXPECT_TRUE(detail::backupBelongsHere(file("11"), 11, false));
  // Ids are compared as text after trimming: " 11 " matches server 11, while "011" does not,
  // although it is the same number.
  EXPECT_TRUE(detail::backupBelongsHere(file(" 11 "), 11, true));
  EXPECT_FALSE(detail::backupBelongsHere(file("12"), 11, true));
  EXPECT_FALSE(detail::backupBelongsHere(file("011"), 11, true));
  EXPECT_TRUE(detail::backupBelongsHere(file(""), 11, true));
  // An id made of spaces counts as unassigned once trimmed, so a user who is not the owner is
  // refused.
  EXPECT_FALSE(detail::backupBelongsHere(file("  "), 11, false));
}

// Server 11 holds a world; the friend may manage 11's backups, and only see 12's files.
class BackupsTest : public PanelTest {
 protected:
  // Calls HostTest::SetUp directly because the panel is built here with its own options. The
  // temporary folder must exist before the variables point to it, and both come before the panel
  // starts, so that its archives land where Leftovers looks.
  void SetUp() override {
    HostTest::SetUp();
    fs::create_directories(Tmp());
    // The system's temporary folder: TMPDIR on POSIX, TMP and TEMP on Windows.
    for (const char* var : {"TMPDIR", "TMP", "TEMP"}) tmp_env_.Set(var, Tmp());
    api_.EnableBackupFiles();
    // The share on 11 grants files and backups and nothing else, so what the friend can do in
    // these tests follows from those two permissions.
    api_.SetShares(11, base::Json::array({Share(kFriendID, {.files = 1, .backups = 1})}));
    fs::create_directories(Folder(11) + "/world");
    // These two files are the whole content of a backup of server 11. The restore tests recognise
    // the archived state by "level-1".
    WriteAll(Folder(11) + "/world/level.dat", "level-1");
    WriteAll(Folder(11) + "/server.properties", "motd=one\n");
    IntegrationSettings integrations;
    // With a step of one millisecond the tests that use up the completion retries finish at once
    // instead of sitting through real waiting times.
    integrations.backup_complete_retry_step = 1ms;
    panel_ = std::make_unique<Service>(
        *host_, 0, Service::Options{.translator = translator_, .integrations = integrations});
    // Port 0 lets the system pick a free port, so tests running side by side don't collide. The
    // listener is then moved into the panel.
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error().What();
    ASSERT_TRUE(panel_->StartWithListener(std::move(*l)));
  }

  std::string Tmp() const { return config_.Root() + "/tmp"; }
  // What the backup routes left in the temporary folder.
  std::vector<std::string> Leftovers() const {
    // Takes names only and does not descend into subfolders. The iterator throws if the folder is
    // missing, which is why SetUp creates it.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Tmp())) out.push_back(platform::UTF8Of(e.path().filename()));
    return out;
  }
  // Returns a copy, so a list fetched before a request keeps the earlier state and must be fetched
  // again to see a change.
  base::Json Files() { return api_.Account(kOwner)->backup_files; }
  // Adds a backup to the account directly.
  void AddFile(std::int64_t id, const std::string& server) {
    // Only the record is added, with no archive bytes behind it. The 10 bytes reappear as the used
    // space in the quota test, and because created_at is empty the list shows the uploaded_at time
    // instead.
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
      a.backup_files.push_back({{"id", id},
                                {"server_id", server},
                                {"file_name", "b" + std::to_string(id) + ".zip"},
                                {"size_bytes", 10},
                                {"status", "completed"},
                                {"backup_type", "scheduled"},
                                {"uploaded_at", "2026-01-01 10:00:00"},
                                {"created_at", ""}});
    });
  }
  // Makes a backup through the panel and returns the id of the account's last record, relying on
  // new records being appended. It returns 0 when the account has none.
  std::int64_t Create(Browser& b, std::int64_t server = 11) {
    auto r = b.Post("/api/server/" + std::to_string(server) + "/backups/create");
    EXPECT_EQ(r.status, 200) << r.body;
    auto files = Files();
    return files.empty() ? 0 : files.back()["id"].get<std::int64_t>();
  }
  // The path always names server 11, whichever server the record belongs to. The tests use this to
  // ask for another server's backup through 11's page.
  static std::string FilePath(std::int64_t id, const std::string& action) {
    return "/api/server/11/backups/" + std::to_string(id) + "/" + action;
  }

  // A member rather than a local of SetUp, so the changed variables stay in force for the whole
  // test body.
  kv::testing::ScopedEnv tmp_env_;
};

// Follows one backup through its whole life: create, list, download, restore, delete. Each step
// uses the id that the first one produced.
TEST_F(BackupsTest, OwnerBacksUpAndRestoresTheStoppedServer) {
  Browser owner = Owner();
  auto r = owner.Post("/api/server/11/backups/create");
  ASSERT_EQ(r.status, 200) << r.body;
  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  const std::int64_t id = files[0]["id"];
  EXPECT_EQ(files[0]["server_id"], "11");
  // The time in the name is the moment of the request, so only its shape is checked: eight digits,
  // an underscore, six digits.
  EXPECT_TRUE(std::regex_match(files[0]["file_name"].get<std::string>(),
                               std::regex(R"(Alpha_\d{8}_\d{6}\.zip)")))
      << files[0]["file_name"];
  // The size answered is the archive's, which is what the storage received.
  EXPECT_EQ(r.Json()["size"], api_.StoredBackup(id).size());
  EXPECT_EQ(files[0]["size_bytes"], api_.StoredBackup(id).size());
  EXPECT_TRUE(Leftovers().empty());

  r = owner.Get("/api/server/11/backups");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = r.Json()["backups"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["name"], files[0]["file_name"]);
  EXPECT_EQ(list[0]["type"], "manual");
  EXPECT_EQ(list[0]["created"], files[0]["created_at"]);

  r = owner.Get(FilePath(id, "download"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["url"], api_.URL() + "/storage/download/" + std::to_string(id));

  // The world changes and a new file appears; the restore brings the world back and keeps
  // what the archive does not hold.
  WriteAll(Folder(11) + "/world/level.dat", "level-2");
  // Three situations meet in one restore: level.dat was changed and goes back, server.properties
  // was removed and is created again, and notes.txt is unknown to the archive and stays.
  fs::remove(Folder(11) + "/server.properties");
  WriteAll(Folder(11) + "/notes.txt", "mine");
  r = owner.Post(FilePath(id, "restore"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ReadAll(Folder(11) + "/world/level.dat"), "level-1");
  EXPECT_EQ(ReadAll(Folder(11) + "/server.properties"), "motd=one\n");
  EXPECT_EQ(ReadAll(Folder(11) + "/notes.txt"), "mine");
  EXPECT_TRUE(Leftovers().empty());

  r = owner.Post(FilePath(id, "delete"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Files().empty());
  // The record is gone after the first delete, so a repeated one gets the same answer as a backup
  // that never existed.
  EXPECT_EQ(owner.Post(FilePath(id, "delete")).Error(), "Backup not found for this server.");
}

TEST_F(BackupsTest, QuotaIsTheOwnersAlone) {
  Browser owner = Owner();
  AddFile(5, "11");
  auto r = owner.Get("/api/server/11/backups/quota");
  ASSERT_EQ(r.status, 200) << r.body;
  auto q = r.Json();
  EXPECT_EQ(q["owner"], true);
  EXPECT_EQ(q["configured"], true);
  EXPECT_EQ(q["usedBytes"], 10);
  EXPECT_EQ(q["quotaBytes"], 5LL * 1024 * 1024 * 1024);
  EXPECT_EQ(q["quotaGb"], 5.0);
  // 10 bytes of 5 GiB is about 0.0000002 percent. The check therefore also fails if the percentage
  // is rounded to a few decimals, because it would become 0.
  EXPECT_GT(q["usedPercent"].get<double>(), 0.0);
  EXPECT_EQ(q["canUpload"], true);

  // An answer without a quota record (even an unsuccessful one) still tells the access.
  api_.UpdateAccount(kOwner, [](FakeAccount& a) {
    a.backup_quota = {{"access", {{"can_upload", false}}}};
  });
  r = owner.Get("/api/server/11/backups/quota");
  // The whole body is compared, including the key order and the final newline, so any extra quota
  // field would show up here.
  EXPECT_EQ(r.body, "{\"owner\":true,\"canUpload\":false}\n");
  // The "{}" carries no access entry either, so canUpload is false here for want of a permission,
  // and the failed status of the account API is not passed on.
  api_.FailNext("GET /api/v1/backups/quota", 1, 500, "{}");
  r = owner.Get("/api/server/11/backups/quota");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"owner\":true,\"canUpload\":false}\n");

  // The friend may manage 11's backups but not see the account's storage.
  Browser f = Friend();
  r = f.Get("/api/server/11/backups/quota");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"owner\":false}\n");
  // The three calls are the owner's. The friend's request is answered by the panel without asking
  // the account API.
  EXPECT_EQ(api_.Count("GET /api/v1/backups/quota"), 3);

  // An answer that cannot be read is no quota at all.
  api_.FailNext("GET /api/v1/backups/quota", 1, 200, "<html>");
  r = owner.Get("/api/server/11/backups/quota");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "Quota unavailable.");
}

// Three records cover the cases: one of server 11, one unassigned, one of server 12. The friend,
// the owner and a stranger then try to reach them through 11's routes.
TEST_F(BackupsTest, ASharedUserReachesOnlyTheServersOwnBackups) {
  AddFile(5, "11");
  AddFile(6, "");    // unassigned: the owner's alone
  AddFile(7, "12");  // another server's
  Browser f = Friend();
  auto r = f.Get("/api/server/11/backups");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.Json()["backups"].size(), 1u);
  EXPECT_EQ(r.Json()["backups"][0]["id"], 5);
  EXPECT_EQ(r.Json()["backups"][0]["created"], "2026-01-01 10:00:00");
  // An unassigned backup and another server's get the same 404 and text, so the reply does not
  // reveal that the record exists.
  for (std::int64_t id : {6, 7}) {
    for (auto [method, action] :
         {std::pair{"GET", "download"}, {"POST", "restore"}, {"POST", "delete"}}) {
      r = f.Call(method, FilePath(id, action));
      EXPECT_EQ(r.status, 404) << id << action;
      EXPECT_EQ(r.Error(), "Backup not found for this server.") << id << action;
    }
  }
  // The refused deletes removed nothing, and the refused restores never got as far as the account
  // API.
  EXPECT_EQ(Files().size(), 3u);
  EXPECT_EQ(api_.Count("POST /api/v1/backups/files/{id}/restore"), 0);

  // The owner reaches the unassigned one from any server's page, never another server's.
  Browser owner = Owner();
  r = owner.Get("/api/server/11/backups");
  // The owner's list holds 5 and 6. Record 7 stays out because it is assigned to 12, even though
  // the same account owns it.
  EXPECT_EQ(r.Json()["backups"].size(), 2u);
  EXPECT_EQ(owner.Get(FilePath(6, "download")).status, 200);
  EXPECT_EQ(owner.Get(FilePath(7, "download")).status, 404);

  // What the friend may do on 11 works.
  EXPECT_EQ(f.Get(FilePath(5, "download")).status, 200);
  // The download comes first because this request removes record 5 for good.
  EXPECT_EQ(f.Post(FilePath(5, "delete")).status, 200);
  EXPECT_GT(Create(f), 0);

  // Without the backups permission (12: files only) every route but the quota refuses.
  for (auto [method, path] : {std::pair{"GET", "/api/server/12/backups"},
                              {"POST", "/api/server/12/backups/create"},
                              {"GET", "/api/server/12/backups/7/download"},
                              {"POST", "/api/server/12/backups/7/restore"},
                              {"POST", "/api/server/12/backups/7/delete"}}) {
    r = f.Call(method, path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.Error(), "No backup permission.") << path;
  }
  EXPECT_EQ(f.Get("/api/server/12/backups/quota").body, "{\"owner\":false}\n");
  // A stranger never gets past the gate.
  Browser stranger = SignedIn(kStranger, "stranger-pw");
  EXPECT_EQ(stranger.Get("/api/server/11/backups").status, 403);
  // 401 means nobody is signed in, while the stranger's 403 means a signed-in user has no access
  // to this server.
  EXPECT_EQ(NewBrowser().Get("/api/server/11/backups").status, 401);
}

TEST_F(BackupsTest, TheFileCheckRefusesBadIdsAndAnUnreadableList) {
  Browser owner = Owner();
  AddFile(5, "11");
  // The first three are not positive numbers, and 99 is one without a record. All get the same
  // answer, so a caller can't tell a malformed id from an unknown one.
  for (const char* id : {"0", "-5", "abc", "99"}) {
    auto r = owner.Get(std::string("/api/server/11/backups/") + id + "/download");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.Error(), "Backup not found for this server.") << id;
  }
  // When the list can't be fetched, ownership can't be verified. The delete must then stop with
  // 502 instead of going ahead, and record 5 is still there at the end.
  api_.FailNext("GET /api/v1/backups/files", 1, 500, "{}");
  auto r = owner.Post(FilePath(5, "delete"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Could not verify the backup for this server.");
  api_.FailNext("GET /api/v1/backups/files", 1, 500, "{}");
  r = owner.Get("/api/server/11/backups");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Could not load backups. Please retry.");
  EXPECT_EQ(Files().size(), 1u);
}

// The completion count is cumulative across the test, so each expected value is the previous one
// plus the attempts of the latest request.
TEST_F(BackupsTest, CompletionIsRetriedWhileTheUploadIsNotThereYet) {
  Browser owner = Owner();
  api_.FailNext("POST /api/v1/backups/uploads/{id}/complete", 3, 409, R"({"error":"busy"})");
  auto r = owner.Post("/api/server/11/backups/create");
  EXPECT_EQ(r.status, 200) << r.body;
  // Three refusals and one success make four attempts.
  EXPECT_EQ(api_.Count("POST /api/v1/backups/uploads/{id}/complete"), 4);
  EXPECT_EQ(Files().size(), 1u);

  // Four refusals use up every attempt: the count goes from 4 to 8, there is no fifth try, and the
  // account's own text reaches the browser.
  api_.FailNext("POST /api/v1/backups/uploads/{id}/complete", 4, 409, R"({"error":"busy"})");
  r = owner.Post("/api/server/11/backups/create");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "busy");
  EXPECT_EQ(api_.Count("POST /api/v1/backups/uploads/{id}/complete"), 8);

  // Another refusal is not retried; without a text of its own the panel's sentence stands.
  api_.FailNext("POST /api/v1/backups/uploads/{id}/complete", 1, 500, "{}");
  r = owner.Post("/api/server/11/backups/create");
  EXPECT_EQ(r.Error(), "Couldn't finalize the upload.");
  EXPECT_EQ(api_.Count("POST /api/v1/backups/uploads/{id}/complete"), 9);
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_TRUE(Leftovers().empty());

  // A completion that gets no readable answer is asked again like one the storage was not
  // ready for.
  api_.FailNext("POST /api/v1/backups/uploads/{id}/complete", 2, 200, "<html>");
  r = owner.Post("/api/server/11/backups/create");
  EXPECT_EQ(r.status, 200) << r.body;
  // Two unreadable answers and one good one add three attempts to the 9 so far.
  EXPECT_EQ(api_.Count("POST /api/v1/backups/uploads/{id}/complete"), 12);
  EXPECT_EQ(Files().size(), 2u);
  EXPECT_TRUE(Leftovers().empty());
}

// The archives are deleted before a request ends, so their permissions have to be read while it
// runs. The hooks on the fake API do this at moments when the files exist.
TEST_F(BackupsTest, TheArchivesInTheTemporaryFolderAreThisUsersAlone) {
  std::mutex mu;
  std::map<std::string, fs::perms> seen;  // name with its digits as "N" -> permissions
  // Runs inside the fake API's handlers, hence the lock. Digits are folded, so a name such as
  // kv_cloud_123.zip is recorded as "kv_cloud_N.zip" and can be compared. Where POSIX modes don't
  // apply, the expected permissions are filled in and only the names are tested.
  auto look = [&] {
    std::lock_guard lk(mu);
    for (const auto& e : fs::directory_iterator(Tmp())) {
      std::string name = std::regex_replace(e.path().filename().string(), std::regex("\\d+"), "N");
      seen[name] = kPosixModes ? fs::symlink_status(e.path()).permissions() & fs::perms::mask
                               : fs::perms::owner_read | fs::perms::owner_write;
    }
  };
  api_.OnCall("POST /api/v1/backups/uploads/{id}/complete", [&](const net::Request&) { look(); });
  Browser owner = Owner();
  const std::int64_t id = Create(owner);
  // The bytes are taken before the download route is replaced, so that the new handler can serve
  // the same archive and the restore still succeeds.
  const std::string stored = api_.StoredBackup(id);
  api_.Http().Route("GET /storage/download/{id}", [&](net::Request&) {
    look();
    return FakeResponse{200, stored, {{"Content-Type", "application/zip"}}};
  });
  ASSERT_EQ(owner.Post(FilePath(id, "restore")).status, 200);
  const auto mine = fs::perms::owner_read | fs::perms::owner_write;
  // Comparing the whole map also proves that no other file appeared in the folder at either
  // moment.
  EXPECT_EQ(seen, (std::map<std::string, fs::perms>{{"kv_cloud_N.zip", mine},
                                                    {"kv_restore_N.zip", mine},
                                                    {"kv_restore_N.zip.tmp", mine}}));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(BackupsTest, UploadFailuresAreTold) {
  Browser owner = Owner();
  struct Case {
    std::function<void()> script;
    std::string error;
  };
  // Each script runs right before its own request, so the failures don't pile up. The replaced
  // upload route stays in force, unlike a FailNext of one call, and for that reason it comes last.
  // The second case answers 200 but without an upload address.
  const Case cases[] = {
      {[&] { api_.FailNext("POST /api/v1/backups/uploads", 1, 403, R"({"error":"Quota full."})"); },
       "Quota full."},
      {[&] { api_.FailNext("POST /api/v1/backups/uploads", 1, 200, R"({"file_id":3})"); },
       "Couldn't start the upload."},
      {[&] {
         api_.Http().Route("PUT /storage/upload/{id}", FakeResponse{403, "denied", {}});
       },
       "cloud storage rejected the backup upload"},
  };
  for (const auto& c : cases) {
    c.script();
    auto r = owner.Post("/api/server/11/backups/create");
    EXPECT_EQ(r.status, 502) << c.error;
    EXPECT_EQ(r.Error(), c.error);
    EXPECT_TRUE(Leftovers().empty()) << c.error;
  }
  EXPECT_TRUE(Files().empty());
}

TEST_F(BackupsTest, AFolderOfEmptyFoldersIsNothingToBackUp) {
  fs::remove_all(Folder(11));
  // Replaces the folder from SetUp by directories without a single file. The panel has to notice
  // this before it starts an upload, which the zero count confirms.
  fs::create_directories(Folder(11) + "/a/b");
  fs::create_directories(Folder(11) + "/c");
  Browser owner = Owner();
  auto r = owner.Post("/api/server/11/backups/create");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "Nothing to back up.");
  EXPECT_EQ(api_.Count("POST /api/v1/backups/uploads"), 0);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(BackupsTest, ARunningServerIsNotRestored) {
  Browser owner = Owner();
  // The backup is made while the server is stopped, so the later refusal concerns only the
  // restore.
  const std::int64_t id = Create(owner);
  auto p = manager_->GetOrCreate(11, Folder(11), "minecraft_bedrock", 19132);
  ASSERT_TRUE(p->Start().has_value());
  ASSERT_TRUE(WaitUntil([&] { return p->IsRunning(); }));
  WriteAll(Folder(11) + "/world/level.dat", "level-2");
  auto r = owner.Post(FilePath(id, "restore"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "Stop the server before restoring a backup.");
  // The refusal comes before any remote call: neither the restore address nor the archive is
  // requested.
  EXPECT_EQ(api_.Count("POST /api/v1/backups/files/{id}/restore"), 0);
  EXPECT_EQ(api_.Count("GET /storage/download/{id}"), 0);
  ASSERT_TRUE(p->Kill().has_value());
  // Waits for the process to end before the file is read and the fixture is torn down.
  ASSERT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
  EXPECT_EQ(ReadAll(Folder(11) + "/world/level.dat"), "level-2");
}

TEST_F(BackupsTest, RestoreFailuresLeaveNothingBehind) {
  Browser owner = Owner();
  const std::int64_t id = Create(owner);
  // "level-2" differs from the archived "level-1", so a restore that had touched the world would
  // be visible after each case.
  WriteAll(Folder(11) + "/world/level.dat", "level-2");
  struct Case {
    std::function<void()> script;
    int status;
    std::string error;
  };
  // An empty error means any text is accepted, as long as there is one. The download routes stay
  // replaced from case to case, but the later cases fail earlier or use another address and don't
  // reach them. 206 is refused too, although it is a success status, because it announces only
  // part of a file.
  const Case cases[] = {
      {[&] {
         api_.Http().Route("GET /storage/download/{id}", FakeResponse{206, "PK", {}});
       },
       500, "download failed: HTTP 206"},
      {[&] {
         api_.Http().Route("GET /storage/download/{id}", FakeResponse{304, "", {}});
       },
       500, "download failed: HTTP 304"},
      {[&] {
         api_.Http().Route("GET /storage/download/{id}", FakeResponse{200, "not a zip", {}});
       },
       500, ""},
      {[&] {
         api_.FailNext("POST /api/v1/backups/files/{id}/restore", 1, 200, R"({"success":true})");
       },
       502, "couldn't fetch the backup"},
      {[&] { api_.FailNext("POST /api/v1/backups/files/{id}/restore", 1, 500, "{}"); }, 502,
       "couldn't fetch the backup"},
      // A signed storage address that cannot be reached is never shown.
      {[&] {
         api_.FailNext("POST /api/v1/backups/files/{id}/restore", 1, 200,
                       R"({"success":true,"download_url":"http://127.0.0.1:9/b.zip?X-Amz-Signature=s3cr3t"})");
       },
       500, "could not download the backup from cloud storage: no connection could be made"},
  };
  for (const auto& c : cases) {
    c.script();
    auto r = owner.Post(FilePath(id, "restore"));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error);
    }
    EXPECT_FALSE(r.Error().empty());
    // Neither the storage's address nor a folder of this PC reaches the browser.
    for (const std::string& hidden : {std::string("http"), std::string("s3cr3t"), Folder(11),
                                      platform::TempDir()}) {
      EXPECT_EQ(r.body.find(hidden), std::string::npos) << hidden << " in " << r.body;
    }
    EXPECT_TRUE(Leftovers().empty()) << r.body;
    EXPECT_EQ(ReadAll(Folder(11) + "/world/level.dat"), "level-2");
  }
}

// Holds the first restore inside the account API's handler while a second is sent. The second must
// be refused at once instead of queueing.
TEST_F(BackupsTest, ASecondRestoreWaitsForNone) {
  Browser owner = Owner();
  const std::int64_t id = Create(owner);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  api_.OnCall("POST /api/v1/backups/files/{id}/restore", [&](const net::Request&) {
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    // The time limit keeps a failing test from hanging: the handler goes on by itself if nobody
    // sets release.
    cv.wait_for(lk, kWait, [&] { return release; });
  });
  // launch::async is needed because a deferred task would not start until get(), and the wait
  // below would time out. The thread uses its own browser with the owner's cookie, since owner
  // sends the second request meanwhile.
  auto first = std::async(std::launch::async, [&] {
    Browser b = NewBrowser();
    b.SetCookie(owner.Cookie());
    return b.Post(FilePath(id, "restore"));
  });
  {
    std::unique_lock lk(mu);
    // From here on the first restore is known to be in progress, so the outcome doesn't depend on
    // timing.
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return inside; }));
  }
  auto r = owner.Post(FilePath(id, "restore"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "server lifecycle operation in progress; please wait");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // The first restore finishes normally: the refused one did not disturb it.
  EXPECT_EQ(first.get().status, 200);
}

TEST_F(BackupsTest, DeleteTellsTheAccountsRefusal) {
  Browser owner = Owner();
  AddFile(5, "11");
  // The account's 409 reaches the browser as 400 with its text unchanged. The "{}" further down
  // has no text, so the panel's own sentence is used.
  api_.FailNext("DELETE /api/v1/backups/files/{id}", 1, 409, R"({"error":"Backup is locked."})");
  auto r = owner.Post(FilePath(5, "delete"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "Backup is locked.");
  api_.FailNext("DELETE /api/v1/backups/files/{id}", 1, 500, "{}");
  r = owner.Post(FilePath(5, "delete"));
  EXPECT_EQ(r.Error(), "Delete failed.");
  EXPECT_EQ(Files().size(), 1u);
  // The two refusals leave nothing behind that would block a later delete.
  EXPECT_EQ(owner.Post(FilePath(5, "delete")).status, 200);
}

}  // namespace
}  // namespace kv::webpanel::testing
