#include "host/reachability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "host/host_fixture.h"
#include "support/fake_http_server.h"

namespace kv::host::testing {
namespace {

using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;

FakeResponse ok(std::string body) { return FakeResponse{200, std::move(body), {}}; }

// Five IP-echo stand-ins on one local server, "/echo/1" to "/echo/5"; each answers 404 until
// a test gives it a reply.
class EchoHosts {
 public:
  EchoHosts() {
    for (int n = 1; n <= 5; ++n) Answer(n, FakeResponse{404, "no", {}});
  }
  void Answer(int n, FakeResponse r) { http_.Route("GET /echo/" + std::to_string(n), r); }
  void Answer(int n, std::function<FakeResponse(net::Request&)> fn) {
    http_.Route("GET /echo/" + std::to_string(n), std::move(fn));
  }
  ReachabilitySettings Settings() const {
    ReachabilitySettings s;
    for (int n = 1; n <= 5; ++n) s.ip_echo_urls[n - 1] = http_.URL() + "/echo/" + std::to_string(n);
    return s;
  }
  int Asked() const { return static_cast<int>(http_.Requests().size()); }
  FakeHttpServer& Http() { return http_; }

 private:
  FakeHttpServer http_;
};

class EchoTest : public ::testing::Test {
 protected:
  EchoHosts echo_;
};

struct EchoRow {
  std::string name;
  std::vector<FakeResponse> answers;  // endpoints 1, 2, ...; the rest answer 404
  std::string want;
  int asked;  // requests the echo host saw, redirects included
};

TEST_F(EchoTest, FirstUsableAnswerInOrder) {
  const std::vector<EchoRow> rows = {
      {"plain IPv4", {ok("198.51.100.4\n")}, "198.51.100.4", 1},
      {"IPv6 between blanks", {ok("  2001:db8::7 \r\n")}, "2001:db8::7", 1},
      {"address padded to the read limit",
       {ok(std::string(50, ' ') + "192.0.2.1" + std::string(5, '\n'))},
       "192.0.2.1",
       1},
      {"HTML page skipped",
       {ok("<html><body>198.51.100.9</body></html>"), ok("198.51.100.4")},
       "198.51.100.4",
       2},
      {"failure status skipped, whatever its body",
       {FakeResponse{503, "198.51.100.9", {}}, ok("198.51.100.4")},
       "198.51.100.4",
       2},
      {"address with a zone skipped", {ok("fe80::1%eth0"), ok("2001:db8::7")}, "2001:db8::7", 2},
      {"partial and doubled addresses skipped",
       {ok("198.51.100"), ok("198.51.100.4.5"), ok("198.51.100.4 198.51.100.5"),
        ok("198.51.100.4")},
       "198.51.100.4",
       4},
      {"oversized body skipped", {ok(std::string(4096, '7')), ok("192.0.2.8")}, "192.0.2.8", 2},
      {"redirect followed", {FakeResponse{302, "", {{"Location", "/moved"}}}}, "192.0.2.55", 2},
      {"fifth endpoint answers",
       {FakeResponse{404, "", {}}, FakeResponse{500, "", {}}, ok(""), ok("unknown"),
        ok("192.0.2.5")},
       "192.0.2.5",
       5},
      {"nobody answers usefully", {}, "", 5},
  };
  echo_.Http().Route("GET /moved", ok("192.0.2.55"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (int n = 1; n <= 5; ++n) {
      echo_.Answer(n, n <= static_cast<int>(row.answers.size()) ? row.answers[n - 1]
                                                                : FakeResponse{404, "no", {}});
    }
    echo_.Http().ClearRequests();
    EXPECT_EQ(DetectPublicIP(Context::Background(), echo_.Settings()), row.want);
    EXPECT_EQ(echo_.Asked(), row.asked);
  }
}

TEST_F(EchoTest, EndedContextAsksNobody) {
  echo_.Answer(1, ok("198.51.100.4"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(DetectPublicIP(ctx, echo_.Settings()), "");
  EXPECT_EQ(echo_.Asked(), 0);
}

TEST(EchoSettingsTest, GivenServicesFillTheFiveAttemptsInTurn) {
  const auto builtin = ReachabilitySettings{}.ip_echo_urls;
  EXPECT_EQ(ReachabilitySettings::WithEchoURLs({}).ip_echo_urls, builtin);
  EXPECT_EQ(builtin[0], "https://api.ipify.org");
  using Five = std::array<std::string, 5>;
  EXPECT_EQ(ReachabilitySettings::WithEchoURLs({"http://a"}).ip_echo_urls,
            (Five{"http://a", "http://a", "http://a", "http://a", "http://a"}));
  EXPECT_EQ(ReachabilitySettings::WithEchoURLs({"http://a", "http://b"}).ip_echo_urls,
            (Five{"http://a", "http://b", "http://a", "http://b", "http://a"}));
  const std::vector<std::string> six = {"1", "2", "3", "4", "5", "6"};
  EXPECT_EQ(ReachabilitySettings::WithEchoURLs(six).ip_echo_urls, (Five{"1", "2", "3", "4", "5"}));
}

constexpr int kReachabilityPanelPort = 8123;

class IdleConnector : public tunnel::FarwireConnector {
 public:
  void Stop() override {}
};

// The host account of HostTest, with a Host that asks the echo stand-ins and a web panel on
// port 8123, which has published nothing yet.
class ReachabilityTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    host_ = NewHost();
    api_.Http().ClearRequests();
  }

  std::unique_ptr<Host> NewHost() {
    auto opts = Options();
    opts.reachability = echo_.Settings();
    auto h = std::make_unique<Host>(client_, manager_, opts);
    h->SetPanelPort([] { return kReachabilityPanelPort; });
    return h;
  }

  static base::Json tunnel(const std::string& type, const std::string& device,
                           const std::string& connection_address, const std::string& address = "") {
    return {{"id", 7},
            {"type", type},
            {"device_id", device},
            {"connection_address", connection_address},
            {"address", address},
            {"port", 0}};
  }
  void setTunnels(base::Json tunnels) {
    api_.UpdateAccount(kOwner, [&](kv::testing::FakeAccount& a) { a.service_tunnels = tunnels; });
  }

  void runConnector(const std::string& key) {
    registry_->WithFarwireTunnels(
        [&](tunnel::FarwireTunnels& t) { t[key].push_back(std::make_shared<IdleConnector>()); });
  }

  // Server ids of the account updates sent so far, in order.
  std::vector<std::int64_t> updated() const {
    std::vector<std::int64_t> ids;
    for (const auto& r : api_.Requests()) {
      if (r.method != "PUT" || r.path != "/api/v1/servers") continue;
      auto body = base::ParseJson(r.body);
      ids.push_back(body ? body->value("server_id", std::int64_t{0}) : 0);
    }
    return ids;
  }
  std::vector<std::int64_t> updatedSorted() const {
    auto ids = updated();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // webpanel_url of every server as the account now stores it.
  std::map<std::int64_t, std::string> stored() {
    std::map<std::int64_t, std::string> out;
    auto list = client_->GetServers(Context::Background());
    EXPECT_TRUE(list.has_value());
    if (!list) return out;
    for (const auto& s : list->servers) out[s.id.Int()] = s.webpanel_url;
    return out;
  }

  EchoHosts echo_;
};

TEST_F(ReachabilityTest, NoServersMeansNoDetectionAndNothingSent) {
  api_.SetServers(kOwner, base::Json::array());
  echo_.Answer(1, ok("198.51.100.4"));
  setTunnels(base::Json::array({tunnel("webpanel", kThisDevice, "abc.farwire.example")}));
  runConnector("service:webpanel");

  host_->Reachability().Publish(Context::Background());

  EXPECT_EQ(echo_.Asked(), 0);
  EXPECT_EQ(api_.Count("GET /api/v1/tunnels/services"), 0);
  EXPECT_TRUE(updated().empty());
  EXPECT_EQ(host_->Reachability().RemoteURL(), "");
}

TEST_F(ReachabilityTest, PublishesToThisPCsServersOnlyAndOnlyWhatChanged) {
  // 15 lives here and already holds the address, in other letter case.
  std::filesystem::create_directories(Folder(15));
  auto fifteen = ServerJson(15, "Echo", kThisDevice, Folder(15));
  fifteen["webpanel_url"] = "HTTP://198.51.100.4:8123/SERVER/15";
  api_.SetServers(kOwner, base::Json::array({
                              ServerJson(11, "Alpha", kThisDevice, Folder(11)),
                              ServerJson(12, "Bravo", "", Folder(12)),
                              ServerJson(13, "Charlie", "dev-other", Folder(13)),
                              ServerJson(14, "Delta", kThisDevice, Folder(14)),
                              fifteen,
                          }));
  echo_.Answer(1, ok("198.51.100.4\n"));

  host_->Reachability().Publish(Context::Background());

  EXPECT_EQ(updatedSorted(), (std::vector<std::int64_t>{11, 12}));
  for (const auto& r : api_.Requests()) {
    if (r.method != "PUT") continue;
    auto body = base::ParseJson(r.body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), 2u) << r.body;  // server_id and webpanel_url, nothing else
  }
  auto urls = stored();
  EXPECT_EQ(urls[11], "http://198.51.100.4:8123/server/11");
  EXPECT_EQ(urls[12], "http://198.51.100.4:8123/server/12");
  EXPECT_EQ(urls[13], "");
  EXPECT_EQ(urls[14], "");
  EXPECT_EQ(urls[15], "HTTP://198.51.100.4:8123/SERVER/15");
  EXPECT_EQ(host_->Reachability().RemoteURL(), "http://198.51.100.4:8123");

  // Same address again: detected anew, nothing written.
  host_->Reachability().Publish(Context::Background());
  EXPECT_EQ(echo_.Asked(), 2);
  EXPECT_EQ(updated().size(), 2u);
}

TEST_F(ReachabilityTest, PublicAddressForms) {
  struct Row {
    std::string answer, remote;
  };
  const std::vector<Row> rows = {
      {"203.0.113.20", "http://203.0.113.20:8123"},
      {"2001:db8::7\n", "http://[2001:db8::7]:8123"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    echo_.Answer(1, ok(row.answer));
    host_ = NewHost();
    host_->Reachability().Publish(Context::Background());
    EXPECT_EQ(host_->Reachability().RemoteURL(), row.remote);
    EXPECT_EQ(stored()[11], row.remote + "/server/11");
  }
}

TEST_F(ReachabilityTest, TunnelAddressChoice) {
  struct Row {
    std::string name;
    base::Json tunnels;
    std::string want;  // the published base; "" when nothing is published
  };
  const std::vector<Row> rows = {
      {"bare host loses :443 and gains https",
       base::Json::array(
           {tunnel("webpanel", kThisDevice, " abc.farwire.example:443 ", "ignored.example")}),
       "https://abc.farwire.example"},
      {"plain http kept, address used when the connection address is blank",
       base::Json::array({tunnel("WebPanel", "DEV-THIS", "  ", " http://203.0.113.5:443 ")}),
       "http://203.0.113.5"},
      {"another device's tunnel ignored, one without device taken",
       base::Json::array({tunnel("webpanel", "dev-other", "other.example"),
                          tunnel("webpanel", "", "mine.example:8443")}),
       "https://mine.example:8443"},
      {"entry without any address passed over, trailing slash dropped",
       base::Json::array({tunnel("webpanel", kThisDevice, "", ""),
                          tunnel("webpanel", kThisDevice, "https://second.example/")}),
       "https://second.example"},
      {"no web panel tunnel of this PC",
       base::Json::array({tunnel("minecraft", "", "game.example"),
                          tunnel("webpanel", "dev-other", "other.example")}),
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (std::int64_t id : {11, 12}) {
      ASSERT_TRUE(client_->UpdateServer(Context::Background(), id, {{"webpanel_url", ""}}));
    }
    api_.Http().ClearRequests();
    setTunnels(row.tunnels);
    host_ = NewHost();

    host_->Reachability().Publish(Context::Background());

    if (row.want.empty()) {
      EXPECT_TRUE(updated().empty());
    } else {
      EXPECT_EQ(updatedSorted(), (std::vector<std::int64_t>{11, 12}));
      EXPECT_EQ(stored()[11], row.want + "/server/11");
    }
    // Its connector does not run here, and no public address is known.
    EXPECT_EQ(host_->Reachability().RemoteURL(), "");
  }
}

TEST_F(ReachabilityTest, RemoteURLTakesTheTunnelOnlyWhileItsConnectorRunsHere) {
  echo_.Answer(1, ok("198.51.100.4"));
  setTunnels(base::Json::array({tunnel("webpanel", kThisDevice, "abc.farwire.example:443")}));

  host_->Reachability().Publish(Context::Background());

  // Published through the tunnel even though it does not run here.
  EXPECT_EQ(stored()[11], "https://abc.farwire.example/server/11");
  EXPECT_EQ(host_->Reachability().RemoteURL(), "http://198.51.100.4:8123");
  runConnector("server:11");
  EXPECT_EQ(host_->Reachability().RemoteURL(), "http://198.51.100.4:8123");
  runConnector("service:webpanel");
  EXPECT_EQ(host_->Reachability().RemoteURL(), "https://abc.farwire.example");
  registry_->StopFarwireTunnel("service:webpanel");
  EXPECT_EQ(host_->Reachability().RemoteURL(), "http://198.51.100.4:8123");
}

TEST_F(ReachabilityTest, FailedLookupsKeepThePublicAddressAndDropTheTunnel) {
  echo_.Answer(1, ok("198.51.100.4"));
  setTunnels(base::Json::array({tunnel("webpanel", kThisDevice, "abc.farwire.example")}));
  runConnector("service:webpanel");
  host_->Reachability().Publish(Context::Background());
  ASSERT_EQ(host_->Reachability().RemoteURL(), "https://abc.farwire.example");

  // Now nobody tells the address and the tunnel list fails.
  echo_.Answer(1, FakeResponse{500, "", {}});
  api_.FailNext("GET /api/v1/tunnels/services", 1, 500, R"({"error":"down"})");
  host_->Reachability().Publish(Context::Background());

  EXPECT_EQ(echo_.Asked(), 1 + 5);
  EXPECT_EQ(host_->Reachability().RemoteURL(), "http://198.51.100.4:8123");
  // The servers fall back to the public address.
  EXPECT_EQ(stored()[11], "http://198.51.100.4:8123/server/11");
  EXPECT_EQ(stored()[12], "http://198.51.100.4:8123/server/12");
}

TEST_F(ReachabilityTest, RefusedUpdateIsSentAgainByTheNextPublish) {
  echo_.Answer(1, ok("198.51.100.4"));
  api_.FailNext("PUT /api/v1/servers", 1, 500, R"({"error":"try later"})");

  host_->Reachability().Publish(Context::Background());
  ASSERT_EQ(updated().size(), 2u);
  const std::int64_t refused = updated()[0];
  const std::int64_t accepted = updated()[1];
  EXPECT_EQ(stored()[refused], "");

  host_->Reachability().Publish(Context::Background());
  EXPECT_EQ(updated(), (std::vector<std::int64_t>{refused, accepted, refused}));
  EXPECT_EQ(stored()[refused], "http://198.51.100.4:8123/server/" + std::to_string(refused));
}

TEST_F(ReachabilityTest, AnotherAccountsServersAreNotPublishedTo) {
  echo_.Answer(1, ok("198.51.100.4"));
  host_->Reachability().Publish(Context::Background());
  ASSERT_EQ(updated().size(), 2u);

  // The host is now signed in as someone else, whose server list does not load.
  session::State other{
      .email = kStranger, .token = api_.IssueToken(kStranger), .device_id = kThisDevice};
  ASSERT_TRUE(store_->Save(other));
  auto changed = client_->ReloadSession();
  ASSERT_TRUE(changed.has_value() && *changed);
  api_.FailNext("GET /api/v1/servers", 1, 500, "{}");
  echo_.Answer(1, ok("198.51.100.5"));
  api_.Http().ClearRequests();
  echo_.Http().ClearRequests();

  host_->Reachability().Publish(Context::Background());

  EXPECT_EQ(echo_.Asked(), 0);
  EXPECT_TRUE(updated().empty());
}

}  // namespace
}  // namespace kv::host::testing
