// A real daemon in a child process and, in this process, a Manager in client mode that drives
// the daemon's servers through the control channel and mirrors them, as the terminal UI does.
#ifdef _WIN32
#include <windows.h>
#endif
#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "host/server_control.h"
#include "local/helpers.h"
#include "local/manager.h"
#include "local/pidstore.h"
#include "local/server_settings.h"
#include "net/http_client.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "service/control.h"
#include "support/fake_account_api.h"
#include "support/fake_tunnel_node.h"
#include "support/run_binary.h"
#include "support/status_text.h"
#include "support/temp_config.h"
#include "support/wine.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::local::testing::ConsoleHas;
using kv::local::testing::WaitForLine;
using kv::local::testing::WaitUntil;
using kv::testing::Child;
using kv::testing::ReadAll;
using kv::testing::RunOptions;
using kv::testing::WriteAll;

constexpr const char* kEmail = "host@example.com";

// Ends the daemon's own process at once, as a crash would, and leaves the servers it started.
void killAlone(Child& d) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(d.Pid()));
  ASSERT_NE(h, nullptr);
  ::TerminateProcess(h, 9);
  ::CloseHandle(h);
#else
  d.Signal(SIGKILL);
#endif
}

// Asks the daemon to stop as its owner would: a SIGTERM on POSIX systems; on Windows, which has
// no signal to send to another program, through its control channel.
void stopDaemon(Child& d) {
#ifdef _WIN32
  (void)d;
  auto st = service::ControlShutdown();
  ASSERT_TRUE(st) << st.error().What();
#else
  d.Signal(SIGTERM);
#endif
}

#ifdef _WIN32
// A start.bat that runs the stand-in game server with `args` and then `after`, each line ending
// as the system's own scripts do.
std::string fakeServerBatch(const std::string& args, const std::string& after = "") {
  return "@echo off\r\n\"" +
         platform::UTF8Of(platform::PathFromUTF8(kv::testing::FakeGameServerPath()).make_preferred()) +
         "\" " + args + "\r\n" + after;
}
#endif

class ClientModeTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    fs::create_directories(config_.ConfigDir());
    api_.AddAccount({.id = 1, .email = kEmail, .password = "pw"});
    api_.AcceptAll();
    WriteAll(
        config_.ConfigDir() + "/session.json",
        base::DumpJson(base::Json{
            {"email", kEmail}, {"token", api_.IssueToken(kEmail)}, {"device_id", "device-1"}}));
    WriteAll(config_.ConfigDir() + "/prefs.json",
             "{\"webpanel_port\": \"" + std::to_string(kv::testing::FreePort()) + "\"}");
  }
  void TearDown() override {
    if (observer_.joinable()) {
      cancel_();
      observer_.join();
    }
    for (int pid : leftovers_) {
#ifdef _WIN32
      platform::KillProcessTree(pid);
#else
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
#endif
    }
  }

  // Servers of the account on this device; `script` is the body of start.sh (of start.bat on
  // Windows).
  std::string addServer(int id, const std::string& slug, const std::string& script = "") {
    std::string dir = config_.Root() + "/servers/" + std::to_string(id);
    if (script.empty()) {
      kv::local::testing::WriteStartScript(dir);
    } else {
      fs::create_directories(dir);
#ifdef _WIN32
      WriteAll(dir + "/start.bat", script);
#else
      WriteAll(dir + "/start.sh", script);
      EXPECT_TRUE(kv::platform::SetMode(dir + "/start.sh", kv::platform::kExecutableMode));
#endif
    }
    servers_.push_back({{"id", id},
                        {"name", "s" + std::to_string(id)},
                        {"game_id", 1},
                        {"game_slug", slug},
                        {"path", dir},
                        {"port", 27015 + id},
                        {"device_id", "device-1"}});
    api_.SetServers(kEmail, servers_);
    return dir;
  }

  RunOptions daemonOpts(std::map<std::string, std::string> extra = {}) const {
    RunOptions o{.env = config_.Env()};
    for (const auto& [k, v] : api_.Env()) o.env[k] = v;
    for (const auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  std::unique_ptr<Child> startDaemon(std::map<std::string, std::string> extra = {}) {
    auto d = std::make_unique<Child>(std::vector<std::string>{"daemon"}, daemonOpts(extra));
    EXPECT_TRUE(d->WaitForOut("kestrova daemon: web panel on http://", 20s)) << d->Err();
    EXPECT_TRUE(WaitUntil([] { return service::Ready(); }, 10s)) << d->Out() << d->Err();
    return d;
  }

  // The terminal UI's half of client mode: a mirroring runtime and the daemon's server control.
  std::shared_ptr<host::DaemonControl> clientMode(const std::shared_ptr<local::Manager>& m,
                                                  bool observe = true) {
    m->SetExternallyOwned(true);
    host::DaemonChannel channel{
        .act = [](std::int64_t id, const std::string& action, const std::string& arg) {
          return service::ControlAction(kEmail, id, action, arg);
        }};
    auto control = std::make_shared<host::DaemonControl>(std::move(channel), m);
    if (!observe) return control;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = std::move(cancel);
    observer_ = std::jthread([m, ctx = ctx] { m->ObserveExternal(ctx); });
    return control;
  }

  net::HttpClient::Response raw(const std::string& method, const std::string& path,
                                net::Headers headers, std::string body = "") {
    auto addr = base::ParseJson(ReadAll(config_.ConfigDir() + "/daemon-control.json")).value();
    net::HttpClient::Request req{.method = method,
                                 .url = addr["url"].get<std::string>() + path,
                                 .headers = std::move(headers),
                                 .body = std::move(body)};
    auto r = net::HttpClient().Do(Context::Background(), req);
    EXPECT_TRUE(r.has_value());
    return r ? *r : net::HttpClient::Response{};
  }
  std::string secret() {
    return base::ParseJson(ReadAll(config_.ConfigDir() + "/daemon-control.json"))
        .value()["secret"]
        .get<std::string>();
  }

  kv::testing::FakeAccountAPI api_;
  base::Json servers_ = base::Json::array();
  CancelFunc cancel_;
  std::jthread observer_;
  std::vector<int> leftovers_;
};

using kv::testing::ErrorOf;

TEST_F(ClientModeTest, TheClientStartsCommandsAndStopsTheDaemonsServers) {
  std::string dir = addServer(12, "cs2");
  addServer(13, "cs2");
  fs::remove_all(config_.Root() + "/servers/13");  // its files are not on this PC
  auto daemon = startDaemon();

  auto m = std::make_shared<local::Manager>(
      local::Manager::Options{.store = std::make_shared<session::Store>()});
  auto control = clientMode(m);
  auto p = m->GetOrCreate(12, dir, "cs2", 27027);
  // The mirror only shows the daemon's server; it does not run one of its own.
  EXPECT_EQ(ErrorOf(p->Start()), "the background service runs this server");
  EXPECT_FALSE(p->IsRunning());
  auto start = [&](std::int64_t id) { return control->Power(id, host::PowerAction::kStart); };
  ASSERT_TRUE(start(12)) << ErrorOf(start(12));
  EXPECT_TRUE(p->IsRunning());  // mirrored at once after the action
  ASSERT_TRUE(WaitForLine(*p, "fake game server ready"));
  EXPECT_TRUE(WaitForLine(*p, "[kestrova] Server started."));

  ASSERT_TRUE(control->SendCommand(12, "hello"));
  ASSERT_TRUE(WaitForLine(*p, "echo: hello"));
  EXPECT_TRUE(ConsoleHas(*p, "> hello"));
  std::this_thread::sleep_for(1200ms);  // a few more passes add nothing twice
  auto lines = p->Tail(0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "echo: hello"), 1);

  ASSERT_TRUE(control->Power(12, host::PowerAction::kStop));
  EXPECT_TRUE(WaitUntil([&] { return !p->IsRunning(); }, 10s));
  EXPECT_TRUE(WaitForLine(*p, "stopping"));  // the fake server's answer to "quit"
  // The daemon finishes the end of the run a moment after its record is gone.
  EXPECT_TRUE(WaitUntil(
      [&] { return ErrorOf(control->SendCommand(12, "late")) == "daemon: server not running"; }));
  ASSERT_TRUE(WaitUntil([&] { return start(12) && p->IsRunning(); }));
  ASSERT_TRUE(control->Power(12, host::PowerAction::kKill));
  EXPECT_TRUE(WaitUntil([&] { return !p->IsRunning(); }, 10s));

  EXPECT_EQ(ErrorOf(start(99)), "daemon: Server is not available on this host");
  EXPECT_EQ(ErrorOf(start(13)), "daemon: Server files are not available on this host");

  // The client going away leaves the daemon as it is.
  m->KillAll();
  EXPECT_TRUE(service::Ready());
  ASSERT_TRUE(service::ControlShutdown());
  EXPECT_EQ(daemon->Wait(20s), 0);
  EXPECT_EQ(daemon->Out().find("shutting down"), daemon->Out().rfind("shutting down"));
  EXPECT_FALSE(fs::exists(config_.ConfigDir() + "/daemon-control.json"));
  EXPECT_FALSE(service::Ready());
}

