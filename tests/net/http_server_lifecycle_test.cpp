// The HTTP server under load and over its life: WebSocket batching and slow peers, aborts, port
// changes, shutdown deadlines, header caps, the handler pool, connection caps, tunnel relays and
// running out of descriptors; and the tests' own fake HTTP server.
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
#include "support/process_threads.h"
#include "support/wait.h"

namespace kv::net {
namespace {

using namespace http_test;
using namespace std::chrono_literals;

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

  // Wine lets the closed socket's backlog take a connection for a moment after its close.
  EXPECT_TRUE(refusedSoon(old_port));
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
    // The system's own words for the code: "Address already in use" on Linux; Windows has words
    // of its own for its socket errors, which the C library's table does not know.
    EXPECT_EQ(second.error().What(),
              "listen tcp " + host + ":" + std::to_string(port) + ": " +
                  boost::system::error_code(asio::error::address_in_use).message());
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

// Each server's I/O has threads of its own (on Windows one for its timers as well): a server
// that goes must take every one of them along, or each one leaves threads behind that still
// reach into the I/O state it freed.
TEST(HttpServerLifeTest, AServerThatGoesLeavesNoThreadBehind) {
  const size_t before = testing::ThreadsOfThisProcess();
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 12; ++i) {
    Router r;
    route(r, "/", [](Request&, ResponseWriter& w) { w.Reply(200, "up"); });
    HttpServer server(std::move(r), {.memory_check_every = 1h});
    auto l = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    ASSERT_TRUE(server.Start(std::move(*l)).has_value());
    auto resp = Client(server.Port()).Fetch("GET", "/");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->body(), "up");
    server.Shutdown(0ms);
  }
  size_t after = 0;
  // Two of slack for threads of the test's own clients on their way out.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return (after = testing::ThreadsOfThisProcess()) <= before + 2; }))
      << before << " threads before, " << after << " after";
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
    auto newcomer = std::make_unique<Client>(port());
    if (c.busy) {
      EXPECT_TRUE(newcomer->ClosedByServer());
      EXPECT_EQ(newcomer->Received(), "");
      release.Fire();
    } else {
      auto resp = FetchAsNewcomer(newcomer, "/hi");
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
  std::unique_ptr<Client> plain3;
  auto three = FetchAsNewcomer(plain3, "/who");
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
  // The long one is read in pieces straight into the message's own buffer.
  for (std::string m : {std::string("a"), std::string("b"), std::string(100'000, 'c')}) {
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

// Batches queued faster than the peer reads join the frames already waiting, and batches
// queued while nothing waits hand over their buffer: either way every message arrives whole
// and in order, short ones and those that need a longer length field alike.
TEST_F(HttpServerTest, QueuedTextsArriveWholeAndInOrderWhateverTheBatching) {
  constexpr int kMessages = 20'000;
  auto text = [](int i) {
    size_t len = i % 1000 == 999 ? 70'000 : i % 7 == 0 ? 300 : 20;
    std::string t = std::to_string(i) + ":";
    t.resize(len, static_cast<char>('a' + i % 26));
    return t;
  };
  Router r;
  route(r, "GET /ws", [=](Request&, ResponseWriter& w) {
    auto upgraded = w.UpgradeWebSocket();
    if (!upgraded) return;
    std::shared_ptr<WebSocket> ws = *upgraded;
    ws->Serve({});
    for (int i = 0, size = 1; i < kMessages; size = size % 97 + 1) {
      std::vector<std::string> batch;
      for (; i < kMessages && static_cast<int>(batch.size()) < size; ++i) batch.push_back(text(i));
      std::vector<std::string_view> views(batch.begin(), batch.end());
      if (!ws->QueueTexts(views)) return;
      // Now and then the queue runs dry, so that its buffer is handed over and comes back.
      if (size % 13 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  Serve(std::move(r), {.max_ws_queued_bytes = 64 << 20});
  WsClient ws(port(), "/ws");
  ASSERT_TRUE(ws.Ok());
  for (int i = 0; i < kMessages; ++i) {
    auto m = ws.Read();
    ASSERT_TRUE(m.has_value()) << "message " << i << ": " << ws.Error().message();
    ASSERT_EQ(*m, text(i)) << "message " << i;
  }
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
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process descriptor limit to run into (the C library's "
                  "stream limit is not the sockets')";
#endif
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
