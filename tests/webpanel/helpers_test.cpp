#include <gtest/gtest.h>

#include <chrono>

#include "net/http_client.h"
#include "platform/cachedir.h"
#include "webpanel/detail/panel.h"

namespace kv::webpanel::detail {
namespace {

using namespace std::chrono_literals;

net::Request requestWith(std::initializer_list<std::pair<std::string, std::string>> headers,
                         std::string method = "POST") {
  net::Request r;
  r.method = std::move(method);
  r.path = "/api/auth/logout";
  for (const auto& [k, v] : headers) r.headers.emplace(k, v);
  return r;
}

TEST(WithoutPathsTest, NamesFoldersInTheUsersWords) {
  EXPECT_EQ(withoutPaths("open /srv/a/world/level.dat: denied; /srv/a/ gone",
                                  {{"/srv/a/", "the server folder"}}),
            "open the server folder/world/level.dat: denied; the server folder/ gone");
  // The longer path is replaced first, whatever the order given.
  EXPECT_EQ(withoutPaths("/tmp/x and /tmp/x/y/z.zip",
                                  {{"/tmp/x", "the temporary folder"}, {"/tmp/x/y", "the backup"}}),
            "the temporary folder and the backup/z.zip");
  EXPECT_EQ(withoutPaths("nothing here", {{"", "x"}}), "nothing here");
}

TEST(UnreachableWordsTest, SaysWhyWithoutTheLibrarysText) {
  struct Case {
    Error err;
    std::string words;
  } cases[] = {
      {Error("Could not resolve host: discord.example", &net::ErrDNS), "its address could not be found"},
      {Error("Failed to connect to 127.0.0.1 port 9", &net::ErrConnect), "no connection could be made"},
      {Error("SSL certificate problem", &net::ErrTLS), "no secure connection could be made"},
      {Error("Operation timed out after 10001 ms", &net::ErrTimeout), "it did not answer in time"},
      {Error(ErrDeadlineExceeded), "it did not answer in time"},
      {Error("https://secret.example/x?sig=abc: weird"), "the connection failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(unreachableWords(c.err), c.words) << c.err.What();
}

TEST(BrowserErrorTextTest, KeepsThisPCsFoldersAndAddressesOut) {
  const std::string temp = platform::TempDir();
  EXPECT_EQ(browserErrorText("open " + temp + "/kv-dl-1.zip: Unrecognized archive format"),
            "open the temporary folder/kv-dl-1.zip: the file is not an archive Kestrova can open");
  EXPECT_EQ(browserErrorText("cannot write /srv/mc/plugins/a.jar: disk full", "/srv/mc"),
            "cannot write the server folder/plugins/a.jar: disk full");
  EXPECT_EQ(browserErrorText("GET https://cdn.example/a.jar?X-Amz-Signature=abc: HTTP 403."),
            "GET the download address: HTTP 403.");
}

TEST(ContentTypeTest, ByLastExtensionWithoutRegardToCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"x/mod.MJS", "text/javascript; charset=utf-8"},
      {"styles.css", "text/css; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"commands/minecraft.json", "application/json"},
      {"logo.PNG", "image/png"},
      {"favicon.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"assets/fonts/inter.woff2", "font/woff2"},
      {"assets/fonts/JetBrainsMono-Regular.ttf", "application/octet-stream"},
      {"default-avatar.gif", "application/octet-stream"},
      {"a.b/noext", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(contentType(name), want) << name;
}

TEST(PanelOriginTest, AcceptsOnlyThePanelsOwnOrigin) {
  struct Case {
    const char* origin;
    bool acceptable;
    const char* scheme;
  };
  const Case cases[] = {
      {"", true, ""},
      {"http://panel.local:8090", true, "http"},
      {"HTTP://PANEL.local:8090/", true, "http"},
      {"https://panel.local:8090", true, "https"},
      {"http://panel.local:8090/x", false, ""},
      {"http://panel.local:8090/?", false, ""},
      {"http://panel.local:8090?a=1", false, ""},
      {"http://panel.local:8090#top", false, ""},
      {"http://user@panel.local:8090", false, ""},
      {"http://panel.local:9999", false, ""},
      {"http://panel.local", false, ""},
      {"http://evil.example", false, ""},
      {"ftp://panel.local:8090", false, ""},
      {"null", false, ""},
      {"http://panel.local:8090 x", false, ""},
  };
  for (const auto& c : cases) {
    auto req = requestWith({{"Host", "panel.local:8090"}});
    if (*c.origin) req.headers.emplace("Origin", c.origin);
    auto got = panelOrigin(req);
    EXPECT_EQ(got.acceptable, c.acceptable) << c.origin;
    EXPECT_EQ(got.scheme, c.scheme) << c.origin;
    EXPECT_EQ(securePanelRequest(req), c.acceptable && std::string(c.scheme) == "https");
  }
}

TEST(BrowserOperationTest, EveryWriteAndEveryUpgradeIsOne) {
  EXPECT_TRUE(isBrowserOperation(requestWith({}, "POST")));
  EXPECT_TRUE(isBrowserOperation(requestWith({}, "PATCH")));
  EXPECT_FALSE(isBrowserOperation(requestWith({}, "GET")));
  EXPECT_FALSE(isBrowserOperation(requestWith({}, "HEAD")));
  EXPECT_TRUE(isBrowserOperation(
      requestWith({{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}}, "GET")));
  EXPECT_FALSE(isBrowserOperation(requestWith({{"Connection", "Upgrade"}}, "GET")));
}

TEST(CookieTest, FirstWellFormedValueOfTheName) {
  auto req = requestWith({{"Cookie", "a=1; kvp_sid=\"abc\"; kvp_sid=def"}});
  EXPECT_EQ(cookieValue(req, "kvp_sid"), "abc");
  auto bad = requestWith({{"Cookie", "kvp_sid=a\\b"}, {"Cookie", "kvp_sid=ok"}});
  EXPECT_EQ(cookieValue(bad, "kvp_sid"), "ok");
  EXPECT_EQ(cookieValue(requestWith({}), "kvp_sid"), "");
}

TEST(BodyTest, KeysWithoutRegardToCaseAndBrokenBodiesAreEmpty) {
  net::Request r;
  r.body = R"({"Action":"start","ACTION":"stop","name":5})";
  auto body = lenientBody(r);
  EXPECT_EQ(bodyText(body, "action"), "stop");
  EXPECT_EQ(bodyText(body, "name"), "");
  EXPECT_FALSE(strictBodyText(body, "name").has_value());
  r.body = "{not json";
  EXPECT_TRUE(lenientBody(r).empty());
  r.body = "[1,2]";
  EXPECT_TRUE(lenientBody(r).empty());
}

TEST(EncodeJSONTest, EscapesWhatAPageWouldRead) {
  EXPECT_EQ(encodeJSON({{"error", "<b>&\xE2\x80\xA8"}}),
            "{\"error\":\"\\u003cb\\u003e\\u0026\\u2028\"}\n");
}

TEST(SessionAliveTest, SevenDaysFromSignIn) {
  auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(panelSessionAlive(now - (7 * 24h - 1s), now));
  EXPECT_FALSE(panelSessionAlive(now - 7 * 24h, now));
  EXPECT_FALSE(panelSessionAlive(now + 1s, now));
  EXPECT_FALSE(panelSessionAlive({}, now));
}

TEST(PublicAddressTest, RecordIPThenDetectedIP) {
  EXPECT_EQ(publicServerAddress("2001:db8::1", "", 7777), "[2001:db8::1]:7777");
  EXPECT_EQ(publicServerAddress("203.0.113.5", "198.51.100.1", 25565), "203.0.113.5:25565");
  EXPECT_EQ(publicServerAddress("not an ip", "198.51.100.1", 25565), "198.51.100.1:25565");
  EXPECT_EQ(publicServerAddress("fe80::1%eth0", "", 1), "");
  EXPECT_EQ(publicServerAddress("", "", 25565), "");
  EXPECT_EQ(publicServerAddress("203.0.113.5", "", 0), "203.0.113.5");
  EXPECT_EQ(publicServerAddress("203.0.113.5", "", 65536), "203.0.113.5");
}

TEST(TimeTest, RoundTripsAndReadsOffsets) {
  auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789LL));
  EXPECT_EQ(formatTime(t), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(parseTime(formatTime(t)), t);
  EXPECT_EQ(formatTime(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
            "1970-01-01T00:00:00Z");
  EXPECT_EQ(parseTime("2023-11-15T00:13:20.5+02:00"),
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500LL)));
  for (const char* bad : {"", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z",
                          "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(parseTime(bad).has_value()) << bad;
  }
}

TEST(RangeTest, ParsesLikeStaticFileServers) {
  struct Case {
    const char* header;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;  // start, length
    const char* error;
  };
  const Case cases[] = {
      {"", {}, nullptr},
      {"bytes=0-4", {{0, 5}}, nullptr},
      {"bytes=5-", {{5, 95}}, nullptr},
      {"bytes=-10", {{90, 10}}, nullptr},
      {"bytes=-500", {{0, 100}}, nullptr},
      {"bytes=90-200", {{90, 10}}, nullptr},
      {"bytes=0-1, 10-11", {{0, 2}, {10, 2}}, nullptr},
      {"bytes=200-300, 0-0", {{0, 1}}, nullptr},
      {"bytes=100-", {}, "invalid range: failed to overlap"},
      {"bytes=5-1", {}, "invalid range"},
      {"items=0-1", {}, "invalid range"},
      {"bytes=abc", {}, "invalid range"},
      {"bytes=--1", {}, "invalid range"},
      // A number beyond what a byte offset can be does not parse.
      {"bytes=0-9999999999999999999", {}, "invalid range"},
      {"bytes=9999999999999999999-", {}, "invalid range"},
      {"bytes=-9999999999999999999", {}, "invalid range"},
      {"bytes=0-99999999999999999999", {}, "invalid range"},
      // An empty range selects nothing.
      {"bytes=-0", {}, "invalid range: failed to overlap"},
      {"bytes=-0,-0", {}, "invalid range: failed to overlap"},
      {"bytes=-0, 0-4", {{0, 5}}, nullptr},
  };
  std::string many = "bytes=0-0";
  for (int i = 1; i < 17; ++i) many += ",0-0";
  ASSERT_TRUE(parseRanges(many.substr(0, many.size() - 4), 100).has_value());
  EXPECT_EQ(parseRanges(many.substr(0, many.size() - 4), 100)->size(), 16u);
  // More ranges than a reader needs: the whole body instead.
  auto whole = parseRanges(many, 100);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->empty());
  for (const auto& c : cases) {
    auto got = parseRanges(c.header, 100);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.header;
      EXPECT_EQ(got.error().What(), c.error) << c.header;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.header;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const auto& r : *got) seen.emplace_back(r.start, r.length);
    EXPECT_EQ(seen, c.want) << c.header;
  }
}

TEST(WaitForStoppedTest, EndsOnStopDeadlineOrCancel) {
  auto bg = Context::Background();
  EXPECT_TRUE(waitForStopped(
                  bg, [] { return false; }, 2s)
                  .has_value());

  int polls = 0;
  EXPECT_TRUE(waitForStopped(
                  bg, [&] { return ++polls < 3; }, 2s)
                  .has_value());
  EXPECT_EQ(polls, 3);

  auto start = std::chrono::steady_clock::now();
  auto late = waitForStopped(
      bg, [] { return true; }, 100ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  auto [ctx, cancel] = WithCancel(bg);
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto cancelled = waitForStopped(
      ctx, [] { return true; }, 5s);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));
}

}  // namespace
}  // namespace kv::webpanel::detail
