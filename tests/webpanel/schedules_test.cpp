/*
 * Checks the panel's schedule routes for server 11 from a browser's request down to what reaches
 * the fake account. Tests either post a body built by Command or plant a stored schedule with
 * AddSchedule, which goes round the routes and their checks. They then call list, create, edit,
 * run, toggle or delete as the owner, a shared user, a stranger or nobody. The outcome is read
 * from the reply, from the account's schedules and from the PUT requests it received, so a refusal
 * can be shown to have changed nothing. Sharing must be set with ShareWith before the request
 * whose permissions it decides.
 */
#include "webpanel/detail/schedules.h"

#include <gtest/gtest.h>

#include "automation/timing.h"
#include "mysql/server_databases.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using automation::FormatScheduleTime;

// Fixture for the schedule routes. The fake account api_ holds the real state: helpers read and
// write it directly, while the tests act through browsers, so both sides of a request can be
// compared.
class ScheduleRoutesTest : public PanelTest {
 protected:
  static std::string Body(const base::Json& j) { return base::DumpJson(j); }
  // Builds a valid 30-minute interval schedule and lets extra replace or add single keys.
  // Command("", {{"action", "stop"}}) keeps the name and interval but posts a stop action, so each
  // case departs from a valid body in just the fields it names.
  static base::Json Command(const std::string& command, base::Json extra = base::Json::object()) {
    base::Json b = {{"name", "Greet"},
                    {"action", "command"},
                    {"type", "interval"},
                    {"intervalMinutes", 30},
                    {"command", command}};
    b.update(extra);
    return b;
  }
  // Returns a copy taken inside the account callback, so the result does not follow later changes.
  // Call it again after each request.
  base::Json Schedules() {
    base::Json out;
    api_.UpdateAccount(kOwner, [&](auto& a) { out = a.schedules; });
    return out;
  }
  // Stores a schedule without the route's validation, which lets tests plant states the panel
  // would refuse to create. The id is 700 plus the current number of schedules, so the first is
  // 700 and the second 701. Adding after a removal could repeat an id: with 700 and 701 stored,
  // dropping 700 and adding gives 701 again.
  std::int64_t AddSchedule(base::Json fields) {
    std::int64_t id = 0;
    api_.UpdateAccount(kOwner, [&](auto& a) {
      id = 700 + static_cast<std::int64_t>(a.schedules.size());
      base::Json s = {{"id", id},
                      {"server_id", 11},
                      {"name", "Stored"},
                      {"action", "command"},
                      {"command_text", "say hi"},
                      // Never due, so the panel's own runner leaves it alone.
                      {"schedule_type", "once"},
                      {"run_at", "2099-01-01 00:00:00"},
                      {"enabled", 1},
                      {"created_at", "2026-01-01 00:00:00"}};
      // AddSchedule({}) passes a null value rather than an empty object. The check skips the merge
      // for it and leaves the defaults as they are.
      if (fields.is_object()) s.update(fields);
      a.schedules.push_back(s);
    });
    return id;
  }
  // The body of the last schedule write the account received.
  base::Json LastPut() {
    base::Json out;
    // Each match overwrites the one before, so the last PUT in the request list wins. The result
    // stays null when no such request was made.
    for (const auto& r : api_.Requests()) {
      if (r.method == "PUT" && r.path == "/api/v1/schedules") out = *base::ParseJson(r.body);
    }
    return out;
  }
  // Gives server 11 a share list with this one user in it. Tests call it again midway to change
  // what the same signed-in browser may do, without signing in anew.
  void ShareWith(std::int64_t user, Flags f) {
    api_.SetShares(11, base::Json::array({Share(user, f)}));
  }
};

