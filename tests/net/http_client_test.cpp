#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/black_hole.h"
#include "support/fake_http_server.h"
#include "support/run_binary.h"
#include "support/temp_config.h"

namespace kv::net {
namespace {

namespace fs = std::filesystem;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using namespace std::chrono_literals;

const std::string kGzipBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28\x4a"
    "\x2d\x2e\x4e\x4d\x51\x28\xcf\x2f\xca\x49\x01\x00\x08\x9e\x34\x35\x17\x00\x00\x00",
    43);
const std::string kBrotliBody(
    "\x0b\x09\x80\x68\x65\x6c\x6c\x6f\x2c\x20\x62\x72\x6f\x74\x6c\x69\x20\x77\x6f\x72\x6c\x64\x03",
    23);

// Holds a reply until the client goes away (or 10 s pass), so calls can time out or be cancelled.
void stall(Request&, ResponseWriter& w) { w.Ctx().WaitFor(10s); }

// A port with nothing listening on it (not one the system hands out, which a listener of another
// test could take).
int closedPort() { return kv::testing::FreePort(); }

HttpClient::Request get(std::string url) {
  HttpClient::Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheReply) {
  FakeHttpServer srv;
  srv.Route("/echo", [](Request& req) {
    FakeResponse r{201, req.method + "|" + req.body + "|" + req.Header("Content-Type"), {}};
    r.headers.emplace("X-Reply", "yes");
    return r;
  });
  HttpClient http({.timeout = 5s, .user_agent = "kv-test/1"});

  struct Case {
    std::string method, body, content_type, want;
  };
  const Case cases[] = {
      {"GET", "", "", "GET||"},
      {"POST", "{\"a\":1}", "application/json", "POST|{\"a\":1}|application/json"},
      // No form content type sneaks in when the caller gives none.
      {"POST", "raw", "", "POST|raw|"},
      {"PUT", "{}", "application/json", "PUT|{}|application/json"},
      {"DELETE", "{\"id\":3}", "application/json", "DELETE|{\"id\":3}|application/json"},
      {"DELETE", "", "", "DELETE||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto req = get(srv.URL() + "/echo");
    req.method = c.method;
    req.body = c.body;
    if (!c.content_type.empty()) req.headers.emplace("Content-Type", c.content_type);
    auto resp = http.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->reason, "Created");
    EXPECT_EQ(resp->body, c.want);
    auto h = resp->headers.find("x-REPLY");
    ASSERT_NE(h, resp->headers.end());
    EXPECT_EQ(h->second, "yes");
  }
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Header("User-Agent"), "kv-test/1");
  EXPECT_EQ(reqs[0].Header("Expect"), "");

  auto req = get(srv.URL() + "/echo");
  req.user_agent = "other/2";
  req.headers.emplace("X-Device-ID", "dev-1");
  ASSERT_TRUE(http.Do(Context::Background(), req));
  auto last = srv.Requests().back();
  EXPECT_EQ(last.Header("User-Agent"), "other/2");
  EXPECT_EQ(last.Header("x-device-id"), "dev-1");
}

