// The two server controls: the daemon's channel as client mode uses it (what travels, and the
// mirror pass that follows a server action), and this process's own.
#include "host/server_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "local/helpers.h"
#include "local/manager.h"
#include "local/pidstore.h"
#include "platform/process.h"
#include "platform/script.h"
#include "platform/spawn.h"
#include "support/fake_tunnels.h"
#include "support/status_text.h"
#include "support/wait.h"

namespace kv::host {
namespace {

using namespace std::chrono_literals;
using kv::testing::ErrorOf;

// The program a start script runs in.
#ifdef _WIN32
constexpr std::string_view kShell = "cmd.exe";
#else
constexpr std::string_view kShell = "bash";
#endif

api::FarwireExtraPort extraPort() {
  return {.id = "p1", .local_port = 25565, .remote_port = 41000, .protocol = "udp"};
}

class DaemonControlTest : public local::testing::RuntimeTest {
 protected:
  // The channel records every request as "<id> <action> <argument>"; `answer` fails them.
  DaemonChannel recording() {
    return {.act = [this](std::int64_t id, const std::string& action,
                          const std::string& arg) -> Status {
              calls_.push_back(std::to_string(id) + " " + action + " " + arg);
              if (on_action_) on_action_(id, action);
              return answer_.empty() ? Ok() : Status(Fail(answer_));
            },
            .remove = [this](const Context&, std::int64_t id) -> Result<local::ServerDeletion> {
              calls_.push_back(std::to_string(id) + " delete");
              return local::ServerDeletion{.removed = false,
                                           .folder_error = Error("folder is busy")};
            }};
  }

  std::vector<std::string> calls_;
  std::string answer_;  // "" succeeds
  std::function<void(std::int64_t, const std::string&)> on_action_;
};

TEST_F(DaemonControlTest, EveryActionTravelsOverTheChannel) {
  DaemonControl control(recording(), nullptr);
  EXPECT_TRUE(control.Power(12, PowerAction::kStart));
  EXPECT_TRUE(control.Power(12, PowerAction::kStop));
  EXPECT_TRUE(control.Power(12, PowerAction::kRestart));
  EXPECT_TRUE(control.SendCommand(12, "say hi"));
  EXPECT_TRUE(control.HasFarwireTunnel("service:webpanel"));
  // Only the key travels: the daemon starts the tunnel from the account's own record.
  api::TunnelInfo stale;
  stale.tunnel_id = "stale";
  EXPECT_TRUE(control.StartFarwireTunnel("server:12", 25565, "both", {}, stale));
  control.StopFarwireTunnel("server:12");
  control.StopFarwireTunnels();
  // The port and its key travel; the daemon uses the tunnel id, host and token it has.
  EXPECT_TRUE(control.StartExtraPortRelay("server:12", "stale", "stale", "stale", extraPort()));
  control.StopExtraPortRelay("server:12", extraPort());
  answer_ = "daemon: no such server";
  EXPECT_EQ(ErrorOf(control.Power(12, PowerAction::kKill)), "daemon: no such server");
  EXPECT_FALSE(control.HasFarwireTunnel("server:12"));

  api::Server server;
  server.id = 6;
  auto deleted = control.Delete(Context::Background(), server);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(deleted->removed);
  EXPECT_EQ(deleted->folder_error->What(), "folder is busy");

  std::string port = R"({"id":"p1","local_port":25565,"remote_port":41000,"protocol":"udp"})";
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "12 start ",
                        "12 stop ",
                        "12 restart ",
                        "12 command say hi",
                        "0 tunnel-status service:webpanel",
                        "0 tunnel-start server:12",
                        "0 tunnel-stop server:12",
                        "0 tunnel-stop-all ",
                        R"(0 tunnel-extra-start {"Key":"server:12","Port":)" + port + "}",
                        R"(0 tunnel-extra-stop {"Key":"server:12","Port":)" + port + "}",
                        "12 kill ",
                        "0 tunnel-status server:12",
                        "6 delete",
                    }));
}

