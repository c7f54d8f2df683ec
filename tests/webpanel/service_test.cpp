#include <gtest/gtest.h>

#include "base/embed.h"
#include "service/control.h"
#include "support/fake_http_server.h"
#include "support/run_binary.h"
#include "webpanel/panel_fixture.h"

namespace kv::base {
const EmbeddedFS& Embedded_wwwroot();
}

namespace kv::webpanel::testing {
namespace {

std::string indexHTML() { return std::string(*base::Embedded_wwwroot().Read("index.html")); }

bool answers(int port) {
  Browser b(port);
  net::HttpClient http(net::HttpClient::Options{.timeout = std::chrono::milliseconds(2000)});
  auto r = http.Do(Context::Background(), {.url = b.Base() + "/favicon-none"});
  return r.has_value();
}

// A panel over a Host without an account or servers.
class ServiceTest : public kv::testing::ConfigTest {
 protected:
  host::Host host_{nullptr, nullptr, {.reachability = host::testing::ClosedEchoes()}};
};

TEST_F(ServiceTest, PortDefaultsAndSetPortRules) {
  EXPECT_EQ(Service(host_, 0).Port(), 8090);
  EXPECT_EQ(Service(host_, -5).Port(), 8090);

  Service s(host_, 8090);
  for (int bad : {0, 65536, -1}) {
    auto st = s.SetPort(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), "invalid web panel port");
  }
  // Stopped: only the number changes; nothing listens until Start.
  int port = kv::testing::FreePort();
  ASSERT_TRUE(s.SetPort(port));
  EXPECT_EQ(s.Port(), port);
  EXPECT_FALSE(s.IsRunning());
  EXPECT_FALSE(answers(port));
  ASSERT_TRUE(s.SetPort(65535));
  EXPECT_EQ(s.Port(), 65535);
  ASSERT_TRUE(s.SetPort(65535));
  // Stop of a panel that never started.
  s.Stop();
  // The Host reads the panel's port while the panel exists, the preference afterwards.
  EXPECT_EQ(host_.PanelPort(), 65535);
}

TEST_F(ServiceTest, StartOnABusyPortFailsAndStartTwiceChangesNothing) {
  auto held = net::Listener::Listen("", 0);
  ASSERT_TRUE(held.has_value());
  Service busy(host_, held->Port());
  EXPECT_FALSE(busy.Start().has_value());
  EXPECT_FALSE(busy.IsRunning());

  Service s(host_, kv::testing::FreePort());
  ASSERT_TRUE(s.Start());
  int port = s.Port();
  EXPECT_TRUE(s.IsRunning());
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(s.Port(), port);
  EXPECT_TRUE(answers(port));
  s.Stop();
  EXPECT_FALSE(s.IsRunning());
  EXPECT_FALSE(answers(port));
}

TEST_F(ServiceTest, SetPortWhileRunningMovesWithoutAGapOrStaysOnFailure) {
  Service s(host_, 8090);
  auto l = net::Listener::Listen("", 0);
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(s.StartWithListener(std::move(*l)));
  int first = s.Port();

  auto taken = net::Listener::Listen("", 0);
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(s.SetPort(taken->Port()).has_value());
  EXPECT_EQ(s.Port(), first);
  EXPECT_TRUE(answers(first));

  int next = kv::testing::FreePort();
  ASSERT_TRUE(s.SetPort(next));
  EXPECT_EQ(s.Port(), next);
  EXPECT_TRUE(s.IsRunning());
  EXPECT_TRUE(answers(next));
  EXPECT_FALSE(answers(first));
}

TEST_F(ServiceTest, ExternalHostOnlyTouchesThePreference) {
  Service s(host_, 8123);
  s.SetExternalHost();
  EXPECT_EQ(s.Port(), 8123);  // no preference yet
  ASSERT_TRUE(s.Start());
  EXPECT_FALSE(answers(8123));
  ASSERT_TRUE(s.SetPort(9000));
  EXPECT_EQ(host_.Store()->GetPref("webpanel_port", ""), "9000");
  EXPECT_EQ(s.Port(), 9000);
  ASSERT_TRUE(host_.Store()->SetPrefs({{"webpanel_port", "-4"}}));
  EXPECT_EQ(s.Port(), 8123);
  EXPECT_FALSE(s.IsRunning());

  // Running means: the daemon's control channel answers.
  auto control = service::StartControl(
      [](net::Request& req, net::ResponseWriter& w) {
        w.WriteHeader(req.path == "/ready" ? 204 : 404);
      },
      nullptr);
  ASSERT_TRUE(control.has_value()) << control.error().What();
  EXPECT_TRUE(s.IsRunning());
  ASSERT_TRUE((*control)());
  EXPECT_FALSE(s.IsRunning());
  s.Stop();
}

TEST_F(ServiceTest, LocalURLNamesThePort) {
  Service s(host_, 0);
  EXPECT_TRUE(s.LocalURL().starts_with("http://")) << s.LocalURL();
  EXPECT_TRUE(s.LocalURL().ends_with(":8090")) << s.LocalURL();
  EXPECT_EQ(s.BaseURL(), s.LocalURL());

  host::Host lan(nullptr, nullptr,
                 {.lan_ipv4 = [] { return ""; }, .reachability = host::testing::ClosedEchoes()});
  EXPECT_EQ(Service(lan, 0).LocalURL(), "http://localhost:8090");
}

// A panel whose Host learns its public address from a stand-in echo service that answers only
// when the test lets it.
class StartUpPublishTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    // The fixture's panel published once as it started; that ends here.
    panel_.reset();
    echo_.Route("GET /ip", [this](net::Request&) {
      asked_++;
      WaitUntil([this] { return release_.load(); });
      return kv::testing::FakeResponse{200, "198.51.100.4", {}};
    });
    auto opts = Options();
    for (auto& url : opts.reachability.ip_echo_urls) url = echo_.URL() + "/ip";
    host_ = std::make_unique<host::Host>(client_, manager_, opts);
    api_.Http().ClearRequests();
  }
  void TearDown() override {
    release_ = true;
    PanelTest::TearDown();
  }

  std::atomic<bool> release_{false};  // outlives the echo host, whose handler may wait on it
  std::atomic<int> asked_{0};
  kv::testing::FakeHttpServer echo_;
};

