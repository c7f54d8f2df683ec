#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/relay_ports.h"
#include "support/fake_http_server.h"
#include "support/wait.h"

namespace kv::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Response = http::response<http::string_body>;
using kv::testing::WaitUntil;
using namespace std::chrono_literals;

// Upper bound for anything a test waits for; reached only when something is broken.
constexpr auto kWait = 5s;

// A one-shot event shared by a test and its handlers (copies share the state).
class Signal {
 public:
  Signal() {
    auto [ctx, fire] = WithCancel(Context::Background());
    ctx_ = ctx;
    fire_ = std::make_shared<CancelFunc>(std::move(fire));
  }
  void Fire() const { (*fire_)(); }
  bool Wait(Clock::duration d = kWait) const { return ctx_.WaitFor(d); }

 private:
  Context ctx_ = Context::Background();
  std::shared_ptr<CancelFunc> fire_;
};

std::string request(std::string_view method, std::string_view target, std::string_view headers = "",
                    std::string_view body = "") {
  std::string out = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: test\r\n" + std::string(headers);
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + std::string(body);
}

// One TCP connection to 127.0.0.1 whose every wait is bounded by kWait.
class Client {
 public:
  explicit Client(int port) { Connect(port); }
  // Not connected yet (Connect later).
  Client() = default;
  void Connect(int port) {
    ErrorCode ec;
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)),
                    ec);
    connect_error_ = ec;
  }
  bool Connected() const { return !connect_error_; }
  ErrorCode ConnectError() const { return connect_error_; }

  bool Send(std::string_view bytes) {
    return !run([&](auto done) {
      asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), done);
    });
  }

  std::optional<Response> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    if (run([&](auto done) { http::async_read(socket_, buffer_, parser, done); })) {
      return std::nullopt;
    }
    return parser.release();
  }

  std::optional<Response> Fetch(std::string_view method, std::string_view target,
                                std::string_view headers = "", std::string_view body = "") {
    if (!Send(request(method, target, headers, body))) return std::nullopt;
    return Read(method == "HEAD");
  }

  // Reads raw bytes until `text` has arrived; false when it does not.
  bool ReadUntil(std::string_view text) {
    auto deadline = Clock::now() + kWait;
    while (Received().find(text) == std::string::npos) {
      if (Clock::now() >= deadline || readSome(deadline - Clock::now())) return false;
    }
    return true;
  }

  // True when the server closes the connection in time; what it sent before is in Received().
  bool ClosedByServer() {
    auto deadline = Clock::now() + kWait;
    for (;;) {
      if (Clock::now() >= deadline) return false;
      auto ec = readSome(deadline - Clock::now());
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      if (ec) return false;
    }
  }

  // True when the server closes the connection within `d`.
  bool ClosedWithin(Clock::duration d) {
    auto ec = readSome(d);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // Sends `bytes` one at a time, `every` apart, then waits; true when the server closes the
  // connection within kWait.
  bool TrickleUntilClosed(std::string_view bytes, Clock::duration every) {
    auto deadline = Clock::now() + kWait;
    for (size_t i = 0;; ++i) {
      if (Clock::now() >= deadline) return false;
      if (i < bytes.size() && !Send(bytes.substr(i, 1))) return true;
      auto ec = readSome(every);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      if (ec && ec != asio::error::timed_out) return false;
    }
  }

  std::string Received() const { return beast::buffers_to_string(buffer_.data()); }
  void Close() { socket_.close(); }

 private:
  ErrorCode readSome(Clock::duration d) {
    std::size_t got = 0;
    auto ec = run(
        [&](auto done) {
          socket_.async_read_some(buffer_.prepare(4096), [&, done](ErrorCode e, std::size_t n) {
            got = n;
            done(e, n);
          });
        },
        d);
    buffer_.commit(got);
    return ec;
  }

  template <class Start>
  ErrorCode run(Start start, Clock::duration d = kWait) {
    std::optional<ErrorCode> result;
    start([&result](ErrorCode ec, std::size_t = 0) { result = ec; });
    ioc_.restart();
    ioc_.run_for(d);
    if (result) return *result;
    ErrorCode ignored;
    socket_.cancel(ignored);
    ioc_.restart();
    ioc_.run();
    return asio::error::timed_out;
  }

  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
  beast::flat_buffer buffer_;
  ErrorCode connect_error_;
};

