#include "api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "platform/files.h"
#include "session/secrets.h"
#include "support/fake_account_api.h"
#include "support/manual_clock.h"
#include "support/temp_config.h"

namespace kv::api {
namespace {

using kv::testing::ScopedEnv;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::FakeAccount;
using kv::testing::FakeAccountAPI;

template <class Pred>
bool clientEventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class ClientTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 7, .email = "Alice@Example.com", .password = "pw-alice"});
    api_.AddAccount({.id = 8, .email = "bob@example.com", .password = "pw-bob"});
  }

  // A client whose session holds `email` and a token the fake accepts.
  std::unique_ptr<Client> signedIn(const std::string& email = "Alice@Example.com",
                                   const std::string& password = "pw-alice",
                                   const std::string& token_for = "") {
    auto st = store_->Load();
    EXPECT_TRUE(st);
    st->email = email;
    st->token = api_.IssueToken(token_for.empty() ? email : token_for);
    EXPECT_TRUE(store_->Save(*st));
    return std::make_unique<Client>(NewAccountHTTPClient(), *st, password, opts_);
  }
  std::unique_ptr<Client> signedOut() {
    auto st = store_->Load();
    EXPECT_TRUE(st);
    return std::make_unique<Client>(NewAccountHTTPClient(), *st, "", opts_);
  }

  std::string cachePath(const std::string& email_key) const {
    return config_.ConfigDir() + "/servers_cache_" + base::HexLower(base::Sha256(email_key)) +
           ".json";
  }

  FakeAccountAPI api_;
  std::shared_ptr<session::Store> store_ = std::make_shared<session::Store>();
  ClientOptions opts_{.base_url = api_.URL(), .store = store_};
  Context ctx_ = Context::Background();
};

TEST_F(ClientTest, StampsEveryRequestWithTheDeviceHeaders) {
  auto c = signedIn();
  EXPECT_EQ(c->BaseURL(), api_.URL());
  ASSERT_TRUE(c->GetMe(ctx_));
  ASSERT_TRUE(c->RegisterDevice(ctx_));

  auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& get = reqs[0];
  EXPECT_EQ(get.target, "/api/v1/me");
  EXPECT_EQ(get.Header("Accept"), "application/json");
  EXPECT_EQ(get.Header("User-Agent"), "kestrovago/3.37.8.0");
  EXPECT_EQ(get.Header("Authorization"), "Bearer " + c->Token());
  EXPECT_EQ(get.Header("X-Device-ID"), c->DeviceID());
  EXPECT_FALSE(get.Header("X-Device-Name").empty());
  EXPECT_EQ(get.Header("X-Platform"), "Windows");
  EXPECT_EQ(get.Header("X-App-Version"), "3.37.8.0");
  EXPECT_EQ(get.Header("Content-Type"), "");

  const auto& post = reqs[1];
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  auto body = base::ParseOrderedJson(post.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(base::DumpJson(*body),
            R"({"device_id":")" + c->DeviceID() + R"(","device_name":")" +
                post.Header("X-Device-Name") +
                R"(","device_os":"Windows","platform":"Windows","app_version":"3.37.8.0"})");
}

TEST_F(ClientTest, SignedOutRequestsCarryNoAuthorization) {
  auto c = signedOut();
  auto games = c->GetGames(ctx_);
  ASSERT_TRUE(games);
  auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[0].Header("X-Device-ID"), c->DeviceID());
}

