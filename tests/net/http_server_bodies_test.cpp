// The HTTP server's staged request bodies: received whole before the handler runs, never holding a
// worker while they trickle in, cut when too slow, and bounded over all connections.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server_fixture.h"
#include "net/http_server.h"

namespace kv::net {
namespace {

using namespace http_test;
using namespace std::chrono_literals;

struct StageSeen {
  std::mutex mu;
  std::vector<std::string> bodies;  // the bodies each handler got
  int admitted = 0;                 // admissions that gave a sink
  int handled = 0;                  // handler runs
  int sinks = 0;                    // sinks alive now
  std::string last_path;
};

// Collects the body; past `own_cap` bytes it says the request is over its limit, and at the byte
// "!" it fails as a full disk would.
class CollectingSink : public BodySink {
 public:
  CollectingSink(std::shared_ptr<StageSeen> seen, std::size_t own_cap)
      : seen_(std::move(seen)), own_cap_(own_cap) {
    std::lock_guard lk(seen_->mu);
    ++seen_->sinks;
  }
  ~CollectingSink() override {
    std::lock_guard lk(seen_->mu);
    --seen_->sinks;
  }
  Status Write(std::string_view bytes) override {
    if (body.size() + bytes.size() > own_cap_) {
      return Fail(Error("over its own cap", &ErrRequestTooLarge));
    }
    if (bytes.find('!') != std::string_view::npos) {
      failed = true;
      return Fail("disk full");
    }
    body.append(bytes);
    return Ok();
  }
  std::string body;
  bool failed = false;

