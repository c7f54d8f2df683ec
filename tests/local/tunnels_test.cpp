// The Manager's tunnel registry against a recording stand-in for the tunnel client.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "local/helpers.h"
#include "local/manager.h"
#include "support/fake_tunnels.h"

namespace kv::local {
namespace {

using kv::testing::FakeTunnelFactory;
using kv::testing::RecordingConnector;

std::string errorOf(const Status& st) { return st ? "" : st.error().What(); }

api::TunnelInfo record() {
  api::TunnelInfo t;
  t.id = "41";
  t.tunnel_id = "tun-1";
  t.control_host = "node-1.example";
  t.control_token = "ctl-token";
  t.protocol = "tcp";
  return t;
}

api::FarwireExtraPort extraPort(std::string id, std::string protocol, int local = 25566,
                                int remote = 41000) {
  api::FarwireExtraPort p;
  p.id = std::move(id);
  p.protocol = std::move(protocol);
  p.local_port = local;
  p.remote_port = remote;
  return p;
}

// Link keys of what runs under `key`, in order.
std::vector<std::string> registered(Manager& m, const std::string& key) {
  std::vector<std::string> out;
  m.WithFarwireTunnels([&](FarwireTunnels& t) {
    auto it = t.find(key);
    if (it == t.end()) return;
    for (const auto& c : it->second) out.push_back(c->SpecKey());
  });
  return out;
}

class TunnelRegistryTest : public testing::RuntimeTest {
 protected:
  void SetUp() override { manager_.SetFarwireConnectorFactory(factory_); }

