#include "webpanel/detail/sessions.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <set>

#include "base/crypto.h"
#include "platform/relay_ports.h"
#include "webpanel/detail/panel.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using kv::testing::ReadAll;
using kv::testing::WriteAll;

class SessionsTest : public PanelTest {
 protected:
  std::string SessionsFile() const { return config_.ConfigDir() + "/webpanel_sessions.json"; }
  base::Json StoredRows() const {
    auto j = base::ParseJson(ReadAll(SessionsFile()));
    return j ? *j : base::Json();
  }
  void RestartPanel() {
    panel_.reset();
    StartPanel();
  }
};

TEST_F(SessionsTest, OwnerAndOtherAccountsSignIn) {
  Browser owner = NewBrowser();
  auto r = owner.Login("  OWNER@example.com ", "owner-pw");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"email", kOwner}}));  // as the account API spells it
  std::string cookie = r.Header("Set-Cookie");
  EXPECT_EQ(cookie,
            "kvp_sid=" + owner.Cookie() + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");

  auto me = owner.Get("/api/me");
  ASSERT_EQ(me.status, 200);
  auto j = me.Json();
  EXPECT_EQ(j["email"], kOwner);
  EXPECT_EQ(j["isOwner"], true);
  EXPECT_EQ(j["username"], "host");
  EXPECT_EQ(j["user"]["id"], kOwnerID);
  EXPECT_TRUE(j["avatar"].is_null());
  EXPECT_TRUE(j["avatarBorder"].is_null());
  EXPECT_TRUE(j["update"].is_null());

  Browser pal = Friend();
  me = pal.Get("/api/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.Json()["isOwner"], false);
  EXPECT_EQ(me.Json()["username"], "");

  // The host signs out: nobody is the owner any more.
  ASSERT_TRUE(client_->Logout());
  EXPECT_EQ(owner.Get("/api/me").Json()["isOwner"], false);
}

TEST_F(SessionsTest, SignInRefusals) {
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  const std::string big_ok = R"({"email":"owner@example.com","password":"bad","pad":")";
  const std::vector<Case> cases = {
      {"not json", "{", 400, "Invalid login JSON."},
      {"array", "[1]", 400, "Invalid login JSON."},
      {"wrong type", R"({"email":5,"password":"x"})", 400, "Invalid login JSON."},
      {"no email", R"({"password":"x"})", 400, "Email and password required."},
      {"blank email", R"({"email":"  ","password":"x"})", 400, "Email and password required."},
      {"empty password", R"({"email":"owner@example.com","password":""})", 400,
       "Email and password required."},
      // Blanks are a password like any other and reach the account API.
      {"blank password", R"({"email":"owner@example.com","password":"  "})", 401,
       "Invalid credentials."},
      {"wrong password", R"({"Email":"owner@example.com","PASSWORD":"nope"})", 401,
       "Invalid credentials."},
      {"largest body", big_ok + std::string(16384 - big_ok.size() - 2, 'x') + "\"}", 401,
       "Invalid credentials."},
      {"body too large", big_ok + std::string(16385 - big_ok.size() - 2, 'x') + "\"}", 413,
       "Login request is too large."},
      {"body beyond the server's cap", std::string((1 << 20) + 1, ' '), 413,
       "Login request is too large."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b = NewBrowser();
    auto r = b.Post("/api/auth/login", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Error(), c.error);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Cache-Control"), "private, no-store");
    EXPECT_EQ(r.Header("Set-Cookie"), "");
  }

  api_.FailNext("POST /api/v1/auth/login", 1, 503);
  EXPECT_EQ(NewBrowser().Login(kOwner, "owner-pw").status, 401);
  // A failed profile read falls back on the profile of the sign-in answer.
  api_.FailNext("GET /api/v1/me", 1, 500);
  EXPECT_EQ(NewBrowser().Login(kFriend, "friend-pw").status, 200);
  // Without either, the account cannot be told and nothing is stored.
  api_.FailNext("POST /api/v1/auth/login", 1, 200, R"({"token":"unknown"})");
  auto r = NewBrowser().Login(kFriend, "friend-pw");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Could not verify the signed-in account. Please try again.");
  EXPECT_EQ(r.Header("Set-Cookie"), "");
}

TEST_F(SessionsTest, HostMustBeSignedInFirst) {
  ASSERT_TRUE(client_->Logout());
  Browser b = NewBrowser();
  auto r = b.Login(kOwner, "owner-pw");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(),
            "Open kestrova in this host's terminal and sign in first, then sign in here with the "
            "same account. You can create your servers from this web panel.");
  EXPECT_EQ(api_.Logins(), 0);
}

