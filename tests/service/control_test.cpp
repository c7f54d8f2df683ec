#include "service/control.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "support/temp_config.h"

namespace kv::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// A channel whose handler records what reaches it and answers as the test says.
class ControlTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    auto stop = StartControl(
        [this](net::Request& r, net::ResponseWriter& w) {
          {
            std::lock_guard lk(mu_);
            seen_.push_back(r);
          }
          if (r.path == "/ready") return w.WriteHeader(204);
          if (r.path == "/refuse")
            return ReplyControlError(w, 409, "  Server files are not available on this host");
          if (r.path == "/redirect") {
            w.SetHeader("Location", "/elsewhere");
            return w.Reply(302, "moved");
          }
          if (r.path == "/action" && !reply_.empty())
            return w.Reply(200, reply_, "application/json");
          w.WriteHeader(204);
        },
        [this] { shutdowns_++; });
    ASSERT_TRUE(stop.has_value()) << stop.error().What();
    stop_ = std::move(*stop);
    addr_ = base::ParseJson(ReadAll(config_.ConfigDir() + "/daemon-control.json")).value();
  }
  void TearDown() override {
    if (stop_) (void)stop_();
  }

  std::vector<net::Request> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  // A raw request to the channel.
  net::HttpClient::Response send(const std::string& method, const std::string& path,
                                 net::Headers headers, std::string body = "") {
    net::HttpClient c;
    net::HttpClient::Request req{.method = method,
                                 .url = addr_["url"].get<std::string>() + path,
                                 .headers = std::move(headers),
                                 .body = std::move(body)};
    auto r = c.Do(Context::Background(), req);
    EXPECT_TRUE(r.has_value());
    return r ? *r : net::HttpClient::Response{};
  }
  net::Headers auth(std::string secret = "") {
    return {{"Authorization",
             "Bearer " + (secret.empty() ? addr_["secret"].get<std::string>() : secret)}};
  }

  ControlStop stop_;
  base::Json addr_;
  std::atomic<int> shutdowns_{0};
  std::string reply_;
  std::mutex mu_;
  std::vector<net::Request> seen_;
};

TEST_F(ControlTest, TheAddressFileNamesTheLoopbackListenerAndANewSecret) {
  std::string path = config_.ConfigDir() + "/daemon-control.json";
  std::string text = ReadAll(path);
  EXPECT_TRUE(text.starts_with("{\"url\":\"http://127.0.0.1:")) << text;
  EXPECT_NE(text.find("\",\"secret\":\""), std::string::npos);
  EXPECT_TRUE(text.ends_with(",\"pid\":" + std::to_string(platform::CurrentPID()) + "}")) << text;
  EXPECT_EQ(addr_["secret"].get<std::string>().size(), 36u);
#ifndef _WIN32  // Windows keeps an access list instead (the platform tests check it)
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_TRUE(Ready());

  // A second channel has another secret; the first one's secret no longer counts.
  ASSERT_TRUE(stop_());
  stop_ = nullptr;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(Ready());
  auto gone = controlResponse(Context::Background(), "/ready", nullptr, "");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().What().starts_with("daemon is not ready: ")) << gone.error().What();
}

TEST_F(ControlTest, TheGuardRefusesBeforeTheHandlerSeesAnything) {
  std::string secret = addr_["secret"].get<std::string>();
  std::string last_differs = secret.substr(0, 35) + (secret[35] == 'a' ? "b" : "a");
  struct Case {
    const char* what;
    net::Headers headers;
  } cases[] = {
      {"origin with the right secret",
       {{"Authorization", "Bearer " + secret}, {"Origin", "http://127.0.0.1"}}},
      {"last character differs", auth(last_differs)},
      {"one character short", auth(secret.substr(0, 35))},
      {"no bearer word", {{"Authorization", secret}}},
      {"nothing", {}},
  };
  for (auto& c : cases) {
    auto r = send("GET", "/ready", c.headers);
    EXPECT_EQ(r.status, 403) << c.what;
    EXPECT_EQ(r.body, "Forbidden\n") << c.what;
    EXPECT_EQ(r.headers.find("X-Content-Type-Options")->second, "nosniff");
  }
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(send("GET", "/ready", auth()).status, 204);
}

TEST_F(ControlTest, BodiesOverTheLimitAreRefusedUnread) {
  send("POST", "/action", auth(), std::string(kControlBodyLimit, 'x'));
  // A whole action padded past the limit: cut at the limit, it would still decode and act.
  std::string padded = R"({"serverId":12,"action":"kill"})" + std::string(kControlBodyLimit, ' ');
  auto r = send("POST", "/action", auth(), padded);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid action\n");
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].body.size(), kControlBodyLimit);
}

