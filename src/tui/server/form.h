// The guided forms of the server screen: short sequences of one-question steps (a line of text,
// one choice, or any number of choices) that add an invited user, a Discord webhook, a backup
// or a schedule. Some steps are asked only while earlier answers make them relevant. The forms
// are values of the server screen, touched on the event loop only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "session/store.h"
#include "tui/services.h"

namespace kv::tui {

enum FormFieldKind : int { kFieldText = 0, kFieldSingle = 1, kFieldMulti = 2 };

// One choice: the label shown (English, translated when drawn) and the value stored.
struct FormChoice {
  std::string label;
  std::string value;
};

// Every field's answer by key.
using FormValues = std::map<std::string, std::string>;

struct FormField {
  std::string key;
  std::string label;  // English
  std::string help;
  FormFieldKind kind = kFieldText;
  std::vector<FormChoice> choices;
  int choice_idx = 0;  // the single choice's answer; the multiple choice's cursor
  std::optional<std::map<int, bool>> selected;
  std::string placeholder;  // English
  std::string value;        // a text field's answer
  // Asked only while this holds for the answers as they stand; none: always asked.
  std::function<bool(const FormValues&)> visible_if;
};

struct ServerForm {
  std::string kind;   // "schedule", "invite", "webhook" or "backup"
  std::string title;  // English
  std::vector<FormField> fields;
  int step = 0;
  std::uint64_t serial = 0;  // which opening of a form this is

  // Field i's answer: a text trimmed, the highlighted choice's value, or the ticked values
  // joined with ",".
  std::string FieldValue(int i) const;
  // Every field's answer, asked or not.
  FormValues Values() const;
  bool Visible(int i) const;
  // The first visible field at or after i; the number of fields when none.
  int NextVisible(int i) const;
  // The field with `key`, null when the form has none.
  FormField* Field(const std::string& key);
};

ServerForm newInviteForm();
ServerForm newWebhookForm();
ServerForm newBackupForm();
// The schedule form; `databases` are the choices of its database step.
ServerForm newScheduleForm(const std::vector<FormChoice>& databases);

// The host's MySQL databases (Desktop::MySQLDatabases) as choices, label and value both the
// name.
std::vector<FormChoice> mysqlDatabaseChoices(const Services& svc, const Context& ctx);

// A whole number of minutes, at least 1: decimal digits with an optional "+" in front.
std::optional<std::int64_t> parseMinutes(std::string_view text);

// Why the field's answer is not acceptable (translated), "" when it is.
std::string validateField(const Services& svc, const FormField& field);

// The schedule record the schedule form's answers describe for the server. Errors carry the
// translated sentence.
Result<api::ScheduleCreate> buildSchedule(const Services& svc, const FormValues& values,
                                          std::int64_t server_id);

// What the forms reach outside the screen; tests put stand-ins here.
struct FormRuntime {
  // The database choices of the schedule form; null: mysqlDatabaseChoices.
  std::function<std::vector<FormChoice>(const Context&)> databases;
  // How long the database list may take before the step shows none.
  std::chrono::milliseconds database_timeout{5000};
  // The wait between confirmations of a cloud backup; null: a wait that ends with `ctx`.
  // Returns false when `ctx` ended first.
  std::function<bool(const Context&, std::chrono::milliseconds)> sleep;
};

// The schedule form's database choices, read in the background for the form `form`.
struct ScheduleDatabasesMsg {
  std::int64_t server_id = 0;
  std::uint64_t form = 0;  // the form's serial
  std::vector<FormChoice> choices;
};

}  // namespace kv::tui