TEST_F(ClientModeTest, TheChannelRefusesWithItsOwnWords) {
  addServer(12, "cs2");
  auto daemon = startDaemon();
  net::Headers ok{{"Authorization", "Bearer " + secret()}, {"X-Kestrova-Account", kEmail}};

  std::string wrong = secret();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  auto r = raw("GET", "/ready", {{"Authorization", "Bearer " + wrong}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden\n");
  auto with_origin = ok;
  with_origin.emplace("Origin", "http://evil.example");
  r = raw("POST", "/action", with_origin, R"({"serverId":12,"action":"start"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden\n");

  std::string big = R"({"serverId":12,"action":"command","command":")";
  big += std::string(65537 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65537u);
  r = raw("POST", "/action", ok, big);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid action\n");

  EXPECT_EQ(raw("GET", "/ready", ok).status, 204);
  EXPECT_EQ(raw("GET", "/action", ok).status, 404);
  EXPECT_EQ(raw("POST", "/ready", ok).status, 404);

  struct Case {
    std::string email;
    int id;
    std::string action, want;
  } cases[] = {
      {"someone@else.example", 12, "start", "daemon: Host account changed; reopen Kestrova"},
      {"  HOST@Example.com ", 12, "command", "daemon: server not running"},
      {kEmail, 12, "Start", "daemon: Unknown action"},
      {kEmail, 0, "tunnel-start", "daemon: invalid tunnel key"},
      {kEmail, 0, "start", "daemon: Invalid server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(service::ControlAction(c.email, c.id, c.action, "")), c.want) << c.action;
  }
  stopDaemon(*daemon);
  EXPECT_EQ(daemon->Wait(20s), 0);
}

TEST_F(ClientModeTest, TunnelOperationsOfTheClientAreTheDaemons) {
  addServer(12, "cs2");
  addServer(14, "cs2");
  kv::testing::FakeTunnelNode node;
  api_.UpdateAccount(kEmail, [&](kv::testing::FakeAccount& a) {
    a.service_tunnels = base::Json::array({{{"id", 1},
                                            {"device_id", "device-1"},
                                            {"tunnel_id", "tun-1"},
                                            {"type", "webpanel"},
                                            {"status", "active"},
                                            {"control_host", "127.0.0.1:1"},
                                            {"control_token", "ctl-1"}}});
    a.server_tunnels[12] = {
        {"tunnel_id", "tun-12"}, {"control_host", "127.0.0.1:1"}, {"control_token", "ctl-12"}};
    a.server_tunnels[14] = {{"tunnel_id", "tun-14"},
                            {"status", "active"},
                            {"control_host", node.ControlAddr()},
                            {"control_token", "ctl-14"}};
  });
  auto daemon = startDaemon();
  auto mirror = std::make_shared<local::Manager>(
      local::Manager::Options{.store = std::make_shared<session::Store>()});
  auto control = clientMode(mirror, false);
  host::ServerControl& m = *control;

  // The daemon's tunnel client dials the node of the account's record, which refuses here:
  // what reaches the daemon fails in its words, not as a success that connects nothing.
  EXPECT_FALSE(m.HasFarwireTunnel("service:webpanel"));
  EXPECT_EQ(ErrorOf(m.StartFarwireTunnel("service:webpanel", 8090, "tcp", {}, {})),
            "daemon: dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(ErrorOf(m.StartFarwireTunnel("service:ftp", 21, "tcp", {}, {})),
            "daemon: service tunnel is not registered to this host");
  // A server's tunnel comes up in the daemon's background: its link reaches the node and the
  // daemon tells the client that its connector runs.
  EXPECT_FALSE(m.HasFarwireTunnel("server:14"));
  EXPECT_EQ(ErrorOf(m.StartFarwireTunnel("server:14", 27029, "tcp", {}, {})), "");
  EXPECT_TRUE(node.WaitForLinks(1, 20s));
  EXPECT_TRUE(WaitUntil([&] { return m.HasFarwireTunnel("server:14"); }, 20s));
  m.StopFarwireTunnel("server:14");
  EXPECT_TRUE(WaitUntil([&] { return !m.HasFarwireTunnel("server:14"); }, 20s));
  api::FarwireExtraPort port{.id = "ep1", .local_port = 27028, .remote_port = 41000};
  EXPECT_EQ(ErrorOf(m.StartExtraPortRelay("server:12", "", "", "", port)),
            "daemon: failed to start extra port relay");
  EXPECT_EQ(ErrorOf(m.StartExtraPortRelay("server:13", "", "", "", port)),
            "daemon: server is not on this host");
  m.StopExtraPortRelay("server:12", port);
  m.StopFarwireTunnel("service:webpanel");
  m.StopFarwireTunnels();
  EXPECT_EQ(ErrorOf(service::ControlAction(kEmail, 0, "tunnel-stop-all", "")), "");

  // Another account signed in on this PC: the old caller is turned away.
  api_.AddAccount({.id = 2, .email = "other@example.com", .password = "pw2"});
  WriteAll(config_.ConfigDir() + "/session.json",
           base::DumpJson(base::Json{{"email", "other@example.com"},
                                     {"token", api_.IssueToken("other@example.com")},
                                     {"device_id", "device-1"}}));
  EXPECT_EQ(ErrorOf(m.Power(12, host::PowerAction::kStart)),
            "daemon: Host account changed; reopen Kestrova");
  EXPECT_FALSE(m.HasFarwireTunnel("service:webpanel"));
  EXPECT_EQ(ErrorOf(service::ControlAction("other@example.com", 12, "start", "")),
            "daemon: Server is not available on this host");

  ASSERT_TRUE(service::ControlShutdown());
  EXPECT_EQ(daemon->Wait(20s), 0);
}

TEST_F(ClientModeTest, DeletionGoesThroughTheDaemon) {
  std::string dir = addServer(12, "cs2");
  ASSERT_TRUE(local::RecordServerFolder(dir, 12));
  auto daemon = startDaemon();
  auto del = service::ControlDelete(Context::Background(), kEmail, 12);
  ASSERT_TRUE(del.has_value()) << del.error().What();
  EXPECT_TRUE(del->files_removed);
  EXPECT_FALSE(del->warning.has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(api_.Count("DELETE /api/v1/servers"), 1);
  stopDaemon(*daemon);
  EXPECT_EQ(daemon->Wait(20s), 0);
}

// A server whose kill-on-close job could not be made outlives its daemon, also when it goes on
// writing output that nobody reads any more; the next daemon adopts it.
TEST_F(ClientModeTest, AServerLeftRunningIsAdoptedByTheNextDaemon) {
#ifdef _WIN32
  const std::string script =
      fakeServerBatch("--banner \"before the end of the daemon\" --tick-forever");
#else
  std::string script =
      "#!/bin/bash\necho 'before the end of the daemon'\nwhile sleep 0.1; do echo tick; done\n";
#endif
  std::map<int, std::string> dirs;
  for (int id : {12, 13, 15}) dirs[id] = addServer(id, "valheim", script);
  local::RunningRecords running;  // the daemons' running.json
  auto first = startDaemon({{"KV_TEST_NO_SERVER_JOB", "1"}});
  for (int id : {12, 13, 15})
    ASSERT_EQ(ErrorOf(service::ControlAction(kEmail, id, "start", "")), "");
  std::map<int, int> pids;
  ASSERT_TRUE(WaitUntil([&] {
    auto entries = running.Load();
    for (const auto& e : entries) pids[e.server_id] = e.pid;
    return entries.size() == 3;
  }));
  for (auto [id, pid] : pids) leftovers_.push_back(pid);
  // Every server is past its start-up before the daemon goes.
  for (int id : {12, 13, 15}) {
    std::string log = dirs[id] + "/logs/latest-cli-console.log";
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(log).find("before the end") != std::string::npos; }))
        << id;
  }

  killAlone(*first);
  first->Wait(10s);
  for (auto [id, pid] : pids) ASSERT_TRUE(platform::PIDAlive(pid)) << id;
  {
    // An entry whose process is gone is dropped.
    auto entries = running.Load();
    auto gone = entries.front();
    gone.server_id = 14;
    gone.pid = 999999;
    entries.push_back(gone);
    ASSERT_TRUE(running.Save(entries));
  }

  auto second = startDaemon();
  EXPECT_NE(second->Out().find(
                "kestrova daemon: recovered 3 running server(s) from a previous session\n"),
            std::string::npos)
      << second->Out();
  EXPECT_EQ(running.Load().size(), 3u);

  auto m = std::make_shared<local::Manager>(
      local::Manager::Options{.store = std::make_shared<session::Store>()});
  auto control = clientMode(m);
  auto p12 = m->GetOrCreate(12, dirs[12], "valheim", 0);
  ASSERT_TRUE(WaitUntil([&] { return p12->IsRunning(); }, 5s));
  EXPECT_TRUE(WaitForLine(*p12, "before the end of the daemon"));
  std::ofstream(dirs[12] + "/logs/latest-cli-console.log", std::ios::app)
      << "written after the adoption\n";
  EXPECT_TRUE(WaitForLine(*p12, "written after the adoption"));

  EXPECT_EQ(ErrorOf(control->SendCommand(12, "list")),
            "daemon: commands unavailable for recovered server");
  ASSERT_TRUE(control->Power(12, host::PowerAction::kStop));
  EXPECT_TRUE(WaitUntil([&] { return !platform::PIDAlive(pids[12]); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return !p12->IsRunning(); }, 10s));

  ASSERT_TRUE(control->Power(13, host::PowerAction::kKill));
  EXPECT_TRUE(WaitUntil([&] { return !platform::PIDAlive(pids[13]); }, 10s));

  // One that ends by itself is noticed too.
#ifdef _WIN32
  platform::KillProcessTree(pids[15]);
#else
  ::kill(-pids[15], SIGKILL);
#endif
  EXPECT_TRUE(WaitUntil([&] { return running.Load().empty(); }, 10s));

  ASSERT_TRUE(service::ControlShutdown());
  EXPECT_EQ(second->Wait(20s), 0);
}

