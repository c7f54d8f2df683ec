#include "tui/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "host/host.h"
#include "local/manager.h"
#include "platform/host.h"
#include "session/secrets.h"
#include "tui/detail/settings_tunnels.h"
#include "tui/localization_ui.h"
#include "tui/logo.h"
#include "tui/servers.h"
#include "tui/shell.h"
#include "tui/tunnel_status.h"
#include "tui/widgets/qr.h"
#include "webpanel/service.h"

namespace kv::tui {

namespace {

constexpr auto kSpinnerEvery = std::chrono::milliseconds(150);
constexpr std::string_view kUninstallBusy = "uninstalling Kestrova";
constexpr std::string_view kFarwireDisconnect = "farwire disconnect";
constexpr std::string_view kPanelTunnel = "Web Panel tunnel";
constexpr std::string_view kPendingMark = "local connector pending:";
constexpr std::string_view kLinkExpired = "Connect link expired. Try again.";

// A decimal port from 1 to 65535; nothing for anything else.
std::optional<int> parsePort(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

std::optional<api::BaseResp> baseOf(const api::BaseResp& r) { return r; }

// The error text of a failed link start.
std::string linkStartErr(const Locale& loc, const api::BaseResp* r) {
  if (r == nullptr) return uiText(loc, "Request failed.");
  return r->ErrText();
}

std::string firstSettingsErr(const Locale& loc, const GlobalSettingsLoadedMsg& m) {
  const std::pair<const std::optional<Error>*, std::string_view> errs[] = {
      {&m.user_err, "account: {value1}"},
      {&m.settings_err, "settings: {value1}"},
      {&m.farwire_err, "farwire: {value1}"},
      {&m.tunnels_err, "service tunnels: {value1}"},
  };
  for (const auto& [err, tmpl] : errs) {
    if (*err) return uiFormat(loc, tmpl, {{"value1", **err}});
  }
  return "";
}

// A background call's reply, or its error, carried in the message `m`.
template <class M, class R>
Msg withReply(M m, Result<R> r) {
  if (r) {
    m.resp = std::move(*r);
  } else {
    m.err = r.error();
  }
  return Msg(std::move(m));
}

GlobalSettingsMutationMsg mutationFailed(std::string label, std::string text) {
  return GlobalSettingsMutationMsg{.label = std::move(label), .err = Error(std::move(text))};
}

GlobalSettingsMutationMsg disableServiceTunnel(const Services& svc, const std::string& type,
                                               const std::string& label) {
  GlobalSettingsMutationMsg m{.label = label, .text = fmt::format("{} disabled.", label)};
  auto r = svc.client->DeleteServiceTunnel(svc.ctx, type);
  if (!r) {
    m.err = r.error();
    return m;
  }
  m.resp = *r;
  // The connector keeps serving until the account no longer has the tunnel.
  if (r->OK() && svc.procs) svc.procs->StopFarwireTunnel(local::FarwireServiceKey(type));
  return m;
}

GlobalSettingsMutationMsg enableServiceTunnel(const Services& svc, const SettingsTiming& timing,
                                              const std::string& type, const std::string& protocol,
                                              int local_port, const std::string& label, bool tls) {
  const Locale& loc = *svc.locale;
  std::string name = label;
  if (std::string host = platform::HostName(); !host.empty()) name += " · " + host.substr(0, 24);
  auto created =
      svc.client->CreateServiceTunnel(svc.ctx, type, protocol, local_port, tls, name, std::nullopt);
  if (!created) return {.label = label, .err = created.error()};
  if (!created->OK()) return {.label = label, .resp = baseOf(*created)};
  auto tunnel = waitServiceTunnelReady(svc.ctx, *svc.client, loc, type, created->tunnel,
                                       timing.tunnel_ready, timing.tunnel_poll);
  api::TunnelInfo* record = tunnel ? &*tunnel : nullptr;
  if (!farwireTunnelActive(record)) {
    return mutationFailed(label, tunnelActivationErr(loc, "Service tunnel", record));
  }
  const std::string address = tunnelInfoAddress(record);
  if (auto blocker = farwireTunnelStartBlocker(loc, record); !blocker.empty()) {
    return mutationFailed(label, blocker);
  }
  if (!svc.procs) return mutationFailed(label, "no tunnel manager");
  std::string started = startFarwireConnector(loc, *svc.procs, local::FarwireServiceKey(type),
                                              record, local_port, "tcp", nullptr);
  if (started.starts_with(kPendingMark)) {
    std::string_view why(started);
    why.remove_prefix(kPendingMark.size());
    if (why.starts_with(' ')) why.remove_prefix(1);
    return mutationFailed(label, std::string(why));
  }
  return {.label = label,
          .resp = baseOf(*created),
          .text = uiFormat(loc, "{value1} enabled: {value2} · {value3}",
                           {{"value1", label}, {"value2", address}, {"value3", started}})};
}

}  // namespace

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
  input_.prompt = "> ";
  input_.char_limit = 4096;
  input_.width = 80;
  ui_pref_ = svc_->prefs->Get("ui_pref", "");
}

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

std::chrono::steady_clock::time_point GlobalSettingsScene::now() const {
  return timing_.now ? timing_.now() : std::chrono::steady_clock::now();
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
  return Cmd([client = svc_->client, ctx = svc_->ctx] {
    GlobalSettingsLoadedMsg m;
    putResult(client->GetMe(ctx), m.user, m.user_err);
    putResult(client->GetSettings(ctx), m.settings, m.settings_err);
    putResult(client->FarwireStatus(ctx), m.farwire, m.farwire_err);
    putResult(client->GetServiceTunnels(ctx), m.tunnels, m.tunnels_err);
    if (auto r = client->DiscordStatus(ctx)) m.discord = *r;
    return Msg(std::move(m));
  });
}

Cmd GlobalSettingsScene::Update(const Msg& msg) {
  if (auto* s = msg.As<WindowSizeMsg>()) {
    SetParentSize(s->width, s->height);
    return {};
  }
  if (auto* k = msg.As<KeyMsg>()) {
    if (!input_mode_.empty()) return updateInput(msg, k->key);
    return handleKey(k->key);
  }
  if (msg.Is<BlinkMsg>()) return input_mode_.empty() ? Cmd() : input_.Update(msg);
  if (auto* m = msg.As<GlobalSettingsLoadedMsg>()) return onLoaded(*m);
  if (auto* m = msg.As<GlobalSettingsMutationMsg>()) return onMutation(*m);
  if (auto* m = msg.As<GlobalSettingsConnectMsg>()) return onConnect(*m);
  if (auto* m = msg.As<GlobalSettingsFarwireStatusMsg>()) return onFarwireStatus(*m);
  if (auto* m = msg.As<GlobalSettingsDiscordConnectMsg>()) return onDiscordConnect(*m);
  if (auto* m = msg.As<GlobalSettingsDiscordStatusMsg>()) return onDiscordStatus(*m);
  if (auto* m = msg.As<SettingsPanelPortMsg>()) return onPanelPort(*m);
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
    return switchScene(newServersScene(svc_, styles_));
  }
  return {};
}

