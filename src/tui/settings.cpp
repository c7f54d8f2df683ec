#include "tui/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <tuple>

#include "base/strings.h"
#include "host/host.h"
#include "host/server_control.h"
#include "local/manager.h"
#include "tui/detail/settings_parts.h"
#include "tui/localization_ui.h"
#include "tui/login.h"
#include "tui/servers.h"
#include "tui/tunnel_status.h"

namespace kv::tui {

namespace {

using settings_detail::kFarwireDisconnect;
using settings_detail::kPanelTunnel;
using settings_detail::kSpinnerEvery;
using settings_detail::kUninstallBusy;
using settings_detail::withReply;

// A decimal port from 1 to 65535; nothing for anything else.
std::optional<int> parsePort(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

std::string firstSettingsErr(const Locale& loc, const GlobalSettingsLoadedMsg& m) {
  const std::pair<const std::optional<Error>*, std::string_view> errs[] = {
      {&m.user_err, uiKey("account: {value1}")},
      {&m.settings_err, uiKey("settings: {value1}")},
      {&m.farwire_err, uiKey("farwire: {value1}")},
      {&m.tunnels_err, uiKey("service tunnels: {value1}")},
  };
  for (const auto& [err, tmpl] : errs) {
    if (*err) return uiFormat(loc, tmpl, {{"value1", **err}});
  }
  return "";
}

}  // namespace

std::string busyLine(const Locale& loc, const std::string& busy) {
  // A busy text is a verb and what it acts on; each is looked up on its own.
  static constexpr const char* kVerbs[] = {uiKey("connecting"), uiKey("deleting"),
                                           uiKey("disconnecting"), uiKey("uninstalling")};
  size_t space = busy.find(' ');
  std::string verb = busy.substr(0, space);
  for (std::string_view known : kVerbs) {
    if (known == verb) {
      return uiText(loc, verb) +
             (space == std::string::npos ? "" : " " + uiText(loc, busy.substr(space + 1)));
    }
  }
  return busy;
}

std::string busyVerb(const std::string& busy, const std::string& subject) {
  if (!busy.ends_with(subject)) return "";
  return std::string(
      base::TrimSpace(std::string_view(busy).substr(0, busy.size() - subject.size())));
}

GlobalSettingsScene::GlobalSettingsScene(std::shared_ptr<const Services> svc, Styles styles,
                                         int width, int height, SettingsTiming timing)
    : svc_(std::move(svc)),
      styles_(std::move(styles)),
      timing_(std::move(timing)),
      width_(width),
      height_(height) {
  std::tie(ctx_, cancel_) = WithCancel(svc_->ctx);
  input_.prompt = "> ";
  input_.char_limit = 4096;
  input_.width = 80;
  // Without a panel there is nothing to ask: its port is the default and it does not run.
  if (!svc_->panel->Available()) panel_port_ = host::kDefaultPanelPort;
  device_id_ = svc_->client->DeviceID();
}

GlobalSettingsScene::~GlobalSettingsScene() { cancel_(); }

ScenePtr newGlobalSettingsScene(std::shared_ptr<const Services> svc, Styles styles, int width,
                                int height) {
  return newGlobalSettingsScene(std::move(svc), std::move(styles), width, height, {});
}

std::shared_ptr<GlobalSettingsScene> newGlobalSettingsScene(std::shared_ptr<const Services> svc,
                                                            Styles styles, int width, int height,
                                                            SettingsTiming timing) {
  return std::make_shared<GlobalSettingsScene>(std::move(svc), std::move(styles), width, height,
                                               std::move(timing));
}

void GlobalSettingsScene::ReturnShowing(ServersShown shown) {
  back_ = std::make_shared<const ServersShown>(std::move(shown));
}

std::chrono::steady_clock::time_point GlobalSettingsScene::now() const {
  return timing_.clock->Now();
}

void GlobalSettingsScene::SetParentSize(int width, int height) {
  width_ = width;
  height_ = height;
  input_.width = std::max(width - 28, 20);
}

void GlobalSettingsScene::setStatus(std::string text, bool err) {
  status_ = std::move(text);
  status_err_ = err;
}

Cmd GlobalSettingsScene::Init() { return load(); }

Cmd GlobalSettingsScene::load() {
  loading_ = true;
  Cmd account([client = svc_->client, ctx = svc_->ctx] {
    GlobalSettingsLoadedMsg m;
    putResult(client->GetMe(ctx), m.user, m.user_err);
    putResult(client->GetSettings(ctx), m.settings, m.settings_err);
    putResult(client->FarwireStatus(ctx), m.farwire, m.farwire_err);
    putResult(client->GetServiceTunnels(ctx), m.tunnels, m.tunnels_err);
    if (auto r = client->DiscordStatus(ctx)) m.discord = *r;
    return Msg(std::move(m));
  });
  return Batch({std::move(account), readLocalStateCmd(svc_)});
}

Cmd GlobalSettingsScene::onLocal(const LocalStateMsg& m) {
  // A change still being written is newer than what was read.
  if (!SceneJob::Busy(pref_writes_) && m.ui_pref) ui_pref_ = m.ui_pref;
  panel_port_ = m.panel_port;
  panel_running_ = m.panel_running;
  return {};
}

Cmd GlobalSettingsScene::Update(const Msg& msg) {
  if (auto* s = msg.As<WindowSizeMsg>()) {
    SetParentSize(s->width, s->height);
    return {};
  }
  if (auto* k = msg.As<KeyMsg>()) {
    if (input_mode_ != SettingsInput::kNone) return updateInput(msg, k->key);
    return handleKey(k->key);
  }
  if (msg.Is<BlinkMsg>()) return input_mode_ == SettingsInput::kNone ? Cmd() : input_.Update(msg);
  if (auto* m = msg.As<GlobalSettingsLoadedMsg>()) return onLoaded(*m);
  if (auto* m = msg.As<GlobalSettingsMutationMsg>()) return onMutation(*m);
  if (auto* m = msg.As<GlobalSettingsConnectMsg>()) return onConnect(*m);
  if (auto* m = msg.As<GlobalSettingsFarwireStatusMsg>()) return onFarwireStatus(*m);
  if (auto* m = msg.As<GlobalSettingsDiscordConnectMsg>()) return onDiscordConnect(*m);
  if (auto* m = msg.As<GlobalSettingsDiscordStatusMsg>()) return onDiscordStatus(*m);
  if (auto* m = msg.As<SettingsPanelPortMsg>()) return onPanelPort(*m);
  if (auto* m = msg.As<LocalStateMsg>()) return onLocal(*m);
  if (auto* m = msg.As<SettingsUIPrefMsg>()) {
    ui_pref_ = m->ui_pref;
    setStatus(svc_->Text(m->ui_pref == "web"
                             ? "UI preference: web panel. Open a server to get its panel link."
                             : "UI preference: app (this CLI)."),
              false);
    return {};
  }
  if (auto* b = msg.As<BrowserOpenedMsg>()) {
    if (b->err) setStatus(b->status, true);  // the link goes on: its QR code still works
    return {};
  }
  if (auto* m = msg.As<SettingsPollDueMsg>()) return pollNow(*m);
  if (msg.Is<SettingsTickMsg>()) {
    if (busy_.empty()) return {};
    ++spinner_tick_;
    return settingsTick();
  }
  return {};
}

Cmd GlobalSettingsScene::onLoaded(const GlobalSettingsLoadedMsg& m) {
  loading_ = false;
  if (m.user && m.user->OK() && m.user->user) user_ = m.user->user;
  if (m.settings && m.settings->OK() && m.settings->settings) settings_ = m.settings->settings;
  if (m.farwire && m.farwire->OK()) {
    farwire_ = m.farwire;
    if (farwire_->connected) dropFarwireLink();
  }
  if (m.tunnels && m.tunnels->OK()) service_tunnels_ = m.tunnels->tunnels;
  if (m.discord && m.discord->OK()) {
    discord_ = m.discord;
    if (discord_->connected) {
      discord_qr_.clear();
      discord_connecting_ = false;
    }
  }
  std::string err = firstSettingsErr(*svc_->locale, m);
  setStatus(err, !err.empty());
  std::vector<Cmd> polls;
  if (!qr_.empty() && !connect_state_.empty()) polls.push_back(pollFarwire());
  if (!discord_qr_.empty() && discord_connecting_) polls.push_back(pollDiscord());
  return Batch(std::move(polls));
}

Cmd GlobalSettingsScene::handleKey(const std::string& key) {
  if (key == "up" || key == "k") {
    cursor_ = std::max(cursor_ - 1, 0);
  } else if (key == "down" || key == "j") {
    cursor_ = std::min(cursor_ + 1, kRows - 1);
  } else if (key == "enter") {
    return activate(std::clamp(cursor_, 0, kRows - 1));
  } else if (key == "r") {
    return load();
  } else if (key == "esc" || key == "q") {
    auto list = newServersScene(svc_, styles_);
    if (back_) list->ShowMeanwhile(*back_);
    return switchScene(list);
  }
  return {};
}

Cmd GlobalSettingsScene::updateInput(const Msg& msg, const std::string& key) {
  if (key == "esc" || key == "enter") {
    SettingsInput mode = std::exchange(input_mode_, SettingsInput::kNone);
    input_.Blur();
    if (key == "esc") return {};
    return submitInput(mode, std::string(base::TrimSpace(input_.Value())));
  }
  return input_.Update(msg);
}

Cmd GlobalSettingsScene::beginInput(SettingsInput mode, const std::string& placeholder,
                                    const std::string& value) {
  input_mode_ = mode;
  input_.placeholder = svc_->Text(placeholder);
  input_.SetValue(value);
  return input_.Focus();
}

Cmd GlobalSettingsScene::activate(int row) {
  const Services& svc = *svc_;
  switch (row) {
    case 0:
      return toggleUIPref();
    case 1:
      return switchScene(newLanguageScene(svc_->Shell(), shared_from_this()));
    case 2:
      return farwireRow();
    case 3:
      return discordRow();
    case 4:
      return beginInput(SettingsInput::kMysqlPort, uiKey("MySQL port"),
                        std::to_string(mysqlPort()));
    case 5:
      return toggleServiceTunnel("mysql_server", "tcp", mysqlPort(), uiKey("MySQL tunnel"), false);
    case 6:
      return beginInput(SettingsInput::kWebpanelPort, uiKey("Web panel port"),
                        panel_port_ ? std::to_string(*panel_port_) : "");
    case 7:
      // The worker takes the panel's port as it is then.
      return toggleServiceTunnel("webpanel", "http", 0, std::string(kPanelTunnel), true);
    case 8: {
      Cmd focus =
          beginInput(SettingsInput::kUninstallConfirm, uiKey("type 'uninstall' to confirm"), "");
      setStatus(svc.Text("This removes the service, binary and config. Server files in "
                         "~/Kestrova Servers are kept."),
                true);
      return focus;
    }
    default:
      return {};
  }
}

Cmd GlobalSettingsScene::toggleUIPref() {
  const Services& svc = *svc_;
  // While a write is on its way, a read of the store may still find the old value.
  auto write = SceneJob::Start(pref_writes_);
  if (!ui_pref_) {
    // Not read yet (the store is busy): the change is worked out where it is stored.
    setStatus(svc.Text("Saving the UI preference…"), false);
    return Cmd::Wait([prefs = svc.prefs, write] {
      std::string next = prefs->Get("ui_pref", "") == "web" ? "cli" : "web";
      (void)prefs->Set({{"ui_pref", next}});
      write->End();
      return Msg(SettingsUIPrefMsg{next});
    });
  }
  const bool to_app = *ui_pref_ == "web";
  ui_pref_ = to_app ? "cli" : "web";
  setStatus(svc.Text(to_app ? "UI preference: app (this CLI)."
                            : "UI preference: web panel. Open a server to get its panel link."),
            false);
  // The store may wait for its lock; a failed write is not reported.
  return Cmd::Wait([prefs = svc.prefs, v = *ui_pref_, write] {
    (void)prefs->Set({{"ui_pref", v}});
    write->End();
    return Msg();
  });
}

Cmd GlobalSettingsScene::followPanelPort(int port) const {
  const Services& svc = *svc_;
  auto rec = existingServiceTunnel(service_tunnels_, "webpanel", device_id_);
  if (rec == nullptr || svc.procs->ExternallyOwned()) return {};
  // The running connector still forwards to the old port: it starts again on the new one.
  return Cmd::Wait(
      [control = svc.control, locale = svc.locale, info = serviceTunnelInfo(rec), port] {
        const std::string key = tunnel::FarwireServiceKey("webpanel");
        if (info && control->HasFarwireTunnel(key)) {
          (void)startFarwireConnector(*locale, *control, key, &*info, port, "tcp", nullptr);
        }
        return Msg();
      });
}

Cmd GlobalSettingsScene::submitInput(SettingsInput mode, const std::string& value) {
  const Services& svc = *svc_;
  if (mode == SettingsInput::kMysqlPort || mode == SettingsInput::kWebpanelPort) {
    auto port = parsePort(value);
    if (!port) {
      setStatus(svc.Text("Port must be between 1 and 65535."), true);
      return {};
    }
    if (mode == SettingsInput::kMysqlPort) {
      return Cmd([client = svc.client, ctx = svc.ctx, p = *port] {
        return withReply(GlobalSettingsMutationMsg{.label = uiKey("MySQL port")},
                         client->UpdateSettings(ctx, std::nullopt, p));
      });
    }
    if (!svc.panel->Available()) {
      setStatus(svc.Text("Web panel isn't available."), true);
      return {};
    }
    // Moving the panel binds and closes listeners, and the store may wait for its lock.
    return Cmd::Wait([panel = svc.panel, prefs = svc.prefs, p = *port] {
      SettingsPanelPortMsg m{.port = p};
      if (auto st = panel->SetPort(p); !st) {
        m.err = st.error();
      } else if (auto saved = prefs->Set({{"webpanel_port", std::to_string(p)}}); !saved) {
        m.save_err = saved.error();
      }
      return Msg(std::move(m));
    });
  }
  if (mode == SettingsInput::kUninstallConfirm) {
    if (!base::EqualFold(value, "uninstall")) {
      setStatus(svc.Text("Uninstall cancelled."), false);
      return {};
    }
    if (!svc.desktop->CanUninstall()) {
      setStatus(svc.Text("Uninstall isn't available."), true);
      return {};
    }
    busy_ = std::string(kUninstallBusy);
    return Batch({settingsTick(), uninstallJob()});
  }
  return {};
}

Cmd GlobalSettingsScene::onPanelPort(const SettingsPanelPortMsg& m) {
  const Services& svc = *svc_;
  if (m.err) {
    setStatus(m.err->What(), true);
    return {};
  }
  if (m.save_err) {
    // The panel moved for this run only: the next start would use the old port.
    setStatus(svc.Format("Web panel is on port {value1}, but the port could not be saved: {value2}",
                         {{"value1", m.port}, {"value2", *m.save_err}}),
              true);
  } else {
    setStatus(svc.Format("Web panel is on port {value1}.", {{"value1", m.port}}), false);
  }
  panel_port_ = m.port;
  // Whether the panel runs is asked off the loop; a stopped one is started, and the row then
  // shows how it went.
  Cmd start;
  if (svc.panel->Available()) {
    start = Cmd::Wait([svc = svc_] {
      if (!svc->panel->IsRunning()) (void)svc->panel->Start();
      return Msg(readLocalState(*svc));
    });
  }
  return Batch({std::move(start), publishReachability(), followPanelPort(m.port)});
}

Cmd GlobalSettingsScene::uninstallJob() const {
  return Cmd::Wait([desktop = svc_->desktop, locale = svc_->locale] {
    UninstallOutcome r = desktop->UninstallApp();
    std::string text = uiText(*locale, "Kestrova was uninstalled.") + "\n";
    text += uiFormat(*locale, "Your server files were kept in: {path}", {{"path", r.kept_folder}});
    text += "\n";
    for (const auto& n : r.notes) text += "note: " + n + "\n";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Msg(QuitMsg{.exit_message = std::move(text)});
  });
}

Cmd GlobalSettingsScene::publishReachability() const {
  if (!svc_->panel->Available()) return {};
  return Cmd::Wait([panel = svc_->panel, ctx = svc_->ctx] {
    panel->PublishReachability(ctx);
    return Msg();
  });
}

Cmd GlobalSettingsScene::onMutation(const GlobalSettingsMutationMsg& m) {
  const Services& svc = *svc_;
  busy_.clear();
  if (m.err) {
    setStatus(svc.Format("{value1} failed: {value2}",
                         {{"value1", svc.Text(m.label)}, {"value2", *m.err}}),
              true);
    return {};
  }
  if (m.resp && !m.resp->OK()) {
    setStatus(svc.Format("{value1} failed: {value2}",
                         {{"value1", svc.Text(m.label)}, {"value2", m.resp->ErrText()}}),
              true);
    return {};
  }
  std::vector<Cmd> cmds;
  if (m.label == kFarwireDisconnect) {
    // The token write may wait for the store, and stopping connectors may ask the daemon.
    cmds.push_back(Cmd::Wait([prefs = svc.prefs, control = svc.control] {
      (void)prefs->Set({{"farwire_service_token", ""}});
      control->StopFarwireTunnels();
      return Msg();
    }));
    cmds.push_back(publishReachability());
    setStatus(svc.Text("Farwire disconnected. Tunnels stopped."), false);
  } else {
    if (base::EqualFold(m.label, kPanelTunnel) && svc.panel->Available()) {
      cmds.push_back(publishReachability());
    }
    setStatus(
        m.text.empty() ? svc.Format("{value1} saved.", {{"value1", svc.Text(m.label)}}) : m.text,
        false);
  }
  cmds.push_back(load());
  return Batch(std::move(cmds));
}

}  // namespace kv::tui