TEST_F(ScheduleRoutesTest, WhoMayUseTheScheduleRoutes) {
  // A schedule really exists under the id used in the paths, so the refusals cannot be mistaken
  // for an unknown schedule.
  std::int64_t id = AddSchedule({});
  std::string sid = std::to_string(id);
  struct Route {
    const char* method;
    std::string path;
  };
  const Route routes[] = {
      {"GET", "/api/server/11/schedules"},
      {"POST", "/api/server/11/schedules"},
      {"PUT", "/api/server/11/schedules/" + sid},
      {"POST", "/api/server/11/schedules/" + sid + "/run"},
      {"POST", "/api/server/11/schedules/" + sid + "/toggle"},
      {"POST", "/api/server/11/schedules/" + sid + "/delete"},
  };
  Browser friend_ = Friend();  // commands and files on server 11, no schedules
  Browser stranger = SignedIn(kStranger, "stranger-pw");
  Browser nobody = NewBrowser();
  // A signed-in user without the right gets 403, while a browser that never signed in gets 401.
  // The empty body would not make a valid schedule, so the expected 403 also shows that permission
  // is decided ahead of the body's contents.
  for (const auto& r : routes) {
    auto f = friend_.Call(r.method, r.path, "{}");
    EXPECT_EQ(f.status, 403) << r.path;
    EXPECT_EQ(f.Error(), "No schedule permission.") << r.path;
    EXPECT_EQ(stranger.Call(r.method, r.path, "{}").status, 403) << r.path;
    EXPECT_EQ(nobody.Call(r.method, r.path, "{}").status, 401) << r.path;
  }
  // The refused calls included create, toggle and delete. One schedule, still enabled, shows that
  // none of them took effect.
  EXPECT_EQ(Schedules().size(), 1u);
  EXPECT_EQ(Schedules()[0]["enabled"], 1);
}

TEST_F(ScheduleRoutesTest, WritingOrRunningNeedsThePermissionOfTheAction) {
  // The schedules permission opens the routes, and the second permission decides which actions may
  // be scheduled. Here that is commands, but neither power nor backups.
  ShareWith(kFriendID, {.command = 1, .schedules = 1});
  Browser f = Friend();
  struct Case {
    base::Json body;
    int status;
    const char* error;
  };
  // The third case has the action "command" and the friend holds the command permission, yet the
  // "@backup:" text makes it a backup and asks for that permission instead.
  const Case cases[] = {
      {Command("say hi"), 200, ""},
      {Command("", {{"action", "restart"}}), 403, "No power permission."},
      {Command("@backup:local"), 403, "No backup permission."},
  };
  for (const auto& c : cases) {
    auto r = f.Post("/api/server/11/schedules", Body(c.body));
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Error(), c.error);
    }
  }
  // A database dump reaches every database of the host: the database permission too.
  ShareWith(kFriendID, {.schedules = 1, .backups = 1});
  auto r =
      f.Post("/api/server/11/schedules",
             Body(Command("@backup:cloud", {{"backupScope", "both"}, {"backupDatabase", "shop"}})));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "No database permission.");
  // With no database in its scope the same backup passes on the schedules and backups permissions
  // alone. The command permission, no longer shared at this point, is not needed for it.
  EXPECT_EQ(f.Post("/api/server/11/schedules", Body(Command("@backup:cloud"))).status, 200);

  // Editing or running a power schedule needs power, whatever the edit makes of it.
  std::int64_t power = AddSchedule({{"action", "restart"}, {"command_text", ""}});
  std::string path = "/api/server/11/schedules/" + std::to_string(power);
  ShareWith(kFriendID, {.command = 1, .schedules = 1});
  // The new body is a plain command, which the friend may create. The refusal therefore comes from
  // the stored restart action, so an edit cannot be used to take over a schedule the user may not
  // touch.
  EXPECT_EQ(f.Call("PUT", path, Body(Command("say hi"))).Error(), "No power permission.");
  EXPECT_EQ(f.Post(path + "/run").Error(), "No power permission.");
  // Two schedules came from the accepted posts, "say hi" and "@backup:cloud", and one was planted.
  // The refused requests added or removed none.
  EXPECT_EQ(Schedules().size(), 3u);
}