Cmd GlobalSettingsScene::updateInput(const Msg& msg, const std::string& key) {
  if (key == "esc" || key == "enter") {
    std::string mode = std::exchange(input_mode_, "");
    input_.Blur();
    if (key == "esc") return {};
    return submitInput(mode, std::string(base::TrimSpace(input_.Value())));
  }
  return input_.Update(msg);
}

Cmd GlobalSettingsScene::beginInput(const std::string& mode, const std::string& placeholder,
                                    const std::string& value) {
  input_mode_ = mode;
  input_.placeholder = svc_->Text(placeholder);
  input_.SetValue(value);
  return input_.Focus();
}

Cmd GlobalSettingsScene::activate(int row) {
  const Services& svc = *svc_;
  switch (row) {
    case 0: {
      const bool to_app = ui_pref_ == "web";
      ui_pref_ = to_app ? "cli" : "web";
      setStatus(svc.Text(to_app ? "UI preference: app (this CLI)."
                                : "UI preference: web panel. Open a server to get its panel link."),
                false);
      // The store may wait for its lock; a failed write is not reported.
      return Cmd([prefs = svc.prefs, v = ui_pref_] {
        (void)prefs->Set({{"ui_pref", v}});
        return Msg();
      });
    }
    case 1:
      return switchScene(newLanguageScene(svc_, shared_from_this()));
    case 2:
      return farwireRow();
    case 3:
      return discordRow();
    case 4:
      return beginInput("mysql_port", "MySQL port", std::to_string(mysqlPort()));
    case 5:
      return toggleServiceTunnel("mysql_server", "tcp", mysqlPort(), "MySQL tunnel", false);
    case 6:
      return beginInput("webpanel_port", "Web panel port", std::to_string(panelPort()));
    case 7:
      return toggleServiceTunnel("webpanel", "http", panelPort(), std::string(kPanelTunnel), true);
    case 8: {
      Cmd focus = beginInput("uninstall_confirm", "type 'uninstall' to confirm", "");
      setStatus(svc.Text("This removes the service, binary and config. Server files in "
                         "~/Kestrova Servers are kept."),
                true);
      return focus;
    }
    default:
      return {};
  }
}

