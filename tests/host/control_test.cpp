// The daemon's control-channel handler behind a real control channel on 127.0.0.1, and the
// host-session sync that follows session.json. No web panel takes part.
#include "service/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "host/control.h"
#include "host/host_fixture.h"
#include "local/server_settings.h"
#include "net/http_client.h"
#include "support/fake_tunnels.h"
#include "support/status_text.h"

namespace kv::host::testing {
namespace {

namespace fs = std::filesystem;
using kv::testing::ErrorOf;
using kv::testing::FakeTunnelFactory;
using kv::testing::ReadAll;

api::TunnelInfo tunnelRecord() {
  api::TunnelInfo t;
  t.tunnel_id = "tun-1";
  t.control_host = "node.example";
  t.control_token = "ctl";
  return t;
}

// A reply as the tests read it.
struct Reply {
  int status = 0;
  std::string body;
  net::Headers headers;

  std::string Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  base::Json Json() const {
    auto j = base::ParseJson(body);
    return j ? *j : base::Json();
  }
};

// The daemon's server control: this process's own, with a deletion a test may script.
class ScriptedDeletion final : public ServerControl {
 public:
  explicit ScriptedDeletion(std::shared_ptr<ServerControl> here) : here_(std::move(here)) {}

  // Replaces the deletion while set.
  std::function<Result<local::ServerDeletion>(const Context&, const api::Server&)> remove;

  Status Power(std::int64_t id, PowerAction a) override { return here_->Power(id, a); }
  Status SendCommand(std::int64_t id, const std::string& text) override {
    return here_->SendCommand(id, text);
  }
  Result<local::ServerDeletion> Delete(const Context& ctx, const api::Server& server) override {
    return remove ? remove(ctx, server) : here_->Delete(ctx, server);
  }
  bool HasFarwireTunnel(const std::string& key) override { return here_->HasFarwireTunnel(key); }
  Status StartFarwireTunnel(const std::string& key, int port, const std::string& protocol,
                            tunnel::FarwireRefresh refresh, const api::TunnelInfo& rec) override {
    return here_->StartFarwireTunnel(key, port, protocol, std::move(refresh), rec);
  }
  void StopFarwireTunnel(const std::string& key) override { here_->StopFarwireTunnel(key); }
  void StopFarwireTunnels() override { here_->StopFarwireTunnels(); }
  Status StartExtraPortRelay(const std::string& parent, const std::string& id,
                             const std::string& host, const std::string& token,
                             const api::FarwireExtraPort& port) override {
    return here_->StartExtraPortRelay(parent, id, host, token, port);
  }
  void StopExtraPortRelay(const std::string& parent, const api::FarwireExtraPort& port) override {
    here_->StopExtraPortRelay(parent, port);
  }

 private:
  std::shared_ptr<ServerControl> here_;
};

class DaemonHandlerTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    api_.AcceptAll();
    control_ = std::make_shared<ScriptedDeletion>(
        std::make_shared<LocalControl>(manager_, registry_, client_));
    auto opts = Options();
    opts.control = control_;
    host_ = std::make_unique<Host>(client_, manager_, std::move(opts));
    host_->EnableHostSessionSync();
    registry_->SetFarwireConnectorFactory(factory_);
    auto stop = service::StartControl(
        ControlHandler(*host_, [this] { return panel_listening_.load(); }), nullptr);
    ASSERT_TRUE(stop.has_value()) << stop.error().What();
    stop_control_ = std::move(*stop);
  }
  void TearDown() override {
    if (stop_control_) (void)stop_control_();
    HostTest::TearDown();
  }

