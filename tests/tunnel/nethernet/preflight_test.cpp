// The preparation of a Bedrock start for the single-port mode against the fake account and
// agent APIs, with a recording stand-in for the tunnel client: what it starts, what it writes
// into server.properties and the console, and that every re-check that fails takes the tunnel
// down again and leaves the file alone.
#include "tunnel/nethernet/preflight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "local/manager.h"
#include "local/server_settings.h"
#include "platform/script.h"
#include "support/fake_tunnels.h"
#include "tunnel/nethernet/bedrock_fixture.h"
#include "tunnel/nethernet/properties.h"

namespace kv::tunnel::nethernet {
namespace {

using kv::testing::FakeTunnelFactory;
using testing::BedrockFixture;
using testing::kProperties;

// Compares the whole console line, prefix included, so a line that merely contains the wanted
// sentence does not count.
bool hasLine(local::Process& p, std::string_view text) {
  auto lines = p.Tail(0);
  return std::find(lines.begin(), lines.end(), "[farwire] " + std::string(text)) != lines.end();
}

// Counts by prefix alone, whatever the message says. A result of 0 is how the tests below show
// that a path wrote nothing of its own to the console.
int farwireLines(local::Process& p) {
  auto lines = p.Tail(0);
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[farwire] ");
  }));
}

// Joins the fake services of BedrockFixture to a real Manager and Registry, with only the tunnel
// client replaced by a recording factory. The id 12 ties it together: the process is server 12,
// the account fake keeps its tunnel under server_tunnels[12], and the registry and the factory
// look it up as "server:12".
class PreflightTest : public BedrockFixture {
 protected:
  // The fixture's own SetUp has to come first, because the lines after it use the folder and the
  // client it prepares. The process is created last, with local port 19132, which the default
  // records in these tests match.
  void SetUp() override {
    BedrockFixture::SetUp();
    factory_->SetConnectorInfo(FakeTunnelFactory::LiveInfo);
    registry_.SetFarwireConnectorFactory(factory_);
    registry_.SetAccountClient(client_);
    process_ = manager_->GetOrCreate(12, folder_.string(), "minecraft_bedrock", 19132);
  }
  // Ends the manager's work while the registry and the factory still exist; the members are
  // destroyed only after TearDown.
  void TearDown() override { manager_->KillAll(); }

  Status prepare() { return registry_.Bedrock().prepareBedrock(*process_); }
  bool tunnelUp() { return registry_.HasFarwireTunnel("server:12"); }
  // The expected text comes from the production rewrite itself. These tests therefore show whether
  // the file is in the commented or the plain form, not what the rewritten lines look like.
  std::string commented() const { return rewriteBedrockSinglePort(kProperties, true).value(); }

  // Declaration order matters here: members are initialised from top to bottom, and registry_
  // takes manager_ in its initialiser, so manager_ must stay above it.
  std::shared_ptr<local::Manager> manager_ = std::make_shared<local::Manager>(
      local::Manager::Options{.store = std::make_shared<session::Store>()});
  std::shared_ptr<FakeTunnelFactory> factory_ = std::make_shared<FakeTunnelFactory>();
  Registry registry_{manager_, {.farwire = farwire_}};
  std::shared_ptr<local::Process> process_;
};