  std::shared_ptr<FakeTunnelFactory> factory_ = std::make_shared<FakeTunnelFactory>();
  Manager manager_{Manager::Options{.stop_grace = std::chrono::milliseconds(300)}};
};

TEST(TunnelProtocolsTest, ProtocolTextsExpandTcpFirst) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"tcp"}},
      {" TCP ", {"tcp"}},
      {"udp", {"udp"}},
      {"Both", {"tcp", "udp"}},
      {"tcp/udp", {"tcp", "udp"}},
      {"UDP/TCP", {"tcp", "udp"}},
  };
  for (const auto& c : cases) {
    auto got = expandFarwireProtocols(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  auto bad = expandFarwireProtocols(" Sctp ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "unsupported farwire protocol:  Sctp ");
}

TEST(TunnelRegistryBareTest, WithoutATunnelClientAStartFailsAndRegistersNothing) {
  Manager m;
  EXPECT_EQ(errorOf(m.StartFarwireTunnel("service:webpanel", 8090, "tcp", {}, record())),
            "Farwire tunnels are not available in this version yet");
  EXPECT_FALSE(m.HasFarwireTunnel("service:webpanel"));
  EXPECT_EQ(
      errorOf(m.StartExtraPortRelay("server:12", "tun-1", "node", "tok", extraPort("ep1", "tcp"))),
      "Farwire tunnels are not available in this version yet");
  m.WithFarwireTunnels([](FarwireTunnels& t) { EXPECT_TRUE(t.empty()); });
}

TEST_F(TunnelRegistryTest, AStartChecksItsRecordAndHandsTheClientWhatItSettled) {
  struct Case {
    std::string name;
    std::function<void(api::TunnelInfo&)> edit;
    int port = 25565;
    std::string protocol = "";
    std::string error = "";
    std::string tunnel_id = "tun-1";
    std::string host = "node-1.example";
    std::string want_protocol = "tcp";
  } cases[] = {
      {.name = "farwire id stands in",
       .edit =
           [](auto& t) {
             t.tunnel_id = "  ";
             t.farwire_id = "fw-9";
           },
       .tunnel_id = "fw-9"},
      {.name = "record id last", .edit = [](auto& t) { t.tunnel_id = ""; }, .tunnel_id = "41"},
      {.name = "no id",
       .edit =
           [](auto& t) {
             t.tunnel_id = "";
             t.id = " ";
           },
       .error = "missing tunnel id"},
      {.name = "ip stands in for the control host",
       .edit =
           [](auto& t) {
             t.control_host = " ";
             t.ip = " 203.0.113.5 ";
           },
       .host = "203.0.113.5"},
      {.name = "no control host",
       .edit = [](auto& t) { t.control_host = ""; },
       .error = "control host is not ready yet"},
      {.name = "port 0", .edit = [](auto&) {}, .port = 0, .error = "invalid local port"},
      {.name = "port 65536", .edit = [](auto&) {}, .port = 65536, .error = "invalid local port"},
      {.name = "argument protocol",
       .edit = [](auto&) {},
       .protocol = " TCP/UDP ",
       .want_protocol = "tcp/udp"},
      {.name = "record protocol",
       .edit = [](auto& t) { t.protocol = " UDP "; },
       .want_protocol = "udp"},
      {.name = "no protocol at all", .edit = [](auto& t) { t.protocol = ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = record();
    c.edit(t);
    std::string key = "server:" + std::to_string(&c - cases);
    auto st = manager_.StartFarwireTunnel(key, c.port, c.protocol, {}, t);
    auto got = factory_->LastStart(key);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(st), c.error);
      EXPECT_FALSE(got.has_value());
      EXPECT_FALSE(manager_.HasFarwireTunnel(key));
      continue;
    }
    ASSERT_EQ(errorOf(st), "");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->request.tunnel_id, c.tunnel_id);
    EXPECT_EQ(got->request.control_host, c.host);
    EXPECT_EQ(got->request.local_port, c.port);
    EXPECT_EQ(got->request.protocol, c.want_protocol);
    EXPECT_EQ(got->request.record.control_token, "ctl-token");
    EXPECT_TRUE(manager_.HasFarwireTunnel(key));
  }
  // "tcp/udp" came up as two connectors.
  EXPECT_EQ(registered(manager_, "server:7"),
            (std::vector<std::string>{"server:7:tcp", "server:7:udp"}));
}

TEST_F(TunnelRegistryTest, ASecondStartReplacesTheFirstOnlyOnceItsConnectorsRun) {
  ASSERT_TRUE(manager_.StartFarwireTunnel("service:webpanel", 8090, "tcp", {}, record()));
  auto first = factory_->LastStart("service:webpanel")->connectors.at(0);

  // The old connector still runs while the new one is being made.
  factory_->OnStart([&](const FarwireTunnelStart&) { EXPECT_EQ(first->Stops(), 0); });
  ASSERT_TRUE(manager_.StartFarwireTunnel("service:webpanel", 8091, "tcp", {}, record()));
  auto second = factory_->LastStart("service:webpanel")->connectors.at(0);
  EXPECT_EQ(first->Stops(), 1);
  EXPECT_EQ(second->Stops(), 0);

  // A failed start leaves what runs alone.
  factory_->OnStart({});
  factory_->FailNextStart("dial tcp: connection refused");
  EXPECT_EQ(errorOf(manager_.StartFarwireTunnel("service:webpanel", 8092, "tcp", {}, record())),
            "dial tcp: connection refused");
  EXPECT_EQ(second->Stops(), 0);
  EXPECT_EQ(registered(manager_, "service:webpanel"),
            std::vector<std::string>{"service:webpanel:tcp"});

  manager_.StopFarwireTunnels();
  EXPECT_EQ(second->Stops(), 1);
  EXPECT_FALSE(manager_.HasFarwireTunnel("service:webpanel"));
}

TEST_F(TunnelRegistryTest, AStartThatMeetsTheShutdownStopsWhatItStarted) {
  factory_->OnStart([&](const FarwireTunnelStart&) { manager_.KillAll(); });
  EXPECT_EQ(errorOf(manager_.StartFarwireTunnel("server:12", 25565, "tcp", {}, record())),
            "Kestrova is shutting down");
  auto made = factory_->LastStart("server:12");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->connectors.at(0)->Stops(), 1);
  EXPECT_FALSE(manager_.HasFarwireTunnel("server:12"));

  factory_->OnStart({});
  EXPECT_EQ(errorOf(manager_.StartFarwireTunnel("server:13", 25565, "tcp", {}, record())),
            "Kestrova is shutting down");
  EXPECT_FALSE(factory_->LastStart("server:13").has_value());
  EXPECT_EQ(errorOf(manager_.StartExtraPortRelay("server:12", "tun-1", "node", "tok",
                                                 extraPort("ep1", "tcp"))),
            "Kestrova is shutting down");
}