class WsClient {
 public:
  WsClient(int port, std::string_view target) {
    ErrorCode ec;
    ws_.next_layer().connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)), ec);
    if (!ec) ec = run([&](auto done) { ws_.async_handshake("127.0.0.1", target, done); });
    error_ = ec;
  }
  bool Ok() const { return !error_; }
  ErrorCode Error() const { return error_; }
  websocket::close_reason Reason() const { return ws_.reason(); }

  bool Write(std::string_view text) {
    ws_.text(true);
    error_ = run([&](auto done) { ws_.async_write(asio::buffer(text.data(), text.size()), done); });
    return !error_;
  }
  void Close() {
    error_ = run([&](auto done) { ws_.async_close(websocket::close_code::normal, done); });
  }
  std::optional<std::string> Read() {
    beast::flat_buffer buf;
    error_ = run([&](auto done) { ws_.async_read(buf, done); });
    if (error_) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

 private:
  template <class Start>
  ErrorCode run(Start start) {
    std::optional<ErrorCode> result;
    start([&result](ErrorCode ec, std::size_t = 0) { result = ec; });
    ioc_.restart();
    ioc_.run_for(kWait);
    if (result) return *result;
    ErrorCode ignored;
    beast::get_lowest_layer(ws_).cancel(ignored);
    ioc_.restart();
    ioc_.run();
    return asio::error::timed_out;
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  ErrorCode error_;
};

// True once connecting to `port` is refused, i.e. nothing listens there any more.
bool refusedSoon(int port) {
  auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    Client c(port);
    if (c.ConnectError() == asio::error::connection_refused) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Serve(Router router, HttpServer::Options opts = {}) {
    server_ = std::make_unique<HttpServer>(std::move(router), opts);
    auto l = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error().What();
    auto st = server_->Start(std::move(*l));
    ASSERT_TRUE(st.has_value()) << st.error().What();
  }
  int port() const { return server_->Port(); }

  std::unique_ptr<HttpServer> server_;
};

void route(Router& r, std::string_view pattern, Handler h) {
  auto st = r.Handle(pattern, std::move(h));
  ASSERT_TRUE(st.has_value()) << st.error().What();
}

TEST_F(HttpServerTest, AnswersRequestsInTurnOnOneKeepAliveConnection) {
  Router r;
  auto echo = [](Request& req, ResponseWriter& w) {
    w.SetHeader("X-Pattern", req.pattern);
    w.Write(req.method + "|" + req.path + "|" + req.Param("name") + "|" + req.Query("q") + "|" +
            req.Header("x-test") + "|" + req.body + "|" + req.RemoteIP());
  };
  route(r, "GET /echo/{name}", echo);
  route(r, "POST /echo/{name}", echo);

  Serve(std::move(r));
  Client c(port());
  ASSERT_TRUE(c.Connected());
  struct Step {
    std::string method, target, headers, body;
    int status;
    std::string want_body, want_header;  // want_header: "Name: value"
  };
  const std::vector<Step> steps = {
      {"GET", "/echo/a%20b?q=x%26y", "X-Test: 1\r\n", "", 200, "GET|/echo/a b|a b|x&y|1||127.0.0.1",
       "X-Pattern: GET /echo/{name}"},
      {"POST", "/echo/p", "", "payload", 200, "POST|/echo/p|p|||payload|127.0.0.1", ""},
      // HEAD gets the GET's length but no body: the next response would be garbled otherwise.
      {"HEAD", "/echo/h", "", "", 200, "", "Content-Length: 27"},
      {"GET", "/missing", "", "", 404, "404 page not found\n", ""},
      {"DELETE", "/echo/x", "", "", 405, "405 method not allowed\n", "Allow: GET, HEAD, POST"},
      {"GET", "/echo/last", "", "", 200, "GET|/echo/last|last||||127.0.0.1", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.target);
    auto resp = c.Fetch(s.method, s.target, s.headers, s.body);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->result_int(), s.status);
    EXPECT_EQ(resp->body(), s.want_body);
    EXPECT_TRUE(resp->keep_alive());
    if (!s.want_header.empty()) {
      auto colon = s.want_header.find(": ");
      EXPECT_EQ((*resp)[s.want_header.substr(0, colon)], s.want_header.substr(colon + 2));
    }
  }

  // Pipelined: both requests in one write, answered in order.
  ASSERT_TRUE(c.Send(request("GET", "/echo/one") + request("GET", "/echo/two")));
  auto one = c.Read();
  auto two = c.Read();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body(), "GET|/echo/one|one||||127.0.0.1");
  EXPECT_EQ(two->body(), "GET|/echo/two|two||||127.0.0.1");
}