TEST(HttpClientTest, AnyStatusIsAResult) {
  FakeHttpServer srv;
  srv.Route("/missing", FakeResponse{404, "<html>nope</html>", {}});
  srv.Route("/broken", FakeResponse{503, "", {}});
  HttpClient http;
  auto a = http.Do(Context::Background(), get(srv.URL() + "/missing"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(a->body, "<html>nope</html>");
  auto b = http.Do(Context::Background(), get(srv.URL() + "/broken"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 503);
}

TEST(HttpClientTest, LoopbackNeverGoesThroughAProxy) {
  FakeHttpServer proxy;
  proxy.Route("/", FakeResponse{200, "via proxy", {}});
  FakeHttpServer target;
  target.Route("/x", FakeResponse{200, "direct", {}});
  auto r = [&] {
    kv::testing::ScopedEnv env("http_proxy", proxy.URL());
    return HttpClient().Do(Context::Background(), get(target.URL() + "/x"));
  }();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(proxy.Requests().size(), 0u);
}

TEST(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  FakeHttpServer srv;
  const std::string base = srv.URL();
  srv.Route("/from", [base](Request&) {
    FakeResponse r{302, "", {}};
    r.headers.emplace("Location", base + "/to");
    return r;
  });
  srv.Route("/to", FakeResponse{200, "arrived", {}});
  srv.Route("/loop", [base](Request&) {
    FakeResponse r{301, "", {}};
    r.headers.emplace("Location", base + "/loop");
    return r;
  });
  srv.Route("/to-file", [](Request&) {
    FakeResponse r{302, "", {}};
    r.headers.emplace("Location", "file:///etc/passwd");
    return r;
  });
  HttpClient http;

  auto plain = http.Do(Context::Background(), get(base + "/from"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->headers.find("location")->second, base + "/to");

  auto req = get(base + "/from");
  req.follow_redirects = true;
  auto followed = http.Do(Context::Background(), req);
  ASSERT_TRUE(followed) << followed.error().What();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->headers.count("Location"), 0u);

  req = get(base + "/loop");
  req.follow_redirects = true;
  req.max_redirects = 3;
  EXPECT_FALSE(http.Do(Context::Background(), req));

  // Only http and https, also after a redirect.
  req = get(base + "/to-file");
  req.follow_redirects = true;
  auto file = http.Do(Context::Background(), req);
  ASSERT_FALSE(file);
  EXPECT_FALSE(http.Do(Context::Background(), get("file:///etc/passwd")));
  EXPECT_FALSE(http.Do(Context::Background(), get("ftp://127.0.0.1/x")));
}

TEST(HttpClientTest, DecodesCompressedBodies) {
  FakeHttpServer srv;
  srv.Route("/gz", [](Request&) {
    FakeResponse r{200, kGzipBody, {}};
    r.headers.emplace("Content-Encoding", "gzip");
    return r;
  });
  srv.Route("/br", [](Request&) {
    FakeResponse r{200, kBrotliBody, {}};
    r.headers.emplace("Content-Encoding", "br");
    return r;
  });
  HttpClient http;
  auto gz = http.Do(Context::Background(), get(srv.URL() + "/gz"));
  ASSERT_TRUE(gz) << gz.error().What();
  EXPECT_EQ(gz->body, "hello, compressed world");
  auto br = http.Do(Context::Background(), get(srv.URL() + "/br"));
  ASSERT_TRUE(br) << br.error().What();
  EXPECT_EQ(br->body, "hello, brotli world");
  auto accept = srv.Requests()[0].Header("Accept-Encoding");
  EXPECT_NE(accept.find("gzip"), std::string::npos);
  EXPECT_NE(accept.find("br"), std::string::npos);
}

TEST(HttpClientTest, ClassifiesTransportFailures) {
  FakeHttpServer srv;
  srv.Route("/slow", stall);
  HttpClient http;

  auto refused = http.Do(Context::Background(),
                         get("http://127.0.0.1:" + std::to_string(closedPort()) + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(FailureOf(refused.error()), TransportFailure::kConnect);
  EXPECT_NE(refused.error().What().find("GET http://127.0.0.1:"), std::string::npos);

  // TLS spoken to a plain HTTP port fails in the handshake.
  auto tls =
      http.Do(Context::Background(), get("https://127.0.0.1:" + std::to_string(srv.Port()) + "/x"));
  ASSERT_FALSE(tls);
  EXPECT_EQ(FailureOf(tls.error()), TransportFailure::kTLS) << tls.error().What();

  auto req = get(srv.URL() + "/slow");
  req.timeout = 200ms;
  auto timed_out = http.Do(Context::Background(), req);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(FailureOf(timed_out.error()), TransportFailure::kTimeout);
  EXPECT_TRUE(Is(timed_out.error(), ErrTimeout));

  HttpClient limited({.timeout = 200ms});
  auto client_limit = limited.Do(Context::Background(), get(srv.URL() + "/slow"));
  ASSERT_FALSE(client_limit);
  EXPECT_TRUE(Is(client_limit.error(), ErrTimeout));

  EXPECT_EQ(FailureOf(Error("something else")), TransportFailure::kNone);
}

TEST(HttpClientTest, HostNameThatDoesNotResolveIsADNSFailure) {
  HttpClient http;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto r = http.Do(ctx, get("http://no-such-host.invalid/"));
  ASSERT_FALSE(r);
  if (FailureOf(r.error()) == TransportFailure::kTimeout) GTEST_SKIP() << "resolver did not answer";
  EXPECT_EQ(FailureOf(r.error()), TransportFailure::kDNS) << r.error().What();
}

TEST(HttpClientTest, ContextEndsTheCall) {
  FakeHttpServer srv;
  srv.Route("/slow", stall);
  HttpClient http;

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = http.Do(ctx, get(srv.URL() + "/slow"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(FailureOf(r.error()), TransportFailure::kCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto [dctx, dcancel] = WithTimeout(Context::Background(), 150ms);
  auto d = http.Do(dctx, get(srv.URL() + "/slow"));
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrDeadlineExceeded));
  EXPECT_EQ(FailureOf(d.error()), TransportFailure::kTimeout);

  // An ended context sends nothing.
  srv.ClearRequests();
  auto again = http.Do(ctx, get(srv.URL() + "/slow"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrCanceled));
  EXPECT_EQ(srv.Requests().size(), 0u);
}

TEST(HttpClientTest, BodyLimitAndHeaderInjection) {
  FakeHttpServer srv;
  srv.Route("/big", FakeResponse{200, std::string(5000, 'x'), {}});
  HttpClient http;
  auto req = get(srv.URL() + "/big");
  req.max_body_bytes = 4096;
  auto r = http.Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBodyTooLarge));
  req.max_body_bytes = 5000;
  EXPECT_TRUE(http.Do(Context::Background(), req));

  auto bad = get(srv.URL() + "/big");
  bad.headers.emplace("X-Device-Name", "pc\r\nX-Injected: 1");
  EXPECT_FALSE(http.Do(Context::Background(), bad));
  EXPECT_EQ(srv.Count("/big"), 2);
}

TEST(HttpClientTest, ConcurrentCallsOnOneClient) {
  FakeHttpServer srv;
  srv.Route("/n/{n}", [](Request& req) { return FakeResponse{200, req.Param("n"), {}}; });
  HttpClient http({.timeout = 10s});
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        auto r = http.Do(Context::Background(), get(srv.URL() + "/n/" + std::to_string(i)));
        if (r && r->body == std::to_string(i)) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 16);
}

// The kernel's timer of this machine's TCP connection from local port `port`: 2 is the
// keep-alive timer; -1 when no established connection has that port.
int tcpTimerOfLocalPort(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer;
      row >> slot >> local >> remote >> state >> queues >> timer;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "01") continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      return std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
    }
  }
  return -1;
}