TEST_F(TunnelRegistryTest, ClientModeHandsEveryRegistryOperationToTheDaemon) {
  std::vector<std::string> calls;
  std::string answer;  // "" succeeds
  manager_.SetExternallyOwned(true);
  manager_.SetActionDelegate([&](int id, const std::string& action, const std::string& arg) {
    calls.push_back(std::to_string(id) + " " + action + " " + arg);
    return answer.empty() ? Ok() : Status(Fail(answer));
  });
  manager_.WithFarwireTunnels(
      [](FarwireTunnels& t) { t["server:12"] = {std::make_shared<RecordingConnector>("x")}; });

  EXPECT_TRUE(manager_.HasFarwireTunnel("service:webpanel"));
  ASSERT_TRUE(manager_.StartFarwireTunnel("server:12", 25565, "both", {}, record()));
  manager_.StopFarwireTunnel("server:12");
  ASSERT_TRUE(
      manager_.StartExtraPortRelay("server:12", "tun-1", "node", "tok", extraPort("ep1", "udp")));
  manager_.StopExtraPortRelay("server:12", extraPort("ep1", "udp"));
  answer = "daemon: connector is not running";
  EXPECT_FALSE(manager_.HasFarwireTunnel("server:12"));
  answer = "daemon: service tunnel is not active yet";
  EXPECT_EQ(errorOf(manager_.StartFarwireTunnel("service:mysql", 3306, "tcp", {}, record())),
            "daemon: service tunnel is not active yet");

  std::string port = R"({"id":"ep1","local_port":25566,"remote_port":41000,"protocol":"udp"})";
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "0 tunnel-status service:webpanel",
                       "0 tunnel-start server:12",
                       "0 tunnel-stop server:12",
                       R"(0 tunnel-extra-start {"Key":"server:12","Port":)" + port + "}",
                       R"(0 tunnel-extra-stop {"Key":"server:12","Port":)" + port + "}",
                       "0 tunnel-status server:12",
                       "0 tunnel-start service:mysql",
                   }));
  // Nothing ran locally.
  EXPECT_TRUE(factory_->Starts().empty());
  EXPECT_EQ(registered(manager_, "server:12"), std::vector<std::string>{"x"});
}

TEST_F(TunnelRegistryTest, ClientModeWithoutADelegateKeepsTheRegistryLocal) {
  manager_.SetExternallyOwned(true);
  ASSERT_TRUE(manager_.StartFarwireTunnel("server:12", 25565, "tcp", {}, record()));
  EXPECT_EQ(registered(manager_, "server:12"), std::vector<std::string>{"server:12:tcp"});
  // The question is the daemon's to answer, and there is none.
  EXPECT_FALSE(manager_.HasFarwireTunnel("server:12"));
  EXPECT_EQ(errorOf(manager_.StartExtraPortRelay("server:12", "tun-1", "node", "tok",
                                                 extraPort("ep1", "tcp"))),
            "daemon control is unavailable");
  manager_.StopFarwireTunnel("server:12");
  EXPECT_TRUE(registered(manager_, "server:12").empty());
}

