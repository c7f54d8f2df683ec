// The tunnel registry against a recording stand-in for the tunnel client.
#include "tunnel/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "local/helpers.h"
#include "local/manager.h"
#include "support/fake_tunnels.h"
#include "support/status_text.h"

namespace kv::tunnel {

namespace testing {
// The tests' way to a connector that gave up.
struct RegistryAccess {
  static void ForgetFarwireConnector(Registry& r, const std::string& key,
                                     const FarwireConnector* connector) {
    r.forgetFarwireConnector(key, connector);
  }
};
}  // namespace testing

namespace {

using kv::testing::FakeTunnelFactory;
using kv::testing::RecordingConnector;

using kv::testing::ErrorOf;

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
std::vector<std::string> registered(Registry& m, const std::string& key) {
  std::vector<std::string> out;
  m.WithFarwireTunnels([&](FarwireTunnels& t) {
    auto it = t.find(key);
    if (it == t.end()) return;
    for (const auto& c : it->second) out.push_back(c->LinkKey());
  });
  return out;
}

class TunnelRegistryTest : public local::testing::RuntimeTest {
 protected:
  void SetUp() override { registry_.SetFarwireConnectorFactory(factory_); }

  std::shared_ptr<FakeTunnelFactory> factory_ = std::make_shared<FakeTunnelFactory>();
  std::shared_ptr<local::Manager> manager_ = std::make_shared<local::Manager>(
      local::Manager::Options{.stop_grace = std::chrono::milliseconds(300),
                              .store = std::make_shared<session::Store>()});
  Registry registry_{manager_};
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
  Registry m(nullptr);
  EXPECT_EQ(ErrorOf(m.StartFarwireTunnel("service:webpanel", 8090, "tcp", {}, record())),
            "the Farwire tunnel client is not running");
  EXPECT_FALSE(m.HasFarwireTunnel("service:webpanel"));
  EXPECT_EQ(
      ErrorOf(m.StartExtraPortRelay("server:12", "tun-1", "node", "tok", extraPort("ep1", "tcp"))),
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
    auto st = registry_.StartFarwireTunnel(key, c.port, c.protocol, {}, t);
    auto got = factory_->LastStart(key);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(st), c.error);
      EXPECT_FALSE(got.has_value());
      EXPECT_FALSE(registry_.HasFarwireTunnel(key));
      continue;
    }
    ASSERT_EQ(ErrorOf(st), "");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->request.tunnel_id, c.tunnel_id);
    EXPECT_EQ(got->request.control_host, c.host);
    EXPECT_EQ(got->request.local_port, c.port);
    EXPECT_EQ(got->request.protocol, c.want_protocol);
    EXPECT_EQ(got->request.record.control_token, "ctl-token");
    EXPECT_TRUE(registry_.HasFarwireTunnel(key));
  }
  // "tcp/udp" came up as two connectors.
  EXPECT_EQ(registered(registry_, "server:7"),
            (std::vector<std::string>{"server:7:tcp", "server:7:udp"}));
}

TEST_F(TunnelRegistryTest, ASecondStartReplacesTheFirstOnlyOnceItsConnectorsRun) {
  ASSERT_TRUE(registry_.StartFarwireTunnel("service:webpanel", 8090, "tcp", {}, record()));
  auto first = factory_->LastStart("service:webpanel")->connectors.at(0);

  // The old connector still runs while the new one is being made.
  factory_->OnStart([&](const FarwireTunnelStart&) { EXPECT_EQ(first->Stops(), 0); });
  ASSERT_TRUE(registry_.StartFarwireTunnel("service:webpanel", 8091, "tcp", {}, record()));
  auto second = factory_->LastStart("service:webpanel")->connectors.at(0);
  EXPECT_EQ(first->Stops(), 1);
  EXPECT_EQ(second->Stops(), 0);

  // A failed start leaves what runs alone.
  factory_->OnStart({});
  factory_->FailNextStart("dial tcp: connection refused");
  EXPECT_EQ(ErrorOf(registry_.StartFarwireTunnel("service:webpanel", 8092, "tcp", {}, record())),
            "dial tcp: connection refused");
  EXPECT_EQ(second->Stops(), 0);
  EXPECT_EQ(registered(registry_, "service:webpanel"),
            std::vector<std::string>{"service:webpanel:tcp"});

  registry_.StopFarwireTunnels();
  EXPECT_EQ(second->Stops(), 1);
  EXPECT_FALSE(registry_.HasFarwireTunnel("service:webpanel"));
}