Cmd GlobalSettingsScene::submitInput(const std::string& mode, const std::string& value) {
  const Services& svc = *svc_;
  if (mode == "mysql_port" || mode == "webpanel_port") {
    auto port = parsePort(value);
    if (!port) {
      setStatus(svc.Text("Port must be between 1 and 65535."), true);
      return {};
    }
    if (mode == "mysql_port") {
      return Cmd([client = svc.client, ctx = svc.ctx, p = *port] {
        return withReply(GlobalSettingsMutationMsg{.label = "MySQL port"},
                         client->UpdateSettings(ctx, std::nullopt, p));
      });
    }
    if (svc.panel == nullptr) {
      setStatus(svc.Text("Web panel isn't available."), true);
      return {};
    }
    // Moving the panel binds and closes listeners, and the store may wait for its lock.
    return Cmd([panel = svc.panel, prefs = svc.prefs, p = *port] {
      SettingsPanelPortMsg m{.port = p};
      if (auto st = panel->SetPort(p); !st) {
        m.err = st.error();
      } else if (auto saved = prefs->Set({{"webpanel_port", std::to_string(p)}}); !saved) {
        m.save_err = saved.error();
      }
      return Msg(std::move(m));
    });
  }
  if (mode == "uninstall_confirm") {
    if (!base::EqualFold(value, "uninstall")) {
      setStatus(svc.Text("Uninstall cancelled."), false);
      return {};
    }
    if (!svc.uninstall_app) {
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
  Cmd start;
  if (svc.panel != nullptr && !svc.panel->IsRunning()) {
    start = Cmd([panel = svc.panel] {
      (void)panel->Start();
      return Msg();
    });
  }
  return Batch({start, publishReachability()});
}

Cmd GlobalSettingsScene::uninstallJob() const {
  return Cmd([uninstall = svc_->uninstall_app, locale = svc_->locale] {
    UninstallOutcome r = uninstall();
    std::string text = uiText(*locale, "Kestrova was uninstalled.") + "\n";
    text += uiFormat(*locale, "Your server files were kept in: {path}", {{"path", r.kept_folder}});
    text += "\n";
    for (const auto& n : r.notes) text += "note: " + n + "\n";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Msg(QuitMsg{.exit_message = std::move(text)});
  });
}

Cmd GlobalSettingsScene::publishReachability() const {
  if (svc_->host == nullptr) return {};
  return Cmd([host = svc_->host, ctx = svc_->ctx] {
    host->Reachability().Publish(ctx);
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
    cmds.push_back(Cmd([prefs = svc.prefs, procs = svc.procs] {
      (void)prefs->Set({{"farwire_service_token", ""}});
      if (procs) procs->StopFarwireTunnels();
      return Msg();
    }));
    if (svc.panel != nullptr) cmds.push_back(publishReachability());
    setStatus(svc.Text("Farwire disconnected. Tunnels stopped."), false);
  } else {
    if (base::EqualFold(m.label, kPanelTunnel) && svc.panel != nullptr) {
      cmds.push_back(publishReachability());
    }
    setStatus(
        m.text.empty() ? svc.Format("{value1} saved.", {{"value1", svc.Text(m.label)}}) : m.text,
        false);
  }
  cmds.push_back(load());
  return Batch(std::move(cmds));
}

// --- Account links ---

void GlobalSettingsScene::dropFarwireLink() {
  connect_url_.clear();
  connect_state_.clear();
  qr_.clear();
}

void GlobalSettingsScene::dropDiscordLink() {
  discord_qr_.clear();
  discord_connecting_ = false;
  discord_poll_errs_ = 0;
}

bool GlobalSettingsScene::farwireConnected() const { return farwire_ && farwire_->connected; }

Cmd GlobalSettingsScene::farwireRow() {
  const Services& svc = *svc_;
  if (farwireConnected()) {
    busy_ = "disconnecting farwire";
    return Cmd([client = svc.client, procs = svc.procs, ctx = svc.ctx, tunnels = service_tunnels_] {
      const std::string device = client->DeviceID();
      for (const char* type : {"webpanel", "mysql_server", "ftp_server"}) {
        if (!existingServiceTunnel(tunnels, type, device)) continue;
        auto r = client->DeleteServiceTunnel(ctx, type);
        if (r && r->OK() && procs) procs->StopFarwireTunnel(local::FarwireServiceKey(type));
      }
      return withReply(GlobalSettingsMutationMsg{.label = std::string(kFarwireDisconnect)},
                       client->FarwireDisconnect(ctx));
    });
  }
  busy_ = "connecting farwire";
  return Cmd([client = svc.client, ctx = svc.ctx] {
    return withReply(GlobalSettingsConnectMsg{}, client->FarwireConnect(ctx, "cli"));
  });
}

Cmd GlobalSettingsScene::onConnect(const GlobalSettingsConnectMsg& m) {
  const Services& svc = *svc_;
  busy_.clear();
  if (m.err) {
    setStatus(m.err->What(), true);
    return {};
  }
  if (m.resp && m.resp->OK() && !m.resp->connect_url.empty()) {
    connect_url_ = m.resp->connect_url;
    connect_state_ = m.resp->state;
    qr_ = renderQR(connect_url_);
    link_started_ = now();
    setStatus(svc.Text("Scan the QR code with your phone. Login is detected automatically."),
              false);
    return pollFarwire();
  }
  setStatus(linkStartErr(*svc.locale, m.resp ? &*m.resp : nullptr), true);
  return {};
}

Cmd GlobalSettingsScene::pollFarwire() const {
  if (connect_state_.empty()) return {};
  return Tick(timing_.poll, [state = connect_state_](auto) {
    return Msg(SettingsPollDueMsg{.discord = false, .state = state});
  });
}

Cmd GlobalSettingsScene::pollDiscord() const {
  if (!discord_connecting_) return {};
  return Tick(timing_.poll, [](auto) { return Msg(SettingsPollDueMsg{.discord = true}); });
}

Cmd GlobalSettingsScene::pollNow(const SettingsPollDueMsg& m) const {
  const Services& svc = *svc_;
  if (m.discord) {
    if (!discord_connecting_) return {};
    return Cmd([client = svc.client, ctx = svc.ctx] {
      return withReply(GlobalSettingsDiscordStatusMsg{}, client->DiscordStatus(ctx));
    });
  }
  // A link dropped or replaced since this poll was scheduled needs no answer.
  if (m.state.empty() || m.state != connect_state_) return {};
  return Cmd([client = svc.client, ctx = svc.ctx, state = m.state] {
    return withReply(GlobalSettingsFarwireStatusMsg{.state = state},
                     client->FarwireConnectStatus(ctx, state));
  });
}

Cmd GlobalSettingsScene::onFarwireStatus(const GlobalSettingsFarwireStatusMsg& m) {
  const Services& svc = *svc_;
  if (!m.state.empty() && m.state != connect_state_) return {};
  if (!m.err && m.resp) {
    const auto& r = *m.resp;
    const bool refused =
        !r.OK() && r.status_code >= 400 && r.status_code <= 499 && r.status_code != 429;
    if (r.status == "failed" || refused) {
      dropFarwireLink();
      setStatus(r.ErrText(), true);
      return {};
    }
    if (r.OK() && r.connected) {
      dropFarwireLink();
      auto list = newServersScene(svc_, styles_);
      list->SetFlash(svc_->Text("farwire connected."), false);
      Cmd save;
      if (!r.service_token.empty()) {
        // Stored as a protected secret; the write may wait for the store.
        save = Cmd([token = r.service_token] {
          (void)session::SaveFarwireToken(token);
          return Msg();
        });
      }
      return Batch({save, switchScene(list)});
    }
    if (r.OK() && r.status == "expired") {
      dropFarwireLink();
      setStatus(svc.Text(std::string(kLinkExpired)), true);
      return {};
    }
  }
  if (connect_url_.empty() || connect_state_.empty()) return {};
  if (now() - link_started_ >= timing_.farwire_link_limit) {
    dropFarwireLink();
    setStatus(svc.Text(std::string(kLinkExpired)), true);
    return {};
  }
  return pollFarwire();
}

Cmd GlobalSettingsScene::discordRow() {
  const Services& svc = *svc_;
  if (discord_ && discord_->connected) {
    busy_ = "disconnecting discord";
    return Cmd([client = svc.client, ctx = svc.ctx, locale = svc.locale] {
      return withReply(
          GlobalSettingsMutationMsg{.label = "discord disconnect",
                                    .text = uiText(*locale, "Discord account disconnected.")},
          client->DiscordDisconnect(ctx));
    });
  }
  busy_ = "connecting discord";
  return Cmd([client = svc.client, ctx = svc.ctx] {
    return withReply(GlobalSettingsDiscordConnectMsg{}, client->DiscordConnect(ctx));
  });
}

Cmd GlobalSettingsScene::onDiscordConnect(const GlobalSettingsDiscordConnectMsg& m) {
  const Services& svc = *svc_;
  busy_.clear();
  if (m.err) {
    setStatus(m.err->What(), true);
    return {};
  }
  if (m.resp && m.resp->OK() && !m.resp->connect_url.empty()) {
    discord_qr_ = renderQR(m.resp->connect_url);
    discord_connecting_ = true;
    discord_polls_left_ = kDiscordPolls;
    discord_poll_errs_ = 0;
    setStatus(svc.Text("Authorize in the opened browser, or scan the QR with your phone."), false);
    Cmd open;
    if (svc.open_in_browser) {
      open = Cmd([open_in_browser = svc.open_in_browser, url = m.resp->connect_url] {
        (void)open_in_browser(url);
        return Msg();
      });
    }
    return Batch({open, pollDiscord()});
  }
  setStatus(linkStartErr(*svc.locale, m.resp ? &*m.resp : nullptr), true);
  return {};
}

Cmd GlobalSettingsScene::onDiscordStatus(const GlobalSettingsDiscordStatusMsg& m) {
  const Services& svc = *svc_;
  if (!discord_connecting_) return {};
  const bool ok = !m.err && m.resp && m.resp->OK();
  if (ok && m.resp->connected) {
    discord_ = m.resp;
    dropDiscordLink();
    setStatus(svc.Format("Discord connected as {name}.", {{"name", m.resp->discord_username}}),
              false);
    return {};
  }
  if (ok && m.resp->reauth_required) {
    dropDiscordLink();
    setStatus(svc.Text("Discord authorization was rejected by the server (couldn't verify the "
                       "token). Try again in a moment."),
              true);
    return {};
  }
  if (!ok) {
    if (++discord_poll_errs_ >= 3) {
      dropDiscordLink();
      setStatus(svc.Text("Discord service is unavailable right now. Try again later."), true);
      return {};
    }
  } else {
    discord_poll_errs_ = 0;
  }
  if (--discord_polls_left_ > 0) return pollDiscord();
  dropDiscordLink();
  setStatus(svc.Text("Discord connect timed out. Try again."), true);
  return {};
}

// --- Service tunnels ---

Cmd GlobalSettingsScene::toggleServiceTunnel(const std::string& type, const std::string& protocol,
                                             int local_port, const std::string& label, bool tls) {
  const Services& svc = *svc_;
  if (!farwireConnected()) {
    setStatus(svc.Text("Connect farwire first."), true);
    return {};
  }
  if (existingServiceTunnel(service_tunnels_, type, svc.client->DeviceID())) {
    busy_ = "deleting " + label;
    return Batch({settingsTick(), Cmd([svc = svc_, type, label] {
                    return Msg(disableServiceTunnel(*svc, type, label));
                  })});
  }
  busy_ = "connecting " + label;
  return Batch(
      {settingsTick(), Cmd([svc = svc_, timing = timing_, type, protocol, local_port, label, tls] {
         return Msg(enableServiceTunnel(*svc, timing, type, protocol, local_port, label, tls));
       })});
}

Cmd GlobalSettingsScene::settingsTick() const {
  return Tick(kSpinnerEvery, [](auto) { return Msg(SettingsTickMsg{}); });
}

std::string GlobalSettingsScene::spinner() const {
  static constexpr const char* kFrames[] = {"|", "/", "-", "\\"};
  return kFrames[spinner_tick_ % 4];
}

// --- Drawing ---

int GlobalSettingsScene::mysqlPort() const {
  if (settings_ && settings_->mysql_port.Int() >= 1) {
    return static_cast<int>(settings_->mysql_port.Int());
  }
  return 3306;
}

int GlobalSettingsScene::panelPort() const {
  return svc_->panel != nullptr ? svc_->panel->Port() : webpanel::kDefaultPort;
}

bool GlobalSettingsScene::panelRunning() const {
  return svc_->panel != nullptr && svc_->panel->IsRunning();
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
      const bool web = ui_pref_ == "web";
      return svc.Format("UI preference     {value1}{value2}{value3}",
                        {{"value1", (web ? styles_.mute : styles_.ok).Render(svc.Text("app"))},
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
          line += " " + styles_.mute.Render("(" + farwire_->farwire_email + ")");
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
          line += " " + styles_.mute.Render("(" + discord_->discord_username + ")");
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
      const std::string subject = mysql ? "MySQL tunnel" : std::string(kPanelTunnel);
      std::string value = busyText(subject);
      if (value.empty()) {
        value = serviceTunnelStatus(loc, service_tunnels_, mysql ? "mysql_server" : "webpanel",
                                    svc.client->DeviceID(), styles_);
      }
      return svc.Format(mysql ? "MySQL tunnel      {value1}" : "Web Panel tunnel  {value1}",
                        {{"value1", value}});
    }
    case 6:
      return svc.Format("Web panel         port {port}  ", {{"port", panelPort()}}) +
             (panelRunning() ? styles_.ok.Render(svc.Text("running"))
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
  auto qrPanel = [&](const std::string& title, const std::string& hint, const std::string& code) {
    return centerBlock(
        panel.Render(title + "\n" + styles_.mute.Render(svc.Text(hint)) + "\n\n" + code), w);
  };
  if (!qr_.empty()) {
    return qrPanel(styles_.warn.Bold().Render(svc.Text("connect with ✱ farwire")),
                   "scan qr code with your phone", qr_);
  }
  if (!discord_qr_.empty()) {
    return qrPanel(styles_.accent.Bold().Render(svc.Text("connect discord")),
                   "authorize in the opened browser, or scan the qr with your phone", discord_qr_);
  }
  std::string title = styles_.card_title.Render(svc.Text("General") + " · " + svc.Text("Settings"));
  std::string text = title + "\n";
  if (loading_) {
    text += "\n" + styles_.mute.Render(svc.Text("Loading settings..."));
    return centerBlock(panel.Render(text), w);
  }
  for (int row = 0; row < kRows; ++row) {
    text += "\n";
    if (row == cursor_ && input_mode_.empty()) {
      text += styles_.nav_active.Width(p - 4).Render("> " + LineFor(row));
    } else {
      text += "  " + LineFor(row);
    }
  }
  if (!input_mode_.empty()) text += "\n\n" + input_.View();
  return centerBlock(panel.Render(text), w);
}

std::string GlobalSettingsScene::View() {
  const Services& svc = *svc_;
  AppShellParams p{.styles = &styles_,
                   .crumbs = {svc.Text("Servers"), svc.Text("Settings")},
                   .user = user_ ? &*user_ : nullptr,
                   .body = body(std::max(width_ - 4, 84)),
                   .status = busy_.empty() ? status_ : spinner() + " " + busy_ + "…",
                   .status_err = status_err_};
  if (!qr_.empty() || !discord_qr_.empty()) {
    p.hints = {{"Esc", "back"}};
  } else {
    p.hints = {{"Up/Down", "select"}, {"Enter", "open/toggle"}, {"r", "refresh"}, {"Esc", "back"}};
  }
  return renderAppShell(svc, width_, height_, p);
}

}  // namespace kv::tui
