// The guided forms: their answers, the keys while one is open, validation, submission and the
// panel drawn under the server screen's body.
#include "tui/server/form.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "host/webhook_address.h"
#include "tui/localization_ui.h"
#include "tui/server/scene.h"
#include "tui/style/safe.h"
#include "tui/style/text.h"

namespace kv::tui {

namespace {

FormField yesNo(std::string key, std::string label, bool yes) {
  return FormField{.key = std::move(key),
                   .label = std::move(label),
                   .kind = kFieldSingle,
                   .choices = {{uiKey("Yes"), "1"}, {uiKey("No"), "0"}},
                   .choice_idx = yes ? 0 : 1};
}

bool requiredKey(const std::string& key) {
  static const char* const kRequired[] = {"url",     "name",     "email",     "runAt",
                                          "command", "interval", "timeDaily", "timeWeekly"};
  return std::any_of(std::begin(kRequired), std::end(kRequired),
                     [&](const char* k) { return key == k; });
}

}  // namespace

std::string ServerForm::FieldValue(int i) const {
  if (i < 0 || i >= static_cast<int>(fields.size())) return "";
  const FormField& f = fields[static_cast<size_t>(i)];
  switch (f.kind) {
    case kFieldText:
      return std::string(base::TrimSpace(f.value));
    case kFieldSingle: {
      if (f.choices.empty()) return "";
      const int at = std::clamp(f.choice_idx, 0, static_cast<int>(f.choices.size()) - 1);
      return f.choices[static_cast<size_t>(at)].value;
    }
    case kFieldMulti: {
      std::vector<std::string> ticked;
      for (size_t c = 0; c < f.choices.size(); ++c) {
        if (f.selected) {
          auto it = f.selected->find(static_cast<int>(c));
          if (it != f.selected->end() && it->second) ticked.push_back(f.choices[c].value);
        }
      }
      return base::Join(ticked, ",");
    }
  }
  return "";
}

FormValues ServerForm::Values() const {
  FormValues out;
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    out[fields[static_cast<size_t>(i)].key] = FieldValue(i);
  }
  return out;
}

bool ServerForm::Visible(int i) const {
  if (i < 0 || i >= static_cast<int>(fields.size())) return false;
  const FormField& f = fields[static_cast<size_t>(i)];
  return !f.visible_if || f.visible_if(Values());
}

int ServerForm::NextVisible(int i) const {
  const int n = static_cast<int>(fields.size());
  for (int j = std::max(i, 0); j < n; ++j) {
    if (Visible(j)) return j;
  }
  return n;
}