TEST_F(ClientTest, LoginAdoptsTheReplysAccount) {
  auto c = signedOut();
  const auto device = c->DeviceID();
  auto reply = c->Login(ctx_, " alice@EXAMPLE.com", "pw-alice");
  ASSERT_TRUE(reply) << reply.error().What();
  EXPECT_TRUE(reply->OK());
  EXPECT_EQ(reply->status_code, 200);
  EXPECT_FALSE(reply->token.empty());

  // The e-mail kept is the one the reply's user carries, trimmed.
  EXPECT_EQ(c->Email(), "Alice@Example.com");
  EXPECT_EQ(c->Token(), reply->token);
  EXPECT_EQ(c->DeviceID(), device);
  EXPECT_EQ(c->Generation(), 1u);
  auto saved = store_->Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->email, "Alice@Example.com");
  EXPECT_EQ(saved->token, reply->token);
  EXPECT_EQ(session::LoadPassword(*store_), "pw-alice");

  auto login = api_.Requests()[0];
  EXPECT_EQ(login.Header("Authorization"), "");
  auto body = base::ParseOrderedJson(login.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["email"], " alice@EXAMPLE.com");
  EXPECT_EQ((*body)["password"], "pw-alice");
  EXPECT_EQ((*body)["device_id"], device);
  EXPECT_EQ((*body)["platform"], "Windows");
  EXPECT_EQ((*body)["app_version"], "3.37.8.0");

  // The device is registered in the background.
  EXPECT_TRUE(clientEventually([&] { return api_.RegisteredDevices().size() == 1; }));
  EXPECT_EQ(api_.RegisteredDevices()[0], device);
}

TEST_F(ClientTest, RefusedLoginChangesNothing) {
  auto c = signedOut();
  auto reply = c->Login(ctx_, "alice@example.com", "wrong");
  ASSERT_TRUE(reply) << reply.error().What();
  EXPECT_FALSE(reply->OK());
  EXPECT_EQ(reply->status_code, 401);
  EXPECT_EQ(reply->ErrText(), "Invalid email or password.");
  EXPECT_EQ(c->Generation(), 0u);
  EXPECT_FALSE(c->IsLoggedIn());
  EXPECT_EQ(api_.Logins(), 1);
}

TEST_F(ClientTest, LoginReplyThatDoesNotDecodeIsAnError) {
  auto c = signedOut();
  api_.FailNext("POST /api/v1/auth/login", 1, 200, "<html>maintenance</html>");
  auto reply = c->Login(ctx_, "alice@example.com", "pw-alice");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().What().starts_with("api: decode login: ")) << reply.error().What();
  EXPECT_FALSE(c->IsLoggedIn());
}

TEST_F(ClientTest, ExpiredTokenSignsInSilentlyAndRepeatsOnce) {
  auto c = signedIn();
  api_.RevokeTokens();
  const auto old_token = c->Token();
  auto me = c->GetMe(ctx_);
  ASSERT_TRUE(me) << me.error().What();
  EXPECT_TRUE(me->OK());
  ASSERT_TRUE(me->user);
  EXPECT_EQ(me->user->id.Int(), 7);
  EXPECT_EQ(api_.Logins(), 1);
  EXPECT_EQ(api_.Count("GET /api/v1/me"), 2);
  EXPECT_NE(c->Token(), old_token);
  EXPECT_EQ(c->Generation(), 1u);
  EXPECT_EQ(store_->Load()->token, c->Token());
}