TEST_F(PreflightTest, PreparesTheSinglePortTunnelAndCommentsTheUDPPorts) {
  // Five forwards, of which two end up deleted. old-1 and old-3 carry the label and name no
  // tunnel, so they go. old-2 names tun-12 but its deletion is refused. other-tunnel has the right
  // label but belongs to tun-99, and voice has another label, so both are left alone.
  extra_ports_ = base::Json::array(
      {{{"id", "old-1"},
        {"label", "Kestrova NetherNet"},
        {"local_port", 19133},
        {"remote_port", 41013}},
       {{"id", "old-2"},
        {"label", "Kestrova NetherNet"},
        {"tunnel_id", "tun-12"},
        {"local_port", 19134},
        {"remote_port", 41014}},
       {{"id", "other-tunnel"},
        {"label", "Kestrova NetherNet"},
        {"tunnel_id", "tun-99"},
        {"local_port", 19135},
        {"remote_port", 41015}},
       {{"id", "old-3"},
        {"label", "Kestrova NetherNet"},
        {"local_port", 19136},
        {"remote_port", 41017}},
       {{"id", "voice"}, {"label", "Voice"}, {"local_port", 9987}, {"remote_port", 41016}}});
  // A deletion the agent refuses is told once and the others still go.
  refused_deletes_ = {"old-2"};
  auto st = prepare();
  ASSERT_TRUE(st) << st.error().What();

  // The recorded request shows what the tunnel client was really given, independent of what the
  // registry reports afterwards.
  auto start = factory_->LastStart("server:12");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->request.protocol, "both");
  EXPECT_EQ(start->request.local_port, 19132);
  EXPECT_TRUE(start->request.refresh);
  const api::TunnelInfo& req = start->request.record;
  EXPECT_EQ(req.id, "tun-12");
  EXPECT_EQ(req.control_token, "ctl-12");
  EXPECT_EQ(req.connection_host, "203.0.113.7");
  EXPECT_EQ(req.local_host, "127.0.0.1");
  EXPECT_EQ(req.remote_port.Int(), 41012);
  // The record still lists all five forwards, the retired ones included.
  EXPECT_EQ(req.extra_ports.size(), 5u);
  EXPECT_EQ(req.nethernet_single_port, std::optional<bool>(true));

  EXPECT_TRUE(tunnelUp());
  EXPECT_EQ(properties(), commented());
  // old-2 is missing because it was refused, and old-3 after it shows that the refusal did not end
  // the loop.
  EXPECT_EQ(deleted(), (std::vector<std::string>{"tun-12/old-1", "tun-12/old-3"}));
  auto lines = process_->Tail(0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[farwire] " + std::string(kLineRetireFailed)),
            1);
  EXPECT_TRUE(hasLine(*process_, kLineReady));
  auto state = registry_.Bedrock().StateOf(12);
  EXPECT_TRUE(state.attempted);
  EXPECT_TRUE(state.prepared);
  // The address is the public host joined to the remote port, not to the local port 19132.
  EXPECT_EQ(state.address, "203.0.113.7:41012");
}

// An agent record without a public host: the account's is resolved and handed to the tunnel,
// and the re-check of the agent record still passes when nothing changed.
TEST_F(PreflightTest, TheAccountsPublicHostStandsInForAnEmptyOne) {
  // The account gets .8, while the usual record has .7, so the assertion on the started tunnel can
  // tell which source supplied the host.
  api_.UpdateAccount(testing::kOwner,
                     [](auto& a) { a.server_tunnels[12]["connection_host"] = "203.0.113.8"; });
  auto r = record(19132);
  r["connection_host"] = "";
  queueRecords({r});
  auto st = prepare();
  ASSERT_TRUE(st) << st.error().What();
  auto start = factory_->LastStart("server:12");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->request.record.connection_host, "203.0.113.8");
  EXPECT_TRUE(tunnelUp());
  EXPECT_EQ(properties(), commented());
}

TEST_F(PreflightTest, AnotherTransportRestoresTheLinesWithoutAskingTheAccount) {
  // Swaps the 19 characters of "transport=nethernet" in a copy of the text. The text must contain
  // that line: otherwise find gives npos and replace throws.
  auto raknet = [](std::string text) {
    return text.replace(text.find("transport=nethernet"), 19, "transport=raknet");
  };
  kv::testing::WriteAll(propertiesPath(), raknet(commented()));
  ASSERT_TRUE(prepare());
  // Both sides went through the same transport swap, so the comparison comes down to whether the
  // commented port lines were given back.
  EXPECT_EQ(properties(), raknet(kProperties));
  // Zero requests proves that the decision was made from server.properties alone, so a server on
  // another transport can start without the account service.
  EXPECT_EQ(api_.Count("GET /api/v1/tunnels"), 0);
  EXPECT_EQ(farwireLines(*process_), 0);
  EXPECT_FALSE(registry_.Bedrock().StateOf(12).attempted);
}

