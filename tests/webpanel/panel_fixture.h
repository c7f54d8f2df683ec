// Shared pieces of the web panel tests: a panel on 127.0.0.1 over the Host of the host tests,
// browsers that keep their session cookie and a console WebSocket client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "host/host_fixture.h"
#include "net/http_client.h"
#include "webpanel/service.h"

namespace kv::webpanel::testing {

using namespace std::chrono_literals;
using host::testing::kFriend;
using host::testing::kFriendID;
using host::testing::kLanAddress;
using host::testing::kOwner;
using host::testing::kOwnerID;
using host::testing::kStranger;
using host::testing::kStrangerID;
using host::testing::kThisDevice;
using host::testing::kWait;
using host::testing::WaitUntil;
using host::testing::WriteFakeServer;

struct Reply {
  int status = 0;
  std::string body;
  net::Headers headers;

  std::string Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  base::Json Json() const {
    auto j = base::ParseJson(body);
    return j ? *j : base::Json();
  }
  std::string Error() const {
    auto j = Json();
    return j.is_object() && j.contains("error") && j["error"].is_string()
               ? j["error"].get<std::string>()
               : "";
  }
};

// One browser: remembers the session cookie the panel gives it.
class Browser {
 public:
  explicit Browser(int port) : port_(port) {}

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             net::Headers headers = {}) {
    net::HttpClient http(net::HttpClient::Options{.timeout = std::chrono::milliseconds(kWait)});
    net::HttpClient::Request r;
    r.method = method;
    r.url = Base() + path;
    r.body = body;
    r.headers = std::move(headers);
    if (!body.empty() && !r.headers.contains("Content-Type")) {
      r.headers.emplace("Content-Type", "application/json");
    }
    if (!cookie_.empty()) r.headers.emplace("Cookie", std::string(kSessionCookie) + "=" + cookie_);
    auto resp = http.Do(Context::Background(), r);
    Reply out;
    if (!resp) {
      ADD_FAILURE() << method << " " << path << ": " << resp.error().What();
      return out;
    }
    out.status = resp->status;
    out.body = resp->body;
    out.headers = resp->headers;
    std::string set = out.Header("Set-Cookie");
    std::string prefix = std::string(kSessionCookie) + "=";
    if (set.starts_with(prefix)) cookie_ = set.substr(prefix.size(), set.find(';') - prefix.size());
    return out;
  }
  Reply Get(const std::string& path) { return Call("GET", path); }
  Reply Post(const std::string& path, const std::string& body = "") {
    return Call("POST", path, body);
  }
  Reply Login(const std::string& email, const std::string& password) {
    return Post("/api/auth/login",
                base::DumpJson(base::Json{{"email", email}, {"password", password}}));
  }

  const std::string& Cookie() const { return cookie_; }
  void SetCookie(std::string c) { cookie_ = std::move(c); }

 private:
  int port_;
  std::string cookie_;
};

// A console WebSocket client whose every wait is bounded.
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

class WsClient {
 public:
  WsClient(int port, const std::string& target, const std::string& cookie,
           const std::string& origin = "") {
    boost::system::error_code ec;
    ws_.next_layer().connect(
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)), ec);
    if (ec) {
      error_ = ec;
      return;
    }
    ws_.set_option(
        websocket::stream_base::decorator([cookie, origin](websocket::request_type& req) {
          if (!cookie.empty()) req.set("Cookie", std::string(kSessionCookie) + "=" + cookie);
          if (!origin.empty()) req.set("Origin", origin);
        }));
    std::string host = "127.0.0.1:" + std::to_string(port);
    error_ = run([&](auto done) { ws_.async_handshake(response_, host, target, done); }, kWait);
  }

  bool Ok() const { return !error_; }
  boost::system::error_code Error() const { return error_; }
  int HandshakeStatus() const { return static_cast<int>(response_.result_int()); }

  bool Write(std::string_view text, bool binary = false) {
    ws_.text(!binary);
    error_ = run(
        [&](auto done) { ws_.async_write(boost::asio::buffer(text.data(), text.size()), done); },
        kWait);
    return !error_;
  }

  // The next message, or nothing on an error or when none comes within `limit`.
  std::optional<std::string> Read(std::chrono::milliseconds limit = kWait) {
    beast::flat_buffer buf;
    error_ = run([&](auto done) { ws_.async_read(buf, done); }, limit);
    if (error_) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

  // Reads until the connection ends; true when that happens within `limit`.
  bool EndsWithin(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!Read(left)) return error_ != boost::asio::error::timed_out;
    }
  }

 private:
  template <class Start>
  boost::system::error_code run(Start start, std::chrono::milliseconds limit) {
    std::optional<boost::system::error_code> result;
    start([&result](boost::system::error_code ec, std::size_t = 0) { result = ec; });
    ioc_.restart();
    ioc_.run_for(limit);
    if (result) return *result;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).cancel(ignored);
    ioc_.restart();
    ioc_.run();
    return boost::asio::error::timed_out;
  }

  boost::asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  websocket::response_type response_;
  boost::system::error_code error_;
};

// The Host of HostTest behind a panel on 127.0.0.1 at a port the system picks.
class PanelTest : public host::testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    StartPanel();
  }

  void TearDown() override {
    panel_.reset();
    HostTest::TearDown();
  }

  void StartPanel() {
    panel_ = std::make_unique<Service>(*host_, 0, Service::Options{.translator = translator_});
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error().What();
    auto st = panel_->StartWithListener(std::move(*l));
    ASSERT_TRUE(st.has_value()) << st.error().What();
  }

  int Port() const { return panel_->Port(); }
  Browser NewBrowser() { return Browser(Port()); }
  Browser SignedIn(const std::string& email, const std::string& password) {
    Browser b = NewBrowser();
    auto r = b.Login(email, password);
    EXPECT_EQ(r.status, 200) << r.body;
    return b;
  }
  Browser Owner() { return SignedIn(kOwner, "owner-pw"); }
  Browser Friend() { return SignedIn(kFriend, "friend-pw"); }

  // Waits for the panel's start-up publish (its last account call is the service-tunnel list)
  // and renews the host's token, so that the next request loads the server list afresh.
  void ColdCatalogue() {
    ASSERT_TRUE(WaitUntil([&] { return api_.Count("GET /api/v1/tunnels/services") >= 1; }));
    signed_in_.token = api_.IssueToken(kOwner);
    ASSERT_TRUE(signed_in_.Save());
    ASSERT_TRUE(client_->ReloadSession());
  }

  std::shared_ptr<localization::Translator> translator_ =
      std::make_shared<localization::Translator>();
  std::unique_ptr<Service> panel_;
};

}  // namespace kv::webpanel::testing