TEST_F(ClientTest, TenConcurrent401sCauseOneSignInAndOneRepeatEach) {
  auto c = signedIn();
  api_.RevokeTokens();
  // Hold the first ten calls until all ten are in flight, so that all of them get their 401
  // before the sign-in; slow the sign-in so every one of them joins it.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  api_.OnCall("GET /api/v1/me", [&](const net::Request&) {
    std::unique_lock lk(mu);
    if (++arrived > 10) return;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return arrived >= 10; });
  });
  api_.OnCall("POST /api/v1/auth/login",
              [](const net::Request&) { std::this_thread::sleep_for(300ms); });

  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < 10; ++i) {
      calls.emplace_back([&] {
        auto me = c->GetMeFresh(ctx_);
        if (me && me->OK()) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(api_.Logins(), 1);
  EXPECT_EQ(api_.Count("GET /api/v1/me"), 20);
  EXPECT_EQ(c->Generation(), 1u);
}

TEST_F(ClientTest, SecondUnauthorizedReplyIsReturnedAsIs) {
  auto c = signedIn();
  api_.FailNext("GET /api/v1/me", 2, 401, R"({"error":"Session expired"})");
  auto me = c->GetMe(ctx_);
  ASSERT_TRUE(me) << me.error().What();
  EXPECT_FALSE(me->OK());
  EXPECT_EQ(me->status_code, 401);
  EXPECT_EQ(me->ErrText(), "Session expired");
  EXPECT_EQ(api_.Logins(), 1);
  EXPECT_EQ(api_.Count("GET /api/v1/me"), 2);
}

TEST_F(ClientTest, UnauthorizedWithoutKeptPasswordSignsNothingIn) {
  auto c = signedIn("Alice@Example.com", "");
  api_.RevokeTokens();
  auto me = c->GetMe(ctx_);
  ASSERT_TRUE(me);
  EXPECT_FALSE(me->OK());
  EXPECT_EQ(me->status_code, 401);
  EXPECT_EQ(me->ErrText(), "Unauthorized");
  EXPECT_EQ(api_.Logins(), 0);
}

TEST_F(ClientTest, OnlyUnauthorizedLeadsToASignIn) {
  auto c = signedIn();
  for (int status : {403, 500, 502, 503}) {
    SCOPED_TRACE(status);
    api_.FailNext("GET /api/v1/me", 1, status, R"({"message":"no"})");
    auto me = c->GetMeFresh(ctx_);
    ASSERT_TRUE(me) << me.error().What();
    EXPECT_FALSE(me->OK());
    EXPECT_EQ(me->status_code, status);
    EXPECT_EQ(me->ErrText(), "no");
  }
  EXPECT_EQ(api_.Logins(), 0);
  EXPECT_EQ(api_.Count("GET /api/v1/me"), 4);
}

TEST_F(ClientTest, SilentSignInRefusedReturnsTheRepeatedReply) {
  auto c = signedIn("Alice@Example.com", "stale-password");
  api_.RevokeTokens();
  auto me = c->GetMe(ctx_);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status_code, 401);
  EXPECT_EQ(api_.Logins(), 1);
  EXPECT_EQ(api_.Count("GET /api/v1/me"), 2);
  EXPECT_EQ(c->Generation(), 0u);
}

TEST_F(ClientTest, SilentSignInDeclinesWhenAnotherProcessSavedAnotherAccount) {
  auto c = signedIn();
  api_.RevokeTokens();
  // The terminal UI signed in as Bob meanwhile; session.json no longer holds Alice.
  auto other = store_->Load();
  other->email = "bob@example.com";
  other->token = "bob-token";
  ASSERT_TRUE(store_->Save(*other));
  auto me = c->GetMe(ctx_);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status_code, 401);
  EXPECT_EQ(c->Generation(), 0u);
  EXPECT_EQ(store_->Load()->token, "bob-token");
}

TEST_F(ClientTest, ReplyStatusDecidesSuccess) {
  auto c = signedIn();
  api_.FailNext("GET /api/v1/me", 1, 400, R"({"success":true,"error":"Bad thing"})");
  auto bad = c->GetMeFresh(ctx_);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->OK());
  EXPECT_EQ(bad->ErrText(), "Bad thing");
  api_.FailNext("GET /api/v1/me", 1, 200, R"({"success":false})");
  auto good = c->GetMeFresh(ctx_);
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->OK());
  api_.FailNext("GET /api/v1/me", 1, 500, R"({})");
  auto plain = c->GetMeFresh(ctx_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ErrText(), "Request failed.");
}

TEST_F(ClientTest, UndecodableBodyNamesTheCallAndQuotesTheStartOfTheBody) {
  auto c = signedIn();
  std::string page = "<html><body>" + std::string(300, 'x') + "</body></html>";
  api_.FailNext("GET /api/v1/me", 1, 502, page);
  auto me = c->GetMe(ctx_);
  ASSERT_FALSE(me);
  const auto& text = me.error().What();
  EXPECT_TRUE(text.starts_with("api: decode GET /api/v1/me: ")) << text;
  EXPECT_TRUE(text.ends_with("(body=" + page.substr(0, 200) + "…)")) << text;

  api_.FailNext("GET /api/v1/me", 1, 200, "");
  auto empty = c->GetMe(ctx_);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().What().ends_with("(body=)")) << empty.error().What();
}