TEST_F(TunnelRegistryTest, TelemetryFollowsTheKeysThatComeAndGo) {
  std::vector<std::string> events;
  registry_.SetFarwireTelemetry(
      {.session_start = [&](const std::string& k,
                            const std::string& p) { events.push_back("start " + k + " " + p); },
       .session_end = [&](const std::string& k,
                          const std::string& r) { events.push_back("end " + k + " " + r); }});
  ASSERT_TRUE(registry_.StartFarwireTunnel("server:12", 25565, "Both", {}, record()));
  ASSERT_TRUE(registry_.StartFarwireTunnel("service:webpanel", 8090, "", {}, record()));
  registry_.StopFarwireTunnel("server:99");  // not registered: nothing to end
  registry_.StopFarwireTunnel("server:12");
  registry_.StopFarwireTunnels();
  EXPECT_EQ(events, (std::vector<std::string>{
                        "start server:12 both",
                        "start service:webpanel tcp",
                        "end server:12 user_stop",
                        "end service:webpanel user_stop",
                    }));
}

TEST_F(TunnelRegistryTest, AConnectorThatGaveUpLeavesTheRegistry) {
  std::vector<std::string> ended;
  registry_.SetFarwireTelemetry({.session_end = [&](const std::string& k, const std::string& r) {
    ended.push_back(k + " " + r);
  }});
  ASSERT_TRUE(registry_.StartFarwireTunnel("server:12", 25565, "both", {}, record()));
  auto links = factory_->LastStart("server:12")->connectors;
  testing::RegistryAccess::ForgetFarwireConnector(registry_, "server:12", links.at(0).get());
  EXPECT_EQ(registered(registry_, "server:12"), std::vector<std::string>{"server:12:udp"});
  EXPECT_TRUE(registry_.HasFarwireTunnel("server:12"));
  EXPECT_TRUE(ended.empty());
  // Forgetting one twice, or one of another key, changes nothing.
  testing::RegistryAccess::ForgetFarwireConnector(registry_, "server:12", links.at(0).get());
  testing::RegistryAccess::ForgetFarwireConnector(registry_, "server:13", links.at(1).get());
  EXPECT_TRUE(registry_.HasFarwireTunnel("server:12"));

  testing::RegistryAccess::ForgetFarwireConnector(registry_, "server:12", links.at(1).get());
  EXPECT_FALSE(registry_.HasFarwireTunnel("server:12"));
  EXPECT_EQ(ended, std::vector<std::string>{"server:12 reconnect_gave_up"});
  EXPECT_EQ(links.at(0)->Stops(), 0);  // it stopped on its own
}

TEST_F(TunnelRegistryTest, ARunningBedrockServerKeepsItsLinksUntilItRestarts) {
  std::string dir = ServerDir();
  local::testing::WriteStartScript(dir);
  auto p = manager_->GetOrCreate(12, dir, "minecraft-bedrock", 19132);
  ASSERT_TRUE(registry_.StartFarwireTunnel("server:12", 19132, "both", {}, record()));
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
  registry_.SetBedrockAttempted(12, true);

  // Not running: the guard does not apply and the links are replaced.
  ASSERT_TRUE(registry_.StartFarwireTunnel("server:12", 19132, "both", {}, record()));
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
    EXPECT_EQ(ErrorOf(registry_.StartFarwireTunnel("server:12", c.port, "both", {}, t)), c.error)
        << c.name;
  }
  auto asked = record();
  asked.protocol = "";
  // Links that carry fewer protocols than asked, or one that lost its node, do not match.
  second[1]->SetInfo(live("tcp"));
  EXPECT_EQ(ErrorOf(registry_.StartFarwireTunnel("server:12", 19132, "both", {}, asked)),
            "restart Bedrock to verify and apply the current NetherNet tunnel mappings");
  auto lost = live("udp");
  lost.alive = false;
  second[1]->SetInfo(lost);
  EXPECT_EQ(ErrorOf(registry_.StartFarwireTunnel("server:12", 19132, "both", {}, asked)),
            "restart Bedrock to verify and apply the current NetherNet tunnel mappings");
  second[1]->SetInfo(live("udp"));
  EXPECT_EQ(factory_->Starts().size(), 2u);
  EXPECT_EQ(second[0]->Stops(), 0);

  ASSERT_TRUE(p->Kill());
  ASSERT_TRUE(local::testing::WaitUntil([&] { return !p->IsRunning(); }));
  ASSERT_TRUE(registry_.StartFarwireTunnel("server:12", 19132, "both", {}, record()));
  EXPECT_EQ(second[0]->Stops(), 1);
}

