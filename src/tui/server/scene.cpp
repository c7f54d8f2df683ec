#include "tui/server/scene.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

#include "base/strings.h"
#include "games/catalogue.h"
#include "local/manager.h"
#include "tui/login.h"
#include "tui/servers.h"

namespace kv::tui {

bool isBotServer(const api::Server& s) {
  return games::IsDiscordBot(s.game_slug);
}

bool sectionVisible(const api::Server& s, int section) {
  if (section < 0 || section >= kSectionCount) return false;
  return !isBotServer(s) || (section != kSectionFiles && section != kSectionPlugins);
}

ServerScene::ServerScene(std::shared_ptr<const Services> svc, Styles styles, int width, int height,
                         api::Server server, std::shared_ptr<ServerExtensions> ext)
    : svc_(std::move(svc)),
      ext_(ext ? std::move(ext) : defaultServerExtensions(svc_->catalogue, svc_->discord_api_url)),
      styles_(std::move(styles)) {
  (void)svc_->procs->GetOrCreate(server.id.Int(), server.path, server.game_slug,
                                 static_cast<int>(server.port.Int()));
  m_.server = std::move(server);
  m_.width = width;
  m_.height = height;
  m_.input.prompt = "› ";
  m_.input.char_limit = 4096;
  m_.input.width = 80;
  m_.file_root = m_.server.path;
  m_.file_cwd = m_.server.path;
}

ServerScene::~ServerScene() { stopLineSub(); }

std::shared_ptr<ServerScene> newServerScene(std::shared_ptr<const Services> svc, Styles styles,
                                            int width, int height, api::Server server) {
  return std::make_shared<ServerScene>(std::move(svc), std::move(styles), width, height,
                                       std::move(server));
}

bool ServerScene::bot() const { return isBotServer(m_.server); }

Cmd ServerScene::Init() {
  // The subscription itself is made by the first line wait, off the loop: it takes the
  // process's lock.
  feed_ = LineFeed::Make(svc_->ctx);
  Cmd guilds;
  if (bot()) {
    // A bot opens on the guilds its owner manages.
    m_.guild_landing = true;
    m_.guild_loading = true;
    guilds = Batch({loadGuilds(), loadBotPanel()});
  }
  return Batch({loadUser(), loadTunnelStatus(), refreshSection(), serverTick(), waitLine(),
                readLive(), bot() ? Cmd() : loadFiles(m_.file_cwd), guilds});
}

void ServerScene::ShowFolder(const std::string& folder) {
  setSection(kSectionFiles);
  if (withinRoot(m_.file_root, folder)) m_.file_cwd = folder;
}

void ServerScene::setStatus(std::string text, bool err) {
  // A delete's question lasts as long as it is shown: once anything replaces it, the next d
  // asks again instead of deleting what the user no longer sees named.
  m_.confirm_delete.clear();
  m_.status = std::move(text);
  m_.status_err = err;
  m_.status_kept = false;
}

void ServerScene::clearBusy(bool label) {
  m_.busy.clear();
  if (label) m_.busy_label.clear();
}

void ServerScene::closeInput() {
  m_.input_mode.clear();
  m_.input.Blur();
}

void ServerScene::stopLineSub() {
  if (feed_) feed_->Stop();
}

Cmd ServerScene::leave(ScenePtr next) {
  m_.stopped = true;
  stopLineSub();
  return switchScene(std::move(next));
}

Cmd ServerScene::resize(int width, int height) {
  m_.width = width;
  m_.height = height;
  m_.input.width = std::max(width - 40, 20);
  // A taller window shows more of the console: read it again at the new size.
  return readLive();
}

Cmd ServerScene::onTick(const ServerTickMsg& m) {
  // Only this instance's timer keeps itself going, and not once the screen is left.
  quiet_ = true;
  if (m.owner != this || m_.stopped) return {};
  ++m_.spinner_tick;
  quiet_ = !spinning();
  if (m_.busy == "updating" && update_progress_) {
    if (std::string p = update_progress_->Text(); !p.empty()) {
      m_.busy_label = svc_->Text("updating server (downloading latest)") + " " + p;
    }
  }
  return Batch({serverTick(), readLive()});
}

bool ServerScene::spinning() const {
  return !m_.busy.empty() || !m_.power.empty() || m_.guild_loading || m_.extra_ports_busy;
}

Cmd ServerScene::onLines(const ServerConsoleLineMsg& m) {
  quiet_ = true;
  if (m.owner != this || m_.stopped) return {};
  quiet_ = !applyLive(m.live);
  return waitLine();
}

bool ServerScene::applyLive(const ServerLiveRead& live) {
  const std::string status = live.running ? "online" : "offline";
  bool changed = m_.running != live.running || m_.tail != live.tail || m_.server.status != status ||
                 (live.configured_port > 0 && live.configured_port != m_.configured_port) ||
                 (live.folder && live.folder != m_.folder);
  m_.running = live.running;
  m_.tail = live.tail;
  if (live.configured_port > 0) m_.configured_port = live.configured_port;
  if (live.folder) m_.folder = live.folder;
  m_.server.status = status;
  return changed;
}

Cmd ServerScene::onTunnelStatus(const ServerTunnelStatusMsg& m) {
  if (m.server_id != m_.server.id.Int() || m.err) return {};
  m_.tunnel_active = m.active;
  if (m.active) {
    if (m.addr.empty()) return {};
    m_.tunnel_addr = m.addr;
    return applyFXProxyConfig(m.addr);
  }
  m_.tunnel_addr.clear();
  m_.extra_ports.clear();
  m_.extra_ports_loaded = false;
  m_.extra_ports_err.clear();
  return applyFXProxyConfig("");
}

Cmd ServerScene::onFarwire(const ServerFarwireTunnelMsg& m) {
  if (m.server_id != m_.server.id.Int()) return {};
  clearBusy(true);
  if (m.err) {
    setStatus(svc_->Format("farwire failed: {value1}", {{"value1", *m.err}}), true);
    return {};
  }
  Cmd fx;
  if (m.cleared) {
    m_.tunnel_addr.clear();
    m_.tunnel_active = false;
    fx = applyFXProxyConfig("");
  } else if (!m.addr.empty()) {
    m_.tunnel_addr = m.addr;
    m_.tunnel_active = true;
    fx = applyFXProxyConfig(m.addr);
  }
  setStatus(m.text, false);
  return fx;
}

namespace {

// The sentence of a reply that failed; "Request failed." for none.
template <class R>
std::string serverReplyErr(const Services& svc, const std::optional<R>& r) {
  if (!r) return svc.Text("Request failed.");
  if (!r->error.empty()) return r->error;
  if (!r->message.empty()) return r->message;
  return "Request failed.";
}

}  // namespace

Cmd ServerScene::applyDataMsg(const ServerDataMsg& m) {
  if (m.server_id != m_.server.id.Int()) return {};
  if (m.err) {
    setStatus(m.kind + ": " + m.err->What(), true);
    return {};
  }
  auto take = [&](const auto& reply, auto& list, const auto& field) {
    if (!reply || !reply->OK()) {
      setStatus(serverReplyErr(*svc_, reply), true);
      return false;
    }
    list = (*reply).*field;
    return true;
  };
  bool ok = true;
  if (m.kind == "schedules") {
    ok = take(m.schedules, m_.schedules, &api::SchedulesResp::schedules);
  } else if (m.kind == "users") {
    ok = take(m.shares, m_.shares, &api::SharedUsersResp::shared_users);
  } else if (m.kind == "plugins") {
    ok = take(m.plugins, m_.plugins, &api::InstalledPluginsResp::plugins);
  } else if (m.kind == "webhooks") {
    ok = take(m.webhooks, m_.webhooks, &api::WebhooksResp::webhooks);
  } else if (m.kind == "backups") {
    m_.local_backups = m.local_backups;
    if (m.backup_files) {
      m_.cloud_backups = m.backup_files->files;
      m_.backup_quota = m.backup_files->quota;
    } else {
      m_.cloud_backups.clear();
      m_.backup_quota.reset();
    }
    const int n = static_cast<int>(m_.local_backups.size() + m_.cloud_backups.size());
    m_.item_index = std::clamp(m_.item_index, 0, std::max(n - 1, 0));
  } else {
    return {};
  }
  if (ok && !m_.status_kept) setStatus("", false);
  return {};
}

Cmd ServerScene::onMutation(const ServerMutationMsg& m) {
  if (m.server_id != m_.server.id.Int()) return {};
  closeInput();
  clearBusy(true);
  const std::string label = svc_->Text(m.label);
  if (m.err || (m.resp && !m.resp->OK())) {
    std::string why = m.err ? m.err->What() : serverReplyErr(*svc_, m.resp);
    setStatus(svc_->Format("{value1} failed: {value2}", {{"value1", label}, {"value2", why}}),
              true);
    return {};
  }
  applyMutation(m);
  if (m.kind == "bottoken") {
    setStatus(svc_->Text(m_.running ? "Bot token updated. Restart the bot (x then s) to apply."
                                    : "Bot token updated."),
              false);
    // The new token may belong to another bot, in other guilds.
    m_.guild_loading = true;
    return loadGuilds();
  }
  setStatus(svc_->Format("{value1} saved.", {{"value1", label}}), false);
  m_.status_kept = true;
  if (m.kind == "path") return Batch({refreshSection(), loadFiles(m.value)});
  return refreshSection();
}

void ServerScene::applyMutation(const ServerMutationMsg& m) {
  if (m.kind == "path") {
    m_.server.path = m.value;
    m_.file_root = m.value;
    m_.file_cwd = m.value;
    m_.file_entries.clear();
  } else if (m.kind == "port") {
    int port = 0;
    const char* end = m.value.data() + m.value.size();
    auto [ptr, ec] = std::from_chars(m.value.data(), end, port);
    if (ec == std::errc() && ptr == end) m_.server.port = api::FlexInt(port);
  } else if (m.kind == "rename") {
    m_.server.name = m.value;
  }
}

Cmd ServerScene::onPower(const LocalActionResultMsg& m) {
  if (m.server_id != m_.server.id.Int()) return {};
  m_.power.clear();
  if (m.port > 0) m_.server.port = api::FlexInt(m.port);
  std::tie(m_.status, m_.status_err) = m.StatusLine(*svc_);
  return readLive();
}

Cmd ServerScene::onDelete(const ServerDeleteResultMsg& m) {
  if (m.server_id != m_.server.id.Int()) return {};
  clearBusy(true);
  if (m.err) {
    setStatus(svc_->Format("The server was not deleted: {value1}. It is still registered with "
                           "your account.",
                           {{"value1", *m.err}}),
              true);
    return {};
  }
  auto list = newServersScene(svc_, styles_);
  if (m.warning) {
    list->SetFlash(svc_->Format("Server removed from your account, but cleanup failed: {value1}",
                                {{"value1", *m.warning}}),
                   true);
  }
  return leave(std::move(list));
}

void ServerScene::onUpdate(const ServerUpdateResultMsg& m) {
  if (m.server_id != m_.server.id.Int()) return;
  clearBusy(true);
  update_progress_.reset();
  if (m.err) {
    setStatus(svc_->Format("Update failed: {message}", {{"message", *m.err}}), true);
    return;
  }
  if (!m.version.empty()) m_.server.game_version = m.version;
  if (!m.server_type.empty()) m_.server.server_type = m.server_type;
  setStatus(svc_->Format("Server updated to {value1}.",
                         {{"value1", m.version.empty() ? svc_->Text("latest") : m.version}}),
            false);
  if (games::IsBedrock(m_.server.game_slug)) m_.bedrock_latest = m.version;
}

void ServerScene::onGuilds(const DiscordGuildsMsg& m) {
  if (m.server_id != m_.server.id.Int()) return;
  m_.guild_loading = false;
  if (m.resp && m.resp->OK()) m_.guilds = m.resp->guilds;
  if (m.bot_guilds) m_.bot_guilds = *m.bot_guilds;
  if (!m.app_id.empty()) m_.bot_app_id = m.app_id;
  if (m_.guild_idx >= static_cast<int>(m_.guilds.size())) m_.guild_idx = 0;
}

Cmd ServerScene::onExtraPorts(const ServerExtraPortsMsg& m) {
  if (m.server_id != m_.server.id.Int()) return {};
  closeInput();
  m_.extra_ports_loaded = true;
  m_.extra_ports_busy = false;
  m_.extra_ports = m.state.ports;
  m_.extra_ports_limit = m.state.limit;
  if (m.state.ok) {
    m_.extra_ports_err.clear();
    const auto n = static_cast<std::int64_t>(m_.extra_ports.size());
    setStatus(svc_->Format("Extra ports: {value1} of {value2}.",
                           {{"value1", n}, {"value2", std::max(m_.extra_ports_limit, n)}}),
              false);
    return {};
  }
  m_.extra_ports_err = m.state.error;
  setStatus(m.state.error, true);
  return m.state.tunnel_was_stale ? loadTunnelStatus() : Cmd();
}

Cmd ServerScene::onExtraPortChange(const ServerExtraPortMutationMsg& m) {
  if (m.server_id != m_.server.id.Int()) return {};
  closeInput();
  if (m.ok) {
    setStatus(m.text.empty() ? svc_->Text("Done.") : m.text, false);
    return loadExtraPorts();
  }
  if (m.needs_reconnect) {
    setStatus(svc_->Text("Reconnect farwire in global settings to manage extra ports."), true);
  } else {
    setStatus(m.err_msg.empty() ? svc_->Text("Extra port change failed.") : m.err_msg, true);
  }
  return {};
}

Cmd ServerScene::Update(const Msg& msg) {
  quiet_ = false;
  if (auto* s = msg.As<WindowSizeMsg>()) return resize(s->width, s->height);
  if (auto* k = msg.As<KeyMsg>()) {
    if (m_.stopped) return {};
    m_.status_kept = false;
    if (m_.form) return updateForm(*k, msg);
    if (!m_.input_mode.empty()) return updateInput(*k, msg);
    return handleKey(*k);
  }
  if (msg.Is<PasteMsg>() || msg.Is<BlinkMsg>()) {
    return m_.input_mode.empty() && !m_.form ? Cmd() : m_.input.Update(msg);
  }
  if (auto* t = msg.As<ServerTickMsg>()) return onTick(*t);
  if (auto* l = msg.As<ServerConsoleLineMsg>()) return onLines(*l);
  if (auto* l = msg.As<ServerLiveMsg>()) {
    quiet_ = l->owner != this || !applyLive(l->live);
    return {};
  }
  if (auto* u = msg.As<ServerUserMsg>()) {
    if (u->err) {
      setStatus(svc_->Format("account: {value1}", {{"value1", *u->err}}), true);
    } else if (u->user && u->user->OK() && u->user->user) {
      m_.user = *u->user->user;
    }
    return {};
  }
  if (auto* t = msg.As<ServerTunnelStatusMsg>()) return onTunnelStatus(*t);
  if (auto* f = msg.As<ServerFarwireTunnelMsg>()) return onFarwire(*f);
  if (auto* d = msg.As<ServerDataMsg>()) return applyDataMsg(*d);
  if (auto* mu = msg.As<ServerMutationMsg>()) return onMutation(*mu);
  if (auto* c = msg.As<ServerCommandResultMsg>()) {
    if (c->server_id != m_.server.id.Int()) return {};
    closeInput();
    if (c->err) {
      setStatus(svc_->Format("command failed: {value1}", {{"value1", *c->err}}), true);
    } else {
      setStatus(svc_->Text("Command sent."), false);
    }
    return {};
  }
  if (auto* p = msg.As<ServerPluginSearchMsg>()) {
    if (p->server_id != m_.server.id.Int()) return {};
    clearBusy(false);
    closeInput();
    if (p->err) {
      setStatus(svc_->Format("plugin search failed: {value1}", {{"value1", *p->err}}), true);
      return {};
    }
    m_.plugin_results = p->items;
    m_.plugin_browsing = true;
    m_.item_index = 0;
    setStatus(svc_->Format("{value1} plugin result(s).", {{"value1", p->items.size()}}), false);
    return {};
  }
  if (auto* p = msg.As<ServerPluginInstallMsg>()) {
    if (p->server_id != m_.server.id.Int()) return {};
    clearBusy(false);
    if (p->err) {
      setStatus(svc_->Format("plugin install failed: {value1}", {{"value1", *p->err}}), true);
      return {};
    }
    m_.plugin_results.clear();
    m_.plugin_browsing = false;
    setStatus(svc_->Text("Plugin installed."), false);
    m_.status_kept = true;
    return refreshSection();
  }
  if (auto* p = msg.As<ServerPluginDeleteMsg>()) {
    if (p->server_id != m_.server.id.Int()) return {};
    clearBusy(false);
    if (p->err) {
      setStatus(svc_->Format("plugin uninstall failed: {value1}", {{"value1", *p->err}}), true);
      return {};
    }
    setStatus(svc_->Text("Plugin uninstalled."), false);
    m_.status_kept = true;
    return refreshSection();
  }
  if (auto* e = msg.As<ServerExtraPortsMsg>()) return onExtraPorts(*e);
  if (auto* e = msg.As<ServerExtraPortMutationMsg>()) return onExtraPortChange(*e);
  if (auto* r = msg.As<LocalActionResultMsg>()) return onPower(*r);
  if (auto* d = msg.As<ServerDeleteResultMsg>()) return onDelete(*d);
  if (auto* u = msg.As<ServerUpdateResultMsg>()) {
    onUpdate(*u);
    return {};
  }
  if (auto* b = msg.As<BedrockReleaseMsg>()) {
    if (b->server_id == m_.server.id.Int()) {
      m_.bedrock_latest = b->latest;
      m_.bedrock_check_error = b->err.has_value();
    }
    return {};
  }
  if (auto* g = msg.As<DiscordGuildsMsg>()) {
    onGuilds(*g);
    return {};
  }
  if (auto* b = msg.As<ServerBotPanelMsg>()) {
    if (b->server_id == m_.server.id.Int()) bot_panel_ = b->addrs;
    return {};
  }
  if (auto* n = msg.As<ServerNoteMsg>()) {
    if (n->server_id == m_.server.id.Int()) setStatus(n->text, n->err);
    return {};
  }
  if (auto* p = msg.As<ServerPromptMsg>()) return onPrompt(*p);
  if (auto* f = msg.As<ServerFilesMsg>()) return onFiles(*f);
  if (auto* e = msg.As<ServerEditFileMsg>()) return onEditFile(*e);
  if (auto* b = msg.As<BackupFolderMsg>()) return onBackupFolder(*b);
  if (auto* d = msg.As<ScheduleDatabasesMsg>()) {
    onScheduleDatabases(*d);
    return {};
  }
  if (auto* b = msg.As<BrowserOpenedMsg>()) {
    setStatus(b->status, b->err);
    return {};
  }
  return {};
}

}  // namespace kv::tui
