// The guided forms of the server screen driven by keys against the fake account API: the exact
// bodies of the invitation, the webhook and every kind of schedule, the steps that appear and
// vanish with the answers, validation, and Esc.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "tui/server/form.h"

namespace kv::tui {
namespace {

using testing::Plain;

class FormsTest : public testing::ServerScreenTest {
 protected:
  void SetUp() override {
    ServerScreenTest::SetUp();
    server_ = Game(7, "minecraft", Folder("forms"));
    Register(server_);
    api_.AddAccount({.id = 2, .email = "friend.example.com@example.com", .password = "pw"});
    api_.AddAccount({.id = 3, .email = "bo@example.com", .password = "pw"});
  }
  // The screen on `section` with the add key pressed; the schedule form's database list is
  // `databases`.
  std::shared_ptr<ServerScene> Open(int section, std::vector<std::string> databases = {}) {
    auto s = Screen(server_);
    s->SetFormRuntime(FormRuntime{.databases = [databases](const Context&) {
      std::vector<FormChoice> out;
      for (auto& d : databases) out.push_back({d, d});
      return out;
    }});
    (void)Key(*s, std::to_string(section + 1));
    Cmd add = Key(*s, "a");
    if (add) (void)s->Update(add.Run());
    EXPECT_NE(s->State().form, nullptr);
    return s;
  }
  // Text typed into the current step and Enter.
  static Cmd Answer(ServerScene& s, const std::string& text) {
    Type(s, text);
    return Key(s, "enter");
  }
  // Down `n` times on a choice step, then Enter.
  static Cmd Choose(ServerScene& s, int n) {
    for (int i = 0; i < n; ++i) (void)Key(s, "down");
    return Key(s, "enter");
  }
  // The submission run and its result handed to the screen.
  static void Submit(ServerScene& s, const Cmd& cmd) {
    ASSERT_TRUE(cmd);
    (void)s.Update(cmd.Run());
  }
  // Bodies sent to `path` by POST, in order.
  std::vector<base::Json> Posted(const std::string& path) const {
    std::vector<base::Json> out;
    for (const auto& r : api_.Requests()) {
      if (r.method == "POST" && r.path == path) out.push_back(base::Json::parse(r.body));
    }
    return out;
  }
  static std::string StepLine(const ServerScene& s) {
    for (const auto& line : Lines(Plain(const_cast<ServerScene&>(s).View()))) {
      if (auto at = line.find("step "); at != std::string::npos) {
        auto end = line.find_first_of("│", at);
        std::string t = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t;
      }
    }
    return "";
  }

  api::Server server_;
};

TEST_F(FormsTest, InviteWithInitialAnswersGrantsPowerAndCommandsOnly) {
  auto s = Open(kSectionUsers);
  EXPECT_EQ(StepLine(*s), "step 1 of 4");
  EXPECT_FALSE(Answer(*s, ""));  // required
  EXPECT_EQ(Status(*s), (std::pair<std::string, bool>{"User email is required.", true}));
  EXPECT_FALSE(Answer(*s, "friend.example.com"));
  EXPECT_EQ(Status(*s).first, "Enter a valid email address.");
  (void)Key(*s, "up");  // not typed, not moved
  (void)Key(*s, "down");
  (void)Answer(*s, "@example.com");
  ASSERT_EQ(s->State().form->step, 1);
  EXPECT_EQ(s->State().status, "Enter a valid email address.");  // stays until the next message
  (void)Key(*s, "enter");
  (void)Key(*s, "enter");
  Submit(*s, Key(*s, "enter"));
  EXPECT_EQ(s->State().form, nullptr);
  EXPECT_EQ(Status(*s), (std::pair<std::string, bool>{"Invite saved.", false}));
  auto bodies = Posted("/api/v1/servers/share");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], base::Json({{"server_id", 7},
                                   {"email", "friend.example.com@example.com"},
                                   {"can_power_actions", 1},
                                   {"can_send_commands", 1},
                                   {"can_file_access", 0},
                                   {"can_schedules", 0},
                                   {"can_plugins", 0},
                                   {"can_database", 0},
                                   {"can_backups", 0}}));
}