TEST_F(TunnelRegistryTest, AStartThatMeetsTheShutdownStopsWhatItStarted) {
  factory_->OnStart([&](const FarwireTunnelStart&) { manager_->KillAll(); });
  EXPECT_EQ(ErrorOf(registry_.StartFarwireTunnel("server:12", 25565, "tcp", {}, record())),
            "Kestrova is shutting down");
  auto made = factory_->LastStart("server:12");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->connectors.at(0)->Stops(), 1);
  EXPECT_FALSE(registry_.HasFarwireTunnel("server:12"));

  factory_->OnStart({});
  EXPECT_EQ(ErrorOf(registry_.StartFarwireTunnel("server:13", 25565, "tcp", {}, record())),
            "Kestrova is shutting down");
  EXPECT_FALSE(factory_->LastStart("server:13").has_value());
  EXPECT_EQ(ErrorOf(registry_.StartExtraPortRelay("server:12", "tun-1", "node", "tok",
                                                  extraPort("ep1", "tcp"))),
            "Kestrova is shutting down");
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
        ErrorOf(registry_.StartExtraPortRelay("server:12", c.tunnel_id, c.host, "tok", c.port)),
        c.error);
  }
  EXPECT_TRUE(factory_->Relays().empty());

  factory_->FailRelays("tcp");
  factory_->FailRelays("udp");
  EXPECT_EQ(ErrorOf(registry_.StartExtraPortRelay("server:12", "tun-1", "node", "tok",
                                                  extraPort("ep1", "both"))),
            "failed to start extra port relay");
  EXPECT_TRUE(registered(registry_, "server:12").empty());
}