FormField* ServerForm::Field(const std::string& key) {
  for (auto& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

ServerForm newInviteForm() {
  return ServerForm{.kind = "invite",
                    .title = uiKey("Invite user"),
                    .fields = {FormField{.key = "email",
                                         .label = uiKey("User email"),
                                         .kind = kFieldText,
                                         .placeholder = uiKey("e.g. friend@example.com")},
                               yesNo("power", uiKey("Allow start / stop / restart?"), true),
                               yesNo("commands", uiKey("Allow sending console commands?"), true),
                               yesNo("files", uiKey("Allow file access?"), false)}};
}

ServerForm newWebhookForm() {
  return ServerForm{
      .kind = "webhook",
      .title = uiKey("Add Discord webhook"),
      .fields = {
          FormField{.key = "name",
                    .label = uiKey("Name"),
                    .kind = kFieldText,
                    .placeholder = uiKey("e.g. Status alerts")},
          FormField{.key = "url",
                    .label = uiKey("Discord webhook URL"),
                    .kind = kFieldText,
                    .placeholder = "https://discord.com/api/webhooks/…"},
          FormField{.key = "events",
                    .label = uiKey("Notify on (Space to toggle)"),
                    .kind = kFieldMulti,
                    .choices = {{uiKey("Server came online"), "server.online"},
                                {uiKey("Server went offline"), "server.offline"},
                                {uiKey("Server crashed"), "server.crash"},
                                {uiKey("Schedule fired"), "schedule.fired"}},
                    .selected = std::map<int, bool>{{0, true}, {1, true}, {2, true}, {3, true}}}}};
}

ServerForm newBackupForm() {
  return ServerForm{.kind = "backup",
                    .title = uiKey("Create backup"),
                    .fields = {FormField{.key = "dest",
                                         .label = uiKey("Where should this backup go?"),
                                         .kind = kFieldSingle,
                                         .choices = {{uiKey("Local snapshot on this PC"), "local"},
                                                     {uiKey("Cloud backup"), "cloud"}}}}};
}

std::string validateField(const Services& svc, const FormField& field) {
  if (field.kind != kFieldText) return "";
  const std::string_view value = base::TrimSpace(field.value);
  if (value.empty() && requiredKey(field.key)) {
    return svc.Format("{value1} is required.", {{"value1", svc.Text(field.label)}});
  }
  if (field.key == "email" && value.find('@') == std::string_view::npos) {
    return svc.Text("Enter a valid email address.");
  }
  if (field.key == "interval" && !parseMinutes(value)) {
    return svc.Text("Interval must be a positive number of minutes.");
  }
  // The panel takes only Discord's own https webhook addresses; so does this form.
  if (field.key == "url" && !host::AcceptedWebhookURL(value)) {
    return svc.Text("Enter a Discord webhook address (https://discord.com/api/webhooks/...).");
  }
  return "";
}

// --- The server screen's side ---

Cmd ServerScene::startForm(ServerForm form) {
  m_.form = std::make_shared<ServerForm>(std::move(form));
  m_.form->serial = ++m_.forms_opened;
  setStatus("", false);
  m_.form->step = m_.form->NextVisible(0);
  focusFormStep();
  return {};
}

void ServerScene::focusFormStep() {
  if (!m_.form || m_.form->step >= static_cast<int>(m_.form->fields.size())) return;
  const FormField& f = m_.form->fields[static_cast<size_t>(m_.form->step)];
  if (f.kind == kFieldText) {
    m_.input.placeholder = svc_->Text(f.placeholder);
    m_.input.SetValue(f.value);
    (void)m_.input.Focus();
  } else {
    m_.input.Blur();
  }
}

void ServerScene::cancelForm() {
  m_.form.reset();
  m_.input.Blur();
  m_.input.SetValue("");
  setStatus(svc_->Text("Canceled."), false);
}

Cmd ServerScene::updateForm(const KeyMsg& k, const Msg& msg) {
  ServerForm& form = *m_.form;
  if (form.step >= static_cast<int>(form.fields.size())) return {};
  FormField& f = form.fields[static_cast<size_t>(form.step)];
  const std::string& key = k.key;
  const int last = std::max(static_cast<int>(f.choices.size()) - 1, 0);
  if (key == "esc") {
    cancelForm();
    return {};
  }
  if (key == "enter") {
    if (f.kind == kFieldText) f.value = std::string(base::TrimSpace(m_.input.Value()));
    if (std::string why = validateField(*svc_, f); !why.empty()) {
      setStatus(why, true);
      return {};
    }
    const int next = form.NextVisible(form.step + 1);
    if (next >= static_cast<int>(form.fields.size())) return submitForm();
    form.step = next;
    focusFormStep();
    return {};
  }
  if (key == "up" || key == "down") {
    if (f.kind != kFieldText)
      f.choice_idx = std::clamp(f.choice_idx + (key == "up" ? -1 : 1), 0, last);
    return {};
  }
  if (f.kind == kFieldText) return m_.input.Update(msg);
  if (key == " " && f.kind == kFieldMulti && !f.choices.empty()) {
    if (!f.selected) f.selected.emplace();
    bool& on = (*f.selected)[std::clamp(f.choice_idx, 0, last)];
    on = !on;
  }
  return {};
}

Cmd ServerScene::submitForm() {
  const FormValues values = m_.form->Values();
  const std::string kind = m_.form->kind;
  m_.form.reset();
  m_.input.Blur();
  m_.input.SetValue("");
  const std::int64_t id = m_.server.id.Int();
  if (kind == "backup") return createBackup(values.at("dest"));
  auto result = [id](std::string kind, std::string label) {
    return ServerMutationMsg{.server_id = id, .kind = std::move(kind), .label = std::move(label)};
  };
  if (kind == "invite") {
    const api::Client::SharePermissions perms{.power_actions = parseBinary(values.at("power")),
                                              .send_commands = parseBinary(values.at("commands")),
                                              .file_access = parseBinary(values.at("files"))};
    return Cmd([svc = svc_, id, email = values.at("email"), perms,
                out = result("invite", uiKey("Invite"))] {
      ServerMutationMsg m = out;
      putResult(svc->client->ShareServer(svc->ctx, id, email, perms), m.resp, m.err);
      return Msg(std::move(m));
    });
  }
  if (kind == "webhook") {
    std::string events = values.at("events");
    if (base::TrimSpace(events).empty()) {
      events = "server.online,server.offline,server.crash,schedule.fired";
    }
    return Cmd([svc = svc_, id, name = values.at("name"), url = values.at("url"), events,
                out = result("webhook", uiKey("Webhook"))] {
      ServerMutationMsg m = out;
      putResult(svc->client->CreateWebhook(svc->ctx, name, url, events, std::nullopt, id, 1),
                m.resp, m.err);
      return Msg(std::move(m));
    });
  }
  if (kind == "schedule") {
    auto record = buildSchedule(*svc_, values, id);
    if (!record) {
      setStatus(record.error().What(), true);
      return {};
    }
    return Cmd([svc = svc_, record = *record, out = result("schedule", uiKey("Schedule"))] {
      ServerMutationMsg m = out;
      auto [reply, st] = svc->client->CreateSchedule(svc->ctx, record);
      // A creation the service took stays, even when its follow-up write failed.
      if (!st && !reply.OK()) {
        m.err = st.error();
      } else {
        m.resp = std::move(reply);
      }
      return Msg(std::move(m));
    });
  }
  return {};
}

Cmd ServerScene::loadScheduleDatabases() const {
  return Cmd::Wait(
      [rt = forms_, svc = svc_, id = m_.server.id.Int(), form = m_.form ? m_.form->serial : 0] {
        auto [limited, cancel] = WithTimeout(svc->ctx, rt->database_timeout);
        ScheduleDatabasesMsg out{.server_id = id, .form = form};
        out.choices = rt->databases ? rt->databases(limited) : mysqlDatabaseChoices(*svc, limited);
        // What comes after the time-out is not trusted to be whole: the step shows none.
        if (limited.Done()) out.choices.clear();
        cancel();
        return Msg(std::move(out));
      });
}

void ServerScene::onScheduleDatabases(const ScheduleDatabasesMsg& m) {
  // Only for the form it was read for, still open.
  if (m.server_id != m_.server.id.Int() || !m_.form || m.form != m_.form->serial) return;
  if (FormField* f = m_.form->Field("database")) f->choices = m.choices;
}

std::string ServerScene::formView(int width) const {
  const ServerForm& form = *m_.form;
  const int n = static_cast<int>(form.fields.size());
  int visible = 0;
  int upto = 0;
  for (int i = 0; i < n; ++i) {
    if (!form.Visible(i)) continue;
    ++visible;
    if (i <= form.step) ++upto;
  }
  std::vector<std::string> lines;
  lines.push_back(styles_.card_title.Render(svc_->Text(form.title)) + "  " +
                  styles_.mute_dim.Render(svc_->Format("step {value1} of {value2}",
                                                       {{"value1", upto}, {"value2", visible}})));
  lines.push_back("");
  if (form.step < n) {
    const FormField& f = form.fields[static_cast<size_t>(form.step)];
    lines.push_back(styles_.accent_bold.Render(svc_->Text(f.label)));
    lines.push_back("");
    if (f.kind == kFieldText) {
      lines.push_back("  " + m_.input.View());
      lines.push_back("");
      lines.push_back(styles_.mute_dim.Render(svc_->Text("Enter to continue   Esc to cancel")));
    } else {
      for (size_t c = 0; c < f.choices.size(); ++c) {
        // Database names are the server's own words, not texts of this program.
        std::string label =
            f.key == "database" ? SafeLine(f.choices[c].label) : svc_->Text(f.choices[c].label);
        if (f.kind == kFieldMulti) {
          const bool on = f.selected && f.selected->contains(static_cast<int>(c)) &&
                          f.selected->at(static_cast<int>(c));
          label = std::string(on ? "[x]" : "[ ]") + " " + label;
        }
        const bool here = static_cast<int>(c) == f.choice_idx;
        lines.push_back(here ? styles_.selected.Render("> " + label)
                             : "  " + styles_.mute.Render(label));
      }
      lines.push_back("");
      lines.push_back(styles_.mute_dim.Render(
          svc_->Text(f.kind == kFieldSingle
                         ? "↑/↓ to choose   Enter to continue   Esc to cancel"
                         : "↑/↓ to move   Space to toggle   Enter to continue   Esc to cancel")));
    }
  }
  return styles_.panel.Width(width - 2).Render(base::Join(lines, "\n"));
}

}  // namespace kv::tui