TEST_F(ControlTest, ShutdownAnswersAndThenRunsTheShutdownFunction) {
  auto r = send("POST", "/shutdown", auth());
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(ControlShutdown());
  for (int i = 0; i < 200 && shutdowns_ < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shutdowns_.load(), 2);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(send("GET", "/shutdown", auth()).status, 204);  // not a shutdown: the handler's
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(ControlTest, ClientRequestsCarryTheSecretTheAccountAndJSON) {
  ASSERT_TRUE(ControlAction("me@example.com", 12, "command", "say hi"));
  ASSERT_TRUE(Ready());
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].path, "/action");
  EXPECT_EQ(s[0].body, R"({"serverId":12,"action":"command","command":"say hi"})");
  EXPECT_EQ(s[0].Header("Authorization"), "Bearer " + addr_["secret"].get<std::string>());
  EXPECT_EQ(s[0].Header("X-Kestrova-Account"), "me@example.com");
  EXPECT_EQ(s[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(s[1].method, "GET");
  EXPECT_EQ(s[1].path, "/ready");
  EXPECT_EQ(s[1].body, "null");
  EXPECT_EQ(s[1].headers.count("X-Kestrova-Account"), 1u);
}

TEST_F(ControlTest, RefusalsAndRedirectsAreTheDaemonsAnswer) {
  auto r = controlResponse(Context::Background(), "/refuse", nullptr, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "daemon: Server files are not available on this host");
  auto moved = controlResponse(Context::Background(), "/redirect", nullptr, "");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().What(), "daemon: moved");
  for (const auto& req : seen()) EXPECT_NE(req.path, "/elsewhere");
}

TEST_F(ControlTest, DeleteRepliesDecode) {
  struct Case {
    std::string body;
    bool ok, removed;
    std::string warning;
  } cases[] = {
      {R"({"filesRemoved":true,"warning":""})", true, true, ""},
      {R"({"FilesRemoved":false,"WARNING":"could not delete"})", true, false, "could not delete"},
      {R"({"filesRemoved":"yes"})", false, false, ""},
      {"not json", false, false, ""},
  };
  for (const auto& c : cases) {
    reply_ = c.body;
    auto del = ControlDelete(Context::Background(), "me@example.com", 7);
    ASSERT_EQ(del.has_value(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(del->files_removed, c.removed) << c.body;
    EXPECT_EQ(del->warning ? del->warning->What() : "", c.warning) << c.body;
  }
  EXPECT_EQ(seen().back().body, R"({"serverId":7,"action":"delete"})");
}

TEST(ControlAddressFile, OnlyAValidLoopbackAddressIsUsed) {
  kv::testing::TempConfig config;
  fs::create_directories(config.ConfigDir());
  std::string path = config.ConfigDir() + "/daemon-control.json";
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"{broken", "invalid daemon address"},
      {R"({"url":"http://127.0.0.1:1","secret":""})", "invalid daemon address"},
      {R"({"url":"http://localhost:1","secret":"s"})", "invalid daemon loopback address"},
      {R"({"url":"http://10.0.0.1:1","secret":"s"})", "invalid daemon loopback address"},
      {R"({"url":"http://127.0.0.1","secret":"s"})", "invalid daemon loopback address"},
      {R"({"url":"http://127.0.0.1:1@evil.example","secret":"s"})",
       "invalid daemon loopback address"},
      {R"({"url":"https://127.0.0.1:1","secret":"s"})", "invalid daemon loopback address"},
  };
  for (const auto& c : cases) {
    WriteAll(path, c.file);
    auto r = controlResponse(Context::Background(), "/ready", nullptr, "");
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_EQ(r.error().What(), c.error) << c.file;
  }
  // A daemon that died without closing its channel: nobody listens there.
  net::Listener l = net::Listener::Listen("127.0.0.1", 0).value();
  int port = l.Port();
  l = net::Listener();
  WriteAll(path, R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(","secret":"s"})");
  auto dead = ControlAction("me@example.com", 1, "start", "");
  ASSERT_FALSE(dead.has_value());
  EXPECT_TRUE(dead.error().What().starts_with("daemon unavailable: ")) << dead.error().What();
  EXPECT_FALSE(Ready());
}

}  // namespace
}  // namespace kv::service
