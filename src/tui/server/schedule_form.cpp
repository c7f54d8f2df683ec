// The schedule form: its eleven steps, the database choices, and the cloud schedule record its
// answers make, backup markers included.
#include <charconv>

#include "base/strings.h"
#include "tui/localization_ui.h"
#include "tui/server/form.h"

namespace kv::tui {

namespace {

std::function<bool(const FormValues&)> isAction(std::vector<std::string> actions) {
  return [actions = std::move(actions)](const FormValues& v) {
    auto it = v.find("action");
    if (it == v.end()) return false;
    return std::find(actions.begin(), actions.end(), it->second) != actions.end();
  };
}

std::function<bool(const FormValues&)> isType(std::string type) {
  return [type = std::move(type)](const FormValues& v) {
    auto it = v.find("type");
    return it != v.end() && it->second == type;
  };
}

bool isBackupMarker(std::string_view text) {
  return text == "@backup:local" || text == "@backup:cloud";
}

std::string answer(const FormValues& v, const std::string& key) {
  auto it = v.find(key);
  return it == v.end() ? "" : std::string(base::TrimSpace(it->second));
}

}  // namespace

std::optional<std::int64_t> parseMinutes(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size() || n < 1) return std::nullopt;
  return n;
}

std::vector<FormChoice> mysqlDatabaseChoices(const Services& svc, const Context& ctx) {
  std::vector<FormChoice> out;
  for (auto& name : svc.desktop->MySQLDatabases(ctx)) out.push_back({name, name});
  return out;
}

ServerForm newScheduleForm(const std::vector<FormChoice>& databases) {
  auto backup = isAction({"backup_local", "backup_cloud"});
  auto database = [backup](const FormValues& v) {
    auto it = v.find("scope");
    return backup(v) && it != v.end() && (it->second == "database" || it->second == "both");
  };
  return ServerForm{.kind = "schedule",
                    .title = uiKey("Add schedule"),
                    .fields = {FormField{.key = "name",
                                         .label = uiKey("Name"),
                                         .kind = kFieldText,
                                         .placeholder = uiKey("e.g. Nightly restart")},
                               FormField{.key = "action",
                                         .label = uiKey("Action"),
                                         .kind = kFieldSingle,
                                         .choices = {{uiKey("Start server"), "start"},
                                                     {uiKey("Stop server"), "stop"},
                                                     {uiKey("Restart server"), "restart"},
                                                     {uiKey("Send a command"), "command"},
                                                     {uiKey("Backup · local"), "backup_local"},
                                                     {uiKey("Backup · cloud"), "backup_cloud"}}},
                               FormField{.key = "command",
                                         .label = uiKey("Command to run"),
                                         .kind = kFieldText,
                                         .placeholder = uiKey("e.g. say Restarting soon"),
                                         .visible_if = isAction({"command"})},
                               FormField{.key = "scope",
                                         .label = uiKey("What to back up"),
                                         .kind = kFieldSingle,
                                         .choices = {{uiKey("Server files"), "files"},
                                                     {uiKey("Database"), "database"},
                                                     {uiKey("Server files and database"), "both"}},
                                         .visible_if = backup},
                               FormField{.key = "database",
                                         .label = uiKey("Database"),
                                         .kind = kFieldSingle,
                                         .choices = databases,
                                         .visible_if = database},
                               FormField{.key = "type",
                                         .label = uiKey("How often"),
                                         .kind = kFieldSingle,
                                         .choices = {{uiKey("Once"), "once"},
                                                     {uiKey("Every day"), "daily"},
                                                     {uiKey("Specific weekdays"), "weekly"},
                                                     {uiKey("Every N minutes"), "interval"}}},
                               FormField{.key = "runAt",
                                         .label = uiKey("Run at (YYYY-MM-DD HH:MM)"),
                                         .kind = kFieldText,
                                         .placeholder = "2026-06-01 03:00",
                                         .visible_if = isType("once")},
                               FormField{.key = "timeDaily",
                                         .label = uiKey("Time of day (HH:MM)"),
                                         .kind = kFieldText,
                                         .placeholder = "03:00",
                                         .visible_if = isType("daily")},
                               FormField{.key = "interval",
                                         .label = uiKey("Run every … minutes"),
                                         .kind = kFieldText,
                                         .placeholder = "60",
                                         .visible_if = isType("interval")},
                               FormField{.key = "days",
                                         .label = uiKey("Weekdays (Space to toggle)"),
                                         .kind = kFieldMulti,
                                         .choices = {{uiKey("Mon"), "1"},
                                                     {uiKey("Tue"), "2"},
                                                     {uiKey("Wed"), "3"},
                                                     {uiKey("Thu"), "4"},
                                                     {uiKey("Fri"), "5"},
                                                     {uiKey("Sat"), "6"},
                                                     {uiKey("Sun"), "7"}},
                                         .visible_if = isType("weekly")},
                               FormField{.key = "timeWeekly",
                                         .label = uiKey("Time of day (HH:MM)"),
                                         .kind = kFieldText,
                                         .placeholder = "03:00",
                                         .visible_if = isType("weekly")}}};
}

Result<api::ScheduleCreate> buildSchedule(const Services& svc, const FormValues& values,
                                          std::int64_t server_id) {
  auto fail = [&](std::string_view sentence) { return Fail(Error(svc.Text(sentence))); };
  api::ScheduleCreate out{.server_id = server_id,
                          .name = answer(values, "name"),
                          .action = answer(values, "action"),
                          .schedule_type = answer(values, "type"),
                          .enabled = 1};
  if (out.action == "command") {
    out.command_text = answer(values, "command");
  } else if (out.action == "backup_cloud") {
    out.action = "command";
    out.command_text = "@backup:cloud";
  } else if (out.action == "backup_local") {
    out.action = "command";
    out.command_text = "@backup:local";
  }
  if (isBackupMarker(out.command_text)) {
    out.backup_scope = answer(values, "scope");
    if (out.backup_scope.empty()) out.backup_scope = "files";
    if (out.backup_scope == "database" || out.backup_scope == "both") {
      out.backup_database = answer(values, "database");
      if (out.backup_database.empty()) {
        return fail(uiKey(
            "pick a database, or set the scope to server files only. MySQL has to be running for "
            "the list to load"));
      }
    }
  }
  if (out.schedule_type == "once") {
    out.run_at = answer(values, "runAt");
  } else if (out.schedule_type == "daily") {
    out.time_of_day = answer(values, "timeDaily");
  } else if (out.schedule_type == "weekly") {
    out.days_of_week = answer(values, "days");
    if (out.days_of_week.empty()) return fail(uiKey("pick at least one weekday"));
    out.time_of_day = answer(values, "timeWeekly");
  } else if (out.schedule_type == "interval") {
    auto minutes = parseMinutes(answer(values, "interval"));
    if (!minutes) return fail(uiKey("interval must be a positive number of minutes"));
    out.interval_minutes = *minutes;
  } else {
    return fail(uiKey("choose how often the schedule runs"));
  }
  return out;
}

}  // namespace kv::tui