TEST_F(TunnelRegistryTest, AnExtraPortRefusesWhatCannotBeRelayed) {
  struct Case {
    std::string tunnel_id, host;
    api::FarwireExtraPort port;
    std::string error;
  } cases[] = {
      {"tun-1", "  ", extraPort("ep1", "tcp"), "control host is not ready yet"},
      {" ", "node", extraPort("ep1", "tcp"), "missing tunnel id"},
      {"tun-1", "node", extraPort("ep1", "tcp", 0), "invalid extra port"},
      {"tun-1", "node", extraPort("ep1", "tcp", 25566, 0), "invalid extra port"},
      {"tun-1", "node", extraPort("ep1", "tcp", 25566, 70000), "invalid extra port"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        errorOf(manager_.StartExtraPortRelay("server:12", c.tunnel_id, c.host, "tok", c.port)),
        c.error);
  }
  EXPECT_TRUE(factory_->Relays().empty());

  factory_->FailRelays("tcp");
  factory_->FailRelays("udp");
  EXPECT_EQ(errorOf(manager_.StartExtraPortRelay("server:12", "tun-1", "node", "tok",
                                                 extraPort("ep1", "both"))),
            "failed to start extra port relay");
  EXPECT_TRUE(registered(manager_, "server:12").empty());
}

TEST_F(TunnelRegistryTest, ExtraPortRelaysRunBesideTheTunnelAndGoOneByOne) {
  ASSERT_TRUE(manager_.StartFarwireTunnel("server:12", 25565, "tcp", {}, record()));
  auto main = factory_->LastStart("server:12")->connectors.at(0);

  ASSERT_TRUE(manager_.StartExtraPortRelay("server:12", "tun-1", " node-2 ", "tok",
                                           extraPort(" ep7 ", "both")));
  // No id: the public port names it; an unknown protocol is relayed as tcp.
  ASSERT_TRUE(manager_.StartExtraPortRelay("server:12", "tun-1", "node-2", "tok",
                                           extraPort("", "quic", 27016, 41001)));
  EXPECT_EQ(registered(manager_, "server:12"),
            (std::vector<std::string>{"server:12:tcp", "server:12:extra:ep7:tcp",
                                      "server:12:extra:ep7:udp", "server:12:extra:41001:tcp"}));
  auto relays = factory_->Relays();
  ASSERT_EQ(relays.size(), 3u);
  EXPECT_EQ(relays[1].control_host, "node-2");
  EXPECT_EQ(relays[1].tunnel_id, "tun-1");
  EXPECT_EQ(relays[1].control_token, "tok");
  EXPECT_EQ(relays[1].local_port, 25566);
  EXPECT_EQ(relays[1].remote_port, 41000);
  EXPECT_EQ(relays[1].protocol, "udp");
  EXPECT_EQ(relays[1].extra_port_id, "ep7");

  // Starting a port again replaces its relays only.
  auto old = factory_->RelayConnectors();
  ASSERT_TRUE(manager_.StartExtraPortRelay("server:12", "tun-1", "node-2", "tok",
                                           extraPort("ep7", "both")));
  EXPECT_EQ(old[0]->Stops(), 1);
  EXPECT_EQ(old[1]->Stops(), 1);
  EXPECT_EQ(old[2]->Stops(), 0);
  EXPECT_EQ(main->Stops(), 0);

  // A relay half up is still a start.
  factory_->FailRelays("udp");
  ASSERT_TRUE(manager_.StartExtraPortRelay("server:12", "tun-1", "node-2", "tok",
                                           extraPort("ep8", "both")));
  EXPECT_EQ(registered(manager_, "server:12").back(), "server:12:extra:ep8:tcp");

  manager_.StopExtraPortRelay("server:12", extraPort("ep7", "both"));
  manager_.StopExtraPortRelay("server:99", extraPort("ep7", "both"));
  EXPECT_EQ(registered(manager_, "server:12"),
            (std::vector<std::string>{"server:12:tcp", "server:12:extra:41001:tcp",
                                      "server:12:extra:ep8:tcp"}));
  EXPECT_EQ(main->Stops(), 0);
  EXPECT_TRUE(manager_.HasFarwireTunnel("server:12"));

  // Stopping the tunnel takes its relays along.
  manager_.StopFarwireTunnel("server:12");
  for (const auto& c : factory_->RelayConnectors()) EXPECT_EQ(c->Stops(), 1) << c->SpecKey();
  EXPECT_EQ(main->Stops(), 1);
}

}  // namespace
}  // namespace kv::local