TEST_F(PreflightTest, SettingOffRestoresAndConnectsTheStoredTunnelWithoutTheAdapter) {
  ASSERT_TRUE(local::SetBedrockSinglePortEnabled(folder_.string(), false));
  kv::testing::WriteAll(propertiesPath(), commented());
  ASSERT_TRUE(prepare());
  EXPECT_EQ(properties(), kProperties);
  auto start = factory_->LastStart("server:12");
  ASSERT_TRUE(start);
  // An explicit false, not an unset optional: the tunnel is told that the single-port mode is off.
  EXPECT_EQ(start->request.record.nethernet_single_port, std::optional<bool>(false));
  // Without a refresh callback this tunnel is started from the stored record and is not re-checked
  // the way a prepared one is.
  EXPECT_FALSE(start->request.refresh);
  EXPECT_TRUE(hasLine(*process_, kLineExistingConnected));
}

// The first call runs with no stored setting and the second with it switched on. Neither may start
// a tunnel, since in both states the preparation is responsible for the connection.
TEST_F(PreflightTest, FallbackIsSilentAndDoesNothingWhileTheSettingIsOnOrUnset) {
  registry_.Bedrock().connectExistingBedrock(*process_);
  ASSERT_TRUE(local::SetBedrockSinglePortEnabled(folder_.string(), true));
  registry_.Bedrock().connectExistingBedrock(*process_);
  EXPECT_TRUE(factory_->Starts().empty());
  EXPECT_EQ(farwireLines(*process_), 0);
}

TEST_F(PreflightTest, NoTunnelForTheServerRestoresAndSucceeds) {
  api_.UpdateAccount(testing::kOwner, [](auto& a) { a.server_tunnels.clear(); });
  kv::testing::WriteAll(propertiesPath(), commented());
  // The service answers "No tunnel found" with an empty tunnel id.
  ASSERT_TRUE(prepare());
  EXPECT_EQ(properties(), kProperties);
  EXPECT_TRUE(factory_->Starts().empty());

  // The preparation above restored the file, so it is put back into the commented form; otherwise
  // the next check could not tell "left alone" from "restored".
  kv::testing::WriteAll(propertiesPath(), commented());
  // A failed read does not say that the tunnel is gone. The start is refused and the commented
  // lines stay, unlike with a clear answer that there is none.
  api_.FailNext("GET /api/v1/tunnels", 1, 503, R"({"error":"maintenance"})");
  auto st = prepare();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), kErrTunnelUnreadable);
  EXPECT_EQ(properties(), commented());

  kv::testing::WriteAll(propertiesPath(), commented());
  // The third form of "no tunnel": a successful reply for the server with status "none" and no
  // tunnel id. It must count as an answer, not as an error.
  api_.UpdateAccount(testing::kOwner, [](auto& a) {
    a.server_tunnels[12] = {{"success", true}, {"status", "none"}};
  });
  ASSERT_TRUE(prepare());
  EXPECT_EQ(properties(), kProperties);
  EXPECT_TRUE(factory_->Starts().empty());
}

