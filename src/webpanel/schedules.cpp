// A server's schedules: list, create, edit, run now, switch on or off and delete. The account
// service keeps them; the panel translates between the browser's keys and the account's,
// validates what the user typed and folds the player policy into the command text. Beside the
// schedules permission, writing, running, switching or deleting a schedule needs the permission
// of what it does.
#include "webpanel/detail/schedules.h"

#include "automation/command.h"
#include "automation/timing.h"
#include "base/strings.h"
#include "host/power.h"
#include "host/servers.h"
#include "local/manager.h"
#include "mysql/server_databases.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

bool scheduleOneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

struct Refusal {
  int status = 0;  // 0: granted
  std::string text;
  explicit operator bool() const { return status != 0; }
};

// What a schedule does needs the caller's permission for it. A dump of a database follows the
// database section's rule as its pages do.
Refusal scheduleActionRefusal(const host::Access& caller, const session::Store& prefs,
                              std::string_view action, std::string_view command,
                              std::string_view scope, std::string_view database) {
  const auto& perms = caller.perms;
  std::string a = base::ToLower(base::TrimSpace(action));
  if (scheduleOneOf(a, {"start", "stop", "restart"})) {
    if (!perms.power) return {403, "No power permission."};
    return {};
  }
  if (a != "command") return {};
  if (!automation::ParseBackupCommand(command).is_backup) {
    if (!perms.command) return {403, "No command permission."};
    return {};
  }
  if (!perms.backups) return {403, "No backup permission."};
  std::string s = base::ToLower(base::TrimSpace(scope));
  if (s != "database" && s != "both") return {};
  if (!perms.database) return {403, "No database permission."};
  std::string db(base::TrimSpace(database));
  if (db.empty()) return {};
  switch (mysql::ReachDatabase(prefs, caller.id, db, perms.owner, mysql::DatabaseUse::kCopyOut)) {
    case mysql::DatabaseReach::kGranted:
      return {};
    case mysql::DatabaseReach::kSystemSchema:
      return {400, "Invalid database name."};
    case mysql::DatabaseReach::kNotTheServers:
      break;
  }
  return {403, "This database does not belong to this server."};
}

Refusal storedActionRefusal(const host::Access& caller, const session::Store& prefs,
                            const api::Schedule& s) {
  return scheduleActionRefusal(caller, prefs, s.action,
                               automation::ParseScheduleCommand(s.command_text).command,
                               s.backup_scope, s.backup_database);
}

Refusal writeActionRefusal(const host::Access& caller, const session::Store& prefs,
                           const ScheduleWrite& w) {
  return scheduleActionRefusal(caller, prefs, w.action, w.command, w.backup_scope,
                               w.backup_database);
}

// A scheduled run does not know who wrote the schedule: it dumps a database outside the
// server's own only when the owner chose it.
void noteOwnersDump(const host::Access& caller, const session::Store& prefs,
                    std::string_view command, std::string_view scope, std::string_view database) {
  std::string s = base::ToLower(base::TrimSpace(scope));
  std::string db(base::TrimSpace(database));
  if (!caller.perms.owner || (s != "database" && s != "both") || db.empty()) return;
  if (!automation::ParseBackupCommand(command).is_backup) return;
  (void)mysql::AllowScheduledDump(prefs, caller.id, db);
}

void noteOwnersDump(const host::Access& caller, const session::Store& prefs,
                    const ScheduleWrite& w) {
  noteOwnersDump(caller, prefs, w.command, w.backup_scope, w.backup_database);
}

// The owner switching on or running a schedule written before its database was noted.
void noteOwnersDump(const host::Access& caller, const session::Store& prefs,
                    const api::Schedule& s) {
  if (base::ToLower(base::TrimSpace(s.action)) != "command") return;
  noteOwnersDump(caller, prefs, automation::ParseScheduleCommand(s.command_text).command,
                 s.backup_scope, s.backup_database);
}

