// The server screen's background work: every read of the account, the disk and the server
// process, each yielding one message.
#include <chrono>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "games/catalogue.h"
#include "host/host.h"
#include "host/server_control.h"
#include "install/bedrock.h"
#include "install/startscript.h"
#include "local/backup.h"
#include "local/fx.h"
#include "local/manager.h"
#include "local/process.h"
#include "local/server_settings.h"
#include "tui/localization_ui.h"
#include "tui/login.h"
#include "tui/server/format.h"
#include "tui/server/scene.h"
#include "tui/tunnel_status.h"
#include "tui/uipref.h"
#include "tunnel/nethernet/preflight.h"
#include "tunnel/registry.h"

namespace kv::tui {

namespace {

constexpr auto kServerTickEvery = std::chrono::milliseconds(500);

// FXServer needs TCP and UDP on one public port: a tunnel carrying only one of them is worth a
// line beside the endpoint it was given. "" when it carries both.
std::string fxProtocolHeadsUp(const Services& svc, const api::Server& server) {
  std::string protocol(base::TrimSpace(server.game_protocol));
  if (base::EqualFold(protocol, "both") || base::EqualFold(protocol, "tcp/udp")) return "";
  if (protocol.empty()) protocol = "tcp";
  for (char& c : protocol) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return svc.Format(
      "Heads up: this tunnel forwards {protocol} only. FXServer needs TCP and UDP on the same "
      "public port for players to connect.",
      {{"protocol", protocol}});
}

// What the screen shows of the server on this PC; the configuration's port only when asked,
// since it reads the game's files.
ServerFolderRead serverFolderRead(ServerExtensions& ext, const std::string& path,
                                  const std::string& slug, const std::string& version) {
  ServerFolderRead out;
  local::ServerConfig cfg = local::LoadServerConfig(path);
  out.cpu_cores = cfg.CPUCores;
  out.single_port = cfg.NetherNetSinglePort.value_or(true);
  out.start_command = install::ReadStartCommand(path);
  if (games::IsBedrock(slug)) {
    out.bedrock_installed = install::BedrockInstalledVersion(path, version);
  }
  // Only the masked form leaves this read.
  if (isBotServer(api::Server{.game_slug = slug})) {
    if (std::string token = ext.BotToken(path); !base::TrimSpace(token).empty()) {
      out.bot_token_masked = maskToken(token);
    }
  }
  return out;
}

ServerLiveRead serverLiveRead(const local::Manager* procs, std::int64_t id, int rows,
                              const std::string& path, const std::string& slug, int port,
                              bool with_port) {
  ServerLiveRead out;
  if (auto p = procs != nullptr ? procs->Get(id) : nullptr) {
    out.running = p->IsRunning();
    out.tail = p->Tail(rows);
  }
  if (with_port && procs != nullptr) {
    out.configured_port = local::ConfiguredServerPort(*procs->Store(), id, path, slug, port);
  }
  return out;
}

}  // namespace

Result<ServerTunnelState> serverTunnelState(const Result<api::ServerTunnelResp>& reply) {
  if (!reply) return std::unexpected(reply.error());
  const api::ServerTunnelResp& r = *reply;
  if (!r.OK()) return Fail(r.ErrText());
  const std::string err(base::TrimSpace(r.error));
  if (r.tunnel_id.empty() && base::EqualFold(err, "No tunnel found for this server.")) {
    return ServerTunnelState{};
  }
  if (!r.tunnel_id.empty() && r.error.empty()) {
    return ServerTunnelState{
        .active = true,
        .addr = tunnelAddress(r.connection_address, r.address, r.connection_host, r.ip,
                              r.remote_port.Int(), r.port.Int())};
  }
  return Fail(r.error.empty() ? "tunnel status did not include an allocation" : r.error);
}

Cmd ServerScene::serverTick() const {
  return Tick(kServerTickEvery,
              [owner = static_cast<const void*>(this)](auto) { return Msg(ServerTickMsg{owner}); });
}

Cmd ServerScene::readLive() {
  // One read at a time: a folder on a disk that does not answer holds only this one.
  if (SceneJob::Busy(live_job_)) return {};
  return Cmd::Wait([procs = svc_->procs, id = m_.server.id.Int(), rows = consoleRowsMost(),
                    path = m_.server.path, slug = m_.server.game_slug,
                    version = m_.server.game_version, port = static_cast<int>(m_.server.port.Int()),
                    owner = static_cast<const void*>(this), job = SceneJob::Start(live_job_),
                    ext = m_.section == kSectionSettings ? ext_ : nullptr] {
    ServerLiveMsg m{.owner = owner,
                    .live = serverLiveRead(procs.get(), id, rows, path, slug, port, true)};
    // The Settings section shows the server's own files: read while it is shown.
    if (ext) m.live.folder = serverFolderRead(*ext, path, slug, version);
    job->End();
    return Msg(std::move(m));
  });
}

Cmd ServerScene::waitLine() {
  if (!feed_) return {};
  // Waits as long as the server is quiet: a wait of its own, ended by stopLineSub or by the
  // end of the program.
  return Cmd::Wait([feed = feed_, procs = svc_->procs, id = m_.server.id.Int(),
                    path = m_.server.path, slug = m_.server.game_slug,
                    port = static_cast<int>(m_.server.port.Int()), rows = consoleRowsMost(),
                    owner = static_cast<const void*>(this)] {
    if (!feed->Attached()) {
      std::weak_ptr<LineFeed> weak = feed;
      auto p = procs->GetOrCreate(id, path, slug, port);
      feed->Attach(p->OnLine([weak](const std::string& line) {
        if (auto f = weak.lock()) f->Offer(line);
      }));
    }
    auto lines = feed->Wait();
    if (!lines) return Msg(ServerConsoleClosedMsg{owner});
    return Msg(ServerConsoleLineMsg{
        .owner = owner,
        .lines = std::move(*lines),
        .live = serverLiveRead(procs.get(), id, rows, path, slug, port, false)});
  });
}

Cmd ServerScene::loadUser() const {
  return Cmd([svc = svc_] {
    ServerUserMsg m;
    putResult(svc->client->GetMe(svc->ctx), m.user, m.err);
    return Msg(std::move(m));
  });
}

Cmd ServerScene::loadTunnelStatus() const {
  return Cmd([svc = svc_, id = m_.server.id.Int()] {
    const auto via = host::TunnelActionsOf(svc->control);
    (void)svc->tunnels->VerifyStoredTunnel(svc->ctx, svc->client, id, std::chrono::seconds(0),
                                           &via);
    ServerTunnelStatusMsg m{.server_id = id};
    auto st = serverTunnelState(svc->client->GetServerTunnel(svc->ctx, id, "server"));
    if (st) {
      m.active = st->active;
      m.addr = st->addr;
    } else {
      m.err = st.error();
    }
    return Msg(std::move(m));
  });
}

Cmd ServerScene::refreshSection() const {
  if (m_.section == kSectionFiles) {
    return bot() ? Cmd() : loadFiles(m_.file_cwd.empty() ? m_.file_root : m_.file_cwd);
  }
  const std::int64_t id = m_.server.id.Int();
  auto load = [&](std::string kind, auto fetch) {
    return Cmd([svc = svc_, id, kind = std::move(kind), fetch] {
      ServerDataMsg m{.server_id = id, .kind = kind};
      fetch(*svc, m);
      return Msg(std::move(m));
    });
  };
  switch (m_.section) {
    case kSectionPlugins:
      return load("plugins", [id](const Services& svc, ServerDataMsg& m) {
        putResult(svc.client->GetInstalledPlugins(svc.ctx, id), m.plugins, m.err);
      });
    case kSectionSchedules:
      return load("schedules", [id](const Services& svc, ServerDataMsg& m) {
        putResult(svc.client->GetSchedules(svc.ctx, id), m.schedules, m.err);
      });
    case kSectionUsers:
      return load("users", [id](const Services& svc, ServerDataMsg& m) {
        putResult(svc.client->GetSharedUsers(svc.ctx, id), m.shares, m.err);
      });
    case kSectionWebhooks:
      return load("webhooks", [id](const Services& svc, ServerDataMsg& m) {
        putResult(svc.client->GetWebhooks(svc.ctx, id), m.webhooks, m.err);
      });
    case kSectionBackups:
      // Neither part reports a failure: what could not be read stays empty.
      return load("backups", [id](const Services& svc, ServerDataMsg& m) {
        if (auto local = local::ListLocalBackups(id)) m.local_backups = std::move(*local);
        if (auto cloud = svc.client->GetBackupFiles(svc.ctx, id); cloud && cloud->OK()) {
          m.backup_files = std::move(*cloud);
        }
      });
    case kSectionSettings:
      if (!games::IsBedrock(m_.server.game_slug)) return {};
      return Cmd([svc = svc_, id] {
        std::shared_ptr<const install::Installer> in = svc->installer;
        BedrockReleaseMsg m{.server_id = id};
        if (auto r = install::LatestBedrockRelease(*in, svc->ctx)) {
          m.latest = r->version;
        } else {
          m.err = r.error();
        }
        return Msg(std::move(m));
      });
    default:
      return {};
  }
}

Cmd ServerScene::localPower(const std::string& action) {
  Cmd cmd = localPowerCmd(svc_, m_.server, action);
  if (!cmd) {
    setStatus(svc_->Text("A power action is already running for this server."), true);
    return {};
  }
  m_.power = action;
  setStatus(svc_->Format("{value1} requested...", {{"value1", svc_->Text(action)}}), false);
  return cmd;
}

Cmd ServerScene::applyFXProxyConfig(const std::string& addr) const {
  std::vector<Cmd> work;
  const api::Server& server = m_.server;
  if (games::IsBedrock(server.game_slug)) {
    // Keeps the NetherNet lines of server.properties and the console in step with the tunnel.
    work.push_back(Cmd([svc = svc_, server, addr] {
      auto p = svc->procs->GetOrCreate(server.id.Int(), server.path, server.game_slug,
                                       static_cast<int>(server.port.Int()));
      if (p) svc->tunnels->Bedrock().NotifyBedrockTunnelChange(*p, addr);
      return Msg();
    }));
  }
  if (local::IsFXServerGame(server.game_slug)) {
    // Writes server.cfg and may restart the server.
    work.push_back(Cmd::Wait([svc = svc_, server, addr] {
      (void)svc->host->Tunnels().ApplyFXProxyConfig(server.id.Int(), addr, server,
                                                    fxProtocolHeadsUp(*svc, server));
      return Msg();
    }));
  }
  return Batch(std::move(work));
}

Cmd ServerScene::openWebPanel() const {
  // The panel's port and this PC's address are read off the loop.
  return Cmd([svc = svc_, id = m_.server.id.Int()] {
    const std::string url = webPanelHostURL(*svc) + "/server/" + std::to_string(id);
    return openBrowser(svc, url, uiKey("Opened the web panel in your browser.")).Run();
  });
}

Cmd ServerScene::mutate(std::string kind, std::string label, std::string value,
                        base::Json fields) const {
  return Cmd([svc = svc_, id = m_.server.id.Int(), kind = std::move(kind), label = std::move(label),
              value = std::move(value), fields = std::move(fields)] {
    ServerMutationMsg m{.server_id = id, .kind = kind, .label = label, .value = value};
    putResult(svc->client->UpdateServer(svc->ctx, id, fields), m.resp, m.err);
    return Msg(std::move(m));
  });
}

}  // namespace kv::tui