TEST_F(DaemonControlTest, AServerActionShowsItsEffectAtOnce) {
  // A process running as the daemon's server would, with its running.json entry.
  std::string dir = ServerDir("c");
  std::string script = local::testing::WriteStartScript(dir);
  auto child = platform::Spawn(*platform::ScriptCommand(script, dir), {.in = true});
  ASSERT_TRUE(child.has_value());
  int pid = (*child)->Pid();
  ASSERT_TRUE(
      kv::testing::WaitUntil([&] { return platform::ProcessImagePath(pid).ends_with(kShell); }));
  local::RunningEntry entry{.server_id = 7,
                            .pid = pid,
                            .proc_name = platform::ScriptProcessName(),
                            .start_token = platform::PIDIdentityToken(pid),
                            .script = script,
                            .game_slug = "valheim",
                            .port = 2456,
                            .started_at = std::chrono::system_clock::now() - 30s};
  // The daemon's running.json.
  local::RunningRecords daemon_records;
  auto record = [&](const std::vector<local::RunningEntry>& entries) {
    ASSERT_TRUE(daemon_records.Save(entries));
  };
  on_action_ = [&](std::int64_t, const std::string& action) {
    if (action == "start") record({entry});
    if (action == "stop") record({});
  };
  auto mirror = std::make_shared<local::Manager>(
      local::Manager::Options{.store = std::make_shared<session::Store>()});
  mirror->SetExternallyOwned(true);
  DaemonControl control(recording(), mirror);
  auto p = mirror->GetOrCreate(7, dir, "valheim", 2456);
  ASSERT_TRUE(control.Power(7, PowerAction::kStart));
  EXPECT_TRUE(p->IsRunning());
  ASSERT_TRUE(control.Power(7, PowerAction::kStop));
  EXPECT_FALSE(p->IsRunning());
  EXPECT_EQ(calls_, (std::vector<std::string>{"7 start ", "7 stop "}));
  EXPECT_FALSE(local::testing::ConsoleHas(*p, "[kestrova] Stopping server…"));  // none here
  (*child)->KillTree();
}

class LocalControlTest : public local::testing::RuntimeTest {
 protected:
  std::shared_ptr<local::Manager> manager_ = std::make_shared<local::Manager>(
      local::Manager::Options{.stop_grace = 300ms, .store = std::make_shared<session::Store>()});
  std::shared_ptr<tunnel::Registry> registry_ = std::make_shared<tunnel::Registry>(manager_);
  std::shared_ptr<kv::testing::FakeTunnelFactory> factory_ =
      std::make_shared<kv::testing::FakeTunnelFactory>();
};

TEST_F(LocalControlTest, ActionsReachTheRecordsAndTheRegistryOfThisProcess) {
  registry_->SetFarwireConnectorFactory(factory_);
  LocalControl control(manager_, registry_, nullptr);
  EXPECT_EQ(ErrorOf(control.Power(12, PowerAction::kStart)),
            "the server is not registered on this PC");
  EXPECT_EQ(ErrorOf(control.SendCommand(12, "hi")), "the server is not registered on this PC");

  std::string dir = ServerDir();
  local::testing::WriteStartScript(dir);
  auto p = manager_->GetOrCreate(12, dir, "valheim", 0);
  ASSERT_TRUE(control.Power(12, PowerAction::kStart));
  ASSERT_TRUE(local::testing::WaitForLine(*p, "fake game server ready"))
      << ::testing::PrintToString(p->Tail(0));
  ASSERT_TRUE(control.SendCommand(12, "hello"));
  EXPECT_TRUE(local::testing::WaitForLine(*p, "echo: hello"));
  ASSERT_TRUE(control.Power(12, PowerAction::kKill));
  EXPECT_TRUE(kv::testing::WaitUntil([&] { return !p->IsRunning(); }));

  api::TunnelInfo t;
  t.tunnel_id = "tun-1";
  t.control_host = "node.example";
  ASSERT_TRUE(control.StartFarwireTunnel("server:12", 25565, "tcp", {}, t));
  EXPECT_TRUE(control.HasFarwireTunnel("server:12"));
  EXPECT_TRUE(registry_->HasFarwireTunnel("server:12"));
  control.StopFarwireTunnels();
  EXPECT_FALSE(registry_->HasFarwireTunnel("server:12"));

  // Without a registry nothing starts; without an account nothing is deleted.
  LocalControl bare(manager_, nullptr, nullptr);
  EXPECT_EQ(ErrorOf(bare.StartFarwireTunnel("server:12", 25565, "tcp", {}, t)),
            "the Farwire tunnel client is not running");
  EXPECT_FALSE(bare.HasFarwireTunnel("server:12"));
  api::Server server;
  server.id = 12;
  EXPECT_FALSE(bare.Delete(Context::Background(), server).has_value());
}

}  // namespace
}  // namespace kv::host