// The account's own sentence, else the transport error, else the route's fallback.
std::string scheduleFailure(const Result<api::BaseResp>& reply, std::string_view fallback) {
  if (!reply) return reply.error().What().empty() ? std::string(fallback) : reply.error().What();
  if (!reply->error.empty()) return reply->error;
  return std::string(fallback);
}

// Runs are stored as instants with their offset; the browser shows this PC's wall clock.
std::string shownRunTime(const std::string& stored) {
  auto t = automation::ParseScheduleTime(stored);
  return t ? automation::FormatScheduleTime(*t) : stored;
}

base::OrderedJson scheduleJSON(const api::Schedule& s) {
  auto parsed = automation::ParseScheduleCommand(s.command_text);
  return {{"id", s.id.Int()},
          {"name", s.name},
          {"action", s.action},
          {"command", parsed.command},
          {"type", s.schedule_type},
          {"runAt", s.run_at},
          {"timeOfDay", s.time_of_day},
          {"daysOfWeek", s.days_of_week},
          {"intervalMinutes", s.interval_minutes.Int()},
          {"lastRun", shownRunTime(s.last_run)},
          {"nextRun", shownRunTime(s.next_run)},
          {"createdAt", s.created_at},
          {"enabled", s.enabled.Int() == 1},
          {"backupScope", s.backup_scope},
          {"backupDatabase", s.backup_database},
          {"playerPolicy", parsed.policy.empty() ? "none" : parsed.policy},
          {"executorOnline", true}};
}

}  // namespace

std::optional<ScheduleWrite> ScheduleWrite::Decode(std::string_view body) {
  auto j = base::ParseJsonBounded(body);
  if (!j || !j->is_object()) return std::nullopt;
  ScheduleWrite out;
  std::pair<std::string_view, std::string*> texts[] = {
      {"name", &out.name},
      {"action", &out.action},
      {"type", &out.type},
      {"command", &out.command},
      {"runAt", &out.run_at},
      {"timeOfDay", &out.time_of_day},
      {"daysOfWeek", &out.days_of_week},
      {"backupScope", &out.backup_scope},
      {"backupDatabase", &out.backup_database},
      {"playerPolicy", &out.player_policy},
  };
  for (const auto& [key, v] : j->items()) {
    if (v.is_null()) continue;
    bool known = false;
    for (auto& [name, field] : texts) {
      if (!base::EqualFold(key, name)) continue;
      if (!v.is_string()) return std::nullopt;
      *field = v.get<std::string>();
      known = true;
    }
    if (known) continue;
    if (base::EqualFold(key, "intervalMinutes")) {
      if (!v.is_number_integer()) return std::nullopt;
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
      out.interval_minutes = v.get<std::int64_t>();
    } else if (base::EqualFold(key, "enabled")) {
      if (!v.is_boolean()) return std::nullopt;
      out.enabled = v.get<bool>();
    }
  }
  return out;
}