TEST_F(ScheduleRoutesTest, SwitchingOrDeletingNeedsThePermissionOfTheAction) {
  // Both schedules start switched off, so a toggle that slipped through would show as enabled 1.
  std::int64_t stop = AddSchedule({{"action", "stop"}, {"command_text", ""}, {"enabled", 0}});
  std::int64_t say = AddSchedule({{"enabled", 0}});
  std::string stop_path = "/api/server/11/schedules/" + std::to_string(stop);
  std::string say_path = "/api/server/11/schedules/" + std::to_string(say);
  ShareWith(kFriendID, {.schedules = 1});
  Browser f = Friend();
  for (const auto& path : {stop_path, say_path}) {
    // With only the schedules permission both are refused, but the message names the permission
    // that the schedule's own action lacks.
    const char* want = path == stop_path ? "No power permission." : "No command permission.";
    auto r = f.Post(path + "/toggle", R"({"enabled":true})");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.Error(), want);
    r = f.Post(path + "/delete");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.Error(), want);
  }
  ASSERT_EQ(Schedules().size(), 2u);
  EXPECT_EQ(Schedules()[0]["enabled"], 0);
  EXPECT_EQ(Schedules()[1]["enabled"], 0);
  // The refusals happen before the account is asked to write, not after a write that is undone.
  EXPECT_EQ(api_.Count("PUT /api/v1/schedules"), 0);

  // Power now covers the stop schedule only. The command schedule stays out of reach, which shows
  // that the check is made per schedule and not once for the user.
  ShareWith(kFriendID, {.power = 1, .schedules = 1});
  EXPECT_EQ(f.Post(stop_path + "/toggle", R"({"enabled":true})").status, 200);
  EXPECT_EQ(Schedules()[0]["enabled"], 1);
  EXPECT_EQ(f.Post(say_path + "/toggle", R"({"enabled":true})").status, 403);
  EXPECT_EQ(f.Post(stop_path + "/delete").status, 200);
  ASSERT_EQ(Schedules().size(), 1u);
}

TEST_F(ScheduleRoutesTest, ABackupReachesTheDatabasesTheDatabasePagesReach) {
  const session::Store& prefs = *host_->Store();
  // Only "shop" is listed for server 11. "other_shop" belongs to server 12, so it stands for a
  // real database on the same host that server 11's shared users may not reach.
  ASSERT_TRUE(mysql::AddServerDatabase(prefs, 11, "shop"));
  ASSERT_TRUE(mysql::AddServerDatabase(prefs, 12, "other_shop"));
  ShareWith(kFriendID, {.schedules = 1, .database = 1, .backups = 1});
  Browser f = Friend();
  Browser owner = Owner();
  // The default scope dumps the database alone and "both" adds the files. The create cases use
  // "both" and most edits below use the default, so both scopes meet the database rule.
  auto dump = [](const std::string& db, const char* scope = "database") {
    return Body(Command("@backup:cloud", {{"backupScope", scope}, {"backupDatabase", db}}));
  };
  struct Case {
    bool as_owner;
    std::string db;
    int status;
    const char* error;
  };
  // System databases answer 400 for everyone, the owner included, and in whatever letter case they
  // are written. A database outside the server's list answers 403 for the shared user only:
  // "other_shop" is refused to the friend and accepted from the owner.
  const Case cases[] = {
      {false, "mysql", 400, "Invalid database name."},
      {false, "MySQL", 400, "Invalid database name."},
      {false, "information_schema", 400, "Invalid database name."},
      {false, "other_shop", 403, "This database does not belong to this server."},
      {false, "unlisted", 403, "This database does not belong to this server."},
      {false, "shop", 200, ""},
      {true, "mysql", 400, "Invalid database name."},
      {true, "performance_schema", 400, "Invalid database name."},
      {true, "other_shop", 200, ""},
  };
  for (const auto& c : cases) {
    Browser& who = c.as_owner ? owner : f;
    auto r = who.Post("/api/server/11/schedules", dump(c.db, "both"));
    EXPECT_EQ(r.status, c.status) << c.db << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Error(), c.error) << c.db;
    }
  }
  // Two of the nine posts were accepted: the friend's "shop" and the owner's "other_shop".
  ASSERT_EQ(Schedules().size(), 2u);
  // The owner's choice holds when the schedule runs later; a shared user's makes no such note.
  EXPECT_TRUE(mysql::ScheduledDumpAllowed(prefs, 11, "other_shop"));
  // Neither name got permission for later runs: "unlisted" was refused to the friend, and "mysql"
  // was refused even to the owner.
  EXPECT_FALSE(mysql::ScheduledDumpAllowed(prefs, 11, "unlisted"));
  EXPECT_FALSE(mysql::ScheduledDumpAllowed(prefs, 11, "mysql"));

  // Schedules written before the rule held: not edited, run, switched or deleted by a shared
  // user, nor edited into another database.
  std::int64_t old = AddSchedule({{"command_text", "@backup:cloud"},
                                  {"backup_scope", "database"},
                                  {"backup_database", "mysql"}});
  std::string path = "/api/server/11/schedules/" + std::to_string(old);
  // The new body names "shop", which the friend may dump. The refusal comes from the stored
  // "mysql", so the stored schedule is checked as well as the new one.
  EXPECT_EQ(f.Call("PUT", path, dump("shop")).Error(), "Invalid database name.");
  EXPECT_EQ(f.Post(path + "/run").Error(), "Invalid database name.");
  EXPECT_EQ(f.Post(path + "/toggle").Error(), "Invalid database name.");
  EXPECT_EQ(f.Post(path + "/delete").Error(), "Invalid database name.");
  std::int64_t own = AddSchedule({{"command_text", "@backup:cloud"},
                                  {"backup_scope", "database"},
                                  {"backup_database", "shop"}});
  path = "/api/server/11/schedules/" + std::to_string(own);
  // The opposite case: the stored database is allowed and the new one is not. Both must pass
  // before an edit is written.
  EXPECT_EQ(f.Call("PUT", path, dump("other_shop")).Error(),
            "This database does not belong to this server.");
  EXPECT_EQ(f.Call("PUT", path, dump("shop", "both")).status, 200);
  // Only the last edit reached the account. The refused edits and the refused toggle sent no PUT.
  EXPECT_EQ(api_.Count("PUT /api/v1/schedules"), 1);

  // The owner's schedule of a database outside the server's, written before such choices were
  // noted, keeps running once the owner switches it on or runs it.
  std::int64_t owners = AddSchedule({{"command_text", "@backup:local"},
                                     {"backup_scope", "database"},
                                     {"backup_database", "owners_old"}});
  // Planting the schedule leaves no note that its dump is allowed, so what follows starts from the
  // state of an old schedule.
  EXPECT_FALSE(mysql::ScheduledDumpAllowed(prefs, 11, "owners_old"));
  EXPECT_EQ(f.Post("/api/server/11/schedules/" + std::to_string(owners) + "/toggle",
                   R"({"enabled":true})")
                .status,
            403);
  // The friend's refused toggle must not create the note, or a shared user could open the database
  // to later runs.
  EXPECT_FALSE(mysql::ScheduledDumpAllowed(prefs, 11, "owners_old"));
  EXPECT_EQ(owner
                .Post("/api/server/11/schedules/" + std::to_string(owners) + "/toggle",
                      R"({"enabled":true})")
                .status,
            200);
  EXPECT_TRUE(mysql::ScheduledDumpAllowed(prefs, 11, "owners_old"));
}

