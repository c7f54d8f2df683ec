// Backups from the server screen's backup form: the local archive in the server's backup folder,
// and the cloud upload through the fake account API and a stand-in storage, with confirmations
// answered 409 waited out on an injected clock, and the staging folder always removed.
#include "tui/server/backup_create.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "support/hostile_folder.h"
#include "local/backup.h"
#include "platform/paths.h"
#include "server_fixture.h"

namespace kv::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A game server with a real folder on disk, registered with the fake account API, whose uploads go
// to storage_. Tests either go through the form with Screen7 and Submit, run the returned command
// themselves and hand its message back to the scene, or call the cloud task directly with Cloud
// and read the message it returns.
class BackupCreateTest : public testing::ServerScreenTest {
 protected:
  void SetUp() override {
    ServerScreenTest::SetUp();
    folder_ = Folder("survival");
    fs::create_directories(folder_ + "/world");
    kv::testing::WriteAll(folder_ + "/world/level.dat", "level");
    // Planted so that the local backup test can show it is left out of the archive.
    kv::testing::WriteAll(folder_ + "/.kestrova-schedule.lock", "");
    server_ = Game(7, "minecraft", folder_);
    Register(server_);
    // Counts the uploads, keeps the size of the last one and answers with whatever status the test
    // has put in storage_status_.
    storage_.Route("PUT /upload/{id}", [this](net::Request& req) {
      ++puts_;
      bytes_ = req.body.size();
      return kv::testing::FakeResponse{.status = storage_status_.load()};
    });
    api_.SetBackupStorage(storage_.URL());
    temp_ = config_.Root() + "/tmp";
    // Has to exist before StagingGone() looks into it, since fs::is_empty throws for a missing
    // path.
    fs::create_directories(temp_);
  }
  // The backup form submitted with `dest` and the folder looked at; the busy mark checked; the
  // backup's command.
  Cmd Submit(ServerScene& s, const std::string& dest) {
    (void)Key(s, "7");
    (void)Key(s, "a");
    // The form starts on the local destination, and one step down chooses the cloud.
    if (dest == "cloud") (void)Key(s, "down");
    Cmd check = Key(s, "enter");
    // The folder is looked at off the loop: nothing is busy before it answers.
    EXPECT_TRUE(check);
    EXPECT_EQ(s.State().busy, "");
    // EXPECT_TRUE does not end the function, so an empty command is turned away here instead of
    // being run.
    if (!check) return {};
    // Hands the folder check's answer back to the scene. An empty command now means that the
    // backup was refused, and the caller finds the reason in the status line.
    Cmd cmd = s.Update(check.Run());
    if (cmd) {
      EXPECT_EQ(s.State().busy, "backup");
      EXPECT_EQ(s.State().busy_label, "creating backup");
      // A backup is no update or restore: a start is not refused in their words.
      Cmd start = Key(s, "s");
      EXPECT_TRUE(start);
      EXPECT_EQ(s.State().status, "start requested...");
      EXPECT_EQ(s.State().busy, "backup");
    }
    // The backup has not run yet. The caller runs it and passes the message to Update, which is
    // what clears the busy mark.
    return cmd;
  }
  // Shows server_ as it is at the time of the call, so a test changes its name or path first. The
  // injected sleep records each wait and returns true at once, as if the time had passed, so
  // `waits` has to outlive the commands.
  std::shared_ptr<ServerScene> Screen7(std::vector<std::chrono::milliseconds>* waits) {
    auto s = Screen(server_);
    s->SetFormRuntime(FormRuntime{.sleep = [waits](const Context&, std::chrono::milliseconds d) {
      waits->push_back(d);
      return true;
    }});
    return s;
  }
  // The cloud task straight on `source`, its staging folder in temp_; a wait that ends early
  // (the program quits) when `waits_end` is false.
  ServerMutationMsg Cloud(std::vector<std::chrono::milliseconds>* waits, const std::string& source,
                          bool waits_end = true) {
    // Returning false from the sleep tells the task that the wait was cut short, so it must not go
    // on to report success.
    return runCloudBackup(*Svc(), 7, source, "Survival-test.zip", temp_,
                          [waits, waits_end](const Context&, std::chrono::milliseconds d) {
                            waits->push_back(d);
                            return waits_end;
                          });
  }
  // Cloud() gives temp_ as the place for the staging folder, so an empty temp_ means that the task
  // has removed it.
  bool StagingGone() const { return fs::is_empty(temp_); }
  int Completed() const {
    return static_cast<int>(api_.Account(testing::kServerEmail)->completed_uploads.size());
  }