std::string normalizeScheduleWrite(ScheduleWrite& w, automation::TimePoint now) {
  auto trim = [](std::string& s) { s = std::string(base::TrimSpace(s)); };
  auto lower = [](std::string& s) { s = base::ToLower(base::TrimSpace(s)); };
  trim(w.name);
  trim(w.run_at);
  trim(w.time_of_day);
  trim(w.days_of_week);
  trim(w.backup_database);
  lower(w.action);
  lower(w.type);
  lower(w.backup_scope);
  lower(w.player_policy);
  if (w.player_policy == "none") w.player_policy.clear();

  if (w.name.empty()) return "Name is required.";
  if (!scheduleOneOf(w.action, {"start", "stop", "restart", "command"})) {
    return "Pick an action: start, stop, restart or command.";
  }
  if (!scheduleOneOf(w.type, {"once", "daily", "weekly", "interval"})) {
    return "Pick how often the schedule runs: once, daily, weekly or interval.";
  }
  if (!w.player_policy.empty() &&
      !scheduleOneOf(w.player_policy,
                     {automation::kPolicySkipIfPlayers, automation::kPolicyWaitForEmpty})) {
    return "Unknown player policy.";
  }
  w.command = automation::ParseScheduleCommand(w.command).command;
  if (w.action == "command" && base::TrimSpace(w.command).empty()) {
    return "A command schedule needs a command to run.";
  }
  if (w.type == "once") {
    auto at = automation::ParseScheduleTime(w.run_at);
    if (!at || *at <= now) return "Pick a future date and time.";
  } else if (w.type == "daily") {
    if (!automation::ParseClock(w.time_of_day)) return "Pick a valid time of day.";
  } else if (w.type == "weekly") {
    if (!automation::ParseClock(w.time_of_day)) return "Pick a valid time of day.";
    if (automation::WeeklyDays(w.days_of_week).empty()) return "Pick at least one weekday.";
  } else if (w.interval_minutes < automation::kMinIntervalMinutes) {
    return "Interval must be at least 2 minutes.";
  }
  if (automation::ParseBackupCommand(w.command).is_backup) {
    if (w.backup_scope != "database" && w.backup_scope != "both") w.backup_scope = "files";
    if (w.backup_scope != "files" && w.backup_database.empty()) {
      return "Pick a database to back up.";
    }
  } else {
    w.backup_scope.clear();
    w.backup_database.clear();
  }
  return "";
}

automation::RunnerEnv scheduleRunnerEnv(host::Host& host, std::chrono::milliseconds tick) {
  automation::RunnerEnv env{.backup = {.store = host.Store()}, .tick = tick};
  env.client = host.Client();
  env.clock = host.Clock();
  env.refresh_catalogue = [&host](const Context& ctx) { (void)host.RefreshCatalogueContext(ctx); };
  env.server_by_id = [&host](std::int64_t id) { return host.ServerByID(id); };
  env.available_here = [&host](const api::Server& s) { return host.LocalServerAvailable(s); };
  env.ensure_session = [&host](std::int64_t id) { return host.EnsureSession(id); };
  env.existing_session = [&host](std::int64_t id) -> std::shared_ptr<local::Process> {
    const auto& mgr = host.Manager();
    return mgr ? mgr->Get(id) : nullptr;
  };
  env.power = [](local::Process& p, std::string_view action) -> Status {
    return host::RunPowerAction(p, action);
  };
  return env;
}

ScheduleRoutes::ScheduleRoutes(host::Host& host, std::chrono::milliseconds tick)
    : host_(host), runner_(scheduleRunnerEnv(host, tick)) {}

void ScheduleRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/schedules",
        RouteGate::Server(&host::PanelPerms::schedules, "No schedule permission."),
        [this](auto& req, auto& w, auto& caller) { handleSchedulesList(req, w, caller); });
  t.Add("POST /api/server/{id}/schedules",
        RouteGate::Server(&host::PanelPerms::schedules, "No schedule permission."),
        [this](auto& req, auto& w, auto& caller) { handleScheduleCreate(req, w, caller); });
  t.Add("PUT /api/server/{id}/schedules/{sid}",
        RouteGate::Server(&host::PanelPerms::schedules, "No schedule permission."),
        [this](auto& req, auto& w, auto& caller) { handleScheduleUpdate(req, w, caller); });
  t.Add("POST /api/server/{id}/schedules/{sid}/run",
        RouteGate::Server(&host::PanelPerms::schedules, "No schedule permission."),
        [this](auto& req, auto& w, auto& caller) { handleScheduleRun(req, w, caller); });
  t.Add("POST /api/server/{id}/schedules/{sid}/toggle",
        RouteGate::Server(&host::PanelPerms::schedules, "No schedule permission."),
        [this](auto& req, auto& w, auto& caller) { handleScheduleToggle(req, w, caller); });
  t.Add("POST /api/server/{id}/schedules/{sid}/delete",
        RouteGate::Server(&host::PanelPerms::schedules, "No schedule permission."),
        [this](auto& req, auto& w, auto& caller) { handleScheduleDelete(req, w, caller); });
}