TEST_F(StartUpPublishTest, StoppingThePanelEndsItsStartUpPublish) {
  StartPanel();
  ASSERT_TRUE(WaitUntil([&] { return asked_.load() == 1; }));

  auto stopping = std::chrono::steady_clock::now();
  panel_->Stop();  // returns once the publish has ended
  auto stopped = std::chrono::steady_clock::now() - stopping;
  release_ = true;

  // The stop ended the echo request itself rather than waiting out its 6-second time-out.
  EXPECT_LT(stopped, host::kIPEchoTimeout - 2s);

  EXPECT_EQ(asked_.load(), 1);
  EXPECT_EQ(api_.Count("PUT /api/v1/servers"), 0);
  EXPECT_EQ(host_->Reachability().RemoteURL(), "");
}

TEST_F(StartUpPublishTest, TheBaseAddressIsThePublishedOneOnceKnown) {
  release_ = true;
  StartPanel();
  ASSERT_TRUE(WaitUntil([&] { return api_.Count("PUT /api/v1/servers") == 2; }));
  std::string remote = "http://198.51.100.4:" + std::to_string(Port());
  EXPECT_EQ(host_->Reachability().RemoteURL(), remote);
  EXPECT_EQ(panel_->BaseURL(), remote);
  EXPECT_EQ(panel_->LocalURL(), "http://" + kLanAddress + ":" + std::to_string(Port()));
}

// --- The browser guard and the front-end files ---

class GuardTest : public PanelTest {
 protected:
  net::Headers origin(const std::string& o, const std::string& site = "") {
    net::Headers h;
    if (!o.empty()) h.emplace("Origin", o);
    if (!site.empty()) h.emplace("Sec-Fetch-Site", site);
    return h;
  }
  std::string self() const { return "http://127.0.0.1:" + std::to_string(panel_->Port()); }
};

TEST_F(GuardTest, OperationsFromOtherOriginsAreRefusedBeforeTheHandler) {
  struct Case {
    std::string origin, site;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"http://evil.example", "", true},
      {"", "", false},
      {"", "cross-site", true},
      {"", "same-site", true},
      {self(), "same-site", true},
      {self(), "same-origin", false},
      {self() + "/", "", false},
      {self() + "/app", "", true},
      {self() + "/?", "", true},
      {"http://me@127.0.0.1:" + std::to_string(Port()), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " / " + c.site);
    Browser b = Owner();
    auto r = b.Call("POST", "/api/auth/logout", "", origin(c.origin, c.site));
    EXPECT_EQ(r.Header("Cache-Control"), "private, no-store");
    if (c.refused) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.Error(), "Cross-origin panel operation denied.");
      EXPECT_EQ(r.Header("Set-Cookie"), "");  // the sign-out never ran
      EXPECT_EQ(b.Get("/api/me").status, 200);
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(b.Get("/api/me").status, 401);
    }
  }
}

