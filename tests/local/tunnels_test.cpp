// The Manager's tunnel registry against a recording stand-in for the tunnel client.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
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
    for (const auto& c : it->second) out.push_back(c->LinkKey());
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

TEST(TunnelKeysTest, LinkKeysBelongToTheirTunnel) {
  struct Case {
    std::string key, parent;
  } cases[] = {
      {"server:12:tcp", "server:12"},
      {"server:12:udp", "server:12"},
      {"server:12:extra:ep7:udp", "server:12"},
      {"server:12:extra:41001:tcp", "server:12"},
      {"service:webpanel:tcp", "service:webpanel"},
      {"service:webpanel", "service:webpanel"},
      // Only one protocol suffix of each kind comes off, tcp before udp.
      {"server:1:udp:tcp", "server:1"},
      {"server:1:tcp:udp", "server:1:tcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(farwireParentKey(c.key), c.parent) << c.key;
}

TEST(TunnelLocalHostTest, OnlyLocalAddressesArePrescribed) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" LOCALHOST ", "127.0.0.1"},
      {"10.1.2.3", "10.1.2.3"},
      {"172.31.255.254", "172.31.255.254"},
      {"192.168.0.10", "192.168.0.10"},
      {"100.64.0.1", "100.64.0.1"},
      {"100.127.255.254", "100.127.255.254"},
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:192.168.1.5", "192.168.1.5"},
      {"::1", "::1"},
      {"172.32.0.1", std::nullopt},
      {"172.15.0.1", std::nullopt},
      {"100.128.0.1", std::nullopt},
      {"203.0.113.5", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"fd00::1", std::nullopt},
      {"fe80::1", std::nullopt},
      {"gamepc", std::nullopt},
      {"192.168.1.5:25565", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeFarwireLocalHost(c.text), c.want) << c.text;
}

TEST(TunnelLinksTest, MainLinksFirstThenEachExtraPortThatCanBeRelayed) {
  std::vector<api::FarwireExtraPort> ports{
      extraPort(" ep1 ", "both", 25566, 41000),
      extraPort("ep2", "tcp", 0, 41001),  // no local port: skipped
      extraPort("", "quic", 27016, 41002),
      extraPort("ep4", "udp", 27017, 0),  // no public port: skipped
  };
  auto targets = farwireTunnelLinks("server:12", 25565, "tcp/udp", "10.0.0.7", ports);
  ASSERT_TRUE(targets.has_value());
  std::vector<std::string> keys;
  for (const auto& s : *targets) {
    keys.push_back(s.key + (s.required ? " required" : "") + " " + std::to_string(s.local_port) +
                   " " + s.protocol + " " + std::to_string(s.remote_port) + " " + s.extra_port_id +
                   " " + s.local_host);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "server:12:tcp required 25565 tcp 0  10.0.0.7",
                      "server:12:udp required 25565 udp 0  10.0.0.7",
                      "server:12:extra:ep1:tcp 25566 tcp 41000 ep1 10.0.0.7",
                      "server:12:extra:ep1:udp 25566 udp 41000 ep1 10.0.0.7",
                      "server:12:extra:41002:tcp 27016 tcp 41002  10.0.0.7",
                  }));
  auto bad = farwireTunnelLinks("server:12", 25565, "sctp", "", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "unsupported farwire protocol: sctp");
}

TEST(TunnelLinksTest, TheBedrockSinglePortModeIsAskedByFlagOrPreset) {
  struct Case {
    std::string name;
    std::function<void(api::TunnelInfo&)> edit;
    bool want;
  } cases[] = {
      {"nothing", [](auto&) {}, false},
      {"flag on", [](auto& t) { t.nethernet_single_port = true; }, true},
      {"flag off beats the preset",
       [](auto& t) {
         t.nethernet_single_port = false;
         t.game_preset_id = "d93e3e08-7d17-4ad5-9ac8-c9986e306e44";
       },
       false},
      {"preset id, any case",
       [](auto& t) { t.game_preset_id = " D93E3E08-7D17-4AD5-9AC8-C9986E306E44 "; }, true},
      {"preset record id",
       [](auto& t) {
         t.game_preset = api::FwGamePreset{.id = "d93e3e08-7d17-4ad5-9ac8-c9986e306e44"};
       },
       true},
      {"preset slug",
       [](auto& t) { t.game_preset = api::FwGamePreset{.slug = " Minecraft-Bedrock-NetherNet "}; },
       true},
      {"another preset", [](auto& t) { t.game_preset = api::FwGamePreset{.slug = "minecraft"}; },
       false},
  };
  for (const auto& c : cases) {
    auto t = record();
    c.edit(t);
    EXPECT_EQ(netherNetTunnelRequested(t), c.want) << c.name;
  }
}