TEST_F(TunnelRegistryTest, ExtraPortRelaysRunBesideTheTunnelAndGoOneByOne) {
  ASSERT_TRUE(registry_.StartFarwireTunnel("server:12", 25565, "tcp", {}, record()));
  auto main = factory_->LastStart("server:12")->connectors.at(0);

  ASSERT_TRUE(registry_.StartExtraPortRelay("server:12", "tun-1", " node-2 ", "tok",
                                            extraPort(" ep7 ", "both")));
  // No id: the public port names it; an unknown protocol is relayed as tcp.
  ASSERT_TRUE(registry_.StartExtraPortRelay("server:12", "tun-1", "node-2", "tok",
                                            extraPort("", "quic", 27016, 41001)));
  EXPECT_EQ(registered(registry_, "server:12"),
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
  ASSERT_TRUE(registry_.StartExtraPortRelay("server:12", "tun-1", "node-2", "tok",
                                            extraPort("ep7", "both")));
  EXPECT_EQ(old[0]->Stops(), 1);
  EXPECT_EQ(old[1]->Stops(), 1);
  EXPECT_EQ(old[2]->Stops(), 0);
  EXPECT_EQ(main->Stops(), 0);

  // A port relayed for one of its two protocols only is a failure; the half that came up is
  // stopped again and the relays that ran stay.
  factory_->FailRelays("udp");
  ASSERT_TRUE(registry_.StartExtraPortRelay("server:12", "tun-1", "node-2", "tok",
                                            extraPort("ep8", "tcp")));
  auto half = ErrorOf(registry_.StartExtraPortRelay("server:12", "tun-1", "node-2", "tok",
                                                    extraPort("ep8", "both")));
  EXPECT_TRUE(half.starts_with("failed to start extra port relay for udp")) << half;
  EXPECT_EQ(factory_->RelayConnectors().back()->Stops(), 1);
  EXPECT_EQ(registered(registry_, "server:12").back(), "server:12:extra:ep8:tcp");
  EXPECT_EQ(factory_->RelayConnectors().at(old.size() + 2)->Stops(), 0);

  registry_.StopExtraPortRelay("server:12", extraPort("ep7", "both"));
  registry_.StopExtraPortRelay("server:99", extraPort("ep7", "both"));
  EXPECT_EQ(registered(registry_, "server:12"),
            (std::vector<std::string>{"server:12:tcp", "server:12:extra:41001:tcp",
                                      "server:12:extra:ep8:tcp"}));
  EXPECT_EQ(main->Stops(), 0);
  EXPECT_TRUE(registry_.HasFarwireTunnel("server:12"));

  // Stopping the tunnel takes its relays along.
  registry_.StopFarwireTunnel("server:12");
  for (const auto& c : factory_->RelayConnectors()) EXPECT_EQ(c->Stops(), 1) << c->LinkKey();
  EXPECT_EQ(main->Stops(), 1);
}

TEST_F(TunnelRegistryTest, StopFarwireTunnelStopsOnlyThatKeysConnectors) {
  struct Fake : FarwireConnector {
    std::atomic<int> stops{0};
    void Stop() override { stops++; }
  };
  auto a = std::make_shared<Fake>(), b = std::make_shared<Fake>(), c = std::make_shared<Fake>();
  registry_.WithFarwireTunnels([&](FarwireTunnels& t) {
    t["server:5"] = {a, b};
    t["service:panel"] = {c};
  });
  registry_.StopFarwireTunnel("server:unknown");
  registry_.StopFarwireTunnel("server:5");
  EXPECT_EQ(a->stops.load(), 1);
  EXPECT_EQ(b->stops.load(), 1);
  EXPECT_EQ(c->stops.load(), 0);
  registry_.StopFarwireTunnels();
  EXPECT_EQ(c->stops.load(), 1);
  registry_.WithFarwireTunnels([](FarwireTunnels& t) { EXPECT_TRUE(t.empty()); });
}

TEST_F(TunnelRegistryTest, TheRegistryAnswersTheRuntimesTunnelQuestionsWhileItLives) {
  registry_.SetFXTunnelAddress(77, " a:1 ");
  EXPECT_EQ(registry_.FXTunnelAddress(77), "a:1");
  EXPECT_EQ(manager_->TunnelAddress(77), "a:1");
  registry_.SetFXTunnelAddress(77, "");
  EXPECT_EQ(registry_.FXTunnelAddress(77), "");
  EXPECT_EQ(manager_->TunnelAddress(77), "");

  // A server whose start failed, or that was deleted, loses its tunnel and only its tunnel.
  ASSERT_TRUE(registry_.StartFarwireTunnel("server:12", 25565, "tcp", {}, record()));
  ASSERT_TRUE(registry_.StartFarwireTunnel("server:13", 25565, "tcp", {}, record()));
  manager_->ReleaseTunnel(12);
  EXPECT_FALSE(registry_.HasFarwireTunnel("server:12"));
  EXPECT_TRUE(registry_.HasFarwireTunnel("server:13"));

  // A registry that went away answers nothing and stops nothing.
  auto other = std::make_shared<local::Manager>(
      local::Manager::Options{.store = std::make_shared<session::Store>()});
  auto gone = std::make_unique<Registry>(other);
  gone->SetFXTunnelAddress(5, "b:2");
  EXPECT_EQ(other->TunnelAddress(5), "b:2");
  gone.reset();
  EXPECT_EQ(other->TunnelAddress(5), "");
  other->ReleaseTunnel(5);
  other->KillAll();
}

}  // namespace
}  // namespace kv::tunnel