  // One request to the channel with its secret; `account` goes in the account header.
  Reply Raw(const std::string& method, const std::string& path, const std::string& body = "",
            std::optional<std::string> account = kOwner) {
    auto addr = base::ParseJson(ReadAll(*service::controlPath())).value();
    net::HttpClient::Request req{
        .method = method, .url = addr["url"].get<std::string>() + path, .body = body};
    req.headers.emplace("Authorization", "Bearer " + addr["secret"].get<std::string>());
    if (account) req.headers.emplace(std::string(service::kAccountHeader), *account);
    if (!body.empty()) req.headers.emplace("Content-Type", "application/json");
    auto r = net::HttpClient().Do(Context::Background(), req);
    Reply out;
    if (!r) {
      ADD_FAILURE() << r.error().What();
      return out;
    }
    out.status = r->status;
    out.body = r->body;
    out.headers = r->headers;
    return out;
  }
  Reply Action(const base::Json& body, std::optional<std::string> account = kOwner) {
    return Raw("POST", "/action", base::DumpJson(body), std::move(account));
  }
  // The host's session.json now names `email` with a fresh token.
  void SignInElsewhere(const std::string& email) {
    session::State s{.email = email, .token = api_.IssueToken(email), .device_id = kThisDevice};
    ASSERT_TRUE(store_->Save(s));
  }
  std::shared_ptr<kv::testing::RecordingConnector> StartConnector(const std::string& key) {
    EXPECT_EQ(ErrorOf(registry_->StartFarwireTunnel(key, 8090, "tcp", {}, tunnelRecord())), "");
    return factory_->LastStart(key)->connectors.at(0);
  }

  std::shared_ptr<FakeTunnelFactory> factory_ = std::make_shared<FakeTunnelFactory>();
  std::shared_ptr<ScriptedDeletion> control_;
  service::ControlStop stop_control_;
  std::atomic<bool> panel_listening_{true};  // what /ready reports
};

TEST_F(DaemonHandlerTest, ReadinessAndRoutingAnswerInPlainText) {
  ASSERT_TRUE(
      store_->Clear(signed_in_));  // nobody signed in: readiness asks nothing of the account
  auto r = Raw("GET", "/ready", "", std::nullopt);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/ready", 404, "404 page not found\n"},
      {"GET", "/action", 404, "404 page not found\n"},
      {"POST", "/actions", 404, "404 page not found\n"},
      {"POST", "/action", 403, "Host account changed; reopen Kestrova\n"},
  };
  for (const auto& c : cases) {
    r = Raw(c.method, c.path, R"({"serverId":11,"action":"start"})");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }

  panel_listening_ = false;
  r = Raw("GET", "/ready");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Web panel is not listening\n");
}