int portOf(const std::string& remote_addr) {
  return std::stoi(remote_addr.substr(remote_addr.rfind(':') + 1));
}

TEST(HttpClientTest, KeepsIdleConnectionsUpToItsCap) {
  FakeHttpServer srv;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int release_at = 0;
  // Every request waits until the whole round is in, so a round of n calls needs n connections.
  srv.Route("/r", [&](Request&) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lk, 5s, [&] { return arrived >= release_at; });
    return FakeResponse{200, "ok", {}};
  });
  auto round = [&](const HttpClient& http, int n) {
    {
      std::lock_guard lk(mu);
      arrived = 0;
      release_at = n;
    }
    std::atomic<int> ok{0};
    {
      std::vector<std::jthread> calls;
      for (int i = 0; i < n; ++i) {
        calls.emplace_back([&] {
          auto r = http.Do(Context::Background(), get(srv.URL() + "/r"));
          if (r && r->status == 200) ++ok;
        });
      }
    }
    return ok.load();
  };
  auto connections = [&] {
    std::set<std::string> from;
    for (const auto& r : srv.Requests()) from.insert(r.remote_addr);
    return from.size();
  };

  HttpClient plain;  // every call opens its own connection
  ASSERT_EQ(round(plain, 1), 1);
  ASSERT_EQ(round(plain, 1), 1);
  EXPECT_EQ(connections(), 2u);

  srv.ClearRequests();
  HttpClient kept({.max_idle_per_host = 2});
  ASSERT_EQ(round(kept, 4), 4);
  ASSERT_EQ(round(kept, 4), 4);  // two of the four stayed open
  EXPECT_EQ(connections(), 6u);
  HttpClient copy = kept;  // copies share what is kept
  ASSERT_EQ(round(copy, 1), 1);
  EXPECT_EQ(connections(), 6u);

  // A kept connection is probed by the system only when the client asks for it.
  struct Case {
    std::chrono::milliseconds keepalive;
    int timer;
  };
  for (const Case& c : {Case{30s, 2}, Case{0ms, 0}}) {
    srv.ClearRequests();
    HttpClient http({.tcp_keepalive = c.keepalive, .max_idle_per_host = 1});
    ASSERT_EQ(round(http, 1), 1);
    EXPECT_EQ(tcpTimerOfLocalPort(portOf(srv.Requests().at(0).remote_addr)), c.timer)
        << c.keepalive.count();
  }
}

