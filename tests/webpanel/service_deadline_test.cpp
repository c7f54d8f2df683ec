// The panel's stop and port change keep their bounds while a handler hangs on a slow account
// service.
#include <gtest/gtest.h>

#include <future>

#include "install/install.h"
#include "install/settings.h"
#include "support/run_binary.h"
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

// A handler that waits on the account service (the route named by `hold`) or, with `hold`
// empty, on a download host.
struct HangingRoute {
  const char* name;
  const char* hold;
  bool as_friend;
  const char* method;
  const char* path;
  std::string body;  // a "path" starting with kCreated starts in a folder the test makes
};

constexpr std::string_view kCreated = "@CREATED@";

void PrintTo(const HangingRoute& r, std::ostream* os) { *os << r.name; }

// Each case waits out the stop's grace, so each is a test of its own: the test shards run them
// side by side.
class ServiceDeadlineRouteTest : public ServiceDeadlineTest,
                                 public ::testing::WithParamInterface<HangingRoute> {
 protected:
  // Members, not locals: the account stand-in may still call the hook as the fixture ends.
  std::atomic<bool> armed_{false};
  std::atomic<int> account_held_{0};
};

// Each handler that waits on the account service (or a download host) lets go of it when the
// panel stops: the stop keeps its bound, and the panel's end does not wait for the service's
// time-out. Some of them finish their call without the browser, none past the stop.
TEST_P(ServiceDeadlineRouteTest, HandlerLetsGoAtTheStop) {
  const HangingRoute& c = GetParam();
  // A host that never answers, for the installers' version lists.
  kv::testing::FakeHttpServer silent;
  auto [silent_ctx, release_silent] = WithCancel(Context::Background());
  std::atomic<int> silent_held{0};
  silent.Route("GET /mc/game/version_manifest_v2.json", [&, ctx = silent_ctx](net::Request&) {
    ++silent_held;
    ctx.WaitFor(60s);
    return kv::testing::FakeResponse{503, "", {}};
  });
  install::Settings settings;
  settings.mojang_meta_url = silent.URL();
  auto installer = std::make_shared<install::Installer>(settings);
  auto [account_ctx, release_account] = WithCancel(Context::Background());
  const std::string hold = c.hold;
  if (!hold.empty()) {
    // Armed once the caller has signed in, which may itself ask for the route.
    api_.OnCall(hold, [this, ctx = account_ctx](const net::Request&) {
      if (!armed_.load()) return;
      ++account_held_;
      ctx.WaitFor(60s);
    });
  }
  // The fakes' held calls end with the test, whichever way it ends.
  struct ReleaseAll {
    CancelFunc& a;
    CancelFunc& b;
    ~ReleaseAll() {
      a();
      b();
    }
  } release_all{release_account, release_silent};
  api_.UpdateAccount(kOwner, [&](kv::testing::FakeAccount& a) {
    a.farwire_status = {{"connected", true}};
    a.webhooks = base::Json::array({{{"id", 5},
                                     {"server_id", 11},
                                     {"name", "Ops"},
                                     {"url", "https://discord.com/api/webhooks/1/t"},
                                     {"events", "server.online"},
                                     {"enabled", 1}}});
    // Never due, so the panel's own runner leaves it alone.
    a.schedules = base::Json::array({{{"id", 9},
                                      {"server_id", 11},
                                      {"name", "Greet"},
                                      {"action", "command"},
                                      {"command_text", "say hi"},
                                      {"schedule_type", "once"},
                                      {"run_at", "2099-01-01 00:00:00"},
                                      {"enabled", 1}}});
  });
  const std::string created = config_.Root() + "/created";
  std::filesystem::create_directories(created);
  std::string body = c.body;
  if (body.find(kCreated) != std::string::npos) {
    // Through JSON: a Windows folder's backslashes need escaping.
    auto j = base::Json::parse(body);
    std::string path = j["path"];
    j["path"] = created + path.substr(kCreated.size());
    body = base::DumpJson(j);
  }

  panel_ = std::make_unique<Service>(
      *host_, 0, Service::Options{.translator = translator_, .create = {.installer = installer}});
  auto l = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(panel_->StartWithListener(std::move(*l)));
  Browser caller = c.as_friend ? Friend() : Owner();
  armed_ = true;
  std::atomic<int>& held = hold.empty() ? silent_held : account_held_;
  auto request = std::async(std::launch::async, [port = Port(), cookie = caller.Cookie(), &c,
                                                 &body] {
    net::HttpClient http(net::HttpClient::Options{.timeout = std::chrono::milliseconds(kWait)});
    net::HttpClient::Request r{
        .method = c.method, .url = "http://127.0.0.1:" + std::to_string(port) + c.path, .body = body};
    r.headers.emplace("Cookie", std::string(kSessionCookie) + "=" + cookie);
    if (!body.empty()) r.headers.emplace("Content-Type", "application/json");
    (void)http.Do(Context::Background(), r);
  });
  ASSERT_TRUE(WaitUntil([&] { return held.load() > 0; }));

  auto start = Clock::now();
  panel_->Stop();
  EXPECT_LT(Clock::now() - start, 4500ms);
  start = Clock::now();
  panel_.reset();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(request.wait_for(kWait), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ServiceDeadlineRouteTest,
    ::testing::Values(
        HangingRoute{"GameListOfTheCreateDialog", "GET /api/v1/games", false, "GET",
                     "/api/create/games", ""},
        HangingRoute{"CreateRequest", "GET /api/v1/games", false, "POST", "/api/create/server",
                     base::DumpJson(base::Json{{"gameId", 1},
                                               {"slug", "minecraft"},
                                               {"name", "Survival"},
                                               {"path", std::string(kCreated) + "/survival"},
                                               {"port", 25565},
                                               {"loader", "vanilla"},
                                               {"version", "1.21.4"}})},
        HangingRoute{"VersionList", "", false, "GET", "/api/create/versions?loader=vanilla", ""},
        HangingRoute{"ServerListOfASharedUser", "GET /api/v1/servers/share", true, "GET",
                     "/api/servers", ""},
        HangingRoute{"TunnelToggle", "GET /api/v1/farwire/status", false, "POST",
                     "/api/server/11/farwire", R"({"enabled":true})"},
        HangingRoute{"NewWebhook", "POST /api/v1/webhooks", false, "POST",
                     "/api/server/11/webhooks",
                     R"({"name":"Ops","url":"https://discord.com/api/webhooks/2/u","enabled":true})"},
        HangingRoute{"WebhookDeletion", "DELETE /api/v1/webhooks", false, "POST",
                     "/api/server/11/webhooks/5/delete", ""},
        HangingRoute{"NewSchedule", "POST /api/v1/schedules", false, "POST",
                     "/api/server/11/schedules",
                     R"({"name":"Greet","action":"command","type":"interval","intervalMinutes":30,)"
                     R"("command":"say hi"})"},
        HangingRoute{"ScheduleToggle", "PUT /api/v1/schedules", false, "POST",
                     "/api/server/11/schedules/9/toggle", R"({"enabled":false})"},
        HangingRoute{"ScheduleDeletion", "DELETE /api/v1/schedules", false, "POST",
                     "/api/server/11/schedules/9/delete", ""},
        HangingRoute{"NewShare", "POST /api/v1/servers/share", false, "POST",
                     "/api/server/11/users/add", R"({"email":"third@example.com","canPower":true})"},
        HangingRoute{"ShareChange", "PUT /api/v1/servers/share", false, "POST",
                     "/api/server/11/users/update", R"({"shareId":1,"canPower":true})"},
        HangingRoute{"ShareRemoval", "POST /api/v1/servers/unshare", false, "POST",
                     "/api/server/11/users/remove", R"({"shareId":1})"},
        HangingRoute{"AssistantTurn", "GET /api/v1/games", false, "POST", "/api/server/11/ai/chat",
                     R"({"message":"hi"})"}),
    [](const ::testing::TestParamInfo<HangingRoute>& info) { return std::string(info.param.name); });

TEST_F(ServiceDeadlineTest, APortChangeKeepsOnePortAnswering) {
  int first = Port();
  auto signin = HangingSignIn(first);
  auto answers = [](int port) {
    net::HttpClient http(net::HttpClient::Options{.timeout = std::chrono::milliseconds(1000)});
    auto r = http.Do(Context::Background(),
                     {.url = "http://127.0.0.1:" + std::to_string(port) + "/favicon-none"});
    return r.has_value();
  };
  const int next = kv::testing::FreePort();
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
