// The extra ports of a server's tunnel against the fake account API and the fake Farwire agent
// API, with a recording stand-in for the tunnel client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/farwire.h"
#include "base/json.h"
#include "session/secrets.h"
#include "session/store.h"
#include "support/fake_account_api.h"
#include "support/fake_farwire_api.h"
#include "support/fake_tunnels.h"
#include "support/temp_config.h"
#include "tunnel/registry.h"

namespace kv::tunnel {
namespace {

using kv::testing::FakeAccountAPI;
using kv::testing::FakeFarwireAPI;
using kv::testing::FakeResponse;
using kv::testing::FakeTunnelFactory;
using namespace std::chrono_literals;

const std::string kOwner = "owner@example.com";
const std::string kStale =
    "This tunnel no longer exists on farwire, so it was removed here. Turn Port Forward off and "
    "on again to create a new one.";

std::vector<std::string> extraPortsRegistered(Registry& m, const std::string& key) {
  std::vector<std::string> out;
  m.WithFarwireTunnels([&](FarwireTunnels& t) {
    auto it = t.find(key);
    if (it == t.end()) return;
    for (const auto& c : it->second) out.push_back(c->LinkKey());
  });
  return out;
}

api::FarwireExtraPort port(std::string id, std::string protocol = "tcp") {
  api::FarwireExtraPort p;
  p.id = std::move(id);
  p.protocol = std::move(protocol);
  p.local_port = 27016;
  p.remote_port = 41016;
  return p;
}

// Server 12 of the signed-in account has tunnel "tun-12" on node-1; the agent API knows the
// tunnels in `known_`, and its extra-port routes answer what the test sets.
class ExtraPortsTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 1, .email = kOwner, .password = "pw"});
    api_.UpdateAccount(kOwner, [](kv::testing::FakeAccount& a) {
      a.server_tunnels[12] = {{"success", true},
                              {"tunnel_id", "tun-12"},
                              {"status", "active"},
                              {"control_host", " node-1.example:7000 "},
                              {"control_token", "ctl-12"}};
    });
    session::State s{.email = kOwner, .token = api_.IssueToken(kOwner), .device_id = "dev"};
    client_ = std::make_shared<api::Client>(
        api::NewAccountHTTPClient(), s, "",
        api::ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()});
    ASSERT_TRUE(session::SaveFarwireToken(*store_, "fw-token"));
    registry_.SetFarwireConnectorFactory(factory_);

    auto& fw = fw_.Primary();
    fw.Route("GET /api/agent/tunnel/{id}", [this](net::Request& r) {
      if (r.Param("id") != known_) return FakeResponse::Json({{"error", "no such tunnel"}}, 404);
      return FakeResponse::Json({{"success", true}, {"tunnel", {{"id", known_}}}});
    });
    fw.Route("GET /api/agent/tunnel/{id}/extra-ports", [this](net::Request& r) {
      if (r.Param("id") != known_) return FakeResponse::Json({{"error", "no such tunnel"}}, 404);
      return list_reply_;
    });
    fw.Route("POST /api/agent/tunnel/{id}/extra-ports", [this](net::Request& r) {
      added_.push_back(*base::ParseJson(r.body));
      return add_reply_;
    });
    fw.Route("DELETE /api/agent/tunnel/{id}/extra-ports/{port}", [this](net::Request& r) {
      deleted_.push_back(r.Param("id") + "/" + r.Param("port"));
      return FakeResponse::Json(base::Json::object());
    });
  }

  FakeAccountAPI api_;
  FakeFarwireAPI fw_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<FakeTunnelFactory> factory_ = std::make_shared<FakeTunnelFactory>();
  // Where the registry's router keeps the service token.
  std::shared_ptr<session::Store> store_ = std::make_shared<session::Store>();
  Registry registry_{nullptr,
                     {.farwire = std::make_shared<api::FarwireRouter>(api::FarwireRouter::Options{
                          .pinned = fw_.PrimaryURL(), .store = store_})}};
  Context ctx_ = Context::Background();

  // Written before the routes run; read by them on the server's threads after.
  std::string known_ = "tun-12";
  FakeResponse list_reply_ = FakeResponse::Json(base::Json::object());
  FakeResponse add_reply_ = FakeResponse::Json(base::Json::object());
  std::vector<base::Json> added_;
  std::vector<std::string> deleted_;
};

