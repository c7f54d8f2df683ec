// What the HTTP server's tests share: a raw keep-alive client, a WebSocket client, a one-shot
// signal and the fixture that serves a router on a loopback port.
#pragma once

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

namespace kv::net::http_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Response = http::response<http::string_body>;
using kv::testing::WaitUntil;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Upper bound for anything a test waits for; reached only when something is broken.
inline constexpr auto kWait = 5s;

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

inline std::string request(std::string_view method, std::string_view target,
                           std::string_view headers = "", std::string_view body = "") {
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

  // How the connection ended: eof for a clean close, connection_reset for a reset, timed_out
  // when it did not end within kWait.
  ErrorCode End() {
    auto deadline = Clock::now() + kWait;
    for (;;) {
      if (Clock::now() >= deadline) return asio::error::timed_out;
      if (auto ec = readSome(deadline - Clock::now())) return ec;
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
inline bool refusedSoon(int port) {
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

  // A connection that got its reply counts as waiting, and so may make way for a newcomer, once
  // its I/O thread has taken the reply's end, which may come just after the client read it: until
  // then a newcomer beyond a cap is refused, and another one tries. `newcomer` is the last one.
  std::optional<Response> FetchAsNewcomer(std::unique_ptr<Client>& newcomer,
                                          std::string_view target) {
    for (int i = 0;; ++i) {
      if (!newcomer) newcomer = std::make_unique<Client>(port());
      auto resp = newcomer->Fetch("GET", target);
      if (resp || i == 100) return resp;
      std::this_thread::sleep_for(20ms);
      newcomer.reset();
    }
  }

  std::unique_ptr<HttpServer> server_;
};

inline void route(Router& r, std::string_view pattern, Handler h) {
  auto st = r.Handle(pattern, std::move(h));
  ASSERT_TRUE(st.has_value()) << st.error().What();
}

}  // namespace kv::net::http_test