TEST_F(ClientTest, DecodeErrorNeverQuotesSecrets) {
  auto c = signedIn();
  api_.FailNext("GET /api/v1/me", 1, 200,
                R"({"token":"sekrit-token","service_token" : "svc-secret","password":"hunter2",)"
                R"("refresh_token":"r3fresh","user":5})");
  auto me = c->GetMe(ctx_);
  ASSERT_FALSE(me);
  const auto& text = me.error().What();
  for (const char* secret : {"sekrit-token", "svc-secret", "hunter2", "r3fresh"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_NE(text.find(R"("token":"[redacted]")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("user":5)"), std::string::npos) << text;
}

TEST_F(ClientTest, AccountSwitchDuringACallDropsTheResultAndWritesNoOfflineList) {
  auto c = signedIn();
  api_.SetServers("Alice@Example.com", base::Json::parse(R"([{"id":1,"name":"a"}])"));
  std::atomic<bool> switched{false};
  api_.OnCall("GET /api/v1/servers", [&](const net::Request&) {
    if (switched.exchange(true)) return;
    auto r = c->Login(Context::Background(), "bob@example.com", "pw-bob");
    EXPECT_TRUE(r && r->OK());
  });
  auto servers = c->GetServers(ctx_);
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error().What(), "account changed during API request; please retry");
  EXPECT_EQ(c->Email(), "bob@example.com");
  EXPECT_FALSE(fs::exists(cachePath("alice@example.com")));
  EXPECT_FALSE(fs::exists(cachePath("bob@example.com")));
}

TEST_F(ClientTest, LogoutSendsNothingAndKeepsTheDevice) {
  ASSERT_TRUE(session::SavePassword(*store_, "pw-alice"));
  ASSERT_TRUE(session::SaveFarwireToken(*store_, "fw-token"));
  auto c = signedIn();
  ASSERT_TRUE(c->GetMe(ctx_));
  const auto device = c->DeviceID();
  api_.Http().ClearRequests();

  ASSERT_TRUE(c->Logout());
  EXPECT_FALSE(c->IsLoggedIn());
  EXPECT_EQ(c->Email(), "");
  EXPECT_EQ(c->DeviceID(), device);
  EXPECT_EQ(c->Generation(), 1u);
  EXPECT_EQ(c->VerifiedAccountID(), 0);
  auto saved = store_->Load();
  EXPECT_EQ(saved->token, "");
  EXPECT_EQ(saved->email, "");
  EXPECT_EQ(saved->device_id, device);
  EXPECT_EQ(session::LoadPassword(*store_), "");
  EXPECT_EQ(session::LoadFarwireToken(*store_), "");

  ASSERT_TRUE(c->Logout());  // raises the generation even when already signed out
  EXPECT_EQ(c->Generation(), 2u);
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(ClientTest, ReloadSessionFollowsAnotherProcess) {
  auto c = signedIn();
  ASSERT_TRUE(c->GetMe(ctx_));

  auto same = c->ReloadSession();
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(c->Generation(), 0u);
  ASSERT_TRUE(c->GetMe(ctx_));
  EXPECT_EQ(api_.Count("GET /api/v1/me"), 1);  // the cache survived

  auto other = store_->Load();
  other->email = "bob@example.com";
  other->token = api_.IssueToken("bob@example.com");
  ASSERT_TRUE(store_->Save(*other));
  ASSERT_TRUE(session::SavePassword(*store_, "pw-bob"));
  auto changed = c->ReloadSession();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(c->Generation(), 1u);
  EXPECT_EQ(c->Email(), "bob@example.com");
  auto me = c->GetMe(ctx_);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->user->id.Int(), 8);
  EXPECT_EQ(api_.Count("GET /api/v1/me"), 2);

  // The kept password was read again: a silent sign-in uses Bob's.
  api_.RevokeTokens();
  ASSERT_TRUE(c->GetMeFresh(ctx_));
  auto logins = api_.Requests();
  auto body = base::ParseJson(std::find_if(logins.begin(), logins.end(), [](const auto& r) {
                                return r.path == "/api/v1/auth/login";
                              })->body);
  EXPECT_EQ((*body)["password"], "pw-bob");
}

// Another program holds the store: a reload that cannot read it changes nothing (the kept
// password stays for a silent sign-in), and no other caller of the client waits for it.
TEST_F(ClientTest, ABusyStoreKeepsTheKeptPasswordAndHoldsUpNoCaller) {
  store_ = std::make_shared<session::Store>(session::Store::Options{.lock_timeout = 3s});
  opts_.store = store_;
  auto c = signedIn();
  ASSERT_TRUE(session::SavePassword(*store_, "pw-alice"));
  const std::string dir = config_.ConfigDir();
  {
    // The preferences (where the password is) held, the session free.
    auto held = platform::FileLock::Acquire(dir + "/prefs.json.lock");
    ASSERT_TRUE(held) << held.error().What();
    auto same = c->ReloadSession();
    ASSERT_TRUE(same) << same.error().What();
    EXPECT_FALSE(*same);
  }
  {
    // The session held: the reload waits for it, the client's other calls do not.
    auto held = platform::FileLock::Acquire(dir + "/session.json.lock");
    ASSERT_TRUE(held) << held.error().What();
    auto reload = std::async(std::launch::async, [&] { return c->ReloadSession(); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c->Email(), "Alice@Example.com");
    EXPECT_TRUE(c->IsLoggedIn());
    (void)c->Generation();
    EXPECT_EQ(reload.wait_for(0s), std::future_status::timeout)
        << "a call of the client waited for the store's lock";
    auto r = reload.get();
    EXPECT_FALSE(r);  // timed out: no answer
  }
  EXPECT_EQ(c->Generation(), 0u);

  // The kept password still signs in again silently.
  api_.RevokeTokens();
  ASSERT_TRUE(c->GetMeFresh(ctx_));
  auto logins = api_.Requests();
  auto login = std::find_if(logins.begin(), logins.end(),
                            [](const auto& r) { return r.path == "/api/v1/auth/login"; });
  ASSERT_NE(login, logins.end());
  EXPECT_EQ((*base::ParseJson(login->body))["password"], "pw-alice");
}

// A token that ran out while another program holds the session: the silent sign-in cannot
// save what it got, so it adopts nothing and the file stays as it was; the next call after the
// file is freed signs in again and saves.
TEST_F(ClientTest, ASilentSignInWithTheSessionHeldAdoptsNothingUntilItCanSave) {
  store_ = std::make_shared<session::Store>(session::Store::Options{.lock_timeout = 1s});
  opts_.store = store_;
  auto c = signedIn();
  const auto old_token = c->Token();
  const std::string file = config_.ConfigDir() + "/session.json";
  const std::string before = kv::testing::ReadAll(file);
  api_.RevokeTokens();
  {
    auto held = platform::FileLock::Acquire(file + ".lock");
    ASSERT_TRUE(held) << held.error().What();
    auto me = c->GetMeFresh(ctx_);
    EXPECT_FALSE(me && me->OK());
    EXPECT_EQ(api_.Logins(), 1);
    EXPECT_EQ(c->Token(), old_token);
    EXPECT_EQ(c->Generation(), 0u);
    EXPECT_EQ(kv::testing::ReadAll(file), before);
  }
  auto me = c->GetMeFresh(ctx_);
  ASSERT_TRUE(me) << me.error().What();
  EXPECT_TRUE(me->OK());
  EXPECT_EQ(api_.Logins(), 2);
  EXPECT_NE(c->Token(), old_token);
  auto stored = session::Store().Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, c->Token());
  EXPECT_EQ(stored->email, "Alice@Example.com");
}

TEST_F(ClientTest, ProfileCacheLivesFortyFiveSeconds) {
  auto clock = kv::testing::NewManualClock();
  opts_.clock = clock;
  auto c = signedIn();
  EXPECT_EQ(c->VerifiedAccountID(), 0);
  ASSERT_TRUE(c->GetMe(ctx_));
  EXPECT_EQ(c->VerifiedAccountID(), 7);

  // A fresh read neither replaces nor refreshes the cached one.
  api_.AddAccount(
      {.id = 7, .email = "Alice@Example.com", .password = "pw-alice", .username = "renamed"});
  clock->Set(30s);
  auto fresh = c->GetMeFresh(ctx_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->user->username, "renamed");
  clock->Set(44'999ms);
  auto cached = c->GetMe(ctx_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->user->username, "");
  EXPECT_EQ(api_.Count("GET /api/v1/me"), 2);

  clock->Set(45s);
  auto renewed = c->GetMe(ctx_);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->user->username, "renamed");
  EXPECT_EQ(api_.Count("GET /api/v1/me"), 3);

  // The account id stays known however old the cache is.
  clock->Set(1h);
  EXPECT_EQ(c->VerifiedAccountID(), 7);

  // A failing reply is not kept.
  clock->Set(2h);
  api_.FailNext("GET /api/v1/me", 1, 503, R"({"error":"down"})");
  ASSERT_TRUE(c->GetMe(ctx_));
  ASSERT_TRUE(c->GetMe(ctx_));
  EXPECT_EQ(api_.Count("GET /api/v1/me"), 5);
}

TEST_F(ClientTest, GameCatalogueLivesThreeHundredSecondsAndASignInClearsIt) {
  api_.SetGames(base::Json::parse(R"([{"id":1,"name":"Rust","slug":"rust"}])"));
  auto clock = kv::testing::NewManualClock();
  opts_.clock = clock;
  auto c = signedOut();
  auto first = c->GetGames(ctx_);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->games.size(), 1u);
  clock->Set(299s);
  ASSERT_TRUE(c->GetGames(ctx_));
  EXPECT_EQ(api_.Count("GET /api/v1/games"), 1);
  clock->Set(300s);
  ASSERT_TRUE(c->GetGames(ctx_));
  EXPECT_EQ(api_.Count("GET /api/v1/games"), 2);

  ASSERT_TRUE(c->Login(ctx_, "alice@example.com", "pw-alice"));
  ASSERT_TRUE(c->GetGames(ctx_));
  EXPECT_EQ(api_.Count("GET /api/v1/games"), 3);
}