TEST(HttpClientTest, ConnectLimitEndsACallThatNeverConnects) {
  kv::testing::BlackHole hole;
  struct Case {
    HttpClient::Options opts;
    TransportFailure want;
  };
  const Case cases[] = {
      {{.connect_timeout = 300ms}, TransportFailure::kConnect},
      {{.timeout = 300ms}, TransportFailure::kTimeout},
      // The whole-call limit comes first.
      {{.timeout = 300ms, .connect_timeout = 3s}, TransportFailure::kTimeout},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = HttpClient(c.opts).Do(Context::Background(), get(hole.URL() + "/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(FailureOf(r.error()), c.want) << r.error().What();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST(HttpClientTest, ProxyRulesOfTheEnvironmentAndOfTheClient) {
  FakeHttpServer proxy;
  proxy.Route("/{rest...}", FakeResponse{200, "via proxy", {}});
  // Not a loopback name of the built-in exceptions, and nothing listens there.
  const std::string url = "http://127.0.0.2:" + std::to_string(closedPort()) + "/x";
  struct Case {
    std::optional<std::string> no_proxy;
    bool use_proxy;
    bool proxied;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {"elsewhere.example", true, true}, {"*", true, false},
      {"127.0.0.2", true, false}, {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_proxy.value_or("(unset)") + (c.use_proxy ? "" : ", no proxy"));
    kv::testing::ScopedEnv env("http_proxy", proxy.URL());
    // One variable on Windows, whose names ignore case: the one set last holds.
    env.Set("NO_PROXY", std::nullopt);
    env.Set("no_proxy", c.no_proxy);
    proxy.ClearRequests();
    auto r = HttpClient({.use_proxy = c.use_proxy}).Do(Context::Background(), get(url));
    EXPECT_EQ(proxy.Requests().size(), c.proxied ? 1u : 0u);
    if (!c.proxied) {
      ASSERT_FALSE(r);
      EXPECT_EQ(FailureOf(r.error()), TransportFailure::kConnect) << r.error().What();
    }
  }
}

class DownloadTest : public kv::testing::ConfigTest {
 protected:
  std::string target() const { return config_.Root() + "/file.bin"; }
};

TEST_F(DownloadTest, StreamsToTemporaryFileThenRenames) {
  FakeHttpServer srv;
  const std::string payload(300 * 1024 + 7, 'k');
  srv.Route("/file", FakeResponse{200, payload, {}});
  kv::testing::WriteAll(target() + ".tmp", "stale leftovers that are longer than nothing");
  HttpClient http;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  auto r =
      http.Download(Context::Background(), srv.URL() + "/file", target(),
                    [&](std::int64_t got, std::int64_t total) { calls.emplace_back(got, total); });
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(kv::testing::ReadAll(target()), payload);
  EXPECT_FALSE(fs::exists(target() + ".tmp"));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, static_cast<std::int64_t>(payload.size()));
  EXPECT_EQ(calls.back().second, static_cast<std::int64_t>(payload.size()));
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
}

TEST_F(DownloadTest, StreamedBodyWithoutLengthReportsUnknownTotal) {
  FakeHttpServer srv;
  srv.Route("/chunked", [](Request&, ResponseWriter& w) {
    w.WriteHeader(200);
    w.Write("first part,");
    w.Flush();
    w.Write("second part");
  });
  HttpClient http;
  std::int64_t last_total = 0;
  auto r = http.Download(Context::Background(), srv.URL() + "/chunked", target(),
                         [&](std::int64_t, std::int64_t total) { last_total = total; });
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(kv::testing::ReadAll(target()), "first part,second part");
  EXPECT_EQ(last_total, -1);
}

TEST_F(DownloadTest, FailingStatusWritesNothing) {
  FakeHttpServer srv;
  srv.Route("/gone", FakeResponse{404, "not here", {}});
  srv.Route("/empty", FakeResponse{200, "", {}});
  kv::testing::WriteAll(target(), "keep me");
  HttpClient http;
  auto r = http.Download(Context::Background(), srv.URL() + "/gone", target());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->reason, "Not Found");
  EXPECT_EQ(kv::testing::ReadAll(target()), "keep me");
  EXPECT_FALSE(fs::exists(target() + ".tmp"));

  auto empty = http.Download(Context::Background(), srv.URL() + "/empty", target());
  ASSERT_TRUE(empty) << empty.error().What();
  EXPECT_TRUE(fs::exists(target()));
  EXPECT_EQ(fs::file_size(target()), 0u);
}

// A cut download leaves nothing behind: installers need not clean up after it.
TEST_F(DownloadTest, CutOffBodyLeavesNoTemporaryFile) {
  FakeHttpServer srv;
  srv.Route("/cut", [](Request&, ResponseWriter& w) {
    w.SetHeader("Content-Length", "100000");
    w.WriteHeader(200);
    w.Write(std::string(1000, 'p'));
    w.Flush();
  });
  kv::testing::WriteAll(target(), "old");
  HttpClient http;
  auto r = http.Download(Context::Background(), srv.URL() + "/cut", target());
  ASSERT_FALSE(r);
  EXPECT_EQ(kv::testing::ReadAll(target()), "old");
  EXPECT_FALSE(fs::exists(target() + ".tmp"));
}

TEST_F(DownloadTest, FollowsRedirectsAndStopsOnCancel) {
  FakeHttpServer srv;
  const std::string base = srv.URL();
  srv.Route("/moved", [base](Request&) {
    FakeResponse r{302, "", {}};
    r.headers.emplace("Location", base + "/real");
    return r;
  });
  srv.Route("/real", FakeResponse{200, "real bytes", {}});
  srv.Route("/slow", [](Request&, ResponseWriter& w) {
    w.SetHeader("Content-Length", "100000");
    w.WriteHeader(200);
    w.Write("some");
    w.Flush();
    w.Ctx().WaitFor(10s);
  });
  HttpClient http;
  auto r = http.Download(Context::Background(), base + "/moved", target());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(kv::testing::ReadAll(target()), "real bytes");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto slow = http.Download(ctx, base + "/slow", config_.Root() + "/slow.bin");
  ASSERT_FALSE(slow);
  EXPECT_EQ(FailureOf(slow.error()), TransportFailure::kTimeout);
  EXPECT_FALSE(fs::exists(config_.Root() + "/slow.bin"));
  EXPECT_FALSE(fs::exists(config_.Root() + "/slow.bin.tmp"));

  // Cancelled part-way, the same.
  auto [cctx, cancel_now] = WithCancel(Context::Background());
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && !fs::exists(config_.Root() + "/cut.bin.tmp"); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    cancel_now();
  });
  auto cut = http.Download(cctx, base + "/slow", config_.Root() + "/cut.bin");
  canceller.join();
  ASSERT_FALSE(cut);
  EXPECT_FALSE(fs::exists(config_.Root() + "/cut.bin"));
  EXPECT_FALSE(fs::exists(config_.Root() + "/cut.bin.tmp"));
}