// Runs one refusal per row. A row changes a single condition of an otherwise good setup, so the
// error it gets can be traced to that condition.
TEST_F(PreflightTest, RefusalsBeforeTheTunnelStartsLeaveEverythingAsItWas) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string_view error;
  };
  const Case cases[] = {
      {"wrapper script",
       [&] {
         // The script starts a Java program before the server, so the folder is not a plain native
         // launch. The text follows the host's script kind because that is the kind looked for on
         // this platform.
         writeFolder(19132, kv::platform::NativeScriptKind() == kv::platform::ScriptKind::Batch
                                ? "@echo off\r\njava -jar proxy.jar\r\nbedrock_server.exe\r\n"
                                : "#!/bin/bash\njava -jar proxy.jar\n./bedrock_server\n");
       },
       kErrNotNativeLauncher},
      {"tcp tunnel",
       [&] {
         auto r = record(19132);
         r["protocol"] = "tcp";
         queueRecords({r});
       },
       kErrNeedsBoth},
      {"other local port", [&] { queueRecords({record(19140)}); }, kErrNeedsBoth},
      {"other machine",
       [&] {
         auto r = record(19132);
         // The port and protocol still fit; only the machine the tunnel forwards to differs, and
         // that gives the same error as a wrong protocol or port.
         r["local_host"] = "198.51.100.20";
         queueRecords({r});
       },
       kErrNeedsBoth},
      {"inactive tunnel",
       [&] {
         auto r = record(19132);
         r["status"] = "suspended";
         queueRecords({r});
       },
       kErrAllocationUnavailable},
      {"no service token", [&] { ASSERT_TRUE(session::SaveFarwireToken(*store_, "")); },
       kErrNoServiceToken},
      {"server-ip of another machine",
       [&] {
         kv::testing::WriteAll(propertiesPath(), kProperties + "server-ip=198.51.100.20\r\n");
       },
       kErrBindAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what the previous row did to the folder and the token, so that rows do not build on
    // each other.
    writeFolder(19132);
    ASSERT_TRUE(session::SaveFarwireToken(*store_, "fw-token"));
    c.arrange();
    // Read after arrange, because the server-ip row edits the file itself. The comparison is with
    // the text the preparation found.
    std::string before = properties();
    auto st = prepare();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
    EXPECT_EQ(properties(), before);
    EXPECT_FALSE(tunnelUp());
  }
  // Checked once after the loop, and covers all rows: a refused start must not even have asked for
  // a tunnel that was then taken down.
  EXPECT_TRUE(factory_->Starts().empty());
}

// Separates a link reported as down from one whose state is unknown. "connected": false gives the
// lines back so that the server can run with its normal ports; a failed or incomplete status reply
// leaves the file as it is.
TEST_F(PreflightTest, FarwireLinkDownRestoresTheLinesForThisStart) {
  kv::testing::WriteAll(propertiesPath(), commented());
  api_.UpdateAccount(testing::kOwner, [](auto& a) { a.farwire_status = {{"connected", false}}; });
  auto st = prepare();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), kErrLinkDown);
  EXPECT_EQ(properties(), kProperties);

  kv::testing::WriteAll(propertiesPath(), commented());
  api_.FailNext("GET /api/v1/farwire/status", 1, 500);
  st = prepare();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), kErrLinkUnknown);
  EXPECT_EQ(properties(), commented());

  // A reply that does not say whether the link is up is no reason to give the lines back.
  for (base::Json status : {base::Json::object(), base::Json{{"connected", nullptr}}}) {
    // An empty object and a null "connected" are both valid JSON, so they pass parsing and have to
    // be caught by the check of the value.
    SCOPED_TRACE(status.dump());
    api_.UpdateAccount(testing::kOwner, [&](auto& a) { a.farwire_status = status; });
    st = prepare();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), kErrLinkUnknown);
    EXPECT_EQ(properties(), commented());
  }
  EXPECT_TRUE(factory_->Starts().empty());
}

// The program's exit must not wait for a preparation that waits on the network: its calls end.
TEST_F(PreflightTest, ProgramExitEndsAPreparationWaitingOnTheAgent) {
  // Two signals fix the order of events: entered tells the test that the record request has
  // reached the agent, and released keeps that request unanswered until the test allows it.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  onRecordRead(1, [&, released] {
    entered.set_value();
    released.wait();
  });
  // Needs its own thread, since prepare blocks on the held request while the test calls KillAll.
  auto result = std::async(std::launch::async, [&] { return prepare(); });
  entered.get_future().wait();
  manager_->KillAll();
  // Must come before release: the agent has still not replied here, so a result can only come from
  // the cancelled call. If cancelling had no effect, the test would hang on this line.
  Status st = result.get();
  // Lets the held handler return, so that no thread of the fake agent stays blocked when the
  // fixture is torn down.
  release.set_value();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().What();
  EXPECT_FALSE(tunnelUp());
  EXPECT_EQ(properties(), kProperties);
  EXPECT_TRUE(factory_->Starts().empty());
}