TEST_F(SessionsTest, SecondSignInReplacesTheFirstAndSignOutEndsIt) {
  Browser b = Owner();
  std::string first = b.Cookie();
  ASSERT_EQ(b.Login(kFriend, "friend-pw").status, 200);
  Browser old = NewBrowser();
  old.SetCookie(first);
  EXPECT_EQ(old.Get("/api/me").status, 401);
  EXPECT_EQ(StoredRows().size(), 1u);

  auto out = b.Post("/api/auth/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.Json(), (base::Json{{"ok", true}}));
  EXPECT_EQ(out.Header("Set-Cookie"), "kvp_sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(b.Get("/api/me").status, 401);
  EXPECT_EQ(b.Get("/api/me").Error(), "Not authenticated.");
  EXPECT_TRUE(StoredRows().empty());

  // Without a cookie: still a success with an expiring cookie, and the file is left alone.
  std::filesystem::remove(SessionsFile());
  auto anonymous = NewBrowser().Post("/api/auth/logout");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_EQ(anonymous.Header("Set-Cookie"), out.Header("Set-Cookie"));
  EXPECT_FALSE(std::filesystem::exists(SessionsFile()));
}

TEST_F(SessionsTest, TheFileKeepsDigestsNeverCookiesOrTokens) {
  Browser b = Owner();
  std::string text = ReadAll(SessionsFile());
  EXPECT_EQ(text.find(b.Cookie()), std::string::npos);
  EXPECT_EQ(text.find("tok-"), std::string::npos);
  if (kPosixModes) {
    EXPECT_EQ(std::filesystem::status(SessionsFile()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  auto rows = StoredRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], base::HexLower(base::Sha256(b.Cookie())));
  EXPECT_EQ(rows[0]["userId"], kOwnerID);
  EXPECT_EQ(rows[0]["email"], kOwner);
  EXPECT_EQ(rows[0]["isOwner"], true);
  EXPECT_EQ(rows[0]["profile"],
            (base::Json{{"username", "host"}, {"avatar", nullptr}, {"avatar_border", nullptr}}));
  EXPECT_TRUE(detail::parseTime(rows[0]["at"].get<std::string>()).has_value());
  EXPECT_TRUE(text.ends_with("]\n"));
}

TEST_F(SessionsTest, SessionsSurviveARestart) {
  Browser owner = Owner();
  Browser pal = Friend();
  RestartPanel();
  owner = [&] {
    Browser b = NewBrowser();
    b.SetCookie(owner.Cookie());
    return b;
  }();
  pal = [&] {
    Browser b = NewBrowser();
    b.SetCookie(pal.Cookie());
    return b;
  }();
  auto me = owner.Get("/api/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.Json()["isOwner"], true);
  EXPECT_EQ(me.Json()["username"], "host");  // the stored profile
  EXPECT_EQ(owner.Get("/api/servers").status, 200);

  me = pal.Get("/api/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.Json()["isOwner"], false);
  EXPECT_EQ(me.Json()["email"], kFriend);
}

TEST_F(SessionsTest, SessionsEndSevenDaysAfterSignIn) {
  FreezeClock();
  Browser b = Owner();
  Advance(std::chrono::hours(7 * 24) - std::chrono::seconds(1));
  EXPECT_EQ(b.Get("/api/me").status, 200);
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(b.Get("/api/me").status, 401);
  EXPECT_EQ(b.Get("/api/servers").status, 401);
}

TEST_F(SessionsTest, LoadingSkipsRowsThatCannotBeUsed) {
  panel_.reset();
  auto now = std::chrono::system_clock::now();
  auto row = [&](const std::string& cookie, std::int64_t user, auto age) {
    return base::Json{{"id", cookie.empty() ? "" : base::HexLower(base::Sha256(cookie))},
                      {"userId", user},
                      {"email", kFriend},
                      {"isOwner", false},
                      {"at", detail::formatTime(now - age)},
                      {"extra", "ignored"}};
  };
  base::Json rows = base::Json::array({
      row("good", kFriendID, std::chrono::hours(1)),
      row("nouser", 0, std::chrono::hours(1)),
      row("", kFriendID, std::chrono::hours(1)),
      row("old", kFriendID, std::chrono::hours(7 * 24 + 1)),
  });
  // A row in the form of an older build, keyed by the cookie itself.
  rows.push_back(base::Json{{"id", "legacy-cookie"},
                            {"userId", kFriendID},
                            {"email", kFriend},
                            {"isOwner", false},
                            {"at", detail::formatTime(now)}});
  WriteAll(SessionsFile(), base::DumpJson(rows) + "\n");
  StartPanel();
  auto works = [&](const std::string& cookie) {
    Browser b = NewBrowser();
    b.SetCookie(cookie);
    return b.Get("/api/me").status == 200;
  };
  EXPECT_TRUE(works("good"));
  EXPECT_FALSE(works("nouser"));
  EXPECT_FALSE(works("old"));
  EXPECT_FALSE(works("legacy-cookie"));

  // The next save writes what was loaded: the one usable row, and the new sign-in.
  Browser owner = Owner();
  std::set<std::string> stored;
  for (const auto& r : StoredRows()) stored.insert(r["id"].get<std::string>());
  EXPECT_EQ(stored, (std::set<std::string>{base::HexLower(base::Sha256("good")),
                                           base::HexLower(base::Sha256(owner.Cookie()))}));
}

TEST_F(SessionsTest, AFileThatDoesNotDecodeLoadsNothingAndStaysUntilTheNextSave) {
  panel_.reset();
  WriteAll(SessionsFile(), "{broken");
  StartPanel();
  EXPECT_EQ(ReadAll(SessionsFile()), "{broken");
  Owner();
  EXPECT_EQ(StoredRows().size(), 1u);
}

TEST_F(SessionsTest, TheUpdateStateComesFromTheUpdateCheck) {
  panel_.reset();
  int checks = 0;
  panel_ = std::make_unique<Service>(
      *host_, 0, ServiceOptions{.update_check = [&](const Context&) -> std::optional<UpdateState> {
        if (checks++ == 0) return std::nullopt;  // not known yet
        return UpdateState{.available = true,
                           .current = "3.37.8",
                           .latest = "3.38.0",
                           .url = "https://download.example/kestrova"};
      }});
  auto l = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(panel_->StartWithListener(std::move(*l)));
  Browser b = Owner();
  EXPECT_TRUE(b.Get("/api/me").Json()["update"].is_null());
  EXPECT_EQ(b.Get("/api/me").Json()["update"],
            (base::Json{{"available", true},
                        {"required", false},
                        {"current", "3.37.8"},
                        {"latest", "3.38.0"},
                        {"url", "https://download.example/kestrova"}}));
}

TEST_F(SessionsTest, GuessedPasswordsAreSlowedPerClient) {
  FreezeClock();
  for (int i = 0; i < detail::LoginLimiter::kMaxFailures; ++i) {
    EXPECT_EQ(NewBrowser().Login(kFriend, "guess-" + std::to_string(i)).status, 401) << i;
  }
  // Even the right password waits now, and the account service is not asked.
  auto r = NewBrowser().Login(kFriend, "friend-pw");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Error(), "Too many sign-in attempts. Please try again in a few minutes.");
  EXPECT_EQ(r.Header("Retry-After"), "900");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Set-Cookie"), "");
  EXPECT_EQ(api_.Logins(), detail::LoginLimiter::kMaxFailures);

  Advance(std::chrono::minutes(15));
  EXPECT_EQ(NewBrowser().Login(kFriend, "friend-pw").status, 200);
}

// A sign-in as a tunnel relay makes it: from a port the relays have marked. The status.
int visitorLogin(int port, const std::string& email, const std::string& password) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.open(asio::ip::tcp::v4());
  auto mark = platform::MarkTunnelRelay(s.native_handle());
  EXPECT_GT(mark.Port(), 0);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::string body = base::DumpJson(base::Json{{"email", email}, {"password", password}});
  std::string req = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(s, asio::buffer(req));
  std::string reply;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  auto sp = reply.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(reply.c_str() + sp + 1);
}

TEST_F(SessionsTest, TunnelVisitorsCannotLockOutTheRightPassword) {
  FreezeClock();
  for (int i = 0; i < detail::LoginLimiter::kMaxFailures; ++i) {
    EXPECT_EQ(visitorLogin(Port(), kFriend, "guess-" + std::to_string(i)), 401) << i;
  }
  // The next attempt on that account waits a second; this PC's browsers do not wait at all.
  EXPECT_EQ(visitorLogin(Port(), kFriend, "friend-pw"), 429);
  EXPECT_EQ(NewBrowser().Login(kFriend, "friend-pw").status, 200);
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(visitorLogin(Port(), kFriend, "friend-pw"), 200);
  // Guesses go on slowly, and the right password still gets in after the delay.
  for (int i = 0; i < 8; ++i) {
    Advance(detail::LoginLimiter::kMaxVisitorDelay);
    EXPECT_EQ(visitorLogin(Port(), kFriend, "guess"), 401) << i;
  }
  EXPECT_EQ(visitorLogin(Port(), kFriend, "friend-pw"), 429);
  Advance(detail::LoginLimiter::kMaxVisitorDelay);
  EXPECT_EQ(visitorLogin(Port(), kFriend, "friend-pw"), 200);
}

TEST(LoginLimiterTest, CountsFailuresPerClientWithinTheWindow) {
  using detail::LoginLimiter;
  LoginLimiter limiter;
  auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  // Parallel guesses each count from their start.
  std::vector<LoginLimiter::Admission> admitted;
  for (int i = 0; i < LoginLimiter::kMaxFailures; ++i) {
    admitted.push_back(limiter.Admit("198.51.100.7", t0 + std::chrono::seconds(i)));
    ASSERT_TRUE(admitted.back().admitted) << i;
  }
  auto refused = limiter.Admit("198.51.100.7", t0 + std::chrono::minutes(5));
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.retry_after, std::chrono::minutes(10));
  // Others are not held up; a success no longer counts.
  EXPECT_TRUE(limiter.Admit("198.51.100.8", t0).admitted);
  limiter.Forgive("198.51.100.7", admitted[3].stamp);
  EXPECT_TRUE(limiter.Admit("198.51.100.7", t0 + std::chrono::minutes(5)).admitted);
  EXPECT_FALSE(limiter.Admit("198.51.100.7", t0 + std::chrono::minutes(5)).admitted);
  // The first failure leaves the window.
  EXPECT_TRUE(limiter.Admit("198.51.100.7", t0 + std::chrono::minutes(15)).admitted);

  struct Case {
    std::string address, key;
  } keys[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : keys) EXPECT_EQ(LoginLimiter::ClientKey(c.address), c.key) << c.address;
}

TEST(LoginLimiterTest, TunnelVisitorsAreSlowedPerAccountButNeverLockedOut) {
  using detail::LoginLimiter;
  using std::chrono::seconds;
  LoginLimiter limiter;
  auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  for (int i = 0; i < LoginLimiter::kMaxFailures; ++i) {
    ASSERT_TRUE(limiter.AdmitVisitor("Owner@Example.com", t0).admitted) << i;
  }
  // This PC's browsers and the visitors' other accounts are not held up.
  EXPECT_TRUE(limiter.Admit("127.0.0.1", t0).admitted);
  EXPECT_TRUE(limiter.AdmitVisitor("friend@example.com", t0).admitted);
  // Then one attempt per delay, the delay doubling with each failure, up to its cap.
  struct Step {
    int after_s;
    bool admitted;
    int retry_after_s;
  } steps[] = {{0, false, 1}, {1, true, 0},  {2, false, 1}, {3, true, 0},  {6, false, 1},
               {7, true, 0},  {14, false, 1}, {15, true, 0}, {30, true, 0}, {44, false, 1},
               {45, true, 0}, {60, true, 0}};
  for (const auto& st : steps) {
    auto a = limiter.AdmitVisitor(" owner@example.COM ", t0 + seconds(st.after_s));
    EXPECT_EQ(a.admitted, st.admitted) << st.after_s;
    if (!st.admitted) {
      EXPECT_EQ(a.retry_after, seconds(st.retry_after_s)) << st.after_s;
    }
  }
  // Never more than the cap, however many failures: the right password gets in that soon.
  auto at = t0 + seconds(60);
  for (int i = 0; i < 50; ++i) {
    at += LoginLimiter::kMaxVisitorDelay;
    ASSERT_TRUE(limiter.AdmitVisitor("owner@example.com", at).admitted) << i;
  }
  auto right = limiter.AdmitVisitor("owner@example.com", at + LoginLimiter::kMaxVisitorDelay);
  ASSERT_TRUE(right.admitted);
  limiter.ForgiveVisitor("owner@example.com", right.stamp);
  // The window forgets the failures.
  EXPECT_TRUE(limiter.AdmitVisitor("owner@example.com", at + std::chrono::minutes(16)).admitted);
  EXPECT_TRUE(limiter.AdmitVisitor("owner@example.com", at + std::chrono::minutes(16)).admitted);
}

TEST(LoginLimiterTest, ASprayOfNewClientsNeitherGrowsTheTableNorFreesAClientHeldBack) {
  using detail::LoginLimiter;
  using std::chrono::seconds;
  LoginLimiter limiter;
  auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  for (int i = 0; i < LoginLimiter::kMaxFailures; ++i) (void)limiter.Admit("10.0.0.1", t0);
  for (int i = 0; i < LoginLimiter::kMaxFailures; ++i) (void)limiter.AdmitVisitor("owner", t0);
  // One short of the brake: its count must survive the spray too.
  for (int i = 0; i + 1 < LoginLimiter::kMaxFailures; ++i) (void)limiter.AdmitVisitor("friend", t0);
  for (std::size_t i = 0; i < LoginLimiter::kMaxClients + 100; ++i) {
    if (i % 2 == 0) {
      (void)limiter.Admit("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
    } else {
      (void)limiter.AdmitVisitor("name " + std::to_string(i), t0);
    }
  }
  EXPECT_EQ(limiter.Clients(), LoginLimiter::kMaxClients);
  EXPECT_FALSE(limiter.Admit("10.0.0.1", t0 + seconds(2)).admitted);
  EXPECT_FALSE(limiter.AdmitVisitor("owner", t0 + std::chrono::milliseconds(500)).admitted);
  EXPECT_TRUE(limiter.AdmitVisitor("friend", t0 + seconds(2)).admitted);
  EXPECT_FALSE(limiter.AdmitVisitor("friend", t0 + seconds(2)).admitted);
  // The window still forgets them.
  EXPECT_TRUE(limiter.Admit("10.0.0.1", t0 + std::chrono::minutes(16)).admitted);
}

TEST_F(SessionsTest, AnAccountKeepsItsNewestSessions) {
  const std::size_t cap = detail::SessionStore::kMaxPerAccount;
  std::vector<Browser> browsers;
  for (std::size_t i = 0; i < cap + 2; ++i) browsers.push_back(Friend());
  Browser owner = Owner();
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    EXPECT_EQ(browsers[i].Get("/api/me").status, i < 2 ? 401 : 200) << i;
  }
  EXPECT_EQ(StoredRows().size(), cap + 1);
  EXPECT_EQ(owner.Get("/api/me").status, 200);

  // A file written by a build without the cap loads the newest ones only.
  auto now = std::chrono::system_clock::now();
  base::Json rows = base::Json::array();
  for (std::size_t i = 0; i < cap + 3; ++i) {
    rows.push_back({{"id", base::HexLower(base::Sha256("c" + std::to_string(i)))},
                    {"userId", kFriendID},
                    {"email", kFriend},
                    {"isOwner", false},
                    {"at", detail::formatTime(now - std::chrono::minutes(60 - i))}});
  }
  panel_.reset();
  WriteAll(SessionsFile(), base::DumpJson(rows) + "\n");
  StartPanel();
  for (std::size_t i = 0; i < cap + 3; ++i) {
    Browser b = NewBrowser();
    b.SetCookie("c" + std::to_string(i));
    EXPECT_EQ(b.Get("/api/me").status, i < 3 ? 401 : 200) << i;
  }
}

TEST_F(SessionsTest, CookieIsSecureOverHttps) {
  Browser b = NewBrowser();
  auto r = b.Call("POST", "/api/auth/login",
                  base::DumpJson(base::Json{{"email", kOwner}, {"password", "owner-pw"}}),
                  {{"Origin", "https://127.0.0.1:" + std::to_string(Port())}});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.Header("Set-Cookie").find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos);
}

}  // namespace
}  // namespace kv::webpanel::testing