TEST_F(HttpServerTest, RejectsRequestsBeyondLimitsOrMalformed) {
  Router r;
  route(r, "/{any...}", [](Request& req, ResponseWriter& w) { w.Reply(200, req.body); });
  Serve(std::move(r), {.max_header_bytes = 1024, .max_body_bytes = 1024});

  struct Case {
    std::string name, bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"header too big", request("GET", "/", "X-Big: " + std::string(2000, 'a') + "\r\n"), 431},
      {"declared body too big", request("POST", "/", "Content-Length: 5000\r\n"), 413},
      // Closing on unread bytes would reset the connection under the uploading client.
      {"declared body too big and sent", request("POST", "/", "", std::string(4 << 20, 'z')), 413},
      {"chunked body too big",
       request("POST", "/", "Transfer-Encoding: chunked\r\n") + "800\r\n" + std::string(2048, 'b') +
           "\r\n0\r\n\r\n",
       413},
      {"broken escape", request("GET", "/a%zz"), 400},
      {"dot segment", request("GET", "/a/../etc"), 400},
      {"not http", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.Send(c.bytes));
    auto resp = client.Read();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->result_int(), c.status);
    EXPECT_FALSE(resp->keep_alive());
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(HttpServerTest, BodiesUpToTheCapArrive) {
  Router r;
  route(r, "POST /size", [](Request& req, ResponseWriter& w) {
    w.Reply(200, std::to_string(req.body.size()) + ":" + req.body.substr(0, 3));
  });
  Serve(std::move(r), {.max_body_bytes = 1024});

  Client c(port());
  auto resp = c.Fetch("POST", "/size", "", std::string(1024, 'x'));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "1024:xxx");

  ASSERT_TRUE(c.Send(request("POST", "/size", "Transfer-Encoding: chunked\r\n") +
                     "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  resp = c.Read();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "7:abc");

  // A client that waits for permission before sending its body gets it.
  Client waiting(port());
  ASSERT_TRUE(
      waiting.Send(request("POST", "/size", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
  ASSERT_TRUE(waiting.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(waiting.Send("hello"));
  ASSERT_TRUE(waiting.ReadUntil("5:hel"));
}

TEST_F(HttpServerTest, ClosesConnectionsThatStaySilentOrTrickle) {
  Router r;
  route(r, "/", [](Request&, ResponseWriter& w) { w.Reply(200, "ok"); });
  // Each read may wait up to 300 ms, so a byte every 100 ms is only stopped by the deadline of
  // the whole header or body.
  Serve(std::move(r), {.header_timeout = 300ms,
                       .body_grace = 300ms,
                       .keep_alive_timeout = 300ms,
                       .idle_timeout = 300ms});

  struct Case {
    std::string name, bytes;
    bool trickle;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", false, false},
      {"headers never finished", "GET / HTTP/1.1\r\nHost: test\r\n", false, false},
      {"idle after a request", request("GET", "/"), false, true},
      {"headers a byte at a time", request("GET", "/"), true, false},
      {"body a byte at a time", request("POST", "/", "", std::string(100, 'b')), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.Connected());
    auto start = Clock::now();
    if (c.trickle) {
      // The headers of the body case go in one piece; only its body trickles.
      std::string_view bytes = c.bytes;
      if (auto body = bytes.find("\r\n\r\n");
          body != std::string_view::npos && body + 4 < bytes.size()) {
        ASSERT_TRUE(client.Send(bytes.substr(0, body + 4)));
        bytes.remove_prefix(body + 4);
      }
      ASSERT_TRUE(client.TrickleUntilClosed(bytes, 100ms));
    } else {
      if (!c.bytes.empty()) {
        ASSERT_TRUE(client.Send(c.bytes));
      }
      ASSERT_TRUE(client.ClosedByServer());
    }
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_EQ(client.Received().starts_with("HTTP/1.1 200"), c.answered) << client.Received();
  }
}

TEST_F(HttpServerTest, BlockingHandlerDoesNotStallOtherRequests) {
  Signal entered, release;
  Router r;
  route(r, "GET /block", [=](Request&, ResponseWriter& w) {
    entered.Fire();
    release.Wait();
    w.Reply(200, "unblocked");
  });
  route(r, "GET /fast", [](Request&, ResponseWriter& w) { w.Reply(200, "fast"); });
  Serve(std::move(r));

  Client slow(port());
  ASSERT_TRUE(slow.Send(request("GET", "/block")));
  ASSERT_TRUE(entered.Wait());
  for (int i = 0; i < 3; ++i) {
    Client fast(port());
    auto resp = fast.Fetch("GET", "/fast");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->body(), "fast");
  }
  release.Fire();
  auto resp = slow.Read();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "unblocked");
}

TEST_F(HttpServerTest, StreamsFlushedLinesBeforeTheHandlerReturns) {
  Signal release;
  Router r;
  route(r, "GET /events", [=](Request&, ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/x-ndjson");
    w.Write("{\"n\":1}\n");
    w.Flush();
    release.Wait();
    w.Write("{\"n\":2}\n");
  });
  Serve(std::move(r));

  Client c(port());
  ASSERT_TRUE(c.Send(request("GET", "/events")));
  ASSERT_TRUE(c.ReadUntil("{\"n\":1}\n"));
  EXPECT_NE(c.Received().find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(c.Received().find("{\"n\":2}"), std::string::npos);
  release.Fire();
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n"));

  // The same stream read as a whole decodes to both lines.
  Client whole(port());
  ASSERT_TRUE(whole.Send(request("GET", "/events")));
  auto resp = whole.Read();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_TRUE(resp->chunked());
}

TEST_F(HttpServerTest, ContextEndsWhenTheClientHangsUp) {
  Signal entered, ended;
  auto server_ctx_went_on = std::make_shared<std::atomic<bool>>(false);
  Router r;
  route(r, "GET /wait", [=](Request&, ResponseWriter& w) {
    entered.Fire();
    if (!w.Ctx().WaitFor(kWait)) return;
    // Work that must finish without its client goes on under the server's context.
    *server_ctx_went_on = !w.ServerCtx().Done();
    ended.Fire();
  });
  Serve(std::move(r));

  Client c(port());
  ASSERT_TRUE(c.Send(request("GET", "/wait")));
  ASSERT_TRUE(entered.Wait());
  c.Close();
  EXPECT_TRUE(ended.Wait());
  EXPECT_TRUE(server_ctx_went_on->load());
}

TEST_F(HttpServerTest, HandlerThatThrowsGets500) {
  Router r;
  route(r, "GET /throw", [](Request&, ResponseWriter& w) {
    w.SetHeader("X-Partial", "yes");
    w.Write("half");
    throw std::runtime_error("boom");
  });
  route(r, "GET /ok", [](Request&, ResponseWriter& w) { w.Reply(200, "ok"); });
  Serve(std::move(r));

  Client c(port());
  auto resp = c.Fetch("GET", "/throw");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->result_int(), 500);
  EXPECT_EQ((*resp)["X-Partial"], "");
  EXPECT_EQ(resp->body(), "500 internal server error\n");
  Client next(port());
  resp = next.Fetch("GET", "/ok");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "ok");
}

// A response given up part-way never looks complete: no last chunk, and the connection closes.
TEST_F(HttpServerTest, AnAbandonedResponseEndsWithoutItsLastChunk) {
  Router r;
  route(r, "GET /cut", [](Request&, ResponseWriter& w) {
    w.Write("part");
    w.Flush();
    w.Write("never sent");
    w.Abandon();
    w.Write("nor this");
  });
  route(r, "GET /early", [](Request&, ResponseWriter& w) { w.Abandon(); });
  Serve(std::move(r));

  Client c(port());
  ASSERT_TRUE(c.Send(request("GET", "/cut")));
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_NE(c.Received().find("part"), std::string::npos);
  EXPECT_EQ(c.Received().find("never sent"), std::string::npos);
  EXPECT_EQ(c.Received().find("nor this"), std::string::npos);
  EXPECT_EQ(c.Received().find("0\r\n\r\n"), std::string::npos);

  Client early(port());
  ASSERT_TRUE(early.Send(request("GET", "/early")));
  EXPECT_TRUE(early.ClosedByServer());
  EXPECT_EQ(early.Received(), "");
}

TEST_F(HttpServerTest, WebSocketEchoesUntilShutdownEndsRead) {
  Signal ended;
  auto read_error = std::make_shared<std::optional<Error>>();
  Router r;
  route(r, "GET /ws", [=](Request&, ResponseWriter& w) {
    auto ws = w.UpgradeWebSocket();
    if (!ws) return;
    for (;;) {
      auto msg = (*ws)->Read();
      if (!msg) {
        *read_error = msg.error();
        break;
      }
      if (!(*ws)->WriteText("echo: " + *msg)) break;
    }
    ended.Fire();
  });
  route(r, "GET /plain", [](Request&, ResponseWriter& w) {
    auto ws = w.UpgradeWebSocket();
    w.Reply(ws ? 200 : 400, ws ? "" : ws.error().What());
  });
  Serve(std::move(r));

  Client plain(port());
  auto resp = plain.Fetch("GET", "/plain");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->result_int(), 400);
  EXPECT_NE(resp->body().find("not an upgrade request"), std::string::npos);

  WsClient ws(port(), "/ws");
  ASSERT_TRUE(ws.Ok()) << ws.Error().message();
  for (const std::string& text : {std::string("hello"), std::string(100'000, 'x')}) {
    ASSERT_TRUE(ws.Write(text));
    auto back = ws.Read();
    ASSERT_TRUE(back.has_value()) << ws.Error().message();
    EXPECT_EQ(*back, "echo: " + text);
  }

  // A long grace: Shutdown must return because Read fails, not because the grace ran out.
  auto done = std::async(std::launch::async, [&] { server_->Shutdown(60s); });
  EXPECT_FALSE(ws.Read().has_value());
  EXPECT_EQ(ws.Error(), websocket::error::closed);
  EXPECT_EQ(ws.Reason().code, websocket::close_code::going_away);
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(ended.Wait(0s));
  ASSERT_TRUE(read_error->has_value());
  EXPECT_TRUE(Is(**read_error, ErrClosed));
}

TEST_F(HttpServerTest, RoutesMaySetTheirOwnBodyCap) {
  Router r;
  auto size = [](Request& req, ResponseWriter& w) {
    w.Reply(200, std::to_string(req.body.size()));
  };
  route(r, "POST /default", size);
  ASSERT_TRUE(r.Handle("POST /small", size, {.max_body_bytes = 10}).has_value());
  ASSERT_TRUE(r.Handle("POST /upload/{rest...}", size, {.max_body_bytes = 4096}).has_value());
  // A route may answer a body over its cap in its own words; the line break of the header
  // value must not start a header of its own.
  RouteOptions own{.max_body_bytes = 10,
                   .too_large = RouteOptions::Reply{.content_type = "application/json",
                                                    .body = R"({"error":"too large"})",
                                                    .headers = {{"X-Own", "yes\r\nX-Evil: 1"}}}};
  ASSERT_TRUE(r.Handle("POST /own", size, std::move(own)).has_value());
  Serve(std::move(r), {.max_body_bytes = 1024});

  struct Case {
    std::string target;
    size_t bytes;
    int status;
    bool chunked = false;
  };
  const std::vector<Case> cases = {
      {"/default", 1024, 200},    {"/default", 1025, 413},        {"/small", 10, 200},
      {"/small", 11, 413},        {"/small", 11, 413, true},      {"/upload/a/b", 4096, 200},
      {"/upload/a/b", 4097, 413}, {"/upload/x", 2000, 200, true}, {"/own", 10, 200},
      {"/own", 11, 413},          {"/own", 11, 413, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.bytes) + (c.chunked ? " chunked" : ""));
    Client client(port());
    std::string body(c.bytes, 'b');
    if (c.chunked) {
      char head[32];
      std::snprintf(head, sizeof head, "%zx\r\n", body.size());
      ASSERT_TRUE(client.Send(request("POST", c.target, "Transfer-Encoding: chunked\r\n") + head +
                              body + "\r\n0\r\n\r\n"));
    } else {
      ASSERT_TRUE(client.Send(request("POST", c.target, "", body)));
    }
    auto resp = client.Read();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(resp->body(), std::to_string(c.bytes));
    } else if (c.target == "/own") {
      EXPECT_EQ((*resp)[http::field::content_type], "application/json");
      EXPECT_EQ(resp->body(), R"({"error":"too large"})");
      EXPECT_EQ((*resp)["X-Own"], "yes  X-Evil: 1");
      EXPECT_EQ(resp->count("X-Evil"), 0u);
      EXPECT_FALSE(resp->keep_alive());
    } else {
      EXPECT_EQ((*resp)[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

// What the sinks and handlers of a staged route saw.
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

TEST_F(HttpServerTest, WebSocketBatchesFramesOfEverySizeAndCapsIncomingMessages) {
  Router r;
  route(r, "GET /ws", [](Request&, ResponseWriter& w) {
    auto ws = w.UpgradeWebSocket();
    if (!ws) return;
    for (;;) {
      auto msg = (*ws)->Read();
      if (!msg) return;
      // Answers "n1 n2 ..." with messages of those sizes, all in one batch.
      std::vector<std::string> out;
      for (const auto& n : base::Split(*msg, ' '))
        out.emplace_back(std::stoul(n), 'a' + out.size());
      std::vector<std::string_view> views(out.begin(), out.end());
      if (!(*ws)->WriteTexts(views)) return;
    }
  });
  Serve(std::move(r), {.max_ws_message_bytes = 1000});

  WsClient ws(port(), "/ws");
  ASSERT_TRUE(ws.Ok()) << ws.Error().message();
  const std::vector<size_t> sizes = {0, 1, 125, 126, 65535, 65536, 200000};
  std::string ask;
  for (size_t n : sizes) ask += (ask.empty() ? "" : " ") + std::to_string(n);
  ASSERT_TRUE(ws.Write(ask));
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto m = ws.Read();
    ASSERT_TRUE(m.has_value()) << i << ": " << ws.Error().message();
    EXPECT_EQ(*m, std::string(sizes[i], static_cast<char>('a' + i)));
  }
  ASSERT_TRUE(ws.Write("3"));
  EXPECT_EQ(ws.Read(), "aaa");

  // A message over the cap ends the connection.
  ASSERT_TRUE(ws.Write(std::string(1001, '1')));
  EXPECT_FALSE(ws.Read().has_value());
}

TEST_F(HttpServerTest, AWebSocketPeerThatStopsReadingIsCutOffAtTheWriteTimeout) {
  Signal failed;
  Router r;
  route(r, "GET /ws", [=](Request&, ResponseWriter& w) {
    auto ws = w.UpgradeWebSocket();
    if (!ws) return;
    std::vector<std::string> lines(1000, std::string(1000, 'x'));
    std::vector<std::string_view> views(lines.begin(), lines.end());
    while ((*ws)->WriteTexts(views)) {
    }
    failed.Fire();
  });
  Serve(std::move(r), {.ws_write_timeout = 300ms});
  WsClient ws(port(), "/ws");
  ASSERT_TRUE(ws.Ok());
  // Never reads: the socket buffers fill, the writer waits, the deadline ends it.
  EXPECT_TRUE(failed.Wait(kWait));
}

TEST_F(HttpServerTest, AbortEndsAPendingReadAtOnce) {
  Signal done;
  auto socket = std::make_shared<std::shared_ptr<WebSocket>>();
  Signal upgraded;
  Router r;
  route(r, "GET /ws", [=](Request&, ResponseWriter& w) {
    auto ws = w.UpgradeWebSocket();
    if (!ws) return;
    *socket = std::move(*ws);
    upgraded.Fire();
    auto msg = (*socket)->Read();
    if (!msg && Is(msg.error(), ErrClosed)) done.Fire();
    socket->reset();
  });
  Serve(std::move(r));
  WsClient ws(port(), "/ws");
  ASSERT_TRUE(ws.Ok());
  ASSERT_TRUE(upgraded.Wait());
  std::this_thread::sleep_for(50ms);
  (*socket)->Abort();
  EXPECT_TRUE(done.Wait(kWait));
  EXPECT_FALSE(ws.Read().has_value());
}

TEST_F(HttpServerTest, SwapListenerMovesToTheNewPortWithoutDroppingConnections) {
  Signal entered, release;
  Router r;
  route(r, "GET /slow", [=](Request&, ResponseWriter& w) {
    entered.Fire();
    release.Wait();
    w.Reply(200, "slow");
  });
  route(r, "GET /hi", [](Request&, ResponseWriter& w) { w.Reply(200, "hi"); });
  Serve(std::move(r));
  int old_port = port();

  Client in_flight(old_port);
  ASSERT_TRUE(in_flight.Send(request("GET", "/slow")));
  ASSERT_TRUE(entered.Wait());
  Client kept(old_port);
  ASSERT_TRUE(kept.Fetch("GET", "/hi").has_value());

  auto next = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(next.has_value());
  int new_port = next->Port();
  ASSERT_TRUE(server_->SwapListener(std::move(*next)).has_value());
  EXPECT_EQ(server_->Port(), new_port);

  EXPECT_EQ(Client(old_port).ConnectError(), asio::error::connection_refused);
  Client fresh(new_port);
  auto resp = fresh.Fetch("GET", "/hi");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "hi");

  release.Fire();
  resp = in_flight.Read();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "slow");
  resp = kept.Fetch("GET", "/hi");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "hi");
}

TEST(ListenerTest, BusyPortIsAnErrorAtListen) {
  auto first = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value()) << first.error().What();
  int port = first->Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(first->Address(), "127.0.0.1:" + std::to_string(port));

  for (std::string host : {"127.0.0.1", ""}) {
    auto second = Listener::Listen(host, port);
    ASSERT_FALSE(second.has_value()) << "host \"" << host << "\"";
    EXPECT_EQ(second.error().What(),
              "listen tcp " + host + ":" + std::to_string(port) + ": Address already in use");
  }
  auto bad = Listener::Listen("127.0.0.1", 70000);
  EXPECT_FALSE(bad.has_value());
}

TEST(ListenerTest, AllInterfacesIncludeLoopback) {
  auto l = Listener::Listen("", 0);
  ASSERT_TRUE(l.has_value()) << l.error().What();
  int port = l->Port();
  EXPECT_TRUE(l->Address() == "[::]:" + std::to_string(port) ||
              l->Address() == "0.0.0.0:" + std::to_string(port))
      << l->Address();
  Router r;
  route(r, "/", [](Request& req, ResponseWriter& w) { w.Reply(200, req.RemoteIP()); });
  HttpServer server(std::move(r));
  ASSERT_TRUE(server.Start(std::move(*l)).has_value());
  EXPECT_EQ(server.Port(), port);
  Client c(port);
  auto resp = c.Fetch("GET", "/");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "127.0.0.1");
}