TEST_F(GuardTest, ReadsPassButUpgradesFromOtherOriginsDoNot) {
  Browser b = Owner();
  auto r = b.Call("GET", "/api/servers", "", origin("http://evil.example"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Cache-Control"), "private, no-store");

  net::Headers upgrade = origin("http://evil.example");
  upgrade.emplace("Connection", "Upgrade");
  upgrade.emplace("Upgrade", "websocket");
  upgrade.emplace("Sec-WebSocket-Version", "13");
  upgrade.emplace("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  r = b.Call("GET", "/api/server/11/console/ws", "", upgrade);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "Cross-origin panel operation denied.");
}

TEST_F(GuardTest, FrontEndFilesAndTheApplicationFallback) {
  Browser b = NewBrowser();
  const std::string html = indexHTML();
  struct Case {
    std::string path;
    int status;
    bool index;
  };
  const std::vector<Case> cases = {
      {"/", 200, true},
      {"/index.html", 200, true},
      {"/server/12/console", 200, true},
      {"/missing", 200, true},
      // No page of the application: a route the panel lacks (or lacks for GET).
      {"/api/server/12/power", 404, false},
      {"/api/nothing/here", 404, false},
      {"/missing.png", 404, false},
      {"/assets/missing.js", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = b.Get(c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.index) {
      EXPECT_EQ(r.body, html);
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
      EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.Header("Last-Modified"), "");
    } else if (c.path.starts_with("/api/")) {
      EXPECT_EQ(r.body, "{\"error\":\"No such route.\"}\n");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

TEST_F(GuardTest, NoReplyMayBeFramedOrSniffed) {
  Browser b = NewBrowser();
  for (const char* path : {"/", "/server/12/console", "/app.js", "/missing.png", "/api/me",
                           "/api/server/11", "/x//y"}) {
    SCOPED_TRACE(path);
    auto r = b.Get(path);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_NE(r.Header("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

// The application's files run under a policy that admits only the panel's own scripts, styles
// and connections; the API replies keep the framing rule alone.
TEST_F(GuardTest, FrontEndFilesCarryTheContentPolicy) {
  Browser b = NewBrowser();
  for (const char* path : {"/", "/server/12/files", "/app.js", "/styles.css"}) {
    SCOPED_TRACE(path);
    std::string policy = b.Get(path).Header("Content-Security-Policy");
    for (const char* part :
         {"default-src 'self'", "script-src 'self'", "style-src 'self'", "connect-src 'self'",
          "object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'"}) {
      EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
    }
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  }
  EXPECT_EQ(b.Get("/api/me").Header("Content-Security-Policy"), "frame-ancestors 'none'");
}

TEST_F(GuardTest, ByteRangesAndHead) {
  Browser b = NewBrowser();
  const std::string html = indexHTML();
  const std::string size = std::to_string(html.size());

  auto r = b.Call("GET", "/index.html", "", {{"Range", "bytes=0-14"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, html.substr(0, 15));
  EXPECT_EQ(r.Header("Content-Range"), "bytes 0-14/" + size);

  r = b.Call("GET", "/", "", {{"Range", "bytes=-5"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, html.substr(html.size() - 5));

  r = b.Call("GET", "/", "", {{"Range", "bytes=0-1,10-12"}});
  EXPECT_EQ(r.status, 206);
  std::string type = r.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(r.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/" + size +
                        "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html.substr(0, 2) +
                        "\r\n--" + boundary + "\r\nContent-Range: bytes 10-12/" + size +
                        "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html.substr(10, 3) +
                        "\r\n--" + boundary + "--\r\n");

  r = b.Call("GET", "/", "", {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.Header("Content-Range"), "bytes */" + size);

  r = b.Call("GET", "/", "", {{"Range", "bytes=9-2"}});
  EXPECT_EQ(r.status, 416);

  r = b.Call("GET", "/", "", {{"Range", "bytes=0-9999999999999999999"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.body, "invalid range\n");

  // An empty range selects nothing.
  for (const char* range : {"bytes=-0", "bytes=-0,-0"}) {
    r = b.Call("GET", "/", "", {{"Range", range}});
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.Header("Content-Range"), "bytes */" + size) << range;
  }
  // A thousand ranges would be a page of part headers: the file instead, once.
  for (const char* one : {"-0", "0-0", "1-1"}) {
    std::string many = "bytes=0-0";
    for (int i = 0; i < 1000; ++i) many += std::string(",") + one;
    r = b.Call("GET", "/", "", {{"Range", many}});
    EXPECT_EQ(r.status, 200) << one;
    EXPECT_TRUE(r.body == html) << one << ": " << r.body.size() << " bytes";
  }

  // More bytes than the file holds: the whole file.
  r = b.Call("GET", "/", "", {{"Range", "bytes=0-,0-"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, html);

  r = b.Call("HEAD", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), size);
  EXPECT_EQ(r.body, "");
}

TEST_F(GuardTest, DoubledSlashesRedirectToTheCleanPathOfThisHost) {
  Browser b = NewBrowser();
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/server//12//console?x=1", "/server/12/console?x=1"},
      // A backslash after the slash would send the browser to another host.
      {"//%5cevil.example/", "/%5Cevil.example/"},
      {"/%5C/evil.example//", "/%5C/evil.example/"},
      {"///evil.example", "/evil.example"},
      {"/a//b%20c%25d", "/a/b%20c%25d"},
      {"/x//y?q=%22%3E%3Cb%3E", "/x/y?q=%22%3E%3Cb%3E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = b.Get(c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("Location"), c.location);
    EXPECT_EQ(r.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
  }
  // What the query holds reaches the page only as text.
  auto r = b.Get("/x//y?q=\"><b>&");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/x/y?q=\"><b>&");
  EXPECT_EQ(r.body, "<a href=\"/x/y?q=&quot;&gt;&lt;b&gt;&amp;\">Moved Permanently</a>.\n\n");
}

TEST_F(GuardTest, RoutesOfLaterPartsKeepTheirGates) {
  Browser owner = Owner();
  Browser pal = Friend();
  Browser nobody = NewBrowser();
  struct Case {
    Browser* who;
    std::string method, path;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {&nobody, "GET", "/api/metrics", 401, "Not authenticated."},
      {&pal, "GET", "/api/metrics", 200, ""},
      {&pal, "POST", "/api/general-settings/action", 403, "Owner only."},
      {&pal, "GET", "/api/farwire/account", 403, "Owner only."},
      {&owner, "GET", "/api/farwire/account", 200, ""},
      {&pal, "GET", "/api/server/11/files", 200, ""},
      {&pal, "GET", "/api/server/11/schedules", 403, "No schedule permission."},
      {&pal, "GET", "/api/server/11/backups", 403, "No backup permission."},
      {&pal, "GET", "/api/server/11/backups/quota", 200, ""},
      {&pal, "GET", "/api/server/11/plugins", 403, "No plugin permission."},
      {&pal, "GET", "/api/server/11/plugins/details", 403, "No plugin permission."},
      {&pal, "GET", "/api/server/11/db/tables", 403, "No database permission."},
      {&pal, "GET", "/api/server/12/command-items", 403, "Command permission required."},
      {&pal, "GET", "/api/server/11/users", 403, "Owner only."},
      {&pal, "POST", "/api/server/11/ai/chat", 403,
       "The AI Assistant is available to the server owner only."},
      {&owner, "POST", "/api/server/11/ai/chat", 400, "Invalid editor context."},
      {&owner, "GET", "/api/server/13/settings", 409,
       "This server belongs to another device. Open its host panel or claim it before managing "
       "it here."},
      // Deletion reaches a server of another device: the owner check answers, not the 409.
      {&pal, "POST", "/api/server/13/delete", 403, "Owner only."},
      {&owner, "PUT", "/api/server/11/schedules/4", 404, "Schedule not found for this server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = c.who->Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error);
    }
  }
  api_.SetShares(12, base::Json::array({Share(kFriendID, {.power = 1})}));
  auto files = pal.Get("/api/server/12/files");
  EXPECT_EQ(files.status, 403);
  EXPECT_EQ(files.Error(), "No file permission.");

  auto support = nobody.Get("/api/support/tickets");
  EXPECT_EQ(support.status, 401);
  EXPECT_EQ(support.Json()["error_code"], "session_expired");
}

TEST_F(GuardTest, BodiesBeyondTheCapAreRefused) {
  Browser b = Owner();
  auto r = b.Post("/api/server/11/command", std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(r.status, 413);
}

}  // namespace
}  // namespace kv::webpanel::testing
