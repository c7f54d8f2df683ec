// Deleting a server: the account's part and this PC's, in their order.
#include "host/deletion.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/client.h"
#include "base/json.h"
#include "base/strings.h"
#include "local/helpers.h"
#include "local/manager.h"
#include "local/pidstore.h"
#include "local/server_settings.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "support/fake_account_api.h"
#include "support/wait.h"

namespace kv::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::FakeAccountAPI;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using local::Manager;

// A program another tool started from inside `folder`, that sleeps until it is killed: a copy of
// sleep(1), on Windows of the stand-in game server.
auto startSleeper(const std::string& folder) {
  fs::create_directories(folder);
#ifdef _WIN32
  const std::string program = folder + "/sleeper.exe";
  fs::copy_file(kv::testing::FakeGameServerPath(), program);
  return platform::Spawn({.program = program, .args = {"--sleep-forever"}}, {});
#else
  const std::string program = folder + "/sleeper";
  fs::copy_file("/bin/sleep", program);
  return platform::Spawn({.program = program, .args = {"60"}}, {});
#endif
}

class DeleteServerTest : public local::testing::RuntimeTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 1, .email = "me@example.com", .password = "pw"});
    api_.AcceptAll();
    // The account knows every server these tests delete, so its status updates succeed.
    base::Json known = base::Json::array();
    for (int id : {3, 4, 5, 6, 12}) known.push_back({{"id", id}, {"name", "s"}});
    api_.SetServers("me@example.com", known);
    client_ = std::make_unique<api::Client>(
        api::NewAccountHTTPClient(),
        session::State{.email = "me@example.com",
                       .token = api_.IssueToken("me@example.com"),
                       .device_id = "device-1"},
        "",
        api::ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()});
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
  Manager manager_{
      Manager::Options{.stop_grace = 300ms, .store = std::make_shared<session::Store>()}};
};

TEST_F(DeleteServerTest, ALocalServerIsStoppedToItsLastProcessAndItsFolderDeleted) {
  std::string dir = ServerDir("doomed");
  local::testing::WriteStartScript(dir, "--grandchild");
  ASSERT_TRUE(local::RecordServerFolder(dir, 12));
  // A program another tool started from inside the server folder.
  auto side = startSleeper(dir + "/tools");
  ASSERT_TRUE(side.has_value());
  int side_pid = (*side)->Pid();

  auto p = manager_.GetOrCreate(12, dir, "valheim", 2456);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(kv::testing::WaitUntil(
      [&] { return !local::testing::LineStartingWith(*p, "grandchild ").empty(); }));
  int grandchild = std::stoi(local::testing::LineStartingWith(*p, "grandchild ").substr(11));

  auto r = DeleteServer(Context::Background(), *client_, manager_, server(12, dir));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_TRUE(r->removed);
  EXPECT_FALSE(r->folder_error.has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(platform::PIDAlive(side_pid));
  EXPECT_FALSE(platform::PIDAlive(grandchild));
  EXPECT_TRUE(running_.Load().empty());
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
  local::testing::WriteStartScript(dir);
  auto side = startSleeper(dir);
  ASSERT_TRUE(side.has_value());
  int side_pid = (*side)->Pid();

  auto r = DeleteServer(Context::Background(), *client_, manager_, server(3, dir));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_FALSE(r->removed);
  ASSERT_TRUE(r->folder_error.has_value());
  // The folder as the system writes it, quoted.
  EXPECT_EQ(r->folder_error->What(),
            "the folder " +
                base::Quote(platform::UTF8Of(platform::PathFromUTF8(dir).make_preferred())) +
                " was kept because it does not look like a server folder made by Kestrova");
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

}  // namespace
}  // namespace kv::host
