// Reinstall and loader upgrade: the request is checked and answered at once, the install runs in
// the background while the server is held stopped, and every step is told in the server's
// console.
#include <fmt/format.h>

#include "api/client.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "install/bedrock.h"
#include "install/fivem.h"
#include "install/forge.h"
#include "install/startscript.h"
#include "local/manager.h"
#include "local/process.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"
#include "webpanel/detail/server_settings.h"

namespace kv::webpanel::detail {

namespace {

constexpr std::string_view kJobsAccountChanged = "the signed-in account changed";

// The first NeoForge version for a Minecraft version, or `fallback` when none is known.
std::string newestNeoForge(const install::Installer& in, const Context& ctx, const std::string& mc,
                           const std::string& fallback) {
  auto builds = install::NeoForgeBuildsFor(in, ctx, mc);
  if (!builds.empty() && !builds.front().empty()) return builds.front();
  return fallback;
}

// The account's refusal or the call's error as one sentence; "" when the change was accepted.
std::string updateFailure(const Result<api::BaseResp>& r) {
  if (!r) return r.error().What();
  if (!r->OK()) return r->ErrText();
  return "";
}

}  // namespace

void JobNotices::Progress(const std::string& message) {
  if (message.empty() || message == last_) return;
  last_ = message;
  p_->EmitSystem(message);
}

void JobNotices::Notice(const std::string& text) { p_->EmitSystem(text); }

bool ServerSettingsRoutes::accountChanged(std::uint64_t generation) const {
  const auto& client = host_.Client();
  return client && client->Generation() != generation;
}

void ServerSettingsRoutes::startStoppedJob(
    const api::Server& record, std::uint64_t generation, std::string label,
    std::function<Status(const Context&, JobNotices&)> body) {
  auto mgr = host_.Manager();
  jobs_.Spawn([this, mgr, record, generation, label = std::move(label),
               body = std::move(body)](const Context& ctx) {
    auto p = mgr->GetOrCreate(record.id.Int(), record.path, record.game_slug, record.port.Int());
    JobNotices out(p);
    if (accountChanged(generation)) {
      out.Notice(label + " failed: " + std::string(kJobsAccountChanged));
      return;
    }
    Status st = p->WithStopped([&] { return body(ctx, out); });
    if (!st) out.Notice(label + " failed: " + st.error().What());
  });
}

void ServerSettingsRoutes::handleReinstall(net::Request& req, net::ResponseWriter& w,
                                           const Caller& caller) {
  if (host_.IsRunning(caller.id)) {
    return writeError(w, 409, "Stop the server before reinstalling it.");
  }
  auto found = host_.ServerByID(caller.id);
  if (!found || base::TrimSpace(found->path).empty() || !host_.Manager()) {
    return writeError(w, 400, "Server is not available on this machine.");
  }
  const api::Server record = *found;
  if (!updateSupportedGame(record.game_slug)) {
    return writeError(w, 400,
                      "Reinstall isn't available for this game (" + record.game_slug + ").");
  }
  auto body = lenientBody(req);
  std::string version(base::TrimSpace(bodyText(body, "version")));
  if (version.empty()) version = record.game_version;
  const std::uint64_t gen = host_.Client() ? host_.Client()->Generation() : 0;

  if (games::IsBedrock(record.game_slug)) {
    std::string target;
    if (!bodyBool(body, "update")) {
      target = install::BedrockInstalledVersion(record.path, record.game_version);
      if (target.empty()) target = "unknown";
    }
    startStoppedJob(record, gen, "Bedrock update",
                    [this, record, gen, target](const Context& ctx, JobNotices& out) {
                      return bedrockBody(ctx, out, record, gen, target);
                    });
    return writeOK(w);
  }
  std::string build(base::TrimSpace(bodyText(body, "build")));
  startStoppedJob(record, gen, "Reinstall",
                  [this, record, gen, version, build](const Context& ctx, JobNotices& out) {
                    return reinstallBody(ctx, out, record, gen, version, build);
                  });
  writeOK(w);
}

void ServerSettingsRoutes::handleUpgradeLoader(net::Request& req, net::ResponseWriter& w,
                                               const Caller& caller) {
  if (host_.IsRunning(caller.id)) return writeError(w, 409, "Stop the server before upgrading it.");
  auto found = host_.ServerByID(caller.id);
  if (!found || base::TrimSpace(found->path).empty() || !host_.Manager()) {
    return writeError(w, 409, "Server path is not available on this device.");
  }
  const api::Server record = *found;
  if (base::TrimSpace(record.game_version).empty()) {
    return writeError(
        w, 400,
        "This server has no recorded Minecraft version, so there is nothing to install against.");
  }
  std::string loader = base::ToLower(base::TrimSpace(bodyText(lenientBody(req), "loader")));
  if (loader != "forge" && loader != "paper" && loader != "fabric" && loader != "purpur" &&
      loader != "neoforge") {
    return writeError(w, 400, "Pick a loader to upgrade to.");
  }
  const std::uint64_t gen = host_.Client() ? host_.Client()->Generation() : 0;
  startStoppedJob(record, gen, "Upgrade",
                  [this, record, gen, loader](const Context& ctx, JobNotices& out) {
                    return upgradeBody(ctx, out, record, gen, loader);
                  });
  writeOK(w);
}

Status ServerSettingsRoutes::reinstallBody(const Context& ctx, JobNotices& out,
                                           const api::Server& record, std::uint64_t generation,
                                           const std::string& version, const std::string& build) {
  out.Notice("Reinstalling server. Please wait...");
  const std::string& folder = record.path;
  const std::string loader = mcLoaderOf(record.server_type);
  const bool minecraft = games::IsMinecraftJava(record.game_slug);
  std::int64_t kept_ram = 0;
  if (minecraft && (loader == "forge" || loader == "neoforge")) {
    kept_ram = install::ReadJvmArgsRamGB(folder);
  }

  install::Options opts;
  opts.game.slug = record.game_slug;
  opts.path = folder;
  opts.port = static_cast<int>(record.port.Int());
  opts.minecraft_version = version;
  opts.fivem_enhanced = install::FXUsesEnhanced(record.game_slug, folder, record.server_type);
  if (minecraft) {
    opts.minecraft_loader = loader;
    if (loader == "forge") {
      opts.loader_build = build;
    } else if (loader == "neoforge") {
      // The NeoForge installer takes the NeoForge version in place of the Minecraft one.
      if (!build.empty()) {
        opts.minecraft_version = build;
      } else if (version.starts_with("1.")) {
        opts.minecraft_version = newestNeoForge(*installer_, ctx, version, version);
      }
    }
  }

  auto progress = [&out](double, const std::string& message) { out.Progress(message); };
  auto result = installer_->Install(ctx, progress, opts);
  if (!result) {
    out.Notice("Reinstall failed: " + result.error().What());
    return Ok();
  }
  if (kept_ram > 0) {
    if (auto st = install::WriteJvmArgsRamGB(folder, kept_ram); !st) {
      out.Notice("Reinstalled, but the memory setting could not be restored: " + st.error().What());
    }
  }
  std::string installed = result->game_version.empty() ? version : result->game_version;
  if (!installed.empty() && installed != record.game_version) {
    std::string failure;
    if (accountChanged(generation) || !host_.Client()) {
      failure = std::string(kJobsAccountChanged);
    } else {
      failure = updateFailure(
          host_.Client()->UpdateServer(ctx, record.id.Int(), {{"game_version", installed}}));
    }
    // The new files are in place, but the account still names the old version: not complete.
    if (!failure.empty()) {
      out.Notice("Reinstalled, but the recorded version could not be updated: " + failure);
      return Ok();
    }
  }
  out.Notice("Reinstall complete.");
  return Ok();
}

Status ServerSettingsRoutes::upgradeBody(const Context& ctx, JobNotices& out,
                                         const api::Server& record, std::uint64_t generation,
                                         const std::string& loader) {
  out.Notice("Upgrading to " + loader + ". Please wait...");
  install::Options opts;
  opts.game.slug = record.game_slug;
  opts.path = record.path;
  opts.port = static_cast<int>(record.port.Int());
  opts.minecraft_loader = loader;
  opts.minecraft_version = record.game_version;
  if (loader == "neoforge") {
    opts.minecraft_version =
        newestNeoForge(*installer_, ctx, record.game_version, record.game_version);
  }
  auto progress = [&out](double, const std::string& message) { out.Progress(message); };
  auto result = installer_->Install(ctx, progress, opts);
  if (!result) {
    out.Notice("Upgrade failed: " + result.error().What());
    return Ok();
  }
  std::string version = result->game_version.empty() ? record.game_version : result->game_version;
  std::string failure;
  if (accountChanged(generation) || !host_.Client()) {
    failure = std::string(kJobsAccountChanged);
  } else {
    failure = updateFailure(host_.Client()->UpdateServer(
        ctx, record.id.Int(), {{"game_version", version}, {"server_type", result->server_type}}));
  }
  if (!failure.empty()) {
    out.Notice("Upgraded, but the recorded type could not be saved: " + failure);
    return Ok();
  }
  api::Server updated = record;
  updated.server_type = result->server_type;
  updated.game_version = version;
  host_.StoreServer(updated);
  out.Notice("Upgrade complete. This server is now " + result->server_type + ".");
  return Ok();
}

Status ServerSettingsRoutes::bedrockBody(const Context& ctx, JobNotices& out,
                                         const api::Server& record, std::uint64_t generation,
                                         const std::string& target) {
  auto progress = [&out](double, const std::string& message) { out.Progress(message); };
  auto result =
      install::UpdateBedrock(*installer_, ctx, record.path, target, record.game_version, progress);
  if (!result) return Fail(result.error());
  bool saved = false;
  if (!accountChanged(generation) && host_.Client()) {
    saved = updateFailure(host_.Client()->UpdateServer(ctx, record.id.Int(),
                                                       {{"game_version", result->game_version}}))
                .empty();
  }
  if (!saved) out.Notice("Bedrock updated, but the account version could not be saved.");
  return Ok();
}

}  // namespace kv::webpanel::detail