TEST_F(FormsTest, InviteTrimsTheAddressAndTakesTheChangedAnswers) {
  auto s = Open(kSectionUsers);
  (void)Answer(*s, "  bo@example.com  ");
  (void)Choose(*s, 1);  // power: No
  (void)Choose(*s, 5);  // commands: No (clamped at the last)
  (void)Key(*s, "up");  // files: No -> Yes
  (void)Key(*s, "up");  // stays on the first
  (void)Key(*s, " ");   // nothing on a single choice
  Submit(*s, Key(*s, "enter"));
  EXPECT_EQ(Status(*s).first, "Invite saved.");
  auto bodies = Posted("/api/v1/servers/share");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["email"], "bo@example.com");
  EXPECT_EQ(bodies[0]["can_power_actions"], 0);
  EXPECT_EQ(bodies[0]["can_send_commands"], 0);
  EXPECT_EQ(bodies[0]["can_file_access"], 1);
}

TEST_F(FormsTest, WebhookEventsAndAddressCheck) {
  const std::string url = "https://discord.com/api/webhooks/123/abc-DEF_9";
  const struct {
    std::vector<int> untick;  // choice rows to toggle off
    std::string events;
  } cases[] = {
      {{}, "server.online,server.offline,server.crash,schedule.fired"},
      {{0, 1, 2, 3}, "server.online,server.offline,server.crash,schedule.fired"},
      {{0, 1, 3}, "server.crash"},
  };
  for (const auto& c : cases) {
    auto s = Open(kSectionWebhooks);
    (void)Answer(*s, "Alerts");
    // Only Discord's own https addresses, as the panel takes them.
    for (const char* bad : {"http://discord.com/api/webhooks/1/x",
                            "https://evil.example/api/webhooks/1/x", "https://discord.com/other"}) {
      EXPECT_FALSE(Answer(*s, bad));
      EXPECT_EQ(Status(*s).first,
                "Enter a Discord webhook address (https://discord.com/api/webhooks/...).");
      for (size_t i = 0; i < std::string(bad).size(); ++i) (void)Key(*s, "backspace");
    }
    (void)Answer(*s, url);
    ASSERT_EQ(s->State().form->step, 2);
    int at = 0;
    for (int row : c.untick) {
      for (; at < row; ++at) (void)Key(*s, "down");
      (void)Key(*s, " ");
    }
    Submit(*s, Key(*s, "enter"));
    EXPECT_EQ(Status(*s).first, "Webhook saved.");
  }
  auto bodies = Posted("/api/v1/webhooks");
  ASSERT_EQ(bodies.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bodies[i], base::Json({{"name", "Alerts"},
                                     {"url", url},
                                     {"events", cases[i].events},
                                     {"server_id", 7},
                                     {"enabled", 1}}));
  }
}

TEST_F(FormsTest, EscClosesAnyStepAndSendsNothing) {
  for (int section : {kSectionUsers, kSectionWebhooks, kSectionBackups, kSectionSchedules}) {
    auto s = Open(section);
    if (section == kSectionUsers) (void)Answer(*s, "a@b");
    EXPECT_FALSE(Key(*s, "esc"));
    EXPECT_EQ(s->State().form, nullptr);
    EXPECT_EQ(Status(*s), (std::pair<std::string, bool>{"Canceled.", false}));
    EXPECT_FALSE(s->State().input.Focused());
  }
  EXPECT_TRUE(Posted("/api/v1/servers/share").empty());
  EXPECT_TRUE(Posted("/api/v1/webhooks").empty());
}