TEST_F(HttpServerTest, ShutdownLetsRequestsInFlightFinish) {
  Signal entered, release;
  Router r;
  route(r, "GET /work", [=](Request&, ResponseWriter& w) {
    entered.Fire();
    release.Wait();
    w.Reply(200, "finished");
  });
  Serve(std::move(r));
  int p = port();

  Client idle(p);
  ASSERT_TRUE(idle.Fetch("GET", "/nothing").has_value());
  Client busy(p);
  ASSERT_TRUE(busy.Send(request("GET", "/work")));
  ASSERT_TRUE(entered.Wait());

  auto done = std::async(std::launch::async, [&] { server_->Shutdown(kWait * 2); });
  EXPECT_TRUE(refusedSoon(p));
  EXPECT_TRUE(idle.ClosedByServer());
  release.Fire();
  auto resp = busy.Read();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "finished");
  EXPECT_FALSE(resp->keep_alive());
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(server_->Running());
  EXPECT_EQ(server_->Port(), 0);
}

TEST_F(HttpServerTest, ShutdownEndsStreamsAtOnceAndOtherHandlersAfterGrace) {
  Signal stream_ended, waiter_entered, waiter_ended;
  Router r;
  route(r, "GET /stream", [=](Request&, ResponseWriter& w) {
    w.Write("tick\n");
    w.Flush();
    w.Ctx().WaitFor(kWait * 4);
    stream_ended.Fire();
  });
  route(r, "GET /wait", [=](Request&, ResponseWriter& w) {
    waiter_entered.Fire();
    if (w.Ctx().WaitFor(kWait * 4)) waiter_ended.Fire();
  });
  Serve(std::move(r));

  Client stream(port());
  ASSERT_TRUE(stream.Send(request("GET", "/stream")));
  ASSERT_TRUE(stream.ReadUntil("tick\n"));
  Client waiter(port());
  ASSERT_TRUE(waiter.Send(request("GET", "/wait")));
  ASSERT_TRUE(waiter_entered.Wait());

  auto done = std::async(std::launch::async, [&] { server_->Shutdown(300ms); });
  // The stream ends while the grace still holds the other handler back.
  EXPECT_TRUE(stream_ended.Wait());
  EXPECT_TRUE(stream.ReadUntil("0\r\n\r\n"));
  EXPECT_TRUE(waiter_ended.Wait());
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(waiter.ClosedByServer());
}

