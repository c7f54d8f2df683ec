// One server's settings page: what it shows, the start command and Java memory, and the
// versions and loader builds that can be installed.
#include "webpanel/detail/server_settings.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <set>

#include "api/client.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "install/addons.h"
#include "install/bedrock.h"
#include "install/detail/forge.h"
#include "install/forge.h"
#include "install/startscript.h"
#include "local/server_settings.h"
#include "platform/affinity.h"
#include "platform/process.h"
#include "webpanel/detail/metrics.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

base::OrderedJson choiceList(const std::vector<std::string>& values) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& v : values) list.push_back({{"value", v}, {"label", v}});
  return list;
}

bool palworldTools(std::string_view slug) {
  const games::Game* g = games::Find(slug);
  return g != nullptr && g->palworld_tools;
}

}  // namespace

bool updateSupportedGame(std::string_view slug) {
  const games::Game* g = games::Find(slug);
  return g != nullptr && g->updatable;
}

std::string mcLoaderOf(std::string_view server_type) {
  std::string t = base::ToLower(base::TrimSpace(server_type));
  if (t == "forge" || t == "fabric" || t == "purpur" || t == "neoforge") return t;
  if (t == "paper" || t == "papermc") return "paper";
  return "vanilla";
}

std::optional<std::string> addonKindOf(std::string_view server_type) {
  if (!install::SupportsAddons(server_type)) return std::nullopt;
  return install::AddonFolderFor(server_type);
}

int countAddons(const std::string& folder, std::string_view server_type) {
  if (base::TrimSpace(folder).empty() || !install::SupportsAddons(server_type)) return 0;
  return install::CountAddons(folder, server_type);
}

int usableProcessorCount() {
  if (auto mask = platform::ProcessAffinityMask(platform::CurrentPID()); mask && *mask != 0) {
    return std::popcount(*mask);
  }
  return platform::LogicalProcessorCount();
}

ServerSettingsRoutes::ServerSettingsRoutes(host::Host& host,
                                           std::shared_ptr<const install::Installer> installer)
    : host_(host),
      installer_(installer ? std::move(installer) : std::make_shared<install::Installer>()) {}

ServerSettingsRoutes::~ServerSettingsRoutes() { jobs_.Close(); }

void ServerSettingsRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/settings", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleServerSettings(req, w, caller); });
  t.Add("GET /api/server/{id}/settings/versions", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleVersions(req, w, caller); });
  t.Add("GET /api/server/{id}/settings/builds", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleLoaderBuilds(req, w, caller); });
  t.Add("POST /api/server/{id}/settings/args", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleSaveArgs(req, w, caller); });
  t.Add("POST /api/server/{id}/settings/reinstall", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleReinstall(req, w, caller); });
  t.Add("POST /api/server/{id}/settings/upgrade-loader", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleUpgradeLoader(req, w, caller); });
  t.Add("POST /api/server/{id}/settings/edit", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleServerEdit(req, w, caller); });
  t.Add("POST /api/server/{id}/delete", RouteGate::AccountServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleDeleteServer(req, w, caller); });
}

std::string ServerSettingsRoutes::installedModpackName(const Context& ctx, std::int64_t id) {
  const auto& client = host_.Client();
  if (!client) return "";
  auto r = client->GetInstalledPlugins(ctx, id);
  if (!r || !r->OK()) return "";
  for (const auto& p : r->plugins) {
    if (base::ToLower(p.plugin_type).ends_with("modpack")) return p.name;
  }
  return "";
}

void ServerSettingsRoutes::handleServerSettings(net::Request&, net::ResponseWriter& w,
                                                const Caller& caller) {
  auto found = host_.ServerByID(caller.id);
  if (!found) return writeError(w, 400, "Server is not available on this machine.");
  api::Server s = host_.ReconcileServerPort(*found);
  const std::string& folder = s.path;

  std::string version = s.game_version;
  if (games::IsBedrock(s.game_slug)) {
    version = install::BedrockInstalledVersion(folder, s.game_version);
  }
  auto kind = addonKindOf(s.server_type);
  MemSample mem = sampleMem();
  base::OrderedJson out = {
      {"game", s.game_name},
      {"gameSlug", s.game_slug},
      // The reinstall offers Bedrock's update instead of a version list.
      {"isBedrock", games::IsBedrock(s.game_slug)},
      {"type", s.server_type},
      {"version", version},
      {"path", folder},
      {"port", s.port.Int()},
      {"address", ""},
      {"running", host_.IsRunning(caller.id)},
      {"startArgs", install::ReadStartCommand(folder)},
      {"updateSupported", updateSupportedGame(s.game_slug)},
      {"updateMessage", ""},
      {"usesJvmArgs", !install::JvmArgsPath(folder).empty()},
      {"jvmRamGb", install::ReadJvmArgsRamGB(folder)},
      {"addonKind", kind ? base::OrderedJson(*kind) : base::OrderedJson(nullptr)},
      {"addonCount", countAddons(folder, s.server_type)},
      {"modpackName", installedModpackName(w.Ctx(), caller.id)},
      {"maxRamGb", static_cast<std::int64_t>(std::lround(mem.total_gb))},
      {"cpuCount", usableProcessorCount()},
      {"cpuCores", local::LoadServerConfig(folder).CPUCores},
      {"palworldImport", palworldTools(s.game_slug)},
  };
  writeJSON(w, 200, out);
}