TEST_F(ScheduleRoutesTest, CreateNormalisesAndValidates) {
  Browser owner = Owner();
  // Name, action and policy come with stray spaces and capitals and are stored trimmed, the latter
  // two in lower case. The backup fields are sent with an ordinary command on purpose.
  auto r = owner.Post(
      "/api/server/11/schedules",
      Body(Command("@kv-policy:wait_for_empty\nsay hi", {{"name", "  Greet  "},
                                                         {"action", " COMMAND "},
                                                         {"playerPolicy", " Skip_If_Players "},
                                                         {"backupScope", "files"},
                                                         {"backupDatabase", "shop"}})));
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = Schedules();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["name"], "Greet");
  EXPECT_EQ(stored[0]["action"], "command");
  // The playerPolicy field wins over the policy line inside the command: "wait_for_empty" is
  // replaced, not kept beside the new line.
  EXPECT_EQ(stored[0]["command_text"], "@kv-policy:skip_if_players\nsay hi");
  // A command that is not a backup does not keep the backup scope it was sent with.
  EXPECT_FALSE(stored[0].contains("backup_scope"));
  EXPECT_EQ(stored[0]["enabled"], 1);

  // Runs stored with their offset are shown on this PC's wall clock; the old form as it is.
  const auto ran = host_->Now();
  api_.UpdateAccount(kOwner, [&](auto& a) {
    a.schedules[0]["last_run"] = automation::FormatScheduleInstant(ran);
    a.schedules[0]["next_run"] = "2026-01-02 03:04:05";
  });
  auto list = owner.Get("/api/server/11/schedules");
  ASSERT_EQ(list.status, 200) << list.body;
  auto s = list.Json()["schedules"][0];
  EXPECT_EQ(s["lastRun"], FormatScheduleTime(ran));
  EXPECT_EQ(s["nextRun"], "2026-01-02 03:04:05");
  // Reading undoes the stored form: the policy line leaves the command text and comes back as
  // playerPolicy, so a form filled from this reply can be posted again.
  EXPECT_EQ(s["command"], "say hi");
  EXPECT_EQ(s["playerPolicy"], "skip_if_players");
  EXPECT_EQ(s["intervalMinutes"], 30);
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["executorOnline"], true);

  // Taken from the host's clock rather than the system's, and one minute back, so it lies in the
  // past for the clock the host works with.
  std::string past = FormatScheduleTime(host_->Now() - std::chrono::minutes(1));
  struct Case {
    std::string body;
    const char* error;  // "" for success
  };
  // A number sent as text and a body that is not an object are both "Invalid schedule.", while
  // well-formed but unusable values get a message of their own. A command holding nothing but a
  // policy line counts as empty. A run time with an offset is accepted, and so is " NONE " as a
  // policy.
  const Case cases[] = {
      {Body(Command("say", {{"intervalMinutes", "5"}})), "Invalid schedule."},
      {"[1]", "Invalid schedule."},
      {Body(Command("say", {{"name", "  "}})), "Name is required."},
      {Body(Command("say", {{"action", "kill"}})),
       "Pick an action: start, stop, restart or command."},
      {Body(Command("say", {{"type", "hourly"}})),
       "Pick how often the schedule runs: once, daily, weekly or interval."},
      {Body(Command("say", {{"playerPolicy", "later"}})), "Unknown player policy."},
      {Body(Command("@kv-policy:wait_for_empty")), "A command schedule needs a command to run."},
      {Body(Command("say", {{"type", "once"}, {"runAt", past}})), "Pick a future date and time."},
      {Body(Command("say", {{"type", "once"}, {"runAt", "2099-01-01T10:00:00+02:00"}})), ""},
      {Body(Command("say", {{"type", "daily"}, {"timeOfDay", "25:00"}})),
       "Pick a valid time of day."},
      {Body(Command("say", {{"type", "weekly"}, {"timeOfDay", "10:00"}, {"daysOfWeek", "0"}})),
       "Pick at least one weekday."},
      {Body(Command("say", {{"intervalMinutes", 1}})), "Interval must be at least 2 minutes."},
      {Body(Command("@backup:local", {{"backupScope", "database"}})),
       "Pick a database to back up."},
      {Body(Command("", {{"action", "stop"}, {"playerPolicy", " NONE "}})), ""},
  };
  for (const auto& c : cases) {
    auto reply = owner.Post("/api/server/11/schedules", c.body);
    if (*c.error == '\0') {
      EXPECT_EQ(reply.status, 200) << c.body << " " << reply.body;
    } else {
      EXPECT_EQ(reply.status, 400) << c.body;
      EXPECT_EQ(reply.Error(), c.error) << c.body;
    }
  }
  // The first create plus the two accepted cases. The stop schedule is the table's last row, so it
  // is stored at index 2.
  EXPECT_EQ(Schedules().size(), 3u);
  EXPECT_FALSE(Schedules()[2].contains("command_text"));  // no policy line, no command
}

