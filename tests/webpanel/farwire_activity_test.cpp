// A server's tunnel activity in the panel: the lines of the current tunnel with the general
// lines, the clear with its same-origin test, and the answers bound to the account signed in.
#include <gtest/gtest.h>

#include "tunnel/activity.h"
#include "webpanel/detail/panel.h"
#include "webpanel/files_fixture.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using kv::testing::FakeAccount;

class FarwireActivityTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    owner_ = tunnel::CaptureActivityOwnerAsking(*registry_, Context::Background());
    ASSERT_FALSE(owner_.id.empty());
  }

  void SetTunnel(base::Json record) {
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) { a.server_tunnels[11] = std::move(record); });
  }
  void Line(std::int64_t server, const std::string& tunnel, const std::string& text,
            bool general = false) {
    host_->Activity()->Record(registry_.get(), owner_.id, server, tunnel, general, text);
  }
  std::vector<std::string> Texts(Browser& b) {
    auto r = b.Get("/api/server/11/farwire/activity");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    auto j = r.Json();
    for (const auto& e : j["logs"]) out.push_back(e["text"].get<std::string>());
    return out;
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  Reply Clear(Browser& b, const std::string& body, net::Headers headers) {
    return b.Call("POST", "/api/server/11/farwire/activity/clear", body, std::move(headers));
  }

  tunnel::ActivityOwner owner_;
};

TEST_F(FarwireActivityTest, AServerWithoutAnActiveTunnelShowsNoLines) {
  Line(11, "", "a line of the server");
  auto b = Owner();
  auto r = b.Get("/api/server/11/farwire/activity");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Cache-Control"), "private, no-store");
  EXPECT_EQ(r.Json(), (base::Json{{"configured", false},
                                  {"active", false},
                                  {"currentTunnelId", ""},
                                  {"logs", base::Json::array()}}));

  SetTunnel({{"tunnel_id", "tun-1"}, {"status", "  SuSpended "}});
  auto j = b.Get("/api/server/11/farwire/activity").Json();
  EXPECT_EQ(j["configured"], true);
  EXPECT_EQ(j["active"], false);
  EXPECT_EQ(j["currentTunnelId"], "tun-1");
  EXPECT_TRUE(j["logs"].empty());

  // An unreadable account counts as no tunnel.
  api_.FailNext("GET /api/v1/tunnels", 1, 500);
  EXPECT_EQ(b.Get("/api/server/11/farwire/activity").Json()["configured"], false);

  auto fr = Friend();
  EXPECT_EQ(fr.Get("/api/server/11/farwire/activity").status, 403);
  EXPECT_EQ(NewBrowser().Get("/api/server/11/farwire/activity").status, 401);
}

TEST_F(FarwireActivityTest, TheCurrentTunnelsLinesAndTheGeneralOnes) {
  // An empty tunnel_id: the farwire_id names the tunnel; any status but an ended one is active.
  SetTunnel({{"tunnel_id", ""}, {"farwire_id", " fw-2 "}, {"status", "weird"}});
  Line(11, "fw-1", "old tunnel");
  Line(11, "fw-2", "current tunnel");
  Line(11, "", "server, no tunnel");
  Line(12, "fw-2", "another server");
  Line(0, "", "general", true);
  auto b = Owner();
  auto r = b.Get("/api/server/11/farwire/activity");
  auto j = r.Json();
  EXPECT_EQ(j["currentTunnelId"], "fw-2");
  EXPECT_EQ(j["active"], true);
  ASSERT_EQ(j["logs"].size(), 3u) << r.body;
  EXPECT_EQ(j["logs"][0]["text"], "current tunnel");
  EXPECT_EQ(j["logs"][0]["serverId"], 11);
  EXPECT_EQ(j["logs"][0]["tunnelId"], "fw-2");
  EXPECT_EQ(j["logs"][0]["general"], false);
  EXPECT_EQ(j["logs"][1]["tunnelId"], "");
  EXPECT_TRUE(j["logs"][2]["serverId"].is_null());
  EXPECT_EQ(j["logs"][2]["general"], true);
  EXPECT_LT(j["logs"][0]["sequence"].get<int>(), j["logs"][1]["sequence"].get<int>());
  EXPECT_TRUE(detail::parseTime(j["logs"][0]["createdAt"].get<std::string>()).has_value());
}

