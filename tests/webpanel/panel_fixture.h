// Shared pieces of the web panel tests: a panel on 127.0.0.1 over the Host of the host tests,
// browsers that keep their session cookie and a console WebSocket client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "host/host_fixture.h"
#include "local/startscript.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "support/ws_client.h"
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

// Permission bits are POSIX's: on Windows an owner-only file carries an ACL instead, which the
// platform's own tests check.
#ifdef _WIN32
inline constexpr bool kPosixModes = false;
#else
inline constexpr bool kPosixModes = true;
#endif

// `path` cleaned by this system's rules, so that paths the program joins with its own
// separators compare equal to the ones the tests spell with "/".
inline std::string NormalPath(const std::string& path) {
  return platform::UTF8Of(platform::PathFromUTF8(path).lexically_normal());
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

  // A whole exchange, bodies of several megabytes included: under Wine on two busy processors
  // a 12 MB upload once took longer than kWait.
  static constexpr auto kRequestWait = 3 * kWait;

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             net::Headers headers = {}) {
    net::HttpClient http(
        net::HttpClient::Options{.timeout = std::chrono::milliseconds(kRequestWait)});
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

// A console WebSocket client whose every wait is bounded, carrying a browser's session cookie
// (and an Origin when given).
class WsClient : public kv::testing::WsClient {
 public:
  WsClient(int port, const std::string& target, const std::string& cookie,
           const std::string& origin = "")
      : kv::testing::WsClient(port, target, headers(cookie, origin), kWait) {}

 private:
  static std::map<std::string, std::string> headers(const std::string& cookie,
                                                    const std::string& origin) {
    std::map<std::string, std::string> h;
    if (!cookie.empty()) h["Cookie"] = std::string(kSessionCookie) + "=" + cookie;
    if (!origin.empty()) h["Origin"] = origin;
    return h;
  }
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
    ASSERT_TRUE(store_->Save(signed_in_));
    ASSERT_TRUE(client_->ReloadSession());
  }

  std::shared_ptr<localization::Translator> translator_ =
      std::make_shared<localization::Translator>(store_);
  std::unique_ptr<Service> panel_;
};

}  // namespace kv::webpanel::testing
