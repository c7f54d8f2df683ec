// Drawing the settings screen: its rows, the QR code of a pending link, and the frame.
#include <algorithm>

#include "tui/detail/settings_parts.h"
#include "tui/detail/settings_tunnels.h"
#include "tui/localization_ui.h"
#include "tui/logo.h"
#include "tui/settings.h"
#include "tui/shell.h"
#include "tui/style/safe.h"

namespace kv::tui {

namespace {

using settings_detail::kPanelTunnel;
using settings_detail::kUninstallBusy;

}  // namespace

int GlobalSettingsScene::mysqlPort() const {
  if (settings_ && settings_->mysql_port.Int() >= 1) {
    return static_cast<int>(settings_->mysql_port.Int());
  }
  return 3306;
}

std::string GlobalSettingsScene::LineFor(int row) const {
  const Services& svc = *svc_;
  const Locale& loc = *svc.locale;
  auto busyText = [&](const std::string& subject) -> std::string {
    std::string verb = busyVerb(busy_, subject);
    if (verb.empty() || busy_.empty()) return "";
    return styles_.warn.Render(spinner() + " " + svc.Text(verb) + "…");
  };
  switch (row) {
    case 0: {
      // Until the store has answered neither option is drawn as the current one.
      const bool web = ui_pref_ && *ui_pref_ == "web";
      const bool app = ui_pref_ && !web;
      return svc.Format("UI preference     {value1}{value2}{value3}",
                        {{"value1", (app ? styles_.ok : styles_.mute).Render(svc.Text("app"))},
                         {"value2", styles_.mute.Render("  /  ")},
                         {"value3", (web ? styles_.ok : styles_.mute).Render(svc.Text("web"))}});
    }
    case 1: {
      const std::string current = loc.Current();
      for (const auto& l : loc.Languages()) {
        if (l.code == current) return svc.Text("Language") + "  " + l.flag + " " + l.label;
      }
      return svc.Format("{value1}  English", {{"value1", svc.Text("Language")}});
    }
    case 2: {
      if (farwireConnected()) {
        std::string line = styles_.warn.Bold().Render("✱") + " " +
                           styles_.err.Render(svc.Text("disconnect farwire account"));
        if (!farwire_->farwire_email.empty()) {
          line += " " + styles_.mute.Render("(" + SafeLine(farwire_->farwire_email) + ")");
        }
        return line;
      }
      return styles_.warn.Bold().Render(svc.Text("connect with ✱ farwire")) + "  " +
             styles_.mute.Render(svc.Text("scan QR with phone"));
    }
    case 3: {
      if (auto b = busyText("discord"); !b.empty()) return "Discord           " + b;
      if (discord_ && discord_->connected) {
        std::string line = styles_.accent.Bold().Render("◆") + " " +
                           styles_.err.Render(svc.Text("disconnect discord account"));
        if (!discord_->discord_username.empty()) {
          line += " " + styles_.mute.Render("(" + SafeLine(discord_->discord_username) + ")");
        }
        return line;
      }
      return styles_.accent.Bold().Render(svc.Text("connect discord"));
    }
    case 4:
      return svc.Format("MySQL port        {value1}", {{"value1", mysqlPort()}});
    case 5:
    case 7: {
      const bool mysql = row == 5;
      const std::string subject = mysql ? uiKey("MySQL tunnel") : std::string(kPanelTunnel);
      std::string value = busyText(subject);
      if (value.empty()) {
        value = serviceTunnelStatus(loc, service_tunnels_, mysql ? "mysql_server" : "webpanel",
                                    device_id_, styles_);
      }
      return svc.Format(mysql ? "MySQL tunnel      {value1}" : "Web Panel tunnel  {value1}",
                        {{"value1", value}});
    }
    case 6:
      if (!panel_port_) return svc.Format("Web panel         port {port}  ", {{"port", "…"}});
      return svc.Format("Web panel         port {port}  ", {{"port", *panel_port_}}) +
             (panel_running_ ? styles_.ok.Render(svc.Text("running"))
                             : styles_.mute.Render(svc.Text("stopped")));
    case 8:
      if (busy_ == kUninstallBusy) {
        return styles_.err.Render(
            svc.Format("{value1} uninstalling Kestrova…", {{"value1", spinner()}}));
      }
      return styles_.err.Bold().Render(svc.Text("Uninstall Kestrova"));
    default:
      return "";
  }
}

std::string GlobalSettingsScene::body(int w) const {
  const Services& svc = *svc_;
  const int p = std::min(w - 2, 112);
  const Style panel = styles_.panel.Width(p);
  // A code fits whole or not at all: in its panel when there is room, else bare under its
  // title, else the screen says how tall it must be and where the link leads.
  auto qrPanel = [&](const std::string& title, const std::string& hint, const std::string& code,
                     const std::string& url) {
    const int room = std::max(height_, 10) - 5;  // the frame's header, rules, status, footer
    const int code_h = Height(code);
    if (code_h + 5 <= room) {  // border, title, hint and a blank line
      return centerBlock(
          panel.Render(title + "\n" + styles_.mute.Render(svc.Text(hint)) + "\n\n" + code), w);
    }
    if (code_h + 1 <= room) return centerBlock(JoinVertical(Pos::Center, {title, code}), w);
    return centerBlock(
        panel.Render(title + "\n\n" +
                     styles_.mute.Render(svc.Format(
                         "Make the window at least {rows} rows tall to show the QR code, or open "
                         "{address}",
                         {{"rows", code_h + 6}, {"address", SafeLine(url)}}))),
        w);
  };
  if (!qr_.empty()) {
    return qrPanel(styles_.warn.Bold().Render(svc.Text("connect with ✱ farwire")),
                   uiKey("scan qr code with your phone"), qr_, connect_url_);
  }
  if (!discord_qr_.empty()) {
    return qrPanel(styles_.accent.Bold().Render(svc.Text("connect discord")),
                   uiKey("authorize in the opened browser, or scan the qr with your phone"),
                   discord_qr_, discord_url_);
  }
  std::string title = styles_.card_title.Render(svc.Text("General") + " · " + svc.Text("Settings"));
  std::string text = title + "\n";
  if (loading_) {
    text += "\n" + styles_.mute.Render(svc.Text("Loading settings..."));
    return centerBlock(panel.Render(text), w);
  }
  for (int row = 0; row < kRows; ++row) {
    text += "\n";
    if (row == cursor_ && input_mode_ == SettingsInput::kNone) {
      text += styles_.nav_active.Width(p - 4).Render("> " + LineFor(row));
    } else {
      text += "  " + LineFor(row);
    }
  }
  if (input_mode_ != SettingsInput::kNone) text += "\n\n" + input_.View();
  return centerBlock(panel.Render(text), w);
}

std::string GlobalSettingsScene::View() {
  const Services& svc = *svc_;
  AppShellParams p{
      .styles = &styles_,
      .crumbs = {svc.Text("Servers"), svc.Text("Settings")},
      .user = user_ ? &*user_ : nullptr,
      .body = body(std::max(width_ - 4, 84)),
      .status = busy_.empty() ? status_ : spinner() + " " + busyLine(*svc.locale, busy_) + "…",
      .status_err = status_err_};
  if (!qr_.empty() || !discord_qr_.empty()) {
    p.hints = {{"Esc", "back"}};
  } else {
    p.hints = {{"Up/Down", "select"}, {"Enter", "open/toggle"}, {"r", "refresh"}, {"Esc", "back"}};
  }
  return renderAppShell(svc.Shell(), width_, height_, p);
}

}  // namespace kv::tui