TEST_F(ClientTest, ServerListIsWrittenWholeAndLoadedOwnOnly) {
  auto c = signedIn();
  api_.SetServers(
      "Alice@Example.com",
      base::Json::parse(
          R"([{"id":"12","name":"Survival","game_id":1,"path":"C:\\s","port":25565,"device_id":"d1"}])"),
      base::Json::parse(R"([{"id":30,"name":"Friend's","role":"viewer"}])"));
  auto servers = c->GetServers(ctx_);
  ASSERT_TRUE(servers) << servers.error().What();
  ASSERT_EQ(servers->servers.size(), 1u);
  EXPECT_EQ(servers->servers[0].id.Int(), 12);
  ASSERT_EQ(servers->shared_servers.size(), 1u);

  const auto path = cachePath("alice@example.com");
  ASSERT_TRUE(fs::exists(path));
  if (kv::testing::kFileModes) {
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  auto file = base::ParseOrderedJson(kv::testing::ReadAll(path));
  ASSERT_TRUE(file);
  std::vector<std::string> keys;
  for (auto& [k, v] : file->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "servers", "shared_servers", "saved_at"}));
  EXPECT_EQ((*file)["email"], "Alice@Example.com");
  EXPECT_EQ((*file)["servers"][0]["id"], 12);
  EXPECT_EQ((*file)["shared_servers"][0]["id"], 30);
  EXPECT_TRUE(std::regex_match((*file)["saved_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})")));
  EXPECT_NE(kv::testing::ReadAll(path).find("\n  \"email\""), std::string::npos);

  auto offline = c->LoadServersCache();
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].name, "Survival");
  for (const auto& entry : fs::directory_iterator(config_.ConfigDir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".servers-cache-"));
  }
}