TEST_F(FormsTest, FormViewShowsTheStepAndChoices) {
  auto s = Open(kSectionWebhooks);
  (void)Answer(*s, "n");
  (void)Answer(*s, "https://discord.com/api/webhooks/1/t");
  (void)Key(*s, "down");
  (void)Key(*s, " ");
  const std::string view = Plain(s->View());
  EXPECT_NE(view.find("Add Discord webhook  step 3 of 3"), std::string::npos) << view;
  EXPECT_NE(view.find("Notify on (Space to toggle)"), std::string::npos);
  EXPECT_NE(view.find("  [x] Server came online"), std::string::npos) << view;
  EXPECT_NE(view.find("> [ ] Server went offline"), std::string::npos) << view;
  EXPECT_NE(view.find("↑/↓ to move   Space to toggle   Enter to continue   Esc to cancel"),
            std::string::npos);
  // While a form is open the screen's own keys do nothing.
  (void)Key(*s, "q");
  (void)Key(*s, "3");
  EXPECT_FALSE(s->State().stopped);
  EXPECT_EQ(s->State().section, kSectionWebhooks);
}

// The texts the form tables hold reach the screen in the chosen language, refusals included.
TEST_F(FormsTest, ScheduleFormSpeaksTheChosenLanguage) {
  ASSERT_TRUE(fakes_.locale->Set("de", false));
  auto s = Open(kSectionSchedules);
  (void)Answer(*s, "Nacht");
  std::string view = Plain(s->View());
  EXPECT_NE(view.find("Zeitplan hinzufügen"), std::string::npos) << view;
  EXPECT_NE(view.find("Aktion"), std::string::npos) << view;
  EXPECT_NE(view.find("  Server stoppen"), std::string::npos) << view;
  (void)Choose(*s, 0);  // Start server
  (void)Choose(*s, 2);  // Specific weekdays
  view = Plain(s->View());
  EXPECT_NE(view.find("Wochentage (Leertaste zum Umschalten)"), std::string::npos) << view;
  EXPECT_NE(view.find("> [ ] Mo"), std::string::npos) << view;
  EXPECT_EQ(view.find("[ ] Mon"), std::string::npos) << view;
  (void)Key(*s, "enter");  // no weekday ticked
  EXPECT_FALSE(Answer(*s, "03:00"));
  EXPECT_EQ(Status(*s), (std::pair<std::string, bool>{"wähle mindestens einen Wochentag", true}));
  EXPECT_TRUE(Posted("/api/v1/schedules").empty());
}

// --- The schedule form ---

struct ScheduleCase {
  std::string name;
  std::vector<std::string> keys;  // "=text" types and enters, "vN" N downs then Enter, " " etc.
  base::Json body;                // null: nothing sent
  std::string status;
};