TEST_F(ExtraPortsTest, WithoutAFarwireLinkNothingIsAsked) {
  ASSERT_TRUE(session::SaveFarwireToken(*store_, ""));
  auto list = registry_.ListExtraPortsForServer(ctx_, client_, 12);
  EXPECT_FALSE(list.ok);
  EXPECT_TRUE(list.needs_reconnect);
  EXPECT_EQ(list.error, "Reconnect farwire to manage extra ports.");
  auto add = registry_.AddExtraPortForServer(ctx_, client_, 12, 27016, "tcp", "");
  EXPECT_EQ(add.message, "Reconnect farwire to manage extra ports.");
  EXPECT_TRUE(add.needs_reconnect);
  // A port without id is refused before anything else.
  auto remove = registry_.RemoveExtraPortForServer(ctx_, client_, 12, port(" "));
  EXPECT_EQ(remove.message, "Invalid extra port.");
  EXPECT_FALSE(remove.needs_reconnect);
  EXPECT_EQ(api_.Count("GET /api/v1/tunnels"), 0);
  EXPECT_EQ(fw_.Primary().Count("GET /api/agent/tunnel/{id}/extra-ports"), 0);
}

TEST_F(ExtraPortsTest, AServerWithoutTunnelMustTurnItOnFirst) {
  auto list = registry_.ListExtraPortsForServer(ctx_, client_, 13);
  EXPECT_TRUE(list.needs_tunnel);
  EXPECT_FALSE(list.tunnel_was_stale);
  EXPECT_EQ(list.error, "Enable farwire for this server to add extra ports.");
  EXPECT_EQ(registry_.AddExtraPortForServer(ctx_, client_, 13, 1, "", "").message,
            "Enable farwire for this server to add extra ports.");
  EXPECT_EQ(registry_.RemoveExtraPortForServer(ctx_, client_, 13, port("ep1")).message,
            "Enable farwire for this server first.");
}

TEST_F(ExtraPortsTest, TheCountIsTheServicesUnlessItGivesNone) {
  base::Json ports = base::Json::array({{{"id", "a"}, {"remote_port", 41001}},
                                        {{"id", "b"}, {"remote_port", 41002}},
                                        {{"id", "c"}, {"remote_port", 41003}}});
  struct Case {
    int count;
    std::int64_t want;
  } cases[] = {{0, 3}, {5, 5}};
  for (const auto& c : cases) {
    list_reply_ = FakeResponse::Json({{"ports", ports}, {"limit", 10}, {"count", c.count}});
    auto list = registry_.ListExtraPortsForServer(ctx_, client_, 12);
    ASSERT_TRUE(list.ok) << list.error;
    ASSERT_EQ(list.ports.size(), 3u);
    EXPECT_EQ(list.ports[1].id, "b");
    EXPECT_EQ(list.limit, 10);
    EXPECT_EQ(list.count, c.want);
  }
  list_reply_ = FakeResponse::Json({{"error", "Extra ports are a paid feature."}});
  auto refused = registry_.ListExtraPortsForServer(ctx_, client_, 12);
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.needs_reconnect);
  EXPECT_EQ(refused.error, "Extra ports are a paid feature.");
}

TEST_F(ExtraPortsTest, ARefusedTokenAsksForANewLink) {
  list_reply_ = FakeResponse::Json({{"error", "bad token"}}, 401);
  auto list = registry_.ListExtraPortsForServer(ctx_, client_, 12);
  EXPECT_FALSE(list.ok);
  EXPECT_TRUE(list.needs_reconnect);
  EXPECT_EQ(list.error, api::ErrFarwireTokenInvalid.name);
  EXPECT_EQ(session::LoadFarwireToken(*store_), "");
}