// Each re-check after the tunnel started: a change made while the preparation waits on the
// network (while the tunnel starts) stops the tunnel again.
TEST_F(PreflightTest, EveryFailedRecheckStopsTheTunnelAndKeepsTheFile) {
  struct Case {
    const char* what;
    std::function<void()> during;
    std::string_view error;
  };
  const Case cases[] = {
      {"account points at another tunnel",
       [&] {
         api_.UpdateAccount(testing::kOwner,
                            [](auto& a) { a.server_tunnels[12]["tunnel_id"] = "tun-13"; });
       },
       kErrAssignmentChanged},
      {"allocation moved",
       [&] {
         auto r = record(19132);
         // The address, ports and status stay the same and only the epoch differs, which is enough
         // for the record to count as another allocation.
         r["config_epoch"] = 4;
         queueRecords({r});
       },
       kErrAllocationChanged},
      {"other service token", [&] { ASSERT_TRUE(session::SaveFarwireToken(*store_, "fw-other")); },
       kErrAllocationChanged},
      {"single-port switched off",
       [&] { ASSERT_TRUE(local::SetBedrockSinglePortEnabled(folder_.string(), false)); },
       kErrModeChanged},
      {"server.properties saved meanwhile",
       [&] { kv::testing::WriteAll(propertiesPath(), kProperties + "motd=hi\r\n"); },
       kErrChangedDuringPreparation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the folder, the token, the setting and the tunnel id, as the rows change each of
    // these and a leftover would make the next row fail too early.
    writeFolder(19132);
    ASSERT_TRUE(session::SaveFarwireToken(*store_, "fw-token"));
    ASSERT_TRUE(local::SetBedrockSinglePortEnabled(folder_.string(), true));
    api_.UpdateAccount(testing::kOwner,
                       [](auto& a) { a.server_tunnels[12]["tunnel_id"] = "tun-12"; });
    // The change is made inside the start, after the first checks have passed and before the
    // re-checks, so only a re-check can notice it.
    factory_->OnStart([&](const FarwireTunnelStart&) { c.during(); });
    std::string before = properties();
    auto st = prepare();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
    EXPECT_FALSE(tunnelUp());
    auto start = factory_->LastStart("server:12");
    ASSERT_TRUE(start);
    // Looks at the connectors themselves: a tunnel that is no longer registered could still have a
    // running connector.
    for (const auto& conn : start->connectors) EXPECT_GE(conn->Stops(), 1);
    // That row writes the file itself after before was read, so its text is expected to differ.
    if (c.error != kErrChangedDuringPreparation) {
      EXPECT_EQ(properties(), before);
    }
    EXPECT_FALSE(registry_.Bedrock().StateOf(12).prepared);
  }
  // The callback refers to the loop variable and to locals of this test, so it is removed before
  // they go out of scope.
  factory_->OnStart(nullptr);
}

TEST_F(PreflightTest, TransportDownStopsTheTunnel) {
  // Reports live connectors except for UDP. One dead transport out of the two is enough to fail
  // the preparation.
  factory_->SetConnectorInfo([](const FarwireTunnelStart& s, const std::string& protocol) {
    auto info = FakeTunnelFactory::LiveInfo(s, protocol);
    info.alive = protocol != "udp";
    return info;
  });
  auto st = prepare();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), kErrTransportDown);
  EXPECT_FALSE(tunnelUp());
  EXPECT_EQ(properties(), kProperties);
}