TEST_F(ScheduleRoutesTest, EditClearsWhatTheNewTypeDoesNotUse) {
  Browser owner = Owner();
  // Switched off and with a past run, so the test can tell whether an edit disturbs either.
  std::int64_t daily = AddSchedule({{"schedule_type", "daily"},
                                    {"time_of_day", "03:00"},
                                    {"enabled", 0},
                                    {"last_run", "2026-01-02 03:00:00"}});
  auto r = owner.Call(
      "PUT", "/api/server/11/schedules/" + std::to_string(daily),
      Body(Command("say hi", {{"type", "weekly"}, {"timeOfDay", "04:00"}, {"daysOfWeek", "1,3"}})));
  ASSERT_EQ(r.status, 200) << r.body;
  auto put = LastPut();
  EXPECT_TRUE(put["run_at"].is_null());
  EXPECT_TRUE(put["interval_minutes"].is_null());
  EXPECT_TRUE(put["next_run"].is_null());
  EXPECT_EQ(put["time_of_day"], "04:00");
  EXPECT_EQ(put["days_of_week"], "1,3");
  // The edit leaves both keys out of the request, so changing a daily schedule to weekly neither
  // rewrites its history nor switches it on.
  EXPECT_FALSE(put.contains("last_run"));
  EXPECT_FALSE(put.contains("enabled"));

  // A one-off schedule that ran is armed again, whatever the body says.
  std::int64_t once = AddSchedule({{"schedule_type", "once"},
                                   {"run_at", "2026-01-02 03:00:00"},
                                   {"last_run", "2026-01-02 03:00:00"},
                                   {"enabled", 0}});
  // The body asks for enabled false, but a new future date on a one-off schedule that has run arms
  // it again with enabled 1.
  r = owner.Call(
      "PUT", "/api/server/11/schedules/" + std::to_string(once),
      Body(Command("say hi",
                   {{"type", "once"}, {"runAt", "2099-05-01 10:00"}, {"enabled", false}})));
  ASSERT_EQ(r.status, 200) << r.body;
  put = LastPut();
  EXPECT_EQ(put["enabled"], 1);
  EXPECT_TRUE(put["last_run"].is_null());
  EXPECT_EQ(put["run_at"], "2099-05-01 10:00");

  // Command's default type is interval, so this turns the schedule, weekly since the first edit,
  // into one that runs every 5 minutes.
  r = owner.Call("PUT", "/api/server/11/schedules/" + std::to_string(daily),
                 Body(Command("say", {{"intervalMinutes", 5}})));
  EXPECT_TRUE(LastPut()["last_run"].is_null());
  EXPECT_EQ(LastPut()["interval_minutes"], 5);
}