void ServerSettingsRoutes::handleSaveArgs(net::Request& req, net::ResponseWriter& w,
                                          const Caller& caller) {
  if (host_.IsRunning(caller.id)) {
    return writeError(w, 409, "Stop the server before editing start arguments.");
  }
  auto found = host_.ServerByID(caller.id);
  if (!found) return writeError(w, 400, "Server is not available on this machine.");
  const std::string& folder = found->path;
  auto body = lenientBody(req);
  std::string args(base::TrimSpace(bodyText(body, "args")));
  std::int64_t ram = bodyInt(body, "ramGb").value_or(0);

  bool wrote_memory = false;
  if (ram > 0 && !install::JvmArgsPath(folder).empty()) {
    if (!install::WriteJvmArgsRamGB(folder, ram)) {
      return writeError(w, 500, "Could not write user_jvm_args.txt.");
    }
    wrote_memory = true;
  }
  if (!args.empty()) {
    if (!install::WriteStartCommand(folder, args)) {
      return writeError(w, 500, "Could not write the start script.");
    }
    return writeOK(w);
  }
  if (wrote_memory) return writeOK(w);
  writeError(w, 400, "Command line cannot be empty.");
}

void ServerSettingsRoutes::handleVersions(net::Request&, net::ResponseWriter& w,
                                          const Caller& caller) {
  auto found = host_.ServerByID(caller.id);
  if (!found) return writeError(w, 400, "Server is not available on this machine.");
  const api::Server& s = *found;
  const install::Installer& in = *installer_;
  const Context& ctx = w.Ctx();

  if (games::IsBedrock(s.game_slug)) {
    std::string installed = install::BedrockInstalledVersion(s.path, s.game_version);
    std::string latest;
    if (auto rel = install::LatestBedrockRelease(in, ctx)) latest = rel->version;
    return writeJSON(w, 200,
                     {{"versions", base::OrderedJson::array()},
                      {"installedVersion", installed},
                      {"latestVersion", latest},
                      {"updateAvailable", install::BedrockNewer(latest, installed)}});
  }

  const std::string loader = mcLoaderOf(s.server_type);
  std::vector<std::string> versions;
  if (games::IsMinecraftJava(s.game_slug)) {
    Result<std::vector<std::string>> listed = std::vector<std::string>{};
    if (loader == "forge") {
      listed = install::ForgeMinecraftVersions(in, ctx);
    } else if (loader == "neoforge") {
      listed = install::NeoForgeMinecraftVersions(in, ctx);
    } else if (loader == "paper" || loader == "purpur" || loader == "fabric") {
      listed = in.MinecraftVersions(ctx, loader, false);
    } else {
      listed = in.MinecraftVersions(ctx, "vanilla", true);
    }
    if (listed) versions = std::move(*listed);
  }

  std::string build, mc;
  if (loader == "forge") {
    std::string v = install::DetectForgeVersion(s.path);
    if (!v.empty()) {
      build = install::detail::forgeBuildOf(v);
      mc = install::ForgeMcOf(v);
    }
  } else if (loader == "neoforge") {
    std::string v = install::DetectNeoForgeVersion(s.path);
    if (v.empty()) v = s.game_version;
    build = v;
    if (!v.empty()) mc = install::NeoForgeMcVersion(v);
  }
  if (mc.empty()) mc = s.game_version;
  writeJSON(w, 200,
            {{"versions", choiceList(versions)},
             {"loader", loader},
             {"hasBuilds", loader == "forge" || loader == "neoforge"},
             {"installedBuild", build},
             {"installedMc", mc}});
}

void ServerSettingsRoutes::handleLoaderBuilds(net::Request& req, net::ResponseWriter& w,
                                              const Caller& caller) {
  auto found = host_.ServerByID(caller.id);
  if (!found) return writeError(w, 400, "Server is not available on this machine.");
  std::string mc(base::TrimSpace(req.Query("mc")));
  std::string loader = mcLoaderOf(found->server_type);
  std::vector<std::string> builds;
  if (!mc.empty() && loader == "forge") {
    builds = install::ForgeBuildsFor(*installer_, w.Ctx(), mc);
  } else if (!mc.empty() && loader == "neoforge") {
    builds = install::NeoForgeBuildsFor(*installer_, w.Ctx(), mc);
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (std::size_t i = 0; i < builds.size(); ++i) {
    list.push_back(
        {{"value", builds[i]}, {"label", i == 0 ? builds[i] + "  (latest)" : builds[i]}});
  }
  writeJSON(w, 200, {{"builds", list}});
}

}  // namespace kv::webpanel::detail
