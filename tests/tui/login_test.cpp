// The sign-in scene against the fake account API.
#include "tui/login.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "fakes.h"
#include "support/fake_account_api.h"
#include "support/temp_config.h"
#include "tui/servers.h"
#include "tui/uipref.h"
#include "tui_support.h"

namespace kv::tui {
namespace {

using testing::Plain;
using testing::Yield;

class LoginTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 7, .email = "ana@example.com", .password = " pw 1 ", .username = "ana"});
  }
  std::shared_ptr<LoginScene> Scene(const std::string& stored_email = "") {
    svc_ = fakes_.Make(testing::TestClient(stored_email, "", api_.URL()));
    return newLoginScene(svc_, NewStyles());
  }
  static void Type(LoginScene& s, const std::string& text) {
    for (char c : text) (void)s.Update(KeyMsg{.key = std::string(1, c), .text = true});
  }
  static Cmd Key(LoginScene& s, const std::string& key) { return s.Update(KeyMsg{.key = key}); }
  // Enter, the request, and its result back on the scene.
  static Msg Submit(LoginScene& s) {
    Cmd request = Key(s, "enter");
    return Yield(s.Update(Yield(request)));
  }

  kv::testing::FakeAccountAPI api_;
  testing::TestServices fakes_;
  std::shared_ptr<const Services> svc_;
};

TEST_F(LoginTest, StoredEmailStartsInThePasswordField) {
  auto s = Scene("ana@example.com");
  EXPECT_EQ(s->Email().Value(), "ana@example.com");
  EXPECT_EQ(s->FocusIndex(), 1);
  EXPECT_TRUE(s->Password().Focused());
  EXPECT_FALSE(s->Email().Focused());
  EXPECT_TRUE(Yield(s->Init()).Is<TimerMsg>());  // the cursor blinks
  (void)Key(*s, "tab");
  EXPECT_EQ(s->FocusIndex(), 0);
  EXPECT_TRUE(s->Email().Focused());
}

TEST_F(LoginTest, FieldsFollowTheWindowWidth) {
  auto s = Scene();
  for (auto [width, field] : {std::pair{30, 20}, {50, 38}, {100, 42}}) {
    (void)s->Update(WindowSizeMsg{.width = width, .height = 30});
    EXPECT_EQ(s->Email().width, field) << width;
    EXPECT_EQ(s->Password().width, field) << width;
  }
}

TEST_F(LoginTest, SignsInWithTrimmedEmailAndPasswordAsTyped) {
  fakes_.prefs->Put("ui_pref", "cli");
  auto s = Scene();
  Type(*s, "  ana@example.com ");
  (void)Key(*s, "tab");
  Type(*s, " pw 1 ");
  EXPECT_EQ(s->Password().Value(), " pw 1 ");
  EXPECT_EQ(Plain(s->Password().View()).substr(0, 20), "  ••••••");

  Cmd request = Key(*s, "enter");
  EXPECT_TRUE(s->Busy());
  EXPECT_EQ(s->Status(), "Signing in…");
  EXPECT_FALSE(Key(*s, "enter"));  // one request at a time
  Msg result = Yield(request);
  auto body = base::Json::parse(api_.Requests().back().body);
  EXPECT_EQ(body["email"], "ana@example.com");
  EXPECT_EQ(body["password"], " pw 1 ");

  Msg next = Yield(s->Update(result));
  ASSERT_TRUE(next.Is<SceneSwitchMsg>());
  EXPECT_NE(dynamic_cast<ServersScene*>(next.As<SceneSwitchMsg>()->next.get()), nullptr);
  EXPECT_EQ(svc_->client->Token().empty(), false);
}

TEST_F(LoginTest, FirstSignInGoesToTheFirstRunChoices) {
  auto s = Scene("ana@example.com");
  Type(*s, " pw 1 ");
  Msg next = Submit(*s);
  ASSERT_TRUE(next.Is<SceneSwitchMsg>());
  EXPECT_NE(dynamic_cast<UIChoiceScene*>(next.As<SceneSwitchMsg>()->next.get()), nullptr);
}