TEST_F(FarwireActivityTest, TheClearNeedsThePanelsOwnOriginAndTheCurrentTunnel) {
  SetTunnel({{"tunnel_id", "tun-2"}, {"status", "active"}});
  Line(11, "tun-2", "current");
  Line(11, "tun-1", "old");
  Line(0, "", "general before", true);
  auto b = Owner();
  ASSERT_EQ(Texts(b).size(), 2u);

  // No Origin: refused, though the panel's own guard lets it through.
  auto bare = Clear(b, "{}", {});
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(bare.Error(), "Invalid origin.");
  const std::string port = std::to_string(Port());
  for (const std::string& origin : std::vector<std::string>{
           "http://evil.example", "ftp://127.0.0.1:" + port, "http://u@127.0.0.1:" + port}) {
    EXPECT_EQ(Clear(b, "{}", {{"Origin", origin}}).status, 403) << origin;
  }
  auto cross = Clear(b, "{}", {{"Origin", Origin()}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross.status, 403);

  auto bad = Clear(b, "not json", {{"Origin", Origin()}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), "Invalid request.");
  auto stale = Clear(b, R"({"tunnelId":"tun-1"})", {{"Origin", Origin()}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.Error(), "Could not verify access to these logs. Refresh and try again.");
  ASSERT_EQ(Texts(b).size(), 2u);

  // An empty body announced as such clears the current tunnel's lines; the general lines so far
  // stay hidden for this server, later ones show.
  auto ok = Clear(b, "", {{"Origin", Origin()}, {"Content-Length", "0"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("Cache-Control"), "private, no-store");
  EXPECT_TRUE(Texts(b).empty());
  Line(0, "", "general after", true);
  Line(11, "tun-2", "after");
  EXPECT_EQ(Texts(b), (std::vector<std::string>{"general after", "after"}));
  auto named = Clear(b, R"({"tunnelId":"tun-2","other":1})", {{"Origin", Origin()}});
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_TRUE(Texts(b).empty());

  // The scheme may be either, in any case, and a fetch of the page's own origin says so.
  for (const net::Headers& h : std::vector<net::Headers>{
           {{"Origin", "https://127.0.0.1:" + port}},
           {{"Origin", "HTTP://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}}}) {
    EXPECT_EQ(Clear(b, "{}", h).status, 200) << h.begin()->second;
  }

  // The framing decides whether a body is read: a chunked one must be an object, a request that
  // announces neither a length nor chunks has none.
  struct Framed {
    std::string framing, body;
    int status;
  } framed[] = {
      {"Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked\r\n", "14\r\n{\"tunnelId\":\"tun-2\"}\r\n0\r\n\r\n", 200},
      {"Transfer-Encoding: chunked\r\n", "14\r\n{\"tunnelId\":\"tun-1\"}\r\n0\r\n\r\n", 409},
      {"", "", 200},
  };
  for (const auto& f : framed) {
    RawClient c(Port());
    ASSERT_TRUE(
        c.Send("POST /api/server/11/farwire/activity/clear HTTP/1.1\r\nHost: 127.0.0.1:" + port +
               "\r\nOrigin: " + Origin() + "\r\nCookie: " + std::string(kSessionCookie) + "=" +
               b.Cookie() + "\r\nConnection: close\r\n" + f.framing + "\r\n" + f.body));
    auto [status, body] = c.Reply();
    EXPECT_EQ(status, f.status) << f.framing << f.body << ": " << body;
  }

  // The friend never clears, even with a share on the server.
  auto fr = Friend();
  EXPECT_EQ(Clear(fr, "{}", {{"Origin", Origin()}}).status, 403);
}

TEST_F(FarwireActivityTest, AnotherAccountSignedInSeesNothing) {
  SetTunnel({{"tunnel_id", "tun-2"}, {"status", "active"}});
  Line(11, "tun-2", "owner's line");
  auto b = Owner();
  ASSERT_EQ(Texts(b).size(), 1u);
  // The host signs out: the client knows no account, so no owner can be established.
  session::State out{.device_id = kThisDevice};
  ASSERT_TRUE(store_->Save(out));
  ASSERT_TRUE(client_->ReloadSession());
  auto r = b.Get("/api/server/11/farwire/activity");
  EXPECT_NE(r.status, 200);
  EXPECT_TRUE(r.body.find("owner's line") == std::string::npos);
}

}  // namespace
}  // namespace kv::webpanel::testing