 private:
  std::shared_ptr<StageSeen> seen_;
  std::size_t own_cap_;
};

// A staged route: "/refuse" paths are refused at admission, the rest collected into a sink that
// allows `own_cap` bytes, and answered with the body's size (or 500 after a failed write).
RouteOptions stagedRoute(std::shared_ptr<StageSeen> seen, RouteOptions opts = {},
                         std::size_t own_cap = ~std::size_t{0},
                         std::shared_ptr<BodySink*> last = nullptr) {
  opts.stage_body = [seen, own_cap, last](Request& req,
                                          ResponseWriter& w) -> std::unique_ptr<BodySink> {
    if (req.path.ends_with("/refuse")) {
      w.Reply(403, "no");
      return nullptr;
    }
    auto sink = std::make_unique<CollectingSink>(seen, own_cap);
    if (last) *last = sink.get();
    std::lock_guard lk(seen->mu);
    ++seen->admitted;
    seen->last_path = req.path;
    return sink;
  };
  return opts;
}

Handler stagedHandler(std::shared_ptr<StageSeen> seen, Signal entered = {}, Signal release = {}) {
  return [seen, entered, release](Request& req, ResponseWriter& w) {
    auto* sink = dynamic_cast<CollectingSink*>(req.body_sink.get());
    {
      std::lock_guard lk(seen->mu);
      ++seen->handled;
      if (sink != nullptr) seen->bodies.push_back(sink->body);
    }
    entered.Fire();
    if (sink == nullptr || !req.body.empty()) return w.Reply(500, "not staged");
    if (sink->failed) return w.Reply(500, "write failed");
    if (sink->body == "wait") {
      // Holds until released or told to end; says nothing when told to end.
      while (!release.Wait(10ms) && !w.Ctx().Done()) {
      }
      if (w.Ctx().Done()) return;
    }
    w.Reply(200, std::to_string(sink->body.size()));
  };
}

std::string chunked(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    char head[32];
    std::snprintf(head, sizeof head, "%zx;ext=1\r\n", p.size());
    out += head + p + "\r\n";
  }
  return out + "0\r\nTrailer-Field: x\r\n\r\n";
}

TEST_F(HttpServerTest, AStagedBodyIsReceivedWholeBeforeItsHandlerRuns) {
  auto seen = std::make_shared<StageSeen>();
  Signal entered;
  Router r;
  RouteOptions opts{.max_body_bytes = 100'000,
                    .too_large = RouteOptions::Reply{.content_type = "application/json",
                                                     .body = R"({"error":"too large"})"}};
  ASSERT_TRUE(
      r.Handle("POST /up/{name}", stagedHandler(seen, entered), stagedRoute(seen, opts, 99'000))
          .has_value());
  route(r, "GET /", [](Request&, ResponseWriter& w) { w.Reply(200, "next"); });
  Serve(std::move(r));

  std::string data;
  for (int i = 0; i < 90'000; ++i) data.push_back(static_cast<char>('a' + i % 26));

  // Half the body: the route has admitted it, but its handler waits for the rest.
  {
    Client client(port());
    std::string head = "POST /up/a HTTP/1.1\r\nHost: test\r\nContent-Length: 90000\r\n\r\n";
    ASSERT_TRUE(client.Send(head + data.substr(0, 45'000)));
    auto deadline = Clock::now() + kWait;
    for (;; std::this_thread::sleep_for(10ms)) {
      std::lock_guard lk(seen->mu);
      if (seen->admitted == 1 || Clock::now() > deadline) break;
    }
    EXPECT_FALSE(entered.Wait(200ms));
    ASSERT_TRUE(client.Send(std::string_view(data).substr(45'000)));
    auto resp = client.Read();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->result_int(), 200);
    EXPECT_EQ(resp->body(), "90000");
    // A body read to its end leaves the connection ready for the next request.
    auto next = client.Fetch("GET", "/");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body(), "next");
  }

  struct Case {
    std::string name, target, headers, body;
    int status;
    std::string reply;
    bool admitted, handled;
  };
  const std::string too_large = R"({"error":"too large"})";
  const std::vector<Case> cases = {
      {"chunked", "/up/b", "Transfer-Encoding: chunked\r\n",
       chunked({data.substr(0, 10), data.substr(10, 40'000), data.substr(40'010)}), 200, "90000",
       true, true},
      {"empty", "/up/c", "Content-Length: 0\r\n", "", 200, "0", true, true},
      {"waits for permission", "/up/d", "Expect: 100-continue\r\nContent-Length: 3\r\n", "abc", 200,
       "3", true, true},
      {"declared over the route's cap", "/up/e", "Content-Length: 100001\r\n", data + "x", 413,
       too_large, false, false},
      {"chunked over the route's cap", "/up/f", "Transfer-Encoding: chunked\r\n",
       chunked({data, data.substr(0, 10'001)}), 413, too_large, true, false},
      {"over the sink's own cap", "/up/g", "Transfer-Encoding: chunked\r\n",
       chunked({data, data.substr(0, 9'001)}), 413, too_large, true, false},
      {"a write that fails", "/up/h", "", "abc!def", 500, "write failed", true, true},
      {"refused at admission", "/up/refuse", "", request("POST", "/up/smuggled", "", "inner"), 403,
       "no", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int admitted_before, handled_before;
    {
      std::lock_guard lk(seen->mu);
      admitted_before = seen->admitted;
      handled_before = seen->handled;
    }
    Client client(port());
    std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: test\r\n" + c.headers;
    if (c.headers.find("Content-Length") == std::string::npos &&
        c.headers.find("chunked") == std::string::npos) {
      head += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    }
    if (c.headers.find("Expect") != std::string::npos) {
      ASSERT_TRUE(client.Send(head + "\r\n"));
      ASSERT_TRUE(client.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
      ASSERT_TRUE(client.Send(c.body));
      ASSERT_TRUE(client.ReadUntil("\r\n\r\n" + c.reply));
    } else {
      ASSERT_TRUE(client.Send(head + "\r\n" + c.body));
      auto resp = client.Read();
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->result_int(), c.status);
      EXPECT_EQ(resp->body(), c.reply);
      if (c.status != 200) {
        // The unread rest is never taken for a request of its own.
        EXPECT_FALSE(resp->keep_alive());
        EXPECT_TRUE(client.ClosedByServer());
      }
    }
    auto deadline = Clock::now() + kWait;
    for (;; std::this_thread::sleep_for(10ms)) {
      std::lock_guard lk(seen->mu);
      if (seen->sinks == 0 || Clock::now() > deadline) break;
    }
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->admitted, admitted_before + (c.admitted ? 1 : 0));
    EXPECT_EQ(seen->handled, handled_before + (c.handled ? 1 : 0));
    EXPECT_EQ(seen->sinks, 0);  // every sink is let go, whatever became of its body
  }
  std::lock_guard lk(seen->mu);
  ASSERT_GE(seen->bodies.size(), 2u);
  EXPECT_EQ(seen->bodies[0], data);
  EXPECT_EQ(seen->bodies[1], data);
}

TEST_F(HttpServerTest, SlowBodiesHoldNoWorker) {
  auto seen = std::make_shared<StageSeen>();
  Router r;
  ASSERT_TRUE(
      r.Handle("POST /up", stagedHandler(seen), stagedRoute(seen, {.max_body_bytes = 1 << 20}))
          .has_value());
  route(r, "POST /small", [](Request& req, ResponseWriter& w) { w.Reply(200, req.body); });
  route(r, "GET /fast", [](Request&, ResponseWriter& w) { w.Reply(200, "fast"); });
  Serve(std::move(r), {.idle_timeout = 60s, .max_workers = 2});

  // Far more bodies than workers, each with its first bytes sent and the rest still to come,
  // staged and kept in memory alike.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<Client>(port()));
    std::string target = i % 2 ? "/up" : "/small";
    ASSERT_TRUE(slow.back()->Send("POST " + target +
                                  " HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n\r\n" +
                                  std::string(10, 'x')));
  }
  auto deadline = Clock::now() + kWait;
  for (;; std::this_thread::sleep_for(10ms)) {
    std::lock_guard lk(seen->mu);
    if (seen->admitted == 6 || Clock::now() > deadline) break;
  }
  Client fast(port());
  auto start = Clock::now();
  auto resp = fast.Fetch("GET", "/fast");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "fast");
  EXPECT_LT(Clock::now() - start, 3s);
  // They still complete once their bytes come.
  ASSERT_TRUE(slow[1]->Send(std::string(100'000 - 10, 'y')));
  auto done = slow[1]->Read();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->body(), "100000");
}

TEST_F(HttpServerTest, ABodySlowerThanTheMinimumRateIsCutAfterItsGrace) {
  auto seen = std::make_shared<StageSeen>();
  Router r;
  ASSERT_TRUE(
      r.Handle("POST /up", stagedHandler(seen), stagedRoute(seen, {.max_body_bytes = 1 << 20}))
          .has_value());
  route(r, "POST /small",
        [](Request& req, ResponseWriter& w) { w.Reply(200, std::to_string(req.body.size())); });
  // A second of grace and 1,000 bytes a second: credit for 1,000 bytes at any moment.
  Serve(std::move(r), {.body_grace = 1s, .min_body_rate = 1000, .idle_timeout = 60s});

  for (const std::string target : {"/up", "/small"}) {
    SCOPED_TRACE(target);
    {
      // Five times the minimum for two seconds, twice the grace: it arrives.
      Client client(port());
      ASSERT_TRUE(client.Send("POST " + target +
                              " HTTP/1.1\r\nHost: test\r\nContent-Length: 10000\r\n\r\n"));
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client.Send(std::string(500, 'f')));
        std::this_thread::sleep_for(100ms);
      }
      auto resp = client.Read();
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->body(), "10000");
    }
    {
      // A tenth of it: cut once the grace is spent, without an answer.
      Client client(port());
      auto start = Clock::now();
      ASSERT_TRUE(client.Send("POST " + target +
                              " HTTP/1.1\r\nHost: test\r\nContent-Length: 15000\r\n\r\n"));
      bool closed = false;
      while (!closed && Clock::now() - start < kWait) {
        closed = !client.Send(std::string(10, 's')) || client.ClosedWithin(100ms);
      }
      EXPECT_TRUE(closed);
      EXPECT_GE(Clock::now() - start, 900ms);
      EXPECT_EQ(client.Received(), "");
    }
  }
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->handled, 1);
}

TEST_F(HttpServerTest, AnAbortedStagedBodyEndsItsRequest) {
  auto seen = std::make_shared<StageSeen>();
  auto last = std::make_shared<BodySink*>(nullptr);
  Signal entered, release;
  Router r;
  ASSERT_TRUE(r.Handle("POST /up", stagedHandler(seen, entered, release),
                       stagedRoute(seen, {.max_body_bytes = 1 << 20}, ~std::size_t{0}, last))
                  .has_value());
  Serve(std::move(r), {.idle_timeout = 60s});

  {
    // While the body arrives: the connection closes and the handler never runs.
    Client client(port());
    ASSERT_TRUE(client.Send("POST /up HTTP/1.1\r\nHost: test\r\nContent-Length: 1000\r\n\r\n" +
                            std::string(10, 'a')));
    auto deadline = Clock::now() + kWait;
    for (;; std::this_thread::sleep_for(10ms)) {
      std::lock_guard lk(seen->mu);
      if (seen->admitted == 1 || Clock::now() > deadline) break;
    }
    // The server takes the sink over a moment after the admission returns; an early abort
    // counts as well.
    (*last)->Abort();
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_EQ(client.Received(), "");
  }
  {
    // While the handler runs: its Ctx ends, and what it leaves unsaid is never sent.
    Client client(port());
    ASSERT_TRUE(client.Send(request("POST", "/up", "", "wait")));
    ASSERT_TRUE(entered.Wait());
    (*last)->Abort();
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_EQ(client.Received(), "");
  }
  release.Fire();
  auto deadline = Clock::now() + kWait;
  for (;; std::this_thread::sleep_for(10ms)) {
    std::lock_guard lk(seen->mu);
    if (seen->sinks == 0 || Clock::now() > deadline) break;
  }
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->handled, 1);
  EXPECT_EQ(seen->sinks, 0);
}

TEST_F(HttpServerTest, BodiesHeldInMemoryAreBoundedOverAllConnections) {
  Router r;
  route(r, "POST /size",
        [](Request& req, ResponseWriter& w) { w.Reply(200, std::to_string(req.body.size())); });
  Serve(std::move(r), {.max_body_bytes = 1 << 20, .max_body_memory = 100'000});

  // 60,000 bytes of one body held while it waits for the rest.
  Client first(port());
  ASSERT_TRUE(first.Send("POST /size HTTP/1.1\r\nHost: test\r\nContent-Length: 70000\r\n\r\n" +
                         std::string(60'000, 'a')));
  std::this_thread::sleep_for(200ms);
  // Another 60,000 would pass the budget: 503, not a wait.
  Client second(port());
  auto refused = second.Fetch("POST", "/size", "", std::string(60'000, 'b'));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->result_int(), 503);
  // The first completes, and gives its share back once answered.
  ASSERT_TRUE(first.Send(std::string(10'000, 'a')));
  auto done = first.Read();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->body(), "70000");
  Client third(port());
  auto again = third.Fetch("POST", "/size", "", std::string(90'000, 'c'));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body(), "90000");
}

}  // namespace
}  // namespace kv::net