TEST_F(LoginTest, RefusalsAndFailuresShowInTheStatusLine) {
  const struct {
    const char* name;
    int status;
    const char* body;
    const char* password;
    const char* shown;
  } cases[] = {
      {"wrong password", 0, "", "nope", "401 · Invalid email or password."},
      {"refusal with a message only", 429, R"({"message":"Slow down"})", " pw 1 ",
       "429 · Slow down"},
      {"refusal with no text", 500, "{}", " pw 1 ", "500 · Request failed."},
      {"empty password", 0, "", "", "email and password are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status != 0) api_.FailNext("POST /api/v1/auth/login", 1, c.status, c.body);
    int before = api_.Logins();
    auto s = Scene("ana@example.com");
    Type(*s, c.password);
    EXPECT_FALSE(Submit(*s));
    EXPECT_EQ(s->Status(), c.shown);
    EXPECT_TRUE(s->StatusErr());
    EXPECT_FALSE(s->Busy());
    EXPECT_EQ(s->Password().Value(), c.password);  // kept for another try
    if (*c.password == '\0') {
      EXPECT_EQ(api_.Logins(), before);
    }
    EXPECT_NE(Plain(s->View()).find("✖ " + std::string(c.shown)), std::string::npos);
  }
  auto s = Scene();
  (void)s->Update(LoginResultMsg{});
  EXPECT_EQ(s->Status(), "Empty response from API.");
}

TEST_F(LoginTest, OpensTheSitePagesOnlyOverTheWeb) {
  auto s = Scene();
  (void)s->Update(Yield(Key(*s, "ctrl+o")));
  EXPECT_EQ(s->Status(), "Opened the registration page in your browser.");
  EXPECT_FALSE(s->StatusErr());
  (void)s->Update(Yield(Key(*s, "ctrl+f")));
  EXPECT_EQ(fakes_.opened, (std::vector<std::string>{"https://kestrova.example/register",
                                                     "https://kestrova.example/forgot-password"}));

  // An address that is not a web page is never handed on.
  Services other = *svc_;
  other.site_url = "file:///etc";
  auto bad = newLoginScene(std::make_shared<const Services>(other), NewStyles());
  (void)bad->Update(Yield(bad->Update(KeyMsg{.key = "ctrl+o"})));
  EXPECT_TRUE(bad->StatusErr());
  EXPECT_EQ(fakes_.opened.size(), 2u);
}

TEST_F(LoginTest, EscQuits) {
  auto s = Scene();
  EXPECT_TRUE(Yield(Key(*s, "esc")).Is<QuitMsg>());
}

TEST_F(LoginTest, LayoutAt100By30) {
  auto s = Scene("ana@example.com");
  (void)s->Update(WindowSizeMsg{.width = 100, .height = 30});
  EXPECT_EQ(Plain(s->View()), R"(



                        ██╗  ██╗███████╗███████╗████████╗██████╗  ██████╗ ██╗   ██╗ █████╗
                        ██║ ██╔╝██╔════╝██╔════╝╚══██╔══╝██╔══██╗██╔═══██╗██║   ██║██╔══██╗
                        █████╔╝ █████╗  ███████╗   ██║   ██████╔╝██║   ██║██║   ██║███████║
                        ██╔═██╗ ██╔══╝  ╚════██║   ██║   ██╔══██╗██║   ██║╚██╗ ██╔╝██╔══██║
                        ██║  ██╗███████╗███████║   ██║   ██║  ██║╚██████╔╝ ╚████╔╝ ██║  ██║
                        ╚═╝  ╚═╝╚══════╝╚══════╝   ╚═╝   ╚═╝  ╚═╝ ╚═════╝   ╚═══╝  ╚═╝  ╚═╝
                                  Sign in to manage your servers.

                        ╭─────────────────────────────────────────────────╮
                        │                                                 │
                        │  Email                                          │
                        │    ana@example.com                              │
                        │                                                 │
                        │  Password                                       │
                        │    password                                     │
                        │                                                 │
                        ╰─────────────────────────────────────────────────╯



    Tab next field   Enter Sign in   Ctrl-O open register page   Ctrl-F forgot password   Esc quit




)");
  // Narrower than 40 columns and lower than 12 rows: laid out for 80 × 24.
  (void)s->Update(WindowSizeMsg{.width = 30, .height = 8});
  EXPECT_EQ(Lines(s->View()).size(), 24u);
}

}  // namespace
}  // namespace kv::tui