TEST_F(FormsTest, ScheduleBodiesAreExact) {
  const std::vector<ScheduleCase> cases = {
      {"stop daily",
       {"=Nightly stop", "v1", "v1", "=04:30"},
       {{"server_id", 7},
        {"name", "Nightly stop"},
        {"action", "stop"},
        {"schedule_type", "daily"},
        {"time_of_day", "04:30"},
        {"enabled", 1}},
       "Schedule saved."},
      {"cloud backup of files",
       {"=Files", "v5", "v0", "v0", "=2026-06-01 03:00"},
       {{"server_id", 7},
        {"name", "Files"},
        {"action", "command"},
        {"schedule_type", "once"},
        {"command_text", "@backup:cloud"},
        {"run_at", "2026-06-01 03:00"},
        {"enabled", 1},
        {"backup_scope", "files"}},
       "Schedule saved."},
      {"local backup of both",
       {"=Both", "v4", "v2", "v0", "v3", "= +5 "},
       {{"server_id", 7},
        {"name", "Both"},
        {"action", "command"},
        {"schedule_type", "interval"},
        {"command_text", "@backup:local"},
        {"interval_minutes", 5},
        {"enabled", 1},
        {"backup_scope", "both"},
        {"backup_database", "shop"}},
       "Schedule saved."},
      {"weekly, Wednesday then Monday",
       {"=Restart", "v2", "v2", "down", "down", " ", "up", "up", " ", "enter", "=05:00"},
       {{"server_id", 7},
        {"name", "Restart"},
        {"action", "restart"},
        {"schedule_type", "weekly"},
        {"time_of_day", "05:00"},
        {"days_of_week", "1,3"},
        {"enabled", 1}},
       "Schedule saved."},
      {"the marker typed as a command",
       {"=Typed", "v3", "=@backup:local", "v3", "=7"},
       {{"server_id", 7},
        {"name", "Typed"},
        {"action", "command"},
        {"schedule_type", "interval"},
        {"command_text", "@backup:local"},
        {"interval_minutes", 7},
        {"enabled", 1},
        {"backup_scope", "files"}},
       "Schedule saved."},
      {"weekly without a day",
       {"=W", "v0", "v2", "enter", "=05:00"},
       nullptr,
       "pick at least one weekday"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Open(kSectionSchedules, {"shop", "forum"});
    const size_t before = Posted("/api/v1/schedules").size();
    Cmd last;
    for (const auto& k : c.keys) {
      if (k.starts_with("=")) {
        last = Answer(*s, k.substr(1));
      } else if (k.starts_with("v")) {
        last = Choose(*s, std::stoi(k.substr(1)));
      } else {
        last = Key(*s, k);
      }
    }
    EXPECT_EQ(s->State().form, nullptr);
    if (last) (void)s->Update(last.Run());
    EXPECT_EQ(Status(*s).first, c.status);
    auto bodies = Posted("/api/v1/schedules");
    if (c.body.is_null()) {
      EXPECT_EQ(bodies.size(), before);
      EXPECT_TRUE(Status(*s).second);
    } else {
      ASSERT_EQ(bodies.size(), before + 1);
      EXPECT_EQ(bodies.back(), c.body);
    }
  }
}

TEST_F(FormsTest, DatabaseScopeWithoutMySQLFailsAfterTheLastStep) {
  auto s = Open(kSectionSchedules);  // no databases: MySQL is not running
  (void)Answer(*s, "Db");
  (void)Choose(*s, 4);  // Backup · local
  (void)Choose(*s, 1);  // Database
  EXPECT_EQ(s->State().form->fields[static_cast<size_t>(s->State().form->step)].key, "database");
  EXPECT_NE(Plain(s->View()).find("Database"), std::string::npos);
  (void)Key(*s, "enter");  // no choices: passes
  (void)Choose(*s, 1);     // Every day
  EXPECT_FALSE(Answer(*s, "03:00"));
  EXPECT_EQ(Status(*s),
            (std::pair<std::string, bool>{
                "pick a database, or set the scope to server files only. MySQL has to be running "
                "for the list to load",
                true}));
  EXPECT_EQ(s->State().form, nullptr);
  EXPECT_TRUE(Posted("/api/v1/schedules").empty());
}

TEST_F(FormsTest, StepCounterFollowsTheHighlightBeforeEnter) {
  auto s = Open(kSectionSchedules, {"shop"});
  EXPECT_EQ(StepLine(*s), "step 1 of 4");  // name, action, how often, run at
  (void)Answer(*s, "x");
  EXPECT_EQ(StepLine(*s), "step 2 of 4");
  (void)Key(*s, "down");
  (void)Key(*s, "down");
  (void)Key(*s, "down");  // Send a command
  EXPECT_EQ(StepLine(*s), "step 2 of 5");
  (void)Key(*s, "down");  // Backup · local: the scope step
  EXPECT_EQ(StepLine(*s), "step 2 of 5");
  (void)Key(*s, "enter");
  (void)Key(*s, "down");  // scope Database: the database step too
  EXPECT_EQ(StepLine(*s), "step 3 of 6");
  (void)Key(*s, "up");
  EXPECT_EQ(StepLine(*s), "step 3 of 5");
  const std::string view = Plain(s->View());
  EXPECT_NE(view.find("> Server files"), std::string::npos) << view;
  EXPECT_NE(view.find("↑/↓ to choose   Enter to continue   Esc to cancel"), std::string::npos);
}

TEST_F(FormsTest, IntervalStepRefusesZeroAndLetters) {
  for (const char* bad : {"0", "abc", "-3", "5x", "+"}) {
    auto s = Open(kSectionSchedules);
    (void)Answer(*s, "I");
    (void)Key(*s, "enter");
    (void)Choose(*s, 3);
    EXPECT_FALSE(Answer(*s, bad)) << bad;
    EXPECT_EQ(Status(*s), (std::pair<std::string, bool>{
                              "Interval must be a positive number of minutes.", true}))
        << bad;
    EXPECT_NE(s->State().form, nullptr);
  }
  EXPECT_EQ(parseMinutes(" 7 "), 7);
  EXPECT_EQ(parseMinutes("+5"), 5);
  EXPECT_EQ(parseMinutes("99999999999999999999"), std::nullopt);
}

TEST_F(FormsTest, DatabaseListArrivesForItsOwnFormOnly) {
  auto s = Screen(server_);
  s->SetFormRuntime(FormRuntime{.databases = [](const Context&) {
    return std::vector<FormChoice>{{"late", "late"}};
  }});
  (void)Key(*s, "4");
  Cmd first = Key(*s, "a");
  (void)Key(*s, "esc");
  Cmd second = Key(*s, "a");
  (void)s->Update(first.Run());  // for the form closed meanwhile
  ASSERT_NE(s->State().form, nullptr);
  EXPECT_TRUE(s->State().form->Field("database")->choices.empty());
  (void)s->Update(second.Run());
  ASSERT_EQ(s->State().form->Field("database")->choices.size(), 1u);
  EXPECT_EQ(s->State().form->Field("database")->choices[0].value, "late");
}

// A MySQL server that never answers: the list's wait ends with its time-out, the step shows no
// choice, and the form stays usable all along.
TEST_F(FormsTest, DatabaseListThatNeverComesEndsWithItsTimeOut) {
  auto s = Screen(server_);
  std::atomic<bool> deadline{false};
  s->SetFormRuntime(FormRuntime{.databases =
                                    [&deadline](const Context& ctx) {
                                      ctx.Wait();
                                      deadline = Is(ctx.Err().error(), ErrDeadlineExceeded);
                                      return std::vector<FormChoice>{{"late", "late"}};
                                    },
                                .database_timeout = std::chrono::milliseconds(50)});
  (void)Key(*s, "4");
  Cmd load = Key(*s, "a");
  ASSERT_TRUE(load.Waits());  // off the loop
  ASSERT_NE(s->State().form, nullptr);
  (void)Answer(*s, "Db");  // the form answers while the list is read
  EXPECT_EQ(s->State().form->step, 1);
  Msg m = load.Run();
  EXPECT_TRUE(deadline);
  auto* dbs = m.As<ScheduleDatabasesMsg>();
  ASSERT_NE(dbs, nullptr);
  EXPECT_TRUE(dbs->choices.empty());  // what came after the time-out is not used
  (void)s->Update(m);
  EXPECT_TRUE(s->State().form->Field("database")->choices.empty());
}

TEST_F(FormsTest, AccountRefusalIsShown) {
  api_.FailNext("POST /api/v1/webhooks", 1, 400, R"({"error":"Too many webhooks."})");
  auto s = Open(kSectionWebhooks);
  (void)Answer(*s, "n");
  (void)Answer(*s, "https://discord.com/api/webhooks/1/t");
  Submit(*s, Key(*s, "enter"));
  EXPECT_EQ(Status(*s), (std::pair<std::string, bool>{"Webhook failed: Too many webhooks.", true}));
}

}  // namespace
}  // namespace kv::tui