TEST_F(HttpServerTest, StartsOnlyOnceAtATimeAndAgainAfterShutdown) {
  Router r;
  route(r, "/", [](Request&, ResponseWriter& w) { w.Reply(200, "up"); });
  Serve(std::move(r));
  EXPECT_TRUE(server_->Running());

  auto extra = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(extra.has_value());
  int extra_port = extra->Port();
  auto st = server_->Start(std::move(*extra));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "http server: already running");
  // The refused listener is closed, not leaked.
  EXPECT_EQ(Client(extra_port).ConnectError(), asio::error::connection_refused);

  server_->Shutdown(0ms);
  EXPECT_FALSE(server_->SwapListener(Listener()).has_value());
  auto again = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(server_->Start(std::move(*again)).has_value());
  Client c(server_->Port());
  auto resp = c.Fetch("GET", "/");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "up");
}

TEST_F(HttpServerTest, AHeaderFieldTooLargeToKeepIs431AndTheServerCarriesOn) {
  Router r;
  route(r, "/", [](Request& req, ResponseWriter& w) {
    w.Reply(200, std::to_string(req.Header("X-Big").size()));
  });
  Serve(std::move(r), {.max_header_bytes = 1 << 20});

  struct Case {
    std::string name, header;
    int status;
  };
  const std::vector<Case> cases = {
      {"largest value one field holds", "X-Big: " + std::string(65533, 'v') + "\r\n", 200},
      {"value beyond it", "X-Big: " + std::string(70000, 'v') + "\r\n", 431},
      {"name beyond it", std::string(70000, 'n') + ": v\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    auto resp = client.Fetch("GET", "/", c.header);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(resp->body(), "65533");
    } else {
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
  auto done = std::async(std::launch::async, [&] { server_->Shutdown(60s); });
  EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
}

TEST_F(HttpServerTest, AnOperationThatThrowsFailsItsWaitAndClosesItsConnection) {
  Signal returned;
  auto upgrade_error = std::make_shared<std::string>();
  Router r;
  route(r, "GET /ws", [=](Request&, ResponseWriter& w) {
    // A value no header field can hold makes the handshake throw on the I/O thread.
    w.SetHeader("X-Huge", std::string(70000, 'h'));
    auto ws = w.UpgradeWebSocket();
    if (!ws) *upgrade_error = ws.error().What();
    returned.Fire();
  });
  route(r, "GET /ok", [](Request&, ResponseWriter& w) { w.Reply(200, "ok"); });
  Serve(std::move(r));

  WsClient ws(port(), "/ws");
  EXPECT_FALSE(ws.Ok());
  ASSERT_TRUE(returned.Wait());
  EXPECT_NE(*upgrade_error, "");
  Client next(port());
  auto resp = next.Fetch("GET", "/ok");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "ok");
  auto done = std::async(std::launch::async, [&] { server_->Shutdown(60s); });
  EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
}

TEST_F(HttpServerTest, HandlersRunOnABoundedPool) {
  Signal release;
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  Router r;
  route(r, "GET /work", [=](Request&, ResponseWriter& w) {
    int now = ++*running;
    for (int m = most->load(); now > m && !most->compare_exchange_weak(m, now);) {
    }
    release.Wait();
    --*running;
    w.Reply(200, "done");
  });
  Serve(std::move(r), {.max_workers = 2});

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(clients.back()->Send(request("GET", "/work")));
  }
  auto deadline = Clock::now() + kWait;
  while (most->load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Unbounded, the other four would start now too.
  std::this_thread::sleep_for(200ms);
  release.Fire();
  for (auto& c : clients) {
    auto resp = c->Read();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->body(), "done");
  }
  EXPECT_EQ(most->load(), 2);
}

