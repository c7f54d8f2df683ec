// The list panes of the Plugins, Schedules, Users, Webhooks and Backups sections. Draw only from
// the model; outside text is made plain and cut by bytes without splitting a character.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "automation/command.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "tui/server/format.h"
#include "tui/server/scene.h"
#include "tui/shell.h"
#include "tui/style/safe.h"

namespace kv::tui {

namespace {

// Enabled is a 0/1 number: exactly 1 is on.
bool panesOn(const api::FlexInt& enabled) { return enabled.Int() == 1; }

// The action a schedule's row is labelled with: the guided form stores a backup as a command
// that carries the backup marker, which is a backup to the user, not a console command.
std::string scheduleActionOf(const api::Schedule& s) {
  if (s.action != "command") return s.action;
  const auto marker = automation::ParseBackupCommand(
      automation::ParseScheduleCommand(s.command_text).command);
  if (!marker.is_backup) return s.action;
  return marker.cloud ? "backup_cloud" : "backup_local";
}

}  // namespace

std::string ServerScene::paneRow(bool selected, const std::string& row) const {
  return selected ? styles_.selected.Render("> " + row) : "  " + row;
}

std::string ServerScene::paneBox(int width, const std::vector<std::string>& lines) const {
  return styles_.panel.Width(width - 2).Render(base::Join(lines, "\n"));
}

std::string ServerScene::pluginsView(int a) const {
  std::vector<std::string> lines = {styles_.card_title.Render(svc_->Text("Plugins"))};
  if (!ext_->CatalogueSupported(m_.server)) {
    lines.emplace_back("");
    lines.push_back(styles_.warn.Render(
        svc_->Text(games::IsMinecraftJava(m_.server.game_slug)
                       ? "Plugins/mods require Paper, Forge, NeoForge or Fabric. Vanilla "
                         "Minecraft does not support this catalogue."
                       : "Plugins are not available for this game type in the CLI yet.")));
    return paneBox(a, lines);
  }
  if (!m_.plugin_browsing) {
    lines.push_back(
        styles_.mute_dim.Render(svc_->Text("a search catalogue   d uninstall selected")));
    lines.emplace_back("");
    if (m_.plugins.empty()) {
      lines.push_back(
          styles_.mute.Render(svc_->Text("No installed plugins registered for this server.")));
    }
    const int n = static_cast<int>(m_.plugins.size());
    int rows = 0;
    const int from = windowStart(n, m_.item_index, m_.height, &rows);
    for (int i = from; i < from + rows; ++i) {
      const auto& p = m_.plugins[static_cast<size_t>(i)];
      std::string details(
          base::TrimSpace(base::Join(nonEmpty({p.source, p.plugin_type, p.version}), "  ")));
      lines.push_back(paneRow(i == m_.item_index, padCells(paneCut(p.name, 30), 30) + "  " +
                                                      padCells(paneCut(details, 26), 26) + "  " +
                                                      paneCut(p.file_path, std::max(a - 66, 10))));
    }
    return paneBox(a, lines);
  }
  lines.push_back(styles_.mute_dim.Render(svc_->Format(
      "Search: {value1}",
      {{"value1", m_.plugin_query.empty() ? svc_->Text("all") : SafeLine(m_.plugin_query)}})));
  lines.emplace_back("");
  if (m_.plugin_results.empty()) {
    lines.push_back(styles_.mute.Render(svc_->Text("No catalogue results.")));
  }
  const int n = static_cast<int>(m_.plugin_results.size());
  int rows = 0;
  const int from = windowStart(n, m_.item_index, m_.height, &rows);
  for (int i = from; i < from + rows; ++i) {
    const auto& it = m_.plugin_results[static_cast<size_t>(i)];
    const std::string downloads =
        svc_->Format("{count} downloads", {{"count", humanCount(it.downloads)}});
    std::string details(
        base::TrimSpace(base::Join(nonEmpty({it.source, it.content_type, downloads}), "  ")));
    const bool sel = i == m_.item_index;
    lines.push_back(paneRow(
        sel, padCells(paneCut(it.name, 30), 30) + "  " + paneCut(details, std::max(a - 40, 10))));
    if (sel && !it.description.empty()) {
      std::string d = a - 8 > 0 ? paneCut(it.description, a - 8) : SafeLine(it.description);
      lines.push_back("    " + styles_.mute_dim.Render(d));
    }
  }
  lines.emplace_back("");
  lines.push_back(styles_.mute_dim.Render(
      svc_->Text("Enter installs selected result   Backspace returns to installed list")));
  return paneBox(a, lines);
}

std::string ServerScene::schedulesView(int a) const {
  std::vector<std::string> lines = {
      styles_.card_title.Render(svc_->Text("Schedules")), "",
      styles_.mute_dim.Render(svc_->Text("a add   Space enable/disable   d delete")), ""};
  if (m_.schedules.empty()) {
    lines.push_back(styles_.mute.Render(svc_->Text("No schedules for this server.")));
  }
  for (size_t i = 0; i < m_.schedules.size(); ++i) {
    const auto& s = m_.schedules[i];
    const std::string state =
        panesOn(s.enabled) ? styles_.ok.Render("on ") : styles_.mute.Render("off");
    lines.push_back(
        paneRow(static_cast<int>(i) == m_.item_index,
                state + "  " + padCells(paneCut(s.name, 22), 22) + "  " +
                    padCells(SafeLine(scheduleActionLabel(*svc_->locale, scheduleActionOf(s))), 8) + "  " +
                    SafeLine(scheduleSummary(s))));
  }
  lines.emplace_back("");
  lines.push_back(
      styles_.mute_dim.Render(svc_->Text("Press a to add a schedule with a guided form.")));
  return paneBox(a, lines);
}

std::string ServerScene::usersView(int a) const {
  std::vector<std::string> lines = {styles_.card_title.Render(svc_->Text("Shared users")), "",
                                    styles_.mute_dim.Render(svc_->Text("a invite   d remove")), ""};
  if (m_.shares.empty()) {
    lines.push_back(styles_.mute.Render(svc_->Text("No users have access to this server.")));
  }
  for (size_t i = 0; i < m_.shares.size(); ++i) {
    const auto& u = m_.shares[i];
    lines.push_back(paneRow(static_cast<int>(i) == m_.item_index,
                            padCells(paneCut(u.email, 32), 32) + "  " +
                                svc_->Format("power:{power} cmd:{commands} files:{files}",
                                             {{"power", u.can_power_actions.Int()},
                                              {"commands", u.can_send_commands.Int()},
                                              {"files", u.can_file_access.Int()}})));
  }
  return paneBox(a, lines);
}

std::string ServerScene::webhooksView(int a) const {
  std::vector<std::string> lines = {
      styles_.card_title.Render(svc_->Text("Webhooks")),
      styles_.mute_dim.Render(svc_->Text("a add   Space enable/disable   d delete")), ""};
  if (m_.webhooks.empty()) {
    lines.push_back(styles_.mute.Render(svc_->Text("No webhooks configured.")));
  }
  for (size_t i = 0; i < m_.webhooks.size(); ++i) {
    const auto& h = m_.webhooks[i];
    const std::string state =
        panesOn(h.enabled) ? styles_.ok.Render("on ") : styles_.mute.Render("off");
    lines.push_back(
        paneRow(static_cast<int>(i) == m_.item_index,
                state + "  " + padCells(paneCut(h.name, 22), 22) + "  " + paneCut(h.events, 34)));
  }
  return paneBox(a, lines);
}

std::string ServerScene::backupsView(int a) const {
  std::vector<std::string> lines = {styles_.card_title.Render(svc_->Text("Backups"))};
  if (m_.backup_quota) {
    const api::BackupQuota& q = *m_.backup_quota;
    lines.push_back(
        styles_.mute_dim.Render(svc_->Format("Cloud storage: {value1} of {value2} used ({value3}%)",
                                             {{"value1", humanSize(q.used_bytes.Int())},
                                              {"value2", humanSize(q.TotalBytes())},
                                              {"value3", fmt::format("{:.0f}", q.Percent())}})));
  }
  lines.push_back(styles_.mute_dim.Render(svc_->Text("a create   Enter restore   d delete")));
  lines.emplace_back("");
  if (m_.cloud_backups.empty() && m_.local_backups.empty()) {
    lines.push_back(styles_.mute.Render(svc_->Text("No backups yet. Press a to create one.")));
  }
  auto row = [&](int index, std::string_view kind, std::string_view name, std::int64_t size,
                 const std::string& date) {
    const std::string sz = humanSize(size);
    lines.push_back(paneRow(index == m_.item_index,
                            padCells(kind, 6) + " " + padCells(paneCut(name, 30), 30) + " " +
                                Spaces(std::max(10 - Width(sz), 0)) + sz + "  " + date));
  };
  int index = 0;
  for (const auto& b : m_.cloud_backups) {
    row(index++, "cloud", b.file_name.empty() ? "backup.zip" : b.file_name, b.size_bytes.Int(),
        SafeLine(b.uploaded_at.empty() ? b.created_at : b.uploaded_at));
  }
  for (const auto& b : m_.local_backups) {
    row(index++, "local", b.name, b.size, localMinute(b.mod_time / 1'000'000'000));
  }
  return paneBox(a, lines);
}

}  // namespace kv::tui