TEST_F(ScheduleRoutesTest, ToggleDeleteAndUnknownSchedules) {
  Browser owner = Owner();
  std::int64_t id = AddSchedule({});
  std::string path = "/api/server/11/schedules/" + std::to_string(id);
  // An empty body flips the current state, here from 1 to 0. A body with "enabled" sets the state
  // it names.
  ASSERT_EQ(owner.Post(path + "/toggle", "").status, 200);
  EXPECT_EQ(Schedules()[0]["enabled"], 0);
  ASSERT_EQ(owner.Post(path + "/toggle", R"({"enabled":true})").status, 200);
  EXPECT_EQ(Schedules()[0]["enabled"], 1);

  // Another server's schedule of the same account is not reachable through server 11.
  std::int64_t other = AddSchedule({{"server_id", 12}});
  auto r = owner.Post("/api/server/11/schedules/" + std::to_string(other) + "/delete");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "Schedule not found for this server.");
  // Ids that are not positive numbers answer 400, unlike a well-formed id of another server's
  // schedule, which answers 404 above.
  for (const char* bad : {"abc", "0", "-3"}) {
    r = owner.Post(std::string("/api/server/11/schedules/") + bad + "/run");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.Error(), "Unknown schedule.");
  }
  ASSERT_EQ(owner.Post(path + "/delete").status, 200);
  // The one left is server 12's schedule, which the delete through server 11 did not touch.
  EXPECT_EQ(Schedules().size(), 1u);

  // A failure of the account service reaches the browser as 502 with the service's own text, so it
  // can be told from a fault in the request.
  api_.FailNext("GET /api/v1/schedules", 1, 500, R"({"error":"Schedules are resting."})");
  r = owner.Get("/api/server/11/schedules");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Schedules are resting.");
}

TEST_F(ScheduleRoutesTest, RunNowAnswersWithTheRunsText) {
  Browser owner = Owner();
  // Server 11 has not been started in this test, so a stop has nothing to do. That counts as a
  // successful run whose text says it was skipped.
  std::int64_t stop = AddSchedule({{"action", "stop"}, {"command_text", ""}});
  auto r = owner.Post("/api/server/11/schedules/" + std::to_string(stop) + "/run");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["result"], "Skipped because the server is already stopped");

  // Without its start script the server cannot start, which gives a run that fails for a known
  // reason.
  std::filesystem::remove(Folder(11) + "/" + local::NativeStartScriptName());
  std::int64_t start = AddSchedule({{"action", "start"}, {"command_text", ""}});
  r = owner.Post("/api/server/11/schedules/" + std::to_string(start) + "/run");
  ASSERT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.Json()["ok"], false);
  EXPECT_TRUE(r.Error().starts_with("Start failed: ")) << r.body;
  // A failed run carries its text twice, as the error and as the result, so a page can show the
  // result in the same way for both outcomes.
  EXPECT_EQ(r.Json()["result"], r.Error());
  // Nothing is written back by a run from the panel.
  EXPECT_EQ(api_.Count("PUT /api/v1/schedules"), 0);
}

}  // namespace
}  // namespace kv::webpanel::testing