TEST_F(DaemonHandlerTest, EveryActionIsCheckedInItsOrder) {
  struct Case {
    std::string body;
    std::optional<std::string> account;
    int status;
    std::string text;
  } cases[] = {
      {R"({"serverId":11,"action":"Start"})", "  OWNER@Example.COM \t", 400, "Unknown action"},
      {R"({"serverId":11,"action":"Start"})", kFriend, 403,
       "Host account changed; reopen Kestrova"},
      {R"({"serverId":11,"action":"Start"})", "", 403, "Host account changed; reopen Kestrova"},
      {R"({"serverId":11,"action":"Start"})", std::nullopt, 403,
       "Host account changed; reopen Kestrova"},
      {"serverId=11", kOwner, 400, "Invalid action"},
      {"", kOwner, 400, "Invalid action"},
      {"[11]", kOwner, 400, "Invalid action"},
      {R"({"serverId":"11","action":"start"})", kOwner, 400, "Invalid action"},
      {R"({"serverId":11.5,"action":"start"})", kOwner, 400, "Invalid action"},
      {R"({"serverId":11,"action":7})", kOwner, 400, "Invalid action"},
      {"null", kOwner, 400, "Invalid server"},
      {R"({"action":"start"})", kOwner, 400, "Invalid server"},
      {R"({"serverId":0,"action":"start"})", kOwner, 400, "Invalid server"},
      {R"({"serverId":-3,"action":"delete"})", kOwner, 400, "Invalid server"},
      {R"({"SERVERID":11,"ACTION":"Start","other":[1]})", kOwner, 400, "Unknown action"},
      {R"({"serverId":99,"action":"start"})", kOwner, 404, "Server is not available on this host"},
      {R"({"serverId":13,"action":"start"})", kOwner, 409,
       "Server files are not available on this host"},
      {R"({"serverId":14,"action":"kill"})", kOwner, 409,
       "Server files are not available on this host"},
      {R"({"serverId":11,"action":"command","command":"say hi"})", kOwner, 500,
       "server not running"},
      // One command is one line.
      {R"({"serverId":11,"action":"command","command":"say hi\nstop"})", kOwner, 400,
       "Invalid command"},
      {R"({"serverId":11,"action":"command","command":"say hi\r"})", kOwner, 400,
       "Invalid command"},
      {R"({"serverId":11,"action":"tunnel-nope","command":"service:ftp"})", kOwner, 400,
       "unknown tunnel action"},
  };
  for (const auto& c : cases) {
    auto r = Raw("POST", "/action", c.body, c.account);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  // None of them touched a server.
  EXPECT_FALSE(host_->IsRunning(11));
  EXPECT_EQ(api_.Count("DELETE /api/v1/servers"), 0);
}

TEST_F(DaemonHandlerTest, ServerActionsDriveTheDaemonsProcess) {
  // Server 12 names no device: it counts as this PC's.
  for (std::int64_t id : {11, 12}) {
    auto r = Action({{"serverId", id}, {"action", "start"}});
    ASSERT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(r.body, "");
    auto p = manager_->Get(id);
    ASSERT_TRUE(p);
    ASSERT_TRUE(WaitUntil([&] {
      auto lines = p->Tail(0);
      return std::find(lines.begin(), lines.end(), "fake game server ready") != lines.end();
    }));
  }
  ASSERT_EQ(Action({{"serverId", 11}, {"action", "command"}, {"command", "hello"}}).status, 204);
  EXPECT_TRUE(WaitUntil([&] {
    auto lines = manager_->Get(11)->Tail(0);
    return std::find(lines.begin(), lines.end(), "echo: hello") != lines.end();
  }));
  ASSERT_EQ(Action({{"serverId", 11}, {"action", "kill"}}).status, 204);
  EXPECT_TRUE(WaitUntil([&] { return !host_->IsRunning(11); }));
  ASSERT_EQ(Action({{"serverId", 12}, {"action", "stop"}}).status, 204);
  EXPECT_TRUE(WaitUntil([&] { return !host_->IsRunning(12); }));

  auto r = Action({{"serverId", 11}, {"action", "command"}, {"command", "late"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "server not running\n");
}

TEST_F(DaemonHandlerTest, DeleteReportsTheFilesAndForgetsTheServer) {
  // Another device's server: refused for power, deleted from the account only.
  EXPECT_EQ(Action({{"serverId", 13}, {"action", "start"}}).status, 409);
  auto r = Action({{"serverId", 13}, {"action", "delete"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"filesRemoved", false}, {"warning", ""}}));
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_TRUE(fs::exists(Folder(13)));
  EXPECT_EQ(api_.Count("DELETE /api/v1/servers"), 1);

  // A server of this PC goes with its folder, which a create marked as made for it.
  ASSERT_TRUE(local::RecordServerFolder(Folder(11), 11));
  r = Action({{"serverId", 11}, {"action", "delete"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"filesRemoved", true}, {"warning", ""}}));
  EXPECT_FALSE(fs::exists(Folder(11)));

  // The account fake still lists both, so only the host's own copy can have dropped them.
  for (std::int64_t id : {11, 13}) {
    r = Action({{"serverId", id}, {"action", "start"}});
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, "Server is not available on this host\n");
  }
}