TEST_F(ExtraPortsTest, AGhostTunnelIsRemovedHereOnlyWhenTheAccountForgetsIt) {
  ASSERT_TRUE(registry_.StartFarwireTunnel(
      "server:12", 25565, "tcp", {},
      api::TunnelInfo{.tunnel_id = "tun-12", .control_host = "node-1", .protocol = "tcp"}));
  known_ = "gone";

  // The account refuses the delete: the not-found text, and no stale flags.
  api_.FailNext("DELETE /api/v1/tunnels", 1, 500, R"({"error":"busy"})");
  auto kept = registry_.ListExtraPortsForServer(ctx_, client_, 12);
  EXPECT_FALSE(kept.needs_tunnel);
  EXPECT_FALSE(kept.tunnel_was_stale);
  EXPECT_NE(kept.error.find(api::ErrFarwireNotFound.name), std::string::npos) << kept.error;
  EXPECT_FALSE(registry_.HasFarwireTunnel("server:12"));

  auto stale = registry_.ListExtraPortsForServer(ctx_, client_, 12);
  EXPECT_TRUE(stale.needs_tunnel);
  EXPECT_TRUE(stale.tunnel_was_stale);
  EXPECT_EQ(stale.error, kStale);
  EXPECT_EQ(api_.Count("DELETE /api/v1/tunnels"), 2);
  // The record is gone: the next listing finds no tunnel.
  EXPECT_EQ(registry_.ListExtraPortsForServer(ctx_, client_, 12).error,
            "Enable farwire for this server to add extra ports.");
}

TEST_F(ExtraPortsTest, AnAddSendsTcpForABlankProtocolAndRelaysOnlyARunningTunnel) {
  add_reply_ = FakeResponse::Json(
      {{"port",
        {{"id", "ep7"}, {"local_port", 27016}, {"remote_port", 41016}, {"protocol", "both"}}}});
  auto idle = registry_.AddExtraPortForServer(ctx_, client_, 12, 27016, "  ", " Query ");
  ASSERT_TRUE(idle.ok) << idle.message;
  EXPECT_EQ(idle.message, "");
  ASSERT_TRUE(idle.port.has_value());
  EXPECT_EQ(idle.port->id, "ep7");
  ASSERT_EQ(added_.size(), 1u);
  EXPECT_EQ(added_[0],
            base::Json({{"local_port", 27016}, {"protocol", "tcp"}, {"label", "Query"}}));
  EXPECT_TRUE(factory_->Relays().empty());

  ASSERT_TRUE(registry_.StartFarwireTunnel(
      "server:12", 25565, "tcp", {},
      api::TunnelInfo{.tunnel_id = "tun-12", .control_host = "node-1", .protocol = "tcp"}));
  ASSERT_TRUE(registry_.AddExtraPortForServer(ctx_, client_, 12, 27016, "both", "").ok);
  EXPECT_EQ(extraPortsRegistered(registry_, "server:12"),
            (std::vector<std::string>{"server:12:tcp", "server:12:extra:ep7:tcp",
                                      "server:12:extra:ep7:udp"}));
  auto relays = factory_->Relays();
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].tunnel_id, "tun-12");
  EXPECT_EQ(relays[0].control_host, "node-1.example:7000");
  EXPECT_EQ(relays[0].control_token, "ctl-12");

  ASSERT_TRUE(registry_.RemoveExtraPortForServer(ctx_, client_, 12, port("ep7", "both")).ok);
  EXPECT_EQ(deleted_, (std::vector<std::string>{"tun-12/ep7"}));
  EXPECT_EQ(extraPortsRegistered(registry_, "server:12"),
            (std::vector<std::string>{"server:12:tcp"}));
}

TEST_F(ExtraPortsTest, AnAddWhoseRelayDoesNotStartIsNoSuccess) {
  add_reply_ = FakeResponse::Json(
      {{"port",
        {{"id", "ep7"}, {"local_port", 27016}, {"remote_port", 41016}, {"protocol", "both"}}}});
  ASSERT_TRUE(registry_.StartFarwireTunnel(
      "server:12", 25565, "tcp", {},
      api::TunnelInfo{.tunnel_id = "tun-12", .control_host = "node-1", .protocol = "tcp"}));
  factory_->FailRelays("udp");
  auto add = registry_.AddExtraPortForServer(ctx_, client_, 12, 27016, "both", "");
  EXPECT_FALSE(add.ok);
  EXPECT_TRUE(add.message.starts_with("The extra port was added, but its relay did not start: "))
      << add.message;
  EXPECT_FALSE(add.needs_reconnect);
  // The port is on the service all the same.
  ASSERT_TRUE(add.port.has_value());
  EXPECT_EQ(add.port->id, "ep7");
  EXPECT_EQ(added_.size(), 1u);
  EXPECT_EQ(extraPortsRegistered(registry_, "server:12"),
            std::vector<std::string>{"server:12:tcp"});
}