std::optional<api::Schedule> ScheduleRoutes::scheduleForServer(const host::Access& access,
                                                               net::Request& req,
                                                               net::ResponseWriter& w) {
  auto sid = base::ParseInt(req.Param("sid"));
  if (!sid || *sid < 1) {
    writeError(w, 400, "Unknown schedule.");
    return std::nullopt;
  }
  const auto& client = host_.Client();
  auto list = client ? client->GetSchedules(w.Ctx(), access.id)
                     : Result<api::SchedulesResp>(Fail("signed out"));
  if (list && list->OK()) {
    for (const auto& s : list->schedules) {
      if (s.id.Int() == *sid && s.server_id.Int() == access.id) return s;
    }
  }
  writeError(w, 404, "Schedule not found for this server.");
  return std::nullopt;
}

void ScheduleRoutes::handleSchedulesList(net::Request&, net::ResponseWriter& w,
                                         const Caller& caller) {
  const auto& client = host_.Client();
  if (!client) return writeError(w, 502, "Couldn't load schedules.");
  auto list = client->GetSchedules(w.Ctx(), caller.id);
  if (!list || !list->OK()) {
    std::string text = "Couldn't load schedules.";
    if (list && !list->error.empty()) text = list->error;
    if (!list && !list.error().What().empty()) text = list.error().What();
    return writeError(w, 502, text);
  }
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& s : list->schedules) {
    // The account answers for the server asked; a record of another server is not shown.
    if (s.server_id.Int() == caller.id) out.push_back(scheduleJSON(s));
  }
  writeJSON(w, 200, {{"schedules", std::move(out)}});
}

void ScheduleRoutes::handleScheduleCreate(net::Request& req, net::ResponseWriter& w,
                                          const Caller& caller) {
  auto body = ScheduleWrite::Decode(req.body);
  if (!body) return writeError(w, 400, "Invalid schedule.");
  if (auto problem = normalizeScheduleWrite(*body, host_.Now()); !problem.empty()) {
    return writeError(w, 400, problem);
  }
  if (auto refusal = writeActionRefusal(caller, *host_.Store(), *body)) {
    return writeError(w, refusal.status, refusal.text);
  }
  noteOwnersDump(caller, *host_.Store(), *body);
  const auto& client = host_.Client();
  if (!client) return writeError(w, 400, "Couldn't create schedule.");
  api::ScheduleCreate create{
      .server_id = caller.id,
      .name = body->name,
      .action = body->action,
      .schedule_type = body->type,
      .command_text = automation::EncodeScheduleCommand(body->player_policy, body->command),
      .run_at = body->run_at,
      .time_of_day = body->time_of_day,
      .days_of_week = body->days_of_week,
      .interval_minutes = body->interval_minutes,
      .enabled = body->enabled.value_or(true) ? 1 : 0,
      .backup_scope = body->backup_scope,
      .backup_database = body->backup_database,
  };
  auto [reply, st] = client->CreateSchedule(w.Ctx(), create);
  if (!st) return writeError(w, 400, st.error().What());
  if (!reply.OK()) {
    return writeError(w, 400, reply.error.empty() ? "Couldn't create schedule." : reply.error);
  }
  writeOK(w);
}

