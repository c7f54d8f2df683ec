// Shared pieces of the web panel tests: a panel on 127.0.0.1 in front of the fake account API,
// browsers that keep their session cookie, a console WebSocket client and server folders that
// run the fake game server.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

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

#include "api/client.h"
#include "base/json.h"
#include "local/manager.h"
#include "net/http_client.h"
#include "session/store.h"
#include "support/fake_account_api.h"
#include "support/temp_config.h"
#include "webpanel/service.h"

namespace kv::webpanel::testing {

using namespace std::chrono_literals;

// Upper bound of every wait; reached only when something is broken.
inline constexpr auto kWait = 10s;

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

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

// Writes a start.sh in `folder` that runs the fake game server with `args`.
inline void WriteFakeServer(const std::string& folder, const std::string& args = "") {
  std::filesystem::create_directories(folder);
  std::string path = folder + "/start.sh";
  kv::testing::WriteAll(
      path, std::string("#!/bin/bash\nexec '") + KV_FAKE_GAME_SERVER_PATH + "' " + args + "\n");
  ::chmod(path.c_str(), 0755);
}

inline constexpr std::int64_t kOwnerID = 1;
inline constexpr std::int64_t kFriendID = 2;
inline constexpr std::int64_t kStrangerID = 3;
inline const std::string kOwner = "owner@example.com";
inline const std::string kFriend = "friend@example.com";
inline const std::string kStranger = "stranger@example.com";
inline const std::string kThisDevice = "dev-this";

// The host account signed in on this PC with four servers: 11 and 12 here (12 without a
// device), 13 on another device but with its folder here, 14 here without its folder. The
// friend holds shares on 11 (commands and files), 12 (files) and 13 (everything); the stranger
// has a server of its own, 99.
class PanelTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.KeepEarlierTokens();
    api_.AddAccount({.id = kOwnerID, .email = kOwner, .password = "owner-pw", .username = "host"});
    api_.AddAccount({.id = kFriendID, .email = kFriend, .password = "friend-pw"});
    api_.AddAccount({.id = kStrangerID, .email = kStranger, .password = "stranger-pw"});
    WriteFakeServer(Folder(11));
    WriteFakeServer(Folder(12));
    std::filesystem::create_directories(Folder(13));
    api_.SetServers(kOwner, base::Json::array({
                                ServerJson(11, "Alpha", kThisDevice, Folder(11)),
                                ServerJson(12, "Bravo", "", Folder(12)),
                                ServerJson(13, "Charlie", "dev-other", Folder(13), "Online"),
                                ServerJson(14, "Delta", kThisDevice, Folder(14)),
                            }));
    api_.SetServers(kStranger, base::Json::array({ServerJson(99, "Zulu", "", Folder(99))}));
    api_.SetShares(11, base::Json::array({Share(kFriendID, {.command = 1, .files = 1})}));
    api_.SetShares(12, base::Json::array({Share(kFriendID, {.files = 1})}));
    api_.SetShares(13, base::Json::array({Share(kFriendID, {1, 1, 1, 1, 1, 1, 1})}));

    host_ = {.email = kOwner, .token = api_.IssueToken(kOwner), .device_id = kThisDevice};
    ASSERT_TRUE(host_.Save());
    client_ = std::make_shared<api::Client>(api::NewAccountHTTPClient(), host_, "");
    manager_ = std::make_shared<local::Manager>(local::Manager::Options{.stop_grace = 400ms});
    StartPanel();
  }

  void TearDown() override {
    panel_.reset();
    manager_.reset();
  }

  void StartPanel() {
    panel_ = std::make_unique<Service>(client_, manager_, 0, translator_);
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error().What();
    auto st = panel_->StartWithListener(std::move(*l));
    ASSERT_TRUE(st.has_value()) << st.error().What();
  }

  std::string Folder(std::int64_t id) const {
    return config_.Root() + "/servers/s" + std::to_string(id);
  }

  struct Flags {
    int power = 0, command = 0, files = 0, schedules = 0, plugins = 0, database = 0, backups = 0;
  };
  static base::Json Share(std::int64_t user, Flags f) {
    return {{"share_id", 500 + user},
            {"user_id", 0},
            {"shared_user_id", user},
            {"server_id", 0},
            {"email", "someone"},
            {"can_power_actions", f.power},
            {"can_send_commands", f.command},
            {"can_file_access", f.files},
            {"can_schedules", f.schedules},
            {"can_plugins", f.plugins},
            {"can_database", f.database},
            {"can_backups", f.backups}};
  }
  static base::Json ServerJson(std::int64_t id, const std::string& name, const std::string& device,
                               const std::string& path, const std::string& status = "offline") {
    return {{"id", id},
            {"name", name},
            {"game_id", 5},
            {"game_name", "Minecraft Bedrock"},
            {"game_slug", "minecraft_bedrock"},
            {"path", path},
            {"port", 19132},
            {"status", status},
            {"created_at", "2025-03-01 14:05:09"},
            {"device_id", device},
            {"device_name", device.empty() ? "" : "PC " + device},
            {"public_ip", "203.0.113.7"}};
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
    host_.token = api_.IssueToken(kOwner);
    ASSERT_TRUE(host_.Save());
    ASSERT_TRUE(client_->ReloadSession());
  }

  // The panel's clock, moved by hand.
  void FreezeClock() {
    clock_ = std::make_shared<std::atomic<std::int64_t>>(
        std::chrono::system_clock::now().time_since_epoch().count());
    panel_->SetClockForTesting([c = clock_] {
      return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(c->load()));
    });
  }
  void Advance(std::chrono::system_clock::duration d) { clock_->fetch_add(d.count()); }

  std::shared_ptr<std::atomic<std::int64_t>> clock_;

  kv::testing::FakeAccountAPI api_;
  session::State host_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<local::Manager> manager_;
  std::shared_ptr<localization::Translator> translator_ =
      std::make_shared<localization::Translator>();
  std::unique_ptr<Service> panel_;
};

}  // namespace kv::webpanel::testing
