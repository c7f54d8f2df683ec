// The panel's stop and port change keep their bounds while a handler hangs on a slow account
// service.
#include <gtest/gtest.h>

#include <future>

#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using Clock = std::chrono::steady_clock;

class ServiceDeadlineTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    auto [ctx, cancel] = WithCancel(Context::Background());
    release_ = std::move(cancel);
    api_.OnCall("POST /api/v1/auth/login", [this, ctx = ctx](const net::Request&) {
      if (!hold_.load()) return;
      ++held_;
      ctx.WaitFor(30s);
    });
  }
  void TearDown() override {
    release_();
    PanelTest::TearDown();
  }

  // A sign-in whose call to the account service hangs; the result is the panel's status, or 0
  // when the connection ended without an answer.
  std::future<int> HangingSignIn(int port) {
    hold_ = true;
    auto signin = std::async(std::launch::async, [port] {
      net::HttpClient http(net::HttpClient::Options{.timeout = std::chrono::milliseconds(kWait)});
      net::HttpClient::Request r{
          .method = "POST",
          .url = "http://127.0.0.1:" + std::to_string(port) + "/api/auth/login",
          .body = base::DumpJson(base::Json{{"email", kOwner}, {"password", "owner-pw"}})};
      r.headers.emplace("Content-Type", "application/json");
      auto resp = http.Do(Context::Background(), r);
      return resp ? resp->status : 0;
    });
    EXPECT_TRUE(WaitUntil([&] { return held_.load() > 0; }));
    return signin;
  }

  std::atomic<bool> hold_{false};
  std::atomic<int> held_{0};
  CancelFunc release_;
};

TEST_F(ServiceDeadlineTest, StopKeepsItsBoundAndTheHangingHandlerLetsGo) {
  auto signin = HangingSignIn(Port());
  auto start = Clock::now();
  panel_->Stop();
  EXPECT_LT(Clock::now() - start, 4500ms);
  EXPECT_FALSE(panel_->IsRunning());
  // Told to end, the sign-in gives up its call to the account service, which still hangs.
  EXPECT_EQ(signin.wait_for(kWait), std::future_status::ready);
  start = Clock::now();
  panel_.reset();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(ServiceDeadlineTest, APortChangeKeepsOnePortAnswering) {
  int first = Port();
  auto signin = HangingSignIn(first);
  auto answers = [](int port) {
    net::HttpClient http(net::HttpClient::Options{.timeout = std::chrono::milliseconds(1000)});
    auto r = http.Do(Context::Background(),
                     {.url = "http://127.0.0.1:" + std::to_string(port) + "/favicon-none"});
    return r.has_value();
  };
  int next = 0;
  {
    auto l = net::Listener::Listen("", 0);
    ASSERT_TRUE(l.has_value());
    next = l->Port();
  }
  std::atomic<bool> moving{true};
  std::atomic<int> gaps{0};
  std::jthread watcher([&] {
    while (moving.load()) {
      if (!answers(first) && !answers(next)) ++gaps;
    }
  });
  auto start = Clock::now();
  ASSERT_TRUE(panel_->SetPort(next));
  EXPECT_LT(Clock::now() - start, 2s);
  std::this_thread::sleep_for(300ms);
  moving = false;
  watcher.join();
  EXPECT_EQ(gaps.load(), 0);
  EXPECT_EQ(Port(), next);
  EXPECT_TRUE(answers(next));
  EXPECT_FALSE(answers(first));
  release_();
  EXPECT_EQ(signin.wait_for(kWait), std::future_status::ready);
}

}  // namespace
}  // namespace kv::webpanel::testing