TEST_F(ClientTest, OfflineListIsSharedByAllSpellingsOfTheEmail) {
  api_.AddAccount({.id = 9, .email = "a@b.c", .password = "p"});
  api_.SetServers("a@b.c", base::Json::parse(R"([{"id":5,"name":"mine"}])"));
  {
    auto c = signedIn(" A@B.c ", "p", "a@b.c");
    ASSERT_TRUE(c->GetServers(ctx_));
  }
  auto file = base::ParseJson(kv::testing::ReadAll(cachePath("a@b.c")));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["email"], "A@B.c");  // trimmed, letters kept

  auto c = signedIn("a@b.c", "p");
  auto offline = c->LoadServersCache();
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].id.Int(), 5);
}

TEST_F(ClientTest, OfflineListOfAnotherAccountOrSignedOutIsEmpty) {
  fs::create_directories(config_.ConfigDir());
  kv::testing::WriteAll(
      cachePath("alice@example.com"),
      R"({"email":"mallory@example.com","servers":[{"id":1}],"shared_servers":null,"saved_at":""})");
  auto c = signedIn();
  EXPECT_TRUE(c->LoadServersCache().empty());

  kv::testing::WriteAll(cachePath("alice@example.com"), R"({"email":"  ","servers":[{"id":1}]})");
  EXPECT_TRUE(c->LoadServersCache().empty());
  kv::testing::WriteAll(cachePath("alice@example.com"),
                        R"({"email":"alice@example.com","servers":{}})");
  EXPECT_TRUE(c->LoadServersCache().empty());
  kv::testing::WriteAll(cachePath("alice@example.com"),
                        R"({"email":"ALICE@example.com ","servers":[{"id":1}]})");
  EXPECT_EQ(c->LoadServersCache().size(), 1u);

  ASSERT_TRUE(c->Logout());
  EXPECT_TRUE(c->LoadServersCache().empty());
}