  std::string folder_;
  std::string temp_;
  api::Server server_;
  kv::testing::FakeHttpServer storage_;
  std::atomic<int> puts_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<int> storage_status_{200};
};

TEST_F(BackupCreateTest, LocalBackupIsAZipOfTheFolderInItsBackupFolder) {
  server_.name = "My Server #1";
  std::vector<std::chrono::milliseconds> waits;
  auto s = Screen7(&waits);
  Cmd cmd = Submit(*s, "local");
  // A command that waits is one to be run off the event loop.
  ASSERT_TRUE(cmd.Waits());
  (void)s->Update(cmd.Run());
  EXPECT_EQ(Status(*s), (std::pair<std::string, bool>{"Local backup saved.", false}));
  EXPECT_EQ(s->State().busy, "");
  auto dir = local::BackupDir(7);
  ASSERT_TRUE(dir);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(*dir)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u);
  // The two blanks and the # each become a hyphen, which gives My-Server--1. The date, the time
  // and eight more characters follow.
  EXPECT_TRUE(std::regex_match(
      names[0], std::regex(R"(My-Server--1-\d{4}-\d{2}-\d{2}-\d{6}-[A-Z2-7a-z0-9]{8}\.zip)")))
      << names[0];
  auto listed = archive::List(*dir + "/" + names[0], archive::Format::kZip);
  ASSERT_TRUE(listed);
  std::vector<std::string> entries;
  for (const auto& e : *listed) entries.push_back(e.name);
  // Entry names are relative to the server folder and use forward slashes.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "world/level.dat"), entries.end());
  EXPECT_EQ(std::find(entries.begin(), entries.end(), ".kestrova-schedule.lock"), entries.end());
  // Only the confirmation of a cloud upload is waited for, so a local backup never calls the
  // sleep.
  EXPECT_TRUE(waits.empty());
}

TEST_F(BackupCreateTest, MissingFolderIsRefusedBeforeAnythingRuns) {
  // Changed before Screen7 so that the scene gets the missing path.
  server_.path = folder_ + "/gone";
  std::vector<std::chrono::milliseconds> waits;
  auto s = Screen7(&waits);
  // The folder check comes back with no command to run, so the busy mark is never set.
  EXPECT_FALSE(Submit(*s, "local"));
  EXPECT_EQ(Status(*s), (std::pair<std::string, bool>{
                            "Server folder not found on this device. Nothing to back up.", true}));
  EXPECT_EQ(s->State().busy, "");
}

TEST_F(BackupCreateTest, CloudBackupWaitsOutTwoConflicts) {
  // The first two confirmations get a 409 and the third goes through.
  api_.FailNext("POST /api/v1/backups/uploads/{id}/complete", 2, 409, R"({"error":"busy"})");
  std::vector<std::chrono::milliseconds> waits;
  auto s = Screen7(&waits);
  Cmd cmd = Submit(*s, "cloud");
  ASSERT_TRUE(cmd.Waits());
  (void)s->Update(cmd.Run());
  EXPECT_EQ(Status(*s), (std::pair<std::string, bool>{"Cloud backup saved.", false}));
  // The wait grows by 1500 ms with each conflict: 1 x 1500, then 2 x 1500.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1500ms, 3000ms}));
  // Only the confirmation is repeated; the archive is uploaded once.
  EXPECT_EQ(puts_, 1);
  EXPECT_GT(bytes_.load(), 0u);
  EXPECT_EQ(Completed(), 1);
  bool named = false;
  for (const auto& r : api_.Requests()) {
    // The exact path picks out the request that starts the upload and passes over the
    // confirmations, whose paths go on after it. Without such a request `named` stays false.
    if (r.path == "/api/v1/backups/uploads") {
      auto body = base::Json::parse(r.body);
      named = body["file_name"].get<std::string>().starts_with("Survival-") &&
              body["server_id"] == 7 && body["size_bytes"].get<std::int64_t>() > 0;
    }
  }
  EXPECT_TRUE(named);
}