// Calls the refresh callback of a prepared tunnel directly, in a sequence where the state carries
// over from step to step. It has three outcomes: ok with new connection data, stop with a reason,
// or neither when the state could not be read.
TEST_F(PreflightTest, RefreshStopsOnChangesAndHandsOverNewNodes) {
  ASSERT_TRUE(prepare());
  auto refresh = factory_->LastStart("server:12")->request.refresh;
  ASSERT_TRUE(refresh);
  Context ctx = Context::Background();

  // Only the node address changes, from the default to port 7100. That is handed over as the new
  // host, while the token, public host and remote port stay the same.
  queueRecords({record(19132, "127.0.0.1:7100")});
  auto moved = refresh(ctx);
  EXPECT_TRUE(moved.ok);
  EXPECT_FALSE(moved.stop);
  EXPECT_EQ(moved.host, "127.0.0.1:7100");
  EXPECT_EQ(moved.token, "ctl-12");
  EXPECT_EQ(moved.connection_host, "203.0.113.7");
  EXPECT_EQ(moved.remote_port, 41012);

  // A failed lookup is neither ok nor stop, so a short outage of the account service does not end
  // a running tunnel.
  api_.FailNext("GET /api/v1/tunnels", 1, 500, R"({"error":"busy"})");
  auto unknown = refresh(ctx);
  EXPECT_FALSE(unknown.ok);
  EXPECT_FALSE(unknown.stop);

  // Local port 19140 no longer matches the server's 19132, so traffic would go to the wrong place
  // and the tunnel has to stop.
  auto other_port = record(19140);
  queueRecords({other_port});
  EXPECT_EQ(refresh(ctx).stop_reason, kStopLocalChanged);
  // Puts a fitting record back; the next stop must come from the account's assignment, not from
  // the port.
  queueRecords({record(19132)});

  api_.UpdateAccount(testing::kOwner,
                     [](auto& a) { a.server_tunnels[12]["tunnel_id"] = "tun-13"; });
  EXPECT_EQ(refresh(ctx).stop_reason, kStopTunnelChanged);

  // The account still points at tun-13 here, yet the reason is the changed account: that check
  // takes precedence over the tunnel check.
  ASSERT_TRUE(session::SaveFarwireToken(*store_, "fw-other"));
  auto signed_elsewhere = refresh(ctx);
  EXPECT_TRUE(signed_elsewhere.stop);
  EXPECT_EQ(signed_elsewhere.stop_reason, kStopAccountChanged);

  // The same link, but the account was signed into again since the preparation.
  ASSERT_TRUE(session::SaveFarwireToken(*store_, "fw-token"));
  api_.UpdateAccount(testing::kOwner,
                     [](auto& a) { a.server_tunnels[12]["tunnel_id"] = "tun-12"; });
  // The token and the tunnel id are both back to their first values, so the new login is the only
  // difference left, and it alone must stop the tunnel.
  ASSERT_TRUE(client_->Login(ctx, testing::kOwner, "pw"));
  EXPECT_EQ(refresh(ctx).stop_reason, kStopAccountChanged);
}

TEST_F(PreflightTest, ChangeNoticesAreWrittenOncePerChange) {
  auto& b = registry_.Bedrock();
  // Stopped server, tunnel removed: the lines come back, the notice is kept silently.
  kv::testing::WriteAll(propertiesPath(), commented());
  // An empty address stands for a removed tunnel, a filled one for a changed address. The server
  // was never started in this test.
  b.NotifyBedrockTunnelChange(*process_, "");
  EXPECT_EQ(properties(), kProperties);
  EXPECT_EQ(b.StateOf(12).notice, kNoticeRestored);
  EXPECT_TRUE(b.StateOf(12).attempted);
  EXPECT_EQ(farwireLines(*process_), 0);
  // An address change of a stopped server does nothing.
  b.NotifyBedrockTunnelChange(*process_, "203.0.113.7:41012");
  EXPECT_EQ(b.StateOf(12).notice, kNoticeRestored);

  // Another game is never touched.
  auto java = manager_->GetOrCreate(13, folder_.string(), "minecraft", 25565);
  kv::testing::WriteAll(propertiesPath(), commented());
  b.NotifyBedrockTunnelChange(*java, "");
  EXPECT_EQ(properties(), commented());
}

}  // namespace
}  // namespace kv::tunnel::nethernet