void ScheduleRoutes::handleScheduleUpdate(net::Request& req, net::ResponseWriter& w,
                                          const Caller& caller) {
  auto stored = scheduleForServer(caller, req, w);
  if (!stored) return;
  auto body = ScheduleWrite::Decode(req.body);
  if (!body) return writeError(w, 400, "Invalid schedule.");
  if (auto problem = normalizeScheduleWrite(*body, host_.Now()); !problem.empty()) {
    return writeError(w, 400, problem);
  }
  // Both what the schedule did and what it will do.
  for (const auto& refusal : {storedActionRefusal(caller, *host_.Store(), *stored),
                              writeActionRefusal(caller, *host_.Store(), *body)}) {
    if (refusal) return writeError(w, refusal.status, refusal.text);
  }
  noteOwnersDump(caller, *host_.Store(), *body);
  base::Json fields = {
      {"run_at", nullptr},
      {"time_of_day", nullptr},
      {"days_of_week", nullptr},
      {"interval_minutes", nullptr},
      {"next_run", nullptr},
      {"name", body->name},
      {"action", body->action},
      {"schedule_type", body->type},
      {"command_text", automation::EncodeScheduleCommand(body->player_policy, body->command)},
      {"backup_scope", body->backup_scope},
      {"backup_database", body->backup_database},
  };
  if (body->type == "once") {
    fields["run_at"] = body->run_at;
  } else if (body->type == "daily") {
    fields["time_of_day"] = body->time_of_day;
  } else if (body->type == "weekly") {
    fields["time_of_day"] = body->time_of_day;
    fields["days_of_week"] = body->days_of_week;
  } else {
    fields["interval_minutes"] = body->interval_minutes;
    fields["last_run"] = nullptr;
  }
  if (body->enabled) fields["enabled"] = *body->enabled ? 1 : 0;
  if (body->type == "once" && !base::TrimSpace(stored->last_run).empty()) {
    // A one-off schedule that already ran is armed again.
    fields["last_run"] = nullptr;
    fields["enabled"] = 1;
  }
  auto reply = host_.Client()->UpdateSchedule(w.Ctx(), stored->id.Int(), fields);
  if (!reply || !reply->OK()) return writeError(w, 400, scheduleFailure(reply, "Update failed."));
  writeOK(w);
}

void ScheduleRoutes::handleScheduleRun(net::Request& req, net::ResponseWriter& w,
                                       const Caller& caller) {
  auto stored = scheduleForServer(caller, req, w);
  if (!stored) return;
  if (auto refusal = storedActionRefusal(caller, *host_.Store(), *stored)) {
    return writeError(w, refusal.status, refusal.text);
  }
  noteOwnersDump(caller, *host_.Store(), *stored);
  auto r = runner_.RunNow(w.Ctx(), *stored);
  if (!r.done) return writeJSON(w, 409, {{"ok", false}, {"error", r.text}, {"result", r.text}});
  writeJSON(w, 200, {{"ok", true}, {"result", r.text}});
}

void ScheduleRoutes::handleScheduleToggle(net::Request& req, net::ResponseWriter& w,
                                          const Caller& caller) {
  auto stored = scheduleForServer(caller, req, w);
  if (!stored) return;
  // Switched on, the schedule acts as if the caller ran it.
  if (auto refusal = storedActionRefusal(caller, *host_.Store(), *stored)) {
    return writeError(w, refusal.status, refusal.text);
  }
  bool enabled = false;
  if (auto j = base::ParseJsonBounded(req.body); j && j->is_object()) {
    auto it = j->find("enabled");
    enabled = it != j->end() && it->is_boolean() && it->get<bool>();
  }
  if (enabled) noteOwnersDump(caller, *host_.Store(), *stored);
  auto reply = host_.Client()->UpdateSchedule(w.Ctx(), stored->id.Int(),
                                              {{"enabled", enabled ? 1 : 0}});
  if (!reply || !reply->OK()) return writeError(w, 400, scheduleFailure(reply, "Update failed."));
  writeOK(w);
}

void ScheduleRoutes::handleScheduleDelete(net::Request& req, net::ResponseWriter& w,
                                          const Caller& caller) {
  auto stored = scheduleForServer(caller, req, w);
  if (!stored) return;
  if (auto refusal = storedActionRefusal(caller, *host_.Store(), *stored)) {
    return writeError(w, refusal.status, refusal.text);
  }
  auto reply = host_.Client()->DeleteSchedule(w.Ctx(), stored->id.Int());
  if (!reply || !reply->OK()) return writeError(w, 400, scheduleFailure(reply, "Delete failed."));
  writeOK(w);
}

}  // namespace kv::webpanel::detail
