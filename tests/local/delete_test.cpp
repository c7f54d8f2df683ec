#include "local/delete.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "api/client.h"
#include "local/helpers.h"
#include "local/manager.h"
#include "local/pidstore.h"
#include "local/server_settings.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "support/fake_account_api.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::FakeAccountAPI;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using testing::WaitUntil;

TEST(DeletePath, ContainsIsLexicalAndCountsThePathItself) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  } cases[] = {
      {"/srv/a", "/srv/a", true}, {"/srv/a", "/srv/a/b/c", true}, {"/srv/a", "/srv/ab", false},
      {"/srv/a", "/srv", false},  {"/srv/a", "/other", false},    {"/", "/srv", true},
  };
  for (const auto& c : cases) EXPECT_EQ(deletePathContains(c.root, c.path), c.want) << c.path;
}

class DeletePathTest : public testing::RuntimeTest {};

TEST_F(DeletePathTest, RefusesWhatMustNeverBeDeleted) {
  std::string refuse = "refusing to delete a drive, home folder or application folder";
  fs::path cwd = fs::current_path();
  std::string exe_dir = fs::path(platform::ExecutablePath().value()).parent_path().string();
  fs::create_symlink(config_.Root() + "/servers", config_.Root() + "/link");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"servers/x", "the server folder must be an absolute path"},
      {"/", refuse},
      {config_.Home(), refuse},
      {config_.Root(), refuse},
      {cwd.string(), refuse},
      {cwd.parent_path().string(), refuse},
      {exe_dir, refuse},
      {config_.Root() + "/link/x", "the server path contains a symbolic link or junction"},
      {config_.Root() + "/link", "the server path contains a symbolic link or junction"},
  };
  for (const auto& c : cases) {
    auto r = validateDeletePath(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().What(), c.error) << c.path;
  }
  auto ok = validateDeletePath(config_.Root() + "/servers//a/../missing/");
  ASSERT_TRUE(ok.has_value()) << ok.error().What();
  EXPECT_EQ(*ok, config_.Root() + "/servers/missing");
}

