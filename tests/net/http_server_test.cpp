// The HTTP server: requests in turn, limits, streams, handlers that block or throw, WebSocket echo
// and per-route body caps.
#include "net/http_server.h"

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

namespace kv::net {
namespace {

using namespace http_test;
using namespace std::chrono_literals;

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
#ifdef _WIN32
  GTEST_SKIP() << "open under Wine 8: the server's read of a 20,000-byte message (5 and "
                  "1,000 bytes echo back) crashes the program in Beast's unmasking";
#endif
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

TEST_F(HttpServerTest, GoingAwayWaitsForThePeersCloseEvenWhenTheHandlerReturnsFirst) {
  Router r;
  route(r, "GET /ws", [](Request&, ResponseWriter& w) {
    auto ws = w.UpgradeWebSocket();
    // Returns as soon as the shutdown begins, before the peer has answered the close.
    if (ws) (*ws)->Ctx().WaitFor(kWait);
  });
  Serve(std::move(r));

  Client c(port());
  ASSERT_TRUE(c.Send(request("GET", "/ws",
                             "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n")));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  ASSERT_NE(c.Received().find("101"), std::string::npos) << c.Received();

  auto done = std::async(std::launch::async, [&] { server_->Shutdown(60s); });
  const std::string going_away("\x88\x02\x03\xe9", 4);  // close, 1001
  ASSERT_TRUE(c.ReadUntil(going_away));
  // The handler has returned by now; the connection stays until the close is answered.
  EXPECT_FALSE(c.ClosedWithin(300ms));
  ASSERT_TRUE(c.Send(std::string("\x88\x82\0\0\0\0\x03\xe9", 8)));  // masked with zeros
  EXPECT_EQ(c.End(), asio::error::eof);
  c.Close();  // as a client does once the server has ended the TCP connection
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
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

}  // namespace
}  // namespace kv::net