TEST_F(BackupCreateTest, CloudSequencesAndTheStagingFolderAlwaysGoes) {
  const auto complete = "POST /api/v1/backups/uploads/{id}/complete";
  const bool links = kv::testing::CanMakeSymlinks();
  // Made once for the whole table, since making the same link again would fail.
  if (links) fs::create_directory_symlink(folder_, config_.Root() + "/servers/survival-link");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::chrono::milliseconds> waits;
    // "Cloud backup" when it was saved, plain "Backup" when it failed.
    std::string label;
    std::string why;          // the error, or the refusal's sentence; "" on success
    std::string source = "";  // "": the server folder
    bool waits_end = true;
  };
  // Four tries are the limit, and the last conflict is waited out too: 1500, 3000, 4500 and 6000
  // ms. FailNext refuses only four, so a fifth try would have succeeded and this case would not
  // end in an error.
  const std::vector<Case> cases = {
      {"four conflicts",
       [&] { api_.FailNext(complete, 4, 409, R"({"error":"still busy"})"); },
       {1500ms, 3000ms, 4500ms, 6000ms},
       "Backup",
       "still busy"},
      {"a refusal other than 409 is not waited out",
       [&] { api_.FailNext(complete, 1, 400, R"({"error":"quota exceeded"})"); },
       {},
       "Backup",
       "quota exceeded"},
      {"three conflicts then done",
       [&] { api_.FailNext(complete, 3, 409, R"({"error":"busy"})"); },
       {1500ms, 3000ms, 4500ms},
       "Cloud backup",
       ""},
      {"upload start refused",
       [&] {
         api_.FailNext("POST /api/v1/backups/uploads", 1, 503,
                       R"({"error":"Storage unavailable."})");
       },
       {},
       "Backup",
       "Storage unavailable."},
      {"storage refuses the file",
       [&] { storage_status_ = 403; },
       {},
       "Backup",
       "cloud storage rejected the backup upload"},
      {"the folder cannot be archived",
       [] {},
       {},
       "Backup",
       "symbolic link",
       config_.Root() + "/servers/survival-link"},
      {"the program quits during a wait",
       [&] { api_.FailNext(complete, 1, 409, R"({"error":"busy"})"); },
       {1500ms},
       "Backup",
       "",
       "",
       false},
      // Last: the route stays replaced.
      {"upload start without an address",
       [&] {
         // The reply claims success and gives a file id but no address to upload to, so the task
         // has to notice that by itself.
         api_.Http().Route("POST /api/v1/backups/uploads",
                           kv::testing::FakeResponse::Json({{"success", true}, {"file_id", 5}}));
       },
       {},
       "Backup",
       "upload could not be started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.source.empty() && !links) continue;  // the source is a link this system cannot make
    // Undoes the 403 of the storage case. The failures set with FailNext need no reset, because
    // each case uses up its own: four conflicts meet exactly four tries.
    storage_status_ = 200;
    c.arrange();
    std::vector<std::chrono::milliseconds> waits;
    ServerMutationMsg m = Cloud(&waits, c.source.empty() ? folder_ : c.source, c.waits_end);
    EXPECT_EQ(m.kind, "backups");
    EXPECT_EQ(m.label, c.label);
    EXPECT_EQ(waits, c.waits);
    // An interrupted wait has to end in an error of whatever wording. Otherwise an empty `why`
    // means success, and a failure may come either as an error that contains the phrase or as a
    // reply whose text equals it.
    if (!c.waits_end) {
      EXPECT_TRUE(m.err);  // never reported as saved
    } else if (c.why.empty()) {
      EXPECT_FALSE(m.err);
      ASSERT_TRUE(m.resp);
      EXPECT_TRUE(m.resp->OK());
    } else if (m.err) {
      EXPECT_NE(m.err->What().find(c.why), std::string::npos) << m.err->What();
    } else {
      ASSERT_TRUE(m.resp);
      EXPECT_FALSE(m.resp->OK());
      EXPECT_EQ(m.resp->ErrText(), c.why);
    }
    // Checked after each case, so a folder left behind is traced to the case that left it.
    EXPECT_TRUE(StagingGone());
  }
}