// The installers' start scripts end in exec: the script's process becomes the server program.
// Such a run is still the recorded one for the next daemon, the client and the uninstaller.
TEST_F(ClientModeTest, AServerWhoseScriptExecsIsAdoptedMirroredAndStoppedByTheUninstall) {
#ifdef _WIN32
  GTEST_SKIP() << "a batch file has no exec: cmd.exe stays the server's process on Windows";
#endif
  std::string dir =
      addServer(12, "valheim", "#!/bin/bash\necho 'before the exec'\nexec sleep 300\n");
  local::RunningRecords running;  // the daemons' running.json
  auto first = startDaemon({{"KV_TEST_NO_SERVER_JOB", "1"}});
  ASSERT_EQ(ErrorOf(service::ControlAction(kEmail, 12, "start", "")), "");
  int pid = 0;
  ASSERT_TRUE(WaitUntil([&] {
    auto entries = running.Load();
    pid = entries.empty() ? 0 : entries[0].pid;
    return pid > 0 && platform::ProcessImagePath(pid).ends_with("/sleep");
  }));
  leftovers_.push_back(pid);
  ASSERT_TRUE(WaitUntil([&] {
    return ReadAll(dir + "/logs/latest-cli-console.log").find("before the exec") !=
           std::string::npos;
  }));
  killAlone(*first);
  first->Wait(10s);
  ASSERT_TRUE(platform::PIDAlive(pid));

  auto second = startDaemon();
  EXPECT_NE(second->Out().find(
                "kestrova daemon: recovered 1 running server(s) from a previous session\n"),
            std::string::npos)
      << second->Out();
  {
    auto m = std::make_shared<local::Manager>(
        local::Manager::Options{.store = std::make_shared<session::Store>()});
    clientMode(m);
    auto p = m->GetOrCreate(12, dir, "valheim", 0);
    EXPECT_TRUE(WaitUntil([&] { return p->IsRunning(); }, 5s));
    EXPECT_TRUE(WaitForLine(*p, "before the exec"));
    cancel_();
    observer_.join();
  }
  // A daemon that dies leaves the adopted server running for the next program run.
  killAlone(*second);
  second->Wait(10s);
  ASSERT_TRUE(platform::PIDAlive(pid));

  std::string copy = config_.Root() + "/bin/" + kv::testing::kKestrovaFileName;
  fs::create_directories(config_.Root() + "/bin");
  fs::copy_file(kv::testing::KestrovaBinaryPath(), copy);
  auto opts = daemonOpts();
  opts.program = copy;
  auto r = kv::testing::RunProgram({"uninstall", "--yes"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(WaitUntil([&] { return !platform::PIDAlive(pid); }, 10s));
}

// The uninstall has the daemon stop its servers, each with its stop command and the time it
// takes to save, before anything is killed: a server that saves for 1.5 s after its stop
// command finishes its save.
TEST_F(ClientModeTest, TheUninstallLetsTheDaemonsServersSave) {
  if (kv::testing::UnderWine()) {
    GTEST_SKIP() << "Wine does not bar a read of a byte another program has locked, so the "
                    "uninstall cannot see the daemon's lock there and wait for its end";
  }
#ifdef _WIN32
  // The stand-in takes 1.5 s to end after its stop command; the script then marks the save.
  std::string dir =
      addServer(12, "cs2",
                fakeServerBatch("--banner \"server ready\" --stop-delay 1500",
                                "echo saved> saved.txt\r\n"));
#else
  std::string dir = addServer(12, "cs2",
                              "#!/bin/bash\n"
                              "echo 'server ready'\n"
                              "while read -r line; do\n"
                              "  if [ \"$line\" = quit ]; then\n"
                              "    echo 'saving the world'\n"
                              "    sleep 1.5\n"
                              "    echo saved > saved.txt\n"
                              "    exit 0\n"
                              "  fi\n"
                              "done\n");
#endif
  auto daemon = startDaemon();
  ASSERT_EQ(ErrorOf(service::ControlAction(kEmail, 12, "start", "")), "");
  ASSERT_TRUE(WaitUntil([&] {
    return ReadAll(dir + "/logs/latest-cli-console.log").find("server ready") != std::string::npos;
  }));

  std::string copy = config_.Root() + "/bin/" + kv::testing::kKestrovaFileName;
  fs::create_directories(config_.Root() + "/bin");
  fs::copy_file(kv::testing::KestrovaBinaryPath(), copy);
  auto opts = daemonOpts();
  opts.program = copy;
  auto r = kv::testing::RunProgram({"uninstall", "--yes"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(daemon->Wait(20s), 0);
  std::string saved = ReadAll(dir + "/saved.txt");
  std::erase(saved, '\r');  // cmd.exe ends the line with CR LF
  EXPECT_EQ(saved, "saved\n") << ReadAll(dir + "/logs/latest-cli-console.log");
  EXPECT_FALSE(fs::exists(config_.ConfigDir()));
}

}  // namespace
}  // namespace kv::cli