// Two downloads to one target each write a partial file of their own, created where nothing
// was; a body past the cap and a file its check refuses leave nothing, the old target kept.
TEST_F(DownloadTest, UniquePartialFilesCapAndCheck) {
  FakeHttpServer srv;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  srv.Route("/pair/{n}", [&](Request& req, ResponseWriter& w) {
    w.SetHeader("Content-Length", "8");
    w.WriteHeader(200);
    w.Write("half" + req.Param("n").substr(0, 1));
    w.Flush();
    {
      // Both bodies are part-way before either ends.
      std::unique_lock lk(mu);
      ++waiting;
      cv.notify_all();
      cv.wait_for(lk, 10s, [&] { return waiting >= 2; });
    }
    w.Write("end");
  });
  HttpClient http;
  HttpClient::DownloadOptions unique{.unique_temp = true};
  std::set<std::string> partials;
  auto seen = [&](std::int64_t, std::int64_t) {
    std::lock_guard lk(mu);
    for (const auto& e : fs::directory_iterator(config_.Root())) {
      if (e.path().extension() == ".tmp") partials.insert(e.path().filename().string());
    }
  };
  Result<HttpClient::Response> a, b;
  {
    std::jthread first([&] {
      a = http.Download(Context::Background(), srv.URL() + "/pair/1", target(), seen, unique);
    });
    b = http.Download(Context::Background(), srv.URL() + "/pair/2", target(), seen, unique);
  }
  ASSERT_TRUE(a) << a.error().What();
  ASSERT_TRUE(b) << b.error().What();
  EXPECT_EQ(partials.size(), 2u);
  for (const auto& name : partials) EXPECT_TRUE(name.starts_with("file.bin.")) << name;
  const std::string got = kv::testing::ReadAll(target());
  EXPECT_TRUE(got == "half1end" || got == "half2end") << got;
  for (const auto& e : fs::directory_iterator(config_.Root())) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }

  // Past the cap, announced or streamed without a length.
  srv.Route("/big", FakeResponse{200, std::string(5000, 'b'), {}});
  srv.Route("/streamed", [](Request&, ResponseWriter& w) {
    w.WriteHeader(200);
    for (int i = 0; i < 5; ++i) {
      w.Write(std::string(1000, 's'));
      w.Flush();
    }
  });
  kv::testing::WriteAll(target(), "old");
  for (const char* path : {"/big", "/streamed"}) {
    auto r = http.Download(Context::Background(), srv.URL() + path, target(), {},
                           {.max_bytes = 4096, .unique_temp = true});
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(Is(r.error(), ErrBodyTooLarge)) << r.error().What();
    EXPECT_EQ(kv::testing::ReadAll(target()), "old");
  }
  auto fits =
      http.Download(Context::Background(), srv.URL() + "/big", target(), {}, {.max_bytes = 5000});
  ASSERT_TRUE(fits) << fits.error().What();
  EXPECT_EQ(fs::file_size(target()), 5000u);

  kv::testing::WriteAll(target(), "old");
  std::string checked;
  auto refused = http.Download(Context::Background(), srv.URL() + "/big", target(), {},
                               {.unique_temp = true, .verify = [&](const std::string& partial) {
                                  checked = kv::testing::ReadAll(partial);
                                  return Status(Fail("not the published file"));
                                }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "not the published file");
  EXPECT_EQ(checked, std::string(5000, 'b'));
  EXPECT_EQ(kv::testing::ReadAll(target()), "old");
  for (const auto& e : fs::directory_iterator(config_.Root())) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

}  // namespace
}  // namespace kv::net