TEST_F(DeletePathTest, FilesGoWithTheirRightsAndLinksAreNotFollowed) {
  std::string dir = ServerDir("tree");
  fs::create_directories(dir + "/world/region");
  WriteAll(dir + "/world/region/r.0.0.mca", "data");
  ::chmod((dir + "/world/region/r.0.0.mca").c_str(), 0444);
  ::chmod((dir + "/world/region").c_str(), 0555);
  std::string outside = config_.Root() + "/outside.txt";
  WriteAll(outside, "keep me");
  fs::create_symlink(outside, dir + "/link-to-outside");
  fs::create_directory_symlink(config_.Root(), dir + "/link-to-root");
  ASSERT_TRUE(DeleteServerFiles(dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(kv::testing::ReadAll(outside), "keep me");
  EXPECT_TRUE(DeleteServerFiles(dir));  // already gone
}

// The program's own marks: a .kestrova.json naming the server, a folder inside the base folder
// of new servers, or a start script in a form the installers write. A user's own start.sh is
// none of them.
TEST_F(DeletePathTest, OnlyFoldersThisProgramMadeMayBeDeleted) {
  std::string base = config_.Home() + "/Kestrova Servers";
  const std::string steam_sh =
      "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nexec \"./valheim_server.x86_64\" -port 2456\n";
  struct Case {
    std::string dir;
    std::string file, text;  // a file written into the folder, or ""
    bool confined;
  } cases[] = {
      {base + "/Valheim", "", "", true},
      {base + "/a/b", "", "", true},
      {base, "", "", false},
      {base + "/other", ".kestrova.json", R"({"server_id": 9})", false},
      {config_.Root() + "/docs", "", "", false},
      {config_.Root() + "/docs/notes", "README.txt", "x", false},
      {config_.Root() + "/own-sh", "start.sh", "#!/bin/bash\njava -jar server.jar\n", false},
      {config_.Root() + "/own-bat", "start.bat", "@echo off\r\nrun.exe\r\n", false},
      {config_.Root() + "/own-json", ".kestrova.json", R"({"cpu_cores": 2})", false},
      {config_.Root() + "/srv-bat", "start.bat", "@echo off\r\nbedrock_server.exe\r\n", true},
      {config_.Root() + "/srv-chcp", "start.bat",
       "@chcp 65001>nul\r\n@echo off\r\ncd /d \"%~dp0server\"\r\n\"RustDedicated.exe\" -x\r\n",
       true},
      {config_.Root() + "/srv-sh", "start.sh", steam_sh, true},
      {config_.Root() + "/srv-json", ".kestrova.json", R"({"server_id": 7, "cpu_cores": 2})", true},
      {config_.Root() + "/gone", "", "", true},
  };
  for (const auto& c : cases) {
    if (!c.dir.ends_with("/gone")) fs::create_directories(c.dir);
    if (!c.file.empty()) WriteAll(c.dir + "/" + c.file, c.text);
    EXPECT_EQ(deletionConfined(c.dir, 7), c.confined) << c.dir;
  }
  // A folder naming another server is that server's, whatever scripts it holds.
  WriteAll(config_.Root() + "/srv-sh/.kestrova.json", R"({"server_id": 8})");
  EXPECT_FALSE(deletionConfined(config_.Root() + "/srv-sh", 7));
  EXPECT_TRUE(deletionConfined(config_.Root() + "/srv-sh", 8));
  ASSERT_TRUE(RecordServerFolder(config_.Root() + "/own-sh", 7));
  EXPECT_TRUE(deletionConfined(config_.Root() + "/own-sh", 7));
  // A marker that is a link to someone else's file does not count.
  std::string linked = config_.Root() + "/linked";
  fs::create_directories(linked);
  fs::create_symlink(config_.Root() + "/srv-bat/start.bat", linked + "/start.bat");
  fs::create_symlink(config_.Root() + "/srv-json/.kestrova.json", linked + "/.kestrova.json");
  EXPECT_FALSE(deletionConfined(linked, 7));
}

class DeleteServerTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 1, .email = "me@example.com", .password = "pw"});
    api_.AcceptAll();
    // The account knows every server these tests delete, so its status updates succeed.
    base::Json known = base::Json::array();
    for (int id : {3, 4, 5, 6, 12}) known.push_back({{"id", id}, {"name", "s"}});
    api_.SetServers("me@example.com", known);
    client_ =
        std::make_unique<api::Client>(api::NewAccountHTTPClient(),
                                      session::State{.email = "me@example.com",
                                                     .token = api_.IssueToken("me@example.com"),
                                                     .device_id = "device-1"},
                                      "");
  }
  api::Server server(int id, const std::string& dir, std::string device = "device-1") {
    api::Server s;
    s.id = id;
    s.path = dir;
    s.game_slug = "valheim";
    s.port = 2456;
    s.device_id = std::move(device);
    return s;
  }

  FakeAccountAPI api_;
  std::unique_ptr<api::Client> client_;
  Manager manager_{Manager::Options{.stop_grace = 300ms}};
};

TEST_F(DeleteServerTest, ALocalServerIsStoppedToItsLastProcessAndItsFolderDeleted) {
  std::string dir = ServerDir("doomed");
  testing::WriteStartScript(dir, "--grandchild");
  ASSERT_TRUE(RecordServerFolder(dir, 12));
  // A program another tool started from inside the server folder.
  fs::create_directories(dir + "/tools");
  fs::copy_file("/bin/sleep", dir + "/tools/sleeper");
  auto side = platform::Spawn({.program = dir + "/tools/sleeper", .args = {"60"}}, {});
  ASSERT_TRUE(side.has_value());
  int side_pid = (*side)->Pid();

  auto p = manager_.GetOrCreate(12, dir, "valheim", 2456);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(WaitUntil([&] { return !testing::LineStartingWith(*p, "grandchild ").empty(); }));
  int grandchild = std::stoi(testing::LineStartingWith(*p, "grandchild ").substr(11));

  auto r = DeleteServer(Context::Background(), *client_, manager_, server(12, dir));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_TRUE(r->removed);
  EXPECT_FALSE(r->folder_error.has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(platform::PIDAlive(side_pid));
  EXPECT_FALSE(platform::PIDAlive(grandchild));
  EXPECT_TRUE(loadRunning().empty());
  EXPECT_EQ(api_.Count("PUT /api/v1/servers"), 1);
  EXPECT_EQ(api_.Count("DELETE /api/v1/servers"), 1);
  for (const auto& req : api_.Requests()) {
    if (req.method != "PUT") continue;
    auto body = base::ParseJson(req.body).value();
    EXPECT_EQ(body["status"], "offline");
    EXPECT_EQ(body["process_id"], 0);
  }

  // The id never comes back, and a second deletion is refused.
  EXPECT_EQ(manager_.Get(12), nullptr);
  auto again = manager_.GetOrCreate(12, dir, "valheim", 2456);
  EXPECT_EQ(again, p);
  EXPECT_EQ(again->Start().error().What(), "this server has been deleted");
  auto second = DeleteServer(Context::Background(), *client_, manager_, server(12, dir));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().What(), "this server has already been deleted");
}

