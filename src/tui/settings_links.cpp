// The settings screen's account links: Farwire (a QR code and polling until the link is made)
// and Discord (the browser, a QR code and polling), and unlinking both.
#include <fmt/format.h>

#include "base/strings.h"
#include "host/server_control.h"
#include "platform/browser.h"
#include "session/secrets.h"
#include "tui/detail/settings_parts.h"
#include "tui/localization_ui.h"
#include "tui/login.h"
#include "tui/servers.h"
#include "tui/settings.h"
#include "tui/tunnel_status.h"
#include "tui/widgets/qr.h"

namespace kv::tui {

namespace {

using settings_detail::kFarwireDisconnect;
using settings_detail::withReply;

constexpr std::string_view kLinkExpired = uiKey("Connect link expired. Try again.");

// The error text of a failed link start.
std::string linkStartErr(const Locale& loc, const api::BaseResp* r) {
  if (r == nullptr) return uiText(loc, "Request failed.");
  return r->ErrText();
}

}  // namespace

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
    // Stopping the connectors may ask the daemon.
    return Cmd::Wait(
        [client = svc.client, control = svc.control, ctx = svc.ctx, tunnels = service_tunnels_] {
          const std::string device = client->DeviceID();
          for (const char* type : {"webpanel", "mysql_server", "ftp_server"}) {
            if (!existingServiceTunnel(tunnels, type, device)) continue;
            auto r = client->DeleteServiceTunnel(ctx, type);
            if (r && r->OK()) {
              control->StopFarwireTunnel(tunnel::FarwireServiceKey(type));
            }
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
      if (r.service_token.empty()) return switchScene(list);
      // Stored as a protected secret; the write may wait for the store. The list comes once
      // it is written, saying so when it was not: the link would be gone at the next start.
      return Cmd::Wait([svc = svc_, list, token = r.service_token]() -> Msg {
        if (auto st = session::SaveFarwireToken(*svc->client->Store(), token); !st) {
          list->SetFlash(svc->Format("Farwire is connected, but its token could not be saved: "
                                     "{value1}",
                                     {{"value1", st.error()}}),
                         true);
        }
        return Msg(SceneSwitchMsg{list});
      });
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
          GlobalSettingsMutationMsg{.label = uiKey("discord disconnect"),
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
    const std::string& url = m.resp->connect_url;
    // The address comes from outside: anything but a web page is refused, and no link starts.
    if (!platform::IsWebAddress(url)) return openBrowser(svc_, url, "");
    discord_qr_ = renderQR(url);
    discord_url_ = url;
    discord_connecting_ = true;
    discord_polls_left_ = kDiscordPolls;
    discord_poll_errs_ = 0;
    setStatus(svc.Text("Authorize in the opened browser, or scan the QR with your phone."), false);
    return Batch({openBrowser(svc_, url, ""), pollDiscord()});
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

}  // namespace kv::tui