TEST_F(ClientTest, FailingServerListWritesNoOfflineCopy) {
  auto c = signedIn();
  api_.FailNext("GET /api/v1/servers", 1, 500, R"({"error":"db down"})");
  auto r = c->GetServers(ctx_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK());
  EXPECT_FALSE(fs::exists(cachePath("alice@example.com")));
}

TEST_F(ClientTest, TransportFailureIsAnError) {
  opts_.base_url = kv::testing::ClosedURL();
  auto c = signedIn();
  auto me = c->GetMe(ctx_);
  ASSERT_FALSE(me);
  EXPECT_EQ(net::FailureOf(me.error()), net::TransportFailure::kConnect);
}

TEST_F(ClientTest, DebugLogRecordsProfileCallsOnlyWhenAsked) {
  auto quiet = signedIn();
  const auto log = config_.ConfigDir() + "/kv-discord-debug.log";
  ASSERT_TRUE(quiet->GetMe(ctx_));
  EXPECT_FALSE(fs::exists(log));

  opts_.debug_log = true;
  auto c = signedIn();
  ASSERT_TRUE(c->GetMeFresh(ctx_));
  ASSERT_TRUE(c->GetServers(ctx_));  // not a profile or Discord path
  ASSERT_TRUE(fs::exists(log));
  if (kv::testing::kFileModes) {
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  auto text = kv::testing::ReadAll(log);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\[\d{2}:\d{2}:\d{2}\] GET /api/v1/me -> HTTP 200  body=\{.*\}\n)")))
      << text;
}

TEST_F(ClientTest, DebugLogNeverWritesThroughAPlantedLink) {
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  opts_.debug_log = true;
  auto c = signedIn();
  const std::string tmp = config_.Root() + "/tmp";
  fs::create_directories(tmp);
  ScopedEnv tmpdir("TMPDIR", tmp);
  const std::string victim = config_.Root() + "/victim";
  kv::testing::WriteAll(victim, "untouched");
  kv::testing::WriteAll(config_.Root() + "/not-a-folder", "");

  struct Case {
    const char* where;
    std::optional<std::string> appdata;  // where the configuration folder is looked for
    std::string log;
  };
  const Case cases[] = {
      {"configuration folder", config_.AppData(), config_.ConfigDir() + "/kv-discord-debug.log"},
      // A configuration folder that cannot be made: the log goes to the temporary folder.
      {"temporary folder", config_.Root() + "/not-a-folder/appdata", tmp + "/kv-discord-debug.log"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.where);
    ScopedEnv appdata("APPDATA", k.appdata);
    fs::create_directories(fs::path(k.log).parent_path());
    fs::remove(k.log);
    fs::create_symlink(victim, k.log);
    ASSERT_TRUE(c->GetMeFresh(ctx_));
    EXPECT_EQ(kv::testing::ReadAll(victim), "untouched");
    EXPECT_TRUE(fs::is_symlink(k.log));

    // Without the link the log is written there, readable by its owner only.
    fs::remove(k.log);
    ASSERT_TRUE(c->GetMeFresh(ctx_));
    if (kv::testing::kFileModes) {
      EXPECT_EQ(fs::status(k.log).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_NE(kv::testing::ReadAll(k.log).find("GET /api/v1/me -> HTTP 200"), std::string::npos);
  }
}

}  // namespace
}  // namespace kv::api