TEST_F(BackupCreateTest, RefusalsReachTheStatusLine) {
  api_.FailNext("POST /api/v1/backups/uploads/{id}/complete", 4, 409, R"({"error":"busy"})");
  std::vector<std::chrono::milliseconds> waits;
  auto s = Screen7(&waits);
  (void)s->Update(Submit(*s, "cloud").Run());
  // The server's own words from the last 409 follow the prefix once the tries are used up.
  EXPECT_EQ(Status(*s), (std::pair<std::string, bool>{"Backup failed: busy", true}));
  EXPECT_EQ(s->State().busy, "");
  // A server folder that is a link is refused by the archive.
  if (!kv::testing::CanMakeSymlinks()) {
    // Ends the test here; the checks above have already run.
    GTEST_SKIP() << "the rest plants a symbolic link, which this system cannot make";
  }
  fs::create_directory_symlink(folder_, config_.Root() + "/servers/link");
  // The first scene is finished with, so the path can change for a second one built on the link.
  server_.path = config_.Root() + "/servers/link";
  auto t = Screen7(&waits);
  (void)t->Update(Submit(*t, "local").Run());
  EXPECT_TRUE(Status(*t).first.starts_with("Backup failed: ")) << Status(*t).first;
  EXPECT_NE(Status(*t).first.find("symbolic link"), std::string::npos) << Status(*t).first;
}

// A file the program may not read (held by the running server, or another user's) leaves the
// backup incomplete: neither kind is reported saved, and no partial archive stays behind.
TEST_F(BackupCreateTest, AFileThatCannotBeReadFailsTheBackup) {
  const std::string secret = folder_ + "/world/session.lock";
  // level.dat beside it stays readable, so the backup fails because of one file, not because the
  // folder is empty.
  kv::testing::WriteAll(secret, "held");
  std::vector<std::chrono::milliseconds> waits;
  ServerMutationMsg local, cloud;
#ifdef _WIN32
  // As a running server holds its lock file on Windows: open and shared with nobody.
  HANDLE held = ::CreateFileW(kv::platform::PathFromUTF8(secret).c_str(),
                              GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // With a share mode of 0, other attempts to open the file fail until the handle is closed, so
  // both backups have to run before CloseHandle.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  local = runLocalBackup(*Svc(), 7, folder_, "Survival-test.zip");
  cloud = Cloud(&waits, folder_);
  ::CloseHandle(held);
#else
  fs::permissions(secret, fs::perms::none);
  // Root can read a file whatever its mode bits say, so removing them is not enough and the
  // backups run inside this helper.
  kv::testing::WithoutFileAccessOverride([&] {
    local = runLocalBackup(*Svc(), 7, folder_, "Survival-test.zip");
    cloud = Cloud(&waits, folder_);
  });
#endif
  for (const ServerMutationMsg* m : {&local, &cloud}) {
    ASSERT_TRUE(m->err);
    // Both kinds give the same message: the number of files, and a path relative to the server
    // folder.
    EXPECT_EQ(m->err->What(), "1 file(s) could not be read, among them world/session.lock");
  }
  auto dir = local::BackupDir(7);
  ASSERT_TRUE(dir);
  // The backup folder may exist by now, but it must hold neither a finished archive nor a partial
  // one.
  EXPECT_TRUE(fs::is_empty(*dir));
  EXPECT_TRUE(StagingGone());
  // The cloud task fails while it archives, before anything is sent to the storage.
  EXPECT_EQ(puts_, 0);
}

}  // namespace
}  // namespace kv::tui