TEST_F(DeleteServerTest, RefusalsBeforeTheAccountDeletionKeepTheServer) {
  std::string dir = ServerDir("kept");
  api_.FailNext("PUT /api/v1/servers", 1, 500, R"({"error":"maintenance"})");
  auto r = DeleteServer(Context::Background(), *client_, manager_, server(3, dir));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "couldn't confirm the server is offline");

  api_.FailNext("DELETE /api/v1/servers", 1, 403, R"({"error":"Not your server."})");
  r = DeleteServer(Context::Background(), *client_, manager_, server(3, dir));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "Not your server.");
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_NE(manager_.Get(3), nullptr);

  auto rel = DeleteServer(Context::Background(), *client_, manager_, server(4, "servers/x"));
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().What(), "the server folder must be an absolute path");
  EXPECT_EQ(api_.Count("DELETE /api/v1/servers"), 1);
}

TEST_F(DeleteServerTest, AFolderThisProgramDidNotMakeIsKeptAndNotSearched) {
  std::string dir = ServerDir("someone-elses");
  WriteAll(dir + "/notes.txt", "mine");
  // The user's own start script is no mark of this program.
  testing::WriteStartScript(dir);
  fs::copy_file("/bin/sleep", dir + "/sleeper");
  auto side = platform::Spawn({.program = dir + "/sleeper", .args = {"60"}}, {});
  ASSERT_TRUE(side.has_value());
  int side_pid = (*side)->Pid();

  auto r = DeleteServer(Context::Background(), *client_, manager_, server(3, dir));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_FALSE(r->removed);
  ASSERT_TRUE(r->folder_error.has_value());
  EXPECT_EQ(r->folder_error->What(),
            "the folder \"" + dir +
                "\" was kept because it does not look like a server folder made by Kestrova");
  EXPECT_EQ(ReadAll(dir + "/notes.txt"), "mine");
  EXPECT_TRUE(platform::PIDAlive(side_pid));
  EXPECT_EQ(api_.Count("DELETE /api/v1/servers"), 1);
  platform::KillProcessTree(side_pid);
}

TEST_F(DeleteServerTest, AnotherDevicesServerOnlyLeavesTheAccount) {
  std::string dir = ServerDir("theirs");
  auto r = DeleteServer(Context::Background(), *client_, manager_, server(5, dir, "device-2"));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_FALSE(r->removed);
  EXPECT_FALSE(r->folder_error.has_value());
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_EQ(api_.Count("PUT /api/v1/servers"), 0);
  EXPECT_EQ(api_.Count("DELETE /api/v1/servers"), 1);
  EXPECT_EQ(manager_.Get(5), nullptr);
}

TEST_F(DeleteServerTest, ClientModeHandsTheDeletionToTheDaemon) {
  std::string dir = ServerDir("remote");
  int asked = 0;
  manager_.SetDeleteDelegate([&](const Context&, int id) -> Result<Manager::DeleteOutcome> {
    asked = id;
    return Manager::DeleteOutcome{.files_removed = false, .warning = Error("folder is busy")};
  });
  auto r = DeleteServer(Context::Background(), *client_, manager_, server(6, dir));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(asked, 6);
  EXPECT_FALSE(r->removed);
  EXPECT_EQ(r->folder_error->What(), "folder is busy");
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_EQ(api_.Count("DELETE /api/v1/servers"), 0);
}

}  // namespace
}  // namespace kv::local