TEST_F(DaemonHandlerTest, ADeleteThatKeepsTheFolderWarnsAndAFailedOneKeepsTheServer) {
  // The runtime's outcome stands in for a folder that cannot be removed.
  std::atomic<bool> fail{true};
  control_->remove = [&](const Context&, const api::Server&) -> Result<local::ServerDeletion> {
    if (fail.load()) return Fail("couldn't confirm the server is offline");
    return local::ServerDeletion{
        .removed = false,
        .folder_error = Error("could not delete the server folder: permission denied")};
  };
  auto r = Action({{"serverId", 12}, {"action", "delete"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "couldn't confirm the server is offline\n");
  EXPECT_EQ(Action({{"serverId", 12}, {"action", "Start"}}).body, "Unknown action\n");

  fail.store(false);
  r = Action({{"serverId", 12}, {"action", "delete"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"filesRemoved", false},
                                  {"warning",
                                   "could not delete the server folder: permission "
                                   "denied"}}));
  EXPECT_EQ(Action({{"serverId", 12}, {"action", "Start"}}).status, 404);
}

TEST_F(DaemonHandlerTest, ANewTokenForTheSameAccountKeepsTheTunnels) {
  auto connector = StartConnector("service:webpanel");
  ASSERT_EQ(Action({{"serverId", 11}, {"action", "Start"}}).status, 400);
  // Server 11 leaves the account; the host's fresh copy still holds it.
  api_.SetServers(kOwner, base::Json::array({ServerJson(12, "Bravo", "", Folder(12))}));
  ASSERT_EQ(Action({{"serverId", 11}, {"action", "Start"}}).status, 400);

  SignInElsewhere(kOwner);
  // The copy was built under the old token: it is loaded again at once.
  EXPECT_EQ(Action({{"serverId", 11}, {"action", "Start"}}).status, 404);
  EXPECT_EQ(connector->Stops(), 0);
  EXPECT_TRUE(registry_->HasFarwireTunnel("service:webpanel"));
}

TEST_F(DaemonHandlerTest, AnotherAccountStopsTheTunnelsAndEmptiesTheCatalogue) {
  auto connector = StartConnector("service:webpanel");
  auto relay = StartConnector("server:11");
  ASSERT_EQ(Action({{"serverId", 11}, {"action", "Start"}}).status, 400);

  SignInElsewhere(kFriend);
  auto r = Action({{"serverId", 11}, {"action", "start"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Host account changed; reopen Kestrova\n");
  EXPECT_EQ(connector->Stops(), 1);
  EXPECT_EQ(relay->Stops(), 1);
  EXPECT_FALSE(registry_->HasFarwireTunnel("service:webpanel"));

  // The friend's catalogue holds none of the owner's servers.
  r = Action({{"serverId", 11}, {"action", "start"}}, kFriend);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Server is not available on this host\n");
  EXPECT_FALSE(host_->IsRunning(11));

  // Signed out: every action is refused.
  ASSERT_TRUE(store_->Save({.device_id = kThisDevice}));
  EXPECT_EQ(Action({{"serverId", 11}, {"action", "start"}}, "").status, 403);
}

TEST_F(DaemonHandlerTest, RequestsMeetingASwitchSeeItsResetFinishedAndRunItOnce) {
  factory_->SetStopDelay(300ms);
  auto connector = StartConnector("service:webpanel");
  SignInElsewhere(kFriend);

  struct Outcome {
    std::string error;
    int stops_seen = -1;
  };
  auto ask = [&](Outcome& out) {
    out.error = ErrorOf(service::ControlAction(kFriend, 0, "tunnel-status", "service:webpanel"));
    out.stops_seen = connector->Stops();
  };
  Outcome first, second;
  std::jthread a([&] { ask(first); });
  ASSERT_TRUE(WaitUntil([&] { return connector->StopEntered(); }));
  // This one arrives while the first is still stopping the old account's tunnels.
  std::jthread b([&] { ask(second); });
  a.join();
  b.join();
  for (const auto* o : {&first, &second}) {
    EXPECT_EQ(o->error, "daemon: connector is not running");
    EXPECT_EQ(o->stops_seen, 1);
  }
  EXPECT_EQ(connector->Stops(), 1);
}

}  // namespace
}  // namespace kv::host::testing