TEST_F(HttpServerTest, ANewConnectionBeyondACapTakesThePlaceOfAWaitingOne) {
  Signal release;
  Router r;
  route(r, "GET /hi", [](Request&, ResponseWriter& w) { w.Reply(200, "hi"); });
  route(r, "GET /busy", [=](Request&, ResponseWriter& w) {
    release.Wait();
    w.Reply(200, "busy");
  });
  struct Case {
    std::string name;
    HttpServer::Options opts;
    bool busy;  // the connections that fill the cap are running handlers
  };
  const std::vector<Case> cases = {
      {"per address", {.max_connections = 100, .max_connections_per_address = 4}, false},
      {"in all", {.max_connections = 4, .max_connections_per_address = 100}, false},
      {"every one busy", {.max_connections = 4, .max_connections_per_address = 100}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(r, c.opts);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<Client>(port()));
      if (c.busy) {
        ASSERT_TRUE(held.back()->Send(request("GET", "/busy")));
      } else {
        // One request each, so that all four are surely in; then they wait for the next.
        ASSERT_TRUE(held.back()->Fetch("GET", "/hi").has_value());
      }
    }
    if (c.busy) std::this_thread::sleep_for(200ms);
    Client newcomer(port());
    if (c.busy) {
      EXPECT_TRUE(newcomer.ClosedByServer());
      EXPECT_EQ(newcomer.Received(), "");
      release.Fire();
    } else {
      auto resp = newcomer.Fetch("GET", "/hi");
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->body(), "hi");
      // One idle one made way. Which one is the oldest on the server's side depends on when its
      // I/O thread saw the reply written, which a loaded machine can reorder.
      int closed = 0;
      for (auto& h : held) closed += h->ClosedWithin(std::chrono::seconds(3)) ? 1 : 0;
      EXPECT_EQ(closed, 1);
    }
    server_.reset();
  }
}