TEST_F(ExtraPortsTest, AServiceRefusalReachesTheUser) {
  add_reply_ = FakeResponse::Json({{"error", "Port limit reached."}});
  auto add = registry_.AddExtraPortForServer(ctx_, client_, 12, 27016, "udp", "");
  EXPECT_FALSE(add.ok);
  EXPECT_EQ(add.message, "Port limit reached.");
  EXPECT_FALSE(add.needs_reconnect);
  add_reply_ = FakeResponse{500, "", {}};
  add = registry_.AddExtraPortForServer(ctx_, client_, 12, 27016, "udp", "");
  EXPECT_FALSE(add.ok);
  EXPECT_FALSE(add.message.empty());
  EXPECT_FALSE(add.needs_reconnect);
}

TEST_F(ExtraPortsTest, AStoredTunnelIsLookedUpAtMostOncePerInterval) {
  EXPECT_FALSE(registry_.VerifyStoredTunnel(ctx_, client_, 12, 0ms));
  EXPECT_FALSE(registry_.VerifyStoredTunnel(ctx_, client_, 12, 0ms));
  EXPECT_EQ(api_.Count("GET /api/v1/tunnels"), 1);
  EXPECT_EQ(fw_.Primary().Count("GET /api/agent/tunnel/{id}"), 1);

  // A negative interval always looks; a ghost goes.
  known_ = "gone";
  EXPECT_TRUE(registry_.VerifyStoredTunnel(ctx_, client_, 12, -1ms));
  EXPECT_EQ(api_.Count("GET /api/v1/tunnels"), 2);
  EXPECT_EQ(api_.Count("DELETE /api/v1/tunnels"), 1);
  EXPECT_FALSE(registry_.VerifyStoredTunnel(ctx_, nullptr, 12, -1ms));
}

// A front end in front of a daemon: every tunnel action of the extra-port operations goes to
// the actions it hands in (the daemon's), none to this process's registry.
TEST_F(ExtraPortsTest, TheTunnelActionsGoWhereTheCallerSends) {
  add_reply_ = FakeResponse::Json(
      {{"port",
        {{"id", "ep7"}, {"local_port", 27016}, {"remote_port", 41016}, {"protocol", "udp"}}}});
  std::vector<std::string> asked;
  bool daemon_has_tunnel = false;
  const TunnelActions daemon{
      .has_tunnel =
          [&](const std::string& key) {
            asked.push_back("has " + key);
            return daemon_has_tunnel;
          },
      .start_relay = [&](const std::string& key, const std::string& tunnel_id,
                         const std::string& host, const std::string& token,
                         const api::FarwireExtraPort& p) -> Status {
        asked.push_back("start " + key + " " + tunnel_id + " " + host + " " + token + " " + p.id);
        return Ok();
      },
      .stop_relay =
          [&](const std::string& key, const api::FarwireExtraPort& p) {
            asked.push_back("stop " + key + " " + p.id);
          },
      .stop_tunnel = [&](const std::string& key) { asked.push_back("down " + key); }};

  // No tunnel runs in the daemon: the port is added on the service only.
  ASSERT_TRUE(registry_.AddExtraPortForServer(ctx_, client_, 12, 27016, "udp", "", &daemon).ok);
  daemon_has_tunnel = true;
  ASSERT_TRUE(registry_.AddExtraPortForServer(ctx_, client_, 12, 27016, "udp", "", &daemon).ok);
  ASSERT_TRUE(registry_.RemoveExtraPortForServer(ctx_, client_, 12, port("ep7"), &daemon).ok);
  known_ = "gone";
  EXPECT_TRUE(registry_.VerifyStoredTunnel(ctx_, client_, 12, -1ms, &daemon));
  EXPECT_EQ(asked,
            (std::vector<std::string>{"has server:12", "has server:12",
                                      "start server:12 tun-12 node-1.example:7000 ctl-12 ep7",
                                      "stop server:12 ep7", "down server:12"}));
  EXPECT_TRUE(factory_->Relays().empty());
}

}  // namespace
}  // namespace kv::tunnel