TEST(TunnelRegistryBareTest, WithoutATunnelClientAStartFailsAndRegistersNothing) {
  Manager m;
  EXPECT_EQ(errorOf(m.StartFarwireTunnel("service:webpanel", 8090, "tcp", {}, record())),
            "the Farwire tunnel client is not running");
  EXPECT_FALSE(m.HasFarwireTunnel("service:webpanel"));
  EXPECT_EQ(
      errorOf(m.StartExtraPortRelay("server:12", "tun-1", "node", "tok", extraPort("ep1", "tcp"))),
      "the Farwire tunnel client is not running");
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

TEST_F(TunnelRegistryTest, TelemetryFollowsTheKeysThatComeAndGo) {
  std::vector<std::string> events;
  manager_.SetFarwireTelemetry(
      {.session_start = [&](const std::string& k,
                            const std::string& p) { events.push_back("start " + k + " " + p); },
       .session_end = [&](const std::string& k,
                          const std::string& r) { events.push_back("end " + k + " " + r); }});
  ASSERT_TRUE(manager_.StartFarwireTunnel("server:12", 25565, "Both", {}, record()));
  ASSERT_TRUE(manager_.StartFarwireTunnel("service:webpanel", 8090, "", {}, record()));
  manager_.StopFarwireTunnel("server:99");  // not registered: nothing to end
  manager_.StopFarwireTunnel("server:12");
  manager_.StopFarwireTunnels();
  EXPECT_EQ(events, (std::vector<std::string>{
                        "start server:12 both",
                        "start service:webpanel tcp",
                        "end server:12 user_stop",
                        "end service:webpanel user_stop",
                    }));
}

TEST_F(TunnelRegistryTest, AConnectorThatGaveUpLeavesTheRegistry) {
  std::vector<std::string> ended;
  manager_.SetFarwireTelemetry({.session_end = [&](const std::string& k, const std::string& r) {
    ended.push_back(k + " " + r);
  }});
  ASSERT_TRUE(manager_.StartFarwireTunnel("server:12", 25565, "both", {}, record()));
  auto links = factory_->LastStart("server:12")->connectors;
  testing::RuntimeAccess::ForgetFarwireConnector(manager_, "server:12", links.at(0).get());
  EXPECT_EQ(registered(manager_, "server:12"), std::vector<std::string>{"server:12:udp"});
  EXPECT_TRUE(manager_.HasFarwireTunnel("server:12"));
  EXPECT_TRUE(ended.empty());
  // Forgetting one twice, or one of another key, changes nothing.
  testing::RuntimeAccess::ForgetFarwireConnector(manager_, "server:12", links.at(0).get());
  testing::RuntimeAccess::ForgetFarwireConnector(manager_, "server:13", links.at(1).get());
  EXPECT_TRUE(manager_.HasFarwireTunnel("server:12"));

  testing::RuntimeAccess::ForgetFarwireConnector(manager_, "server:12", links.at(1).get());
  EXPECT_FALSE(manager_.HasFarwireTunnel("server:12"));
  EXPECT_EQ(ended, std::vector<std::string>{"server:12 reconnect_gave_up"});
  EXPECT_EQ(links.at(0)->Stops(), 0);  // it stopped on its own
}

TEST_F(TunnelRegistryTest, ARunningBedrockServerKeepsItsLinksUntilItRestarts) {
  std::string dir = ServerDir();
  testing::WriteStartScript(dir);
  auto p = manager_.GetOrCreate(12, dir, "minecraft-bedrock", 19132);
  ASSERT_TRUE(manager_.StartFarwireTunnel("server:12", 19132, "both", {}, record()));
  auto first = factory_->LastStart("server:12")->connectors;
  auto live = [](const std::string& protocol) {
    return FarwireConnectorInfo{.alive = true,
                                .tunnel_id = "tun-1",
                                .control_host = "node-1.example",
                                .protocol = protocol,
                                .local_port = 19132};
  };
  first[0]->SetInfo(live("tcp"));
  first[1]->SetInfo(live("udp"));
  manager_.SetBedrockAttempted(12, true);

  // Not running: the guard does not apply and the links are replaced.
  ASSERT_TRUE(manager_.StartFarwireTunnel("server:12", 19132, "both", {}, record()));
  auto second = factory_->LastStart("server:12")->connectors;
  EXPECT_EQ(first[0]->Stops(), 1);
  second[0]->SetInfo(live("tcp"));
  second[1]->SetInfo(live("udp"));

  ASSERT_TRUE(p->Start());
  struct Case {
    std::string name;
    std::function<void(api::TunnelInfo&)> edit;
    int port = 19132;
    std::string error;
  } cases[] = {
      {"same request", [](auto&) {}},
      {"record protocol first", [](auto& t) { t.protocol = "tcp/udp"; }},
      {"another tunnel id", [](auto& t) { t.tunnel_id = "tun-2"; }, 19132,
       "restart Bedrock to verify and apply the current NetherNet tunnel mappings"},
      {"another node", [](auto& t) { t.control_host = "node-2.example"; }, 19132,
       "restart Bedrock to verify and apply the current NetherNet tunnel mappings"},
      {"another port", [](auto&) {}, 19133,
       "restart Bedrock to verify and apply the current NetherNet tunnel mappings"},
      {"both spelled out", [](auto& t) { t.protocol = "udp/tcp"; }},
      {"an unknown protocol", [](auto& t) { t.protocol = "quic"; }, 19132,
       "restart Bedrock to verify and apply the current NetherNet tunnel mappings"},
      {"a local host the links do not use", [](auto& t) { t.local_host = "10.0.0.7"; }, 19132,
       "restart Bedrock to verify and apply the current NetherNet tunnel mappings"},
  };
  for (const auto& c : cases) {
    auto t = record();
    t.protocol = "";
    c.edit(t);
    EXPECT_EQ(errorOf(manager_.StartFarwireTunnel("server:12", c.port, "both", {}, t)), c.error)
        << c.name;
  }
  auto asked = record();
  asked.protocol = "";
  // Links that carry fewer protocols than asked, or one that lost its node, do not match.
  second[1]->SetInfo(live("tcp"));
  EXPECT_EQ(errorOf(manager_.StartFarwireTunnel("server:12", 19132, "both", {}, asked)),
            "restart Bedrock to verify and apply the current NetherNet tunnel mappings");
  auto lost = live("udp");
  lost.alive = false;
  second[1]->SetInfo(lost);
  EXPECT_EQ(errorOf(manager_.StartFarwireTunnel("server:12", 19132, "both", {}, asked)),
            "restart Bedrock to verify and apply the current NetherNet tunnel mappings");
  second[1]->SetInfo(live("udp"));
  EXPECT_EQ(factory_->Starts().size(), 2u);
  EXPECT_EQ(second[0]->Stops(), 0);

  ASSERT_TRUE(p->Kill());
  ASSERT_TRUE(testing::WaitUntil([&] { return !p->IsRunning(); }));
  ASSERT_TRUE(manager_.StartFarwireTunnel("server:12", 19132, "both", {}, record()));
  EXPECT_EQ(second[0]->Stops(), 1);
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

  // A port relayed for one of its two protocols only is a failure; the half that came up is
  // stopped again and the relays that ran stay.
  factory_->FailRelays("udp");
  ASSERT_TRUE(
      manager_.StartExtraPortRelay("server:12", "tun-1", "node-2", "tok", extraPort("ep8", "tcp")));
  auto half = errorOf(manager_.StartExtraPortRelay("server:12", "tun-1", "node-2", "tok",
                                                   extraPort("ep8", "both")));
  EXPECT_TRUE(half.starts_with("failed to start extra port relay for udp")) << half;
  EXPECT_EQ(factory_->RelayConnectors().back()->Stops(), 1);
  EXPECT_EQ(registered(manager_, "server:12").back(), "server:12:extra:ep8:tcp");
  EXPECT_EQ(factory_->RelayConnectors().at(old.size() + 2)->Stops(), 0);

  manager_.StopExtraPortRelay("server:12", extraPort("ep7", "both"));
  manager_.StopExtraPortRelay("server:99", extraPort("ep7", "both"));
  EXPECT_EQ(registered(manager_, "server:12"),
            (std::vector<std::string>{"server:12:tcp", "server:12:extra:41001:tcp",
                                      "server:12:extra:ep8:tcp"}));
  EXPECT_EQ(main->Stops(), 0);
  EXPECT_TRUE(manager_.HasFarwireTunnel("server:12"));

  // Stopping the tunnel takes its relays along.
  manager_.StopFarwireTunnel("server:12");
  for (const auto& c : factory_->RelayConnectors()) EXPECT_EQ(c->Stops(), 1) << c->LinkKey();
  EXPECT_EQ(main->Stops(), 1);
}

}  // namespace
}  // namespace kv::local