TEST_F(HttpServerTest, TunnelRelayConnectionsAreKnownAndCountedApart) {
  Router r;
  route(r, "GET /who", [](Request& req, ResponseWriter& w) {
    w.Reply(200, std::string(req.via_tunnel ? "tunnel " : "local ") + req.RemoteIP());
  });
  Serve(std::move(r), {.max_connections_per_address = 2});

  // This machine's bucket is full of connections that wait.
  Client plain1(port()), plain2(port());
  ASSERT_TRUE(plain1.Fetch("GET", "/who").has_value());
  ASSERT_TRUE(plain2.Fetch("GET", "/who").has_value());

  // A relay's connection comes from the same address but is not this machine's.
  asio::io_context ioc;
  tcp::socket relay(ioc);
  relay.open(tcp::v4());
  auto mark = platform::MarkTunnelRelay(relay.native_handle());
  ASSERT_GT(mark.Port(), 0);
  EXPECT_TRUE(platform::IsTunnelRelayPort(mark.Port()));
  relay.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port())));
  asio::write(relay, asio::buffer(request("GET", "/who")));
  beast::flat_buffer buf;
  Response resp;
  http::read(relay, buf, resp);
  EXPECT_EQ(resp.body(), "tunnel 127.0.0.1");

  // It took no place of this machine's, and a third of this machine's makes way in its own
  // bucket only.
  auto one = plain1.Fetch("GET", "/who");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->body(), "local 127.0.0.1");
  Client plain3(port());
  auto three = plain3.Fetch("GET", "/who");
  ASSERT_TRUE(three.has_value());
  asio::write(relay, asio::buffer(request("GET", "/who")));
  Response again;
  http::read(relay, buf, again);
  EXPECT_EQ(again.body(), "tunnel 127.0.0.1");

  // Once let go, the port is nobody's.
  int port_was = mark.Port();
  mark = {};
  EXPECT_FALSE(platform::IsTunnelRelayPort(port_was));
}

