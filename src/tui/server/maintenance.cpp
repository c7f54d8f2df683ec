#include "tui/server/maintenance.h"

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"
#include "games/catalogue.h"
#include "host/server_control.h"
#include "install/bedrock.h"
#include "install/fivem.h"
#include "local/manager.h"
#include "local/process.h"
#include "tui/server/scene.h"

namespace kv::tui {

namespace {

// A text in double quotes with quotes and backslashes escaped.
std::string updateQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

ServerUpdater defaultServerUpdater(const Services& svc) {
  std::shared_ptr<const install::Installer> in = svc.installer;
  ServerUpdater up;
  up.games = [client = svc.client](const Context& ctx) -> Result<api::GamesResp> {
    return client->GetGames(ctx);
  };
  up.supports = [](std::string_view slug) { return install::Supports(base::ToLower(slug)); };
  up.minecraft_versions = [in](const Context& ctx, std::string_view loader) {
    return in->MinecraftVersions(ctx, loader, false);
  };
  up.install = [in](const Context& ctx, const install::Progress& p, install::Options o) {
    return in->Install(ctx, p, std::move(o));
  };
  up.update_bedrock = [in](const Context& ctx, const std::string& folder, std::string_view recorded,
                           const install::Progress& p) {
    return install::UpdateBedrock(*in, ctx, folder, "", recorded, p);
  };
  up.fx_enhanced = [](std::string_view slug, const std::string& folder, std::string_view type) {
    return install::FXUsesEnhanced(slug, folder, type);
  };
  up.save = [client = svc.client](const Context& ctx, std::int64_t id,
                                  base::Json fields) -> Result<api::BaseResp> {
    return client->UpdateServer(ctx, id, std::move(fields));
  };
  return up;
}

std::optional<std::string> loaderForServerType(std::string_view server_type) {
  const std::string t = base::ToLower(base::TrimSpace(server_type));
  if (t == "papermc" || t == "paper") return "paper";
  for (const char* same : {"purpur", "vanilla", "fabric", "forge", "neoforge"}) {
    if (t == same) return t;
  }
  return std::nullopt;
}

void UpdateProgress::Set(double fraction, const std::string& text) {
  std::lock_guard lock(mu_);
  fraction_ = fraction;
  text_ = text;
}

std::string UpdateProgress::Text() const {
  std::lock_guard lock(mu_);
  if (fraction_ < 0) return "";
  const int pct = static_cast<int>(std::clamp(fraction_, 0.0, 1.0) * 100.0);
  return text_.empty() ? fmt::format("{}%", pct) : fmt::format("{}% {}", pct, text_);
}

ServerUpdateResultMsg runServerUpdate(const Services& svc, const ServerUpdater& up,
                                      local::Process* process, const api::Server& s,
                                      const install::Progress& progress) {
  ServerUpdateResultMsg out{.server_id = s.id.Int()};
  const Context& ctx = svc.ctx;
  auto games = up.games(ctx);
  if (!games || !games->OK()) {
    out.err = Error(svc.Text("couldn't load games"));
    return out;
  }
  const api::Game* game = nullptr;
  for (const auto& g : games->games) {
    if (base::EqualFold(g.slug, s.game_slug)) {
      game = &g;
      break;
    }
  }
  if (game == nullptr || game->id.Int() <= 0) {
    out.err = Error(svc.Format("game {value1} not found", {{"value1", updateQuoted(s.game_slug)}}));
    return out;
  }
  if (!up.supports(game->slug)) {
    out.err = Error(
        svc.Format("update for {value1} isn't supported in the CLI yet", {{"value1", game->name}}));
    return out;
  }
  // Whatever the server's files are, they are replaced only while it is stopped.
  auto locked = [&](const std::function<Status()>& fn) -> Status {
    return process != nullptr ? process->WithStopped(fn) : fn();
  };

  if (games::IsBedrock(s.game_slug)) {
    std::string installed;
    Status st = locked([&]() -> Status {
      auto r = up.update_bedrock(ctx, s.path, s.game_version, progress);
      if (!r) return std::unexpected(r.error());
      installed = r->game_version;
      return Ok();
    });
    if (!st) {
      out.err = st.error();
      return out;
    }
    auto saved = up.save(ctx, s.id.Int(), base::Json{{"game_version", installed}});
    if (!saved || !saved->OK()) {
      out.err =
          Error(svc.Format("Bedrock updated to {value1}, but the account version could not "
                           "be saved",
                           {{"value1", installed}}));
      return out;
    }
    out.version = installed;
    out.server_type = s.server_type;
    return out;
  }

  std::optional<std::string> loader = loaderForServerType(s.server_type);
  std::string version;
  if (games::IsMinecraftJava(game->slug)) {
    // A server of a kind the table does not know (a modpack, a type never recorded) is not
    // reinstalled as another kind.
    if (!loader) {
      out.err =
          Error(svc.Format("update for server type {value1} isn't supported; the server was "
                           "left unchanged",
                           {{"value1", updateQuoted(s.server_type)}}));
      return out;
    }
    if (auto list = up.minecraft_versions(ctx, *loader); list && !list->empty()) {
      version = list->front();
    }
  }
  install::Options opts{.name = s.name,
                        .game = *game,
                        .path = s.path,
                        .port = static_cast<int>(s.port.Int()),
                        .minecraft_loader = loader.value_or(""),
                        .minecraft_version = version,
                        .fivem_enhanced = up.fx_enhanced(s.game_slug, s.path, s.server_type)};
  install::InstallResult result;
  Status st = locked([&]() -> Status {
    auto r = up.install(ctx, progress, opts);
    if (!r) return std::unexpected(r.error());
    result = std::move(*r);
    return Ok();
  });
  if (!st) {
    out.err = st.error();
    return out;
  }
  (void)up.save(
      ctx, s.id.Int(),
      base::Json{{"game_version", result.game_version}, {"server_type", result.server_type}});
  out.version = result.game_version;
  out.server_type = result.server_type;
  return out;
}

Cmd ServerScene::doDeleteServer() {
  m_.busy = "deleting";
  m_.busy_label = svc_->Text("deleting server");
  setStatus(svc_->Format("Deleting '{value1}'…", {{"value1", m_.server.name}}), false);
  // Stops the server first, which may take its grace period or wait for the daemon.
  return Cmd::Wait([svc = svc_, server = m_.server] {
    ServerDeleteResultMsg out{.server_id = server.id.Int()};
    if (auto r = svc->control->Delete(svc->ctx, server); !r) {
      out.err = r.error();
    } else {
      out.warning = r->folder_error;
    }
    return Msg(std::move(out));
  });
}

Cmd ServerScene::doUpdateServer() {
  const api::Server& s = m_.server;
  if (!s.role.empty() && !base::EqualFold(s.role, "owner")) {
    setStatus(svc_->Text("Owner only."), true);
    return {};
  }
  if (m_.running) {
    setStatus(svc_->Text("Stop the server before updating it."), true);
    return {};
  }
  if (base::TrimSpace(s.path).empty()) {
    setStatus(svc_->Text("Server path is unavailable on this machine."), true);
    return {};
  }
  if (!m_.busy.empty()) return {};
  m_.busy = "updating";
  m_.busy_label = svc_->Text("updating server (downloading latest)");
  update_progress_ = std::make_shared<UpdateProgress>();
  return Cmd::Wait([svc = svc_, up = updater_ ? *updater_ : defaultServerUpdater(*svc_),
                    server = m_.server, progress = update_progress_] {
    std::shared_ptr<local::Process> p = svc->procs->GetOrCreate(
        server.id.Int(), server.path, server.game_slug, static_cast<int>(server.port.Int()));
    return Msg(
        runServerUpdate(*svc, up, p.get(), server,
                        [progress](double f, const std::string& text) { progress->Set(f, text); }));
  });
}

}  // namespace kv::tui