// A handler that does not end when told keeps its worker thread, and the server object, which
// owns that thread, waits for it when it goes: what bounds the life of a process past its
// grace is the process itself (the daemon's teardown). The server's part is to keep its own
// deadline and to tell the handler, while it still runs, that the grace is over.
TEST_F(HttpServerTest, ShutdownKeepsItsDeadlineWhileAHandlerIgnoresItsContext) {
  Signal entered, release;
  auto told_while_running = std::make_shared<std::atomic<bool>>(false);
  auto server_ctx_told = std::make_shared<std::atomic<bool>>(false);
  Router r;
  route(r, "GET /stuck", [=](Request&, ResponseWriter& w) {
    entered.Fire();
    // It looks at its contexts but goes on waiting, as a call that ignores them would.
    while (!release.Wait(10ms)) {
      if (w.Ctx().Done()) *told_while_running = true;
      if (w.ServerCtx().Done()) *server_ctx_told = true;
    }
    w.Reply(200, "late");
  });
  Serve(std::move(r));
  Client stuck(port());
  ASSERT_TRUE(stuck.Send(request("GET", "/stuck")));
  ASSERT_TRUE(entered.Wait());

  auto start = Clock::now();
  auto done = std::async(std::launch::async, [&] { server_->Shutdown(300ms); });
  EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(server_->Running());
  EXPECT_TRUE(stuck.ClosedByServer());
  EXPECT_TRUE(WaitUntil([&] { return told_while_running->load() && server_ctx_told->load(); }));
  release.Fire();
  start = Clock::now();
  server_.reset();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(HttpServerTest, AServedWebSocketHoldsNoWorker) {
  Signal ended;
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto socket_ctx = std::make_shared<std::optional<Context>>();
  Router r;
  route(r, "GET /ws", [=](Request&, ResponseWriter& w) {
    auto upgraded = w.UpgradeWebSocket();
    if (!upgraded) return;
    std::shared_ptr<WebSocket> ws = *upgraded;
    *socket_ctx = ws->Ctx();
    WebSocketEvents events;
    events.message = [ws](std::string m) {
      std::vector<std::string> out = {"1: " + m, "2: " + m};
      std::vector<std::string_view> views(out.begin(), out.end());
      ws->QueueTexts(views);
    };
    events.tick = [ticks] { ++*ticks; };
    events.tick_every = 20ms;
    events.end = [ws, ended] { ended.Fire(); };
    ws->Serve(std::move(events));
  });
  route(r, "GET /hi", [](Request&, ResponseWriter& w) { w.Reply(200, "hi"); });
  // One worker: were it held by the socket, the plain request below would never be answered.
  Serve(std::move(r), {.max_workers = 1});

  WsClient ws(port(), "/ws");
  ASSERT_TRUE(ws.Ok()) << ws.Error().message();
  Client plain(port());
  auto resp = plain.Fetch("GET", "/hi");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "hi");
  for (std::string m : {"a", "b"}) {
    ASSERT_TRUE(ws.Write(m));
    EXPECT_EQ(ws.Read(), "1: " + m);
    EXPECT_EQ(ws.Read(), "2: " + m);
  }
  auto deadline = Clock::now() + kWait;
  while (ticks->load() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(ticks->load(), 3);
  ws.Close();
  EXPECT_TRUE(ended.Wait());
  ASSERT_TRUE(socket_ctx->has_value());
  EXPECT_TRUE((*socket_ctx)->Done());
}

TEST_F(HttpServerTest, APeerThatFallsTooFarBehindIsDroppedWithoutBlockingTheSender) {
  Signal ended, gave_up;
  Router r;
  route(r, "GET /ws", [=](Request&, ResponseWriter& w) {
    auto upgraded = w.UpgradeWebSocket();
    if (!upgraded) return;
    std::shared_ptr<WebSocket> ws = *upgraded;
    ws->Serve({.end = [ended] { ended.Fire(); }});
    // The peer never reads: once the kernel's buffers are full, the queue fills up to its cap.
    std::string line(1000, 'x');
    std::vector<std::string_view> batch(100, line);
    for (int i = 0; i < 10'000; ++i) {
      if (!ws->QueueTexts(batch)) return gave_up.Fire();
    }
  });
  Serve(std::move(r), {.max_ws_queued_bytes = 256 * 1024});
  WsClient ws(port(), "/ws");
  ASSERT_TRUE(ws.Ok());
  EXPECT_TRUE(gave_up.Wait());
  EXPECT_TRUE(ended.Wait());
}

TEST_F(HttpServerTest, RunningOutOfDescriptorsNeitherCrashesNorStopsServing) {
  Router r;
  route(r, "GET /hi", [](Request&, ResponseWriter& w) { w.Reply(200, "hi"); });
  Serve(std::move(r));
  // Forty connections that wait for their next request: the ones to give way.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(idle.back()->Fetch("GET", "/hi").has_value());
  }
  Client late;  // its I/O objects exist before the descriptors run out

  std::vector<std::FILE*> files;
  auto release = [&] {
    // Newest first: the C library keeps its streams in a list headed by the newest.
    for (auto it = files.rbegin(); it != files.rend(); ++it) std::fclose(*it);
    files.clear();
  };
  while (std::FILE* f = std::fopen("/dev/null", "r")) {
    files.push_back(f);
    if (files.size() > 100'000) {
      release();
      GTEST_SKIP() << "descriptor limit too high to reach";
    }
  }
  // No descriptor left: opening a listener fails as an error. A sanitized build keeps the two
  // that the sanitizers' own checks need (a pipe, to look at the exception the I/O setup throws
  // without any), so there the socket is what finds none.
#ifdef __SANITIZE_ADDRESS__
  constexpr int kSanitizerDescriptors = 2;
#else
  constexpr int kSanitizerDescriptors = 0;
#endif
  for (int i = 0; i < kSanitizerDescriptors; ++i) {
    std::fclose(files.back());
    files.pop_back();
  }
  bool listen_failed = !Listener::Listen("127.0.0.1", 0).has_value();
  for (int i = 0; i < kSanitizerDescriptors; ++i) {
    if (std::FILE* f = std::fopen("/dev/null", "r")) files.push_back(f);
  }
  // One descriptor for the new client: the server's accept then finds none.
  std::fclose(files.back());
  files.pop_back();
  late.Connect(port());
  bool connected = late.Connected();
  std::optional<Response> resp;
  if (connected) resp = late.Fetch("GET", "/hi");
  release();

  EXPECT_TRUE(listen_failed);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "hi");
  Client after(port());
  resp = after.Fetch("GET", "/hi");

  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body(), "hi");
}

TEST(FakeHttpServerTest, RoutesAndRecordsRequests) {
  testing::FakeHttpServer fake;
  EXPECT_EQ(fake.URL(), "http://127.0.0.1:" + std::to_string(fake.Port()));
  fake.Route("GET /v1/servers/{id}", [](Request& req) {
    return testing::FakeResponse::Json({{"id", req.Param("id")}});
  });
  fake.Route("POST /v1/login", testing::FakeResponse{201, "welcome", {{"X-Token", "t1"}}});
  fake.Route("/raw", [](Request&, ResponseWriter& w) { w.Reply(202, "raw"); });

  Client c(fake.Port());
  struct Case {
    std::string method, target, body;
    int status;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/servers/s1?verbose=1", "", 200, "{\"id\":\"s1\"}"},
      {"GET", "/v1/servers/s2", "", 200, "{\"id\":\"s2\"}"},
      {"POST", "/v1/login", "{\"user\":\"u\"}", 201, "welcome"},
      {"PUT", "/raw", "", 202, "raw"},
      {"GET", "/unrouted", "", 404, "404 page not found\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    auto resp = c.Fetch(k.method, k.target, "X-Client: kv\r\n", k.body);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->result_int(), k.status);
    EXPECT_EQ(resp->body(), k.want_body);
  }

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), cases.size());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/servers/s1");
  EXPECT_EQ(reqs[0].raw_query, "verbose=1");
  EXPECT_EQ(reqs[0].Header("x-client"), "kv");
  EXPECT_EQ(reqs[0].Param("id"), "s1");
  EXPECT_EQ(reqs[2].body, "{\"user\":\"u\"}");

  EXPECT_EQ(fake.Count("GET /v1/servers/{id}"), 2);
  EXPECT_EQ(fake.Count("/v1/servers/s2"), 1);
  EXPECT_EQ(fake.Count("POST /v1/login"), 1);
  EXPECT_EQ(fake.Count("GET /v1/login"), 0);
  EXPECT_EQ(fake.Count("/unrouted"), 1);

  // Routes change while serving; the last registration of a pattern wins.
  fake.Route("POST /v1/login", testing::FakeResponse{401, "denied"});
  fake.ClearRequests();
  auto resp = c.Fetch("POST", "/v1/login", "", "{}");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->result_int(), 401);
  EXPECT_EQ(fake.Count("POST /v1/login"), 1);
  EXPECT_EQ(fake.Requests().size(), 1u);
}

}  // namespace
}  // namespace kv::net
