// The one request that creates a server: its checks, then a stream of JSON lines while the
// server is installed (or an FX folder adopted) and registered with the account.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "host/create_order.h"
#include "install/fivem.h"
#include "install/steam.h"
#include "local/fx.h"
#include "session/store.h"
#include "webpanel/detail/create.h"
#include "webpanel/detail/panel.h"

namespace kv::webpanel::detail {

using base::OrderedJson;

namespace {

struct CreateRequest {
  std::int64_t game_id = 0;
  std::string slug, name, path;
  bool path_explicit = false;
  std::int64_t port = 0;
  std::string loader, version;
  bool crossplay = false;
  std::string modpack_source, modpack_id, modpack_slug, modpack_name;
  std::string web_framework, cfx_key;
  bool tx_admin = false, import_existing = false;
  std::string artifact_path;
  bool enhanced = false;
  std::string bot_token;
};

// The body as the request object: keys without regard to case, unknown keys ignored, null as
// missing, any other value of the wrong type refused.
std::optional<CreateRequest> parseCreateRequest(std::string_view body) {
  auto j = base::ParseOrderedJsonBounded(body);
  if (!j || !j->is_object()) return std::nullopt;
  CreateRequest r;
  struct Field {
    const char* key;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::int64_t* number = nullptr;
  };
  const Field fields[] = {
      {"gameId", nullptr, nullptr, &r.game_id},
      {"slug", &r.slug},
      {"name", &r.name},
      {"path", &r.path},
      {"pathExplicit", nullptr, &r.path_explicit},
      {"port", nullptr, nullptr, &r.port},
      {"loader", &r.loader},
      {"version", &r.version},
      {"crossplay", nullptr, &r.crossplay},
      {"modpackSource", &r.modpack_source},
      {"modpackId", &r.modpack_id},
      {"modpackSlug", &r.modpack_slug},
      {"modpackName", &r.modpack_name},
      {"webFramework", &r.web_framework},
      {"cfxKey", &r.cfx_key},
      {"txAdmin", nullptr, &r.tx_admin},
      {"importExisting", nullptr, &r.import_existing},
      {"artifactPath", &r.artifact_path},
      {"enhanced", nullptr, &r.enhanced},
      {"botToken", &r.bot_token},
  };
  for (const auto& [k, v] : j->items()) {
    for (const auto& f : fields) {
      if (!base::EqualFold(k, f.key) || v.is_null()) continue;
      if (f.text) {
        if (!v.is_string()) return std::nullopt;
        *f.text = v.get<std::string>();
      } else if (f.flag) {
        if (!v.is_boolean()) return std::nullopt;
        *f.flag = v.get<bool>();
      } else {
        if (!v.is_number_integer()) return std::nullopt;
        *f.number = v.get<std::int64_t>();
      }
    }
  }
  return r;
}

// The panel's sentence for a folder the create cannot take.
std::string folderRefusalText(const host::FolderCheck& c) {
  switch (c.refusal) {
    case host::FolderRefusal::kUnresolved:
      return "Couldn't resolve the installation folder.";
    case host::FolderRefusal::kNoFolder:
      return "Install folder is required.";
    case host::FolderRefusal::kDriveRoot:
      return std::string(kFolderDriveRoot);
    case host::FolderRefusal::kSteamPath:
      return "SteamCMD cannot work in this folder because its path is not plain ASCII:\n  " +
             c.folder +
             "\nThis is a SteamCMD limitation (accents and other non-English characters, "
             "usually from the account name). Create this server in a folder such as "
             "C:\\Kestrova instead.";
    case host::FolderRefusal::kPlainASCIIPath:
      return "FiveM/RedM (txAdmin) cannot run in this folder because its path is not plain "
             "ASCII:\n  " +
             c.folder +
             "\nAccents and other non-English characters in the account name are not "
             "supported. Use a folder such as C:\\Kestrova Servers; Kestrova suggests one "
             "automatically.";
    case host::FolderRefusal::kNoParent:
      return std::string(kFolderNoParent);
    case host::FolderRefusal::kOccupied:
      return std::string(kFolderNotEmpty);
    case host::FolderRefusal::kNoServerHere:
      return c.why;
    case host::FolderRefusal::kNone:
      break;
  }
  return "";
}

}  // namespace

void CreateRoutes::handleCreateServer(net::Request& req, net::ResponseWriter& w, const Caller&) {
  auto parsed = parseCreateRequest(req.body);
  if (!parsed) return writeError(w, 400, "Invalid request body.");
  CreateRequest r = std::move(*parsed);
  const std::string slug = base::ToLower(base::TrimSpace(r.slug));
  std::string name(base::TrimSpace(r.name));
  const std::string requested_path(base::TrimSpace(r.path));
  std::string folder = requested_path;
  std::int64_t port = r.port;
  bool enhanced = r.enhanced;
  bool tx_admin = r.tx_admin;
  std::string runtime_folder = r.artifact_path;

  if (r.import_existing) {
    if (!games::IsCfx(slug)) {
      return writeError(w, 400, "Importing isn't available for this game yet.");
    }
    auto first = local::InspectFXImport(slug, requested_path, r.artifact_path);
    if (!first.OK) return writeError(w, 400, first.Error);
    folder = first.RootPath;
    if (first.Port > 0) port = first.Port;
    enhanced = first.Enhanced;
    tx_admin = !first.Profile.empty();
    runtime_folder = first.ArtifactPath;
  }
  if (r.game_id <= 0 || slug.empty()) return writeError(w, 400, "Game is required.");
  if (!createSupported(slug))
    return writeError(w, 400, "This game can't be created from the panel.");
  if (name.empty()) name = slug;

  const bool modpack = games::IsMinecraftJava(slug) && !base::TrimSpace(r.modpack_source).empty() &&
                       !base::TrimSpace(r.modpack_id).empty();
  const std::string version(base::TrimSpace(r.version));
  const std::string bot_token(base::TrimSpace(r.bot_token));
  // What the checks made on disk, taken back when a later check refuses; the hold of the folder
  // ends with the request, whichever way it ends.
  host::CreateSite site;

  if (games::IsDiscordBot(slug)) {
    port = 0;
    folder = BotDefaultPath(name);
    if (!host::DiscordLinked(w.Ctx(), *host_.Client())) {
      return writeError(w, 400,
                        "Connect your Discord account first. Open the app: Settings → "
                        "Integrations → Discord.");
    }
    if (bot_token.empty()) return writeError(w, 400, "Bot token is required.");
    auto id = ResolveBotIdentity(w.Ctx(), opts_.discord_api_url, bot_token);
    if (!id) return writeError(w, 400, id.error().What());
    // Two bots of one name created at once get a folder each.
    if (host::PrepareCreateSite(host_.Creates(), folder, false, host::Parents::kAnyMissing, true,
                                site) != host::FolderRefusal::kNone) {
      return writeError(w, 400, "Couldn't resolve the installation folder.");
    }
    folder = site.Folder();
  } else {
    if (port < 1 || port > 65535) return writeError(w, 400, "Port must be between 1 and 65535.");
    auto checked =
        host::CheckCreateFolder(slug, folder, !r.import_existing && !r.path_explicit, &isDriveRoot);
    if (!checked.OK()) return writeError(w, 400, folderRefusalText(checked));
    folder = checked.folder;
    if (games::IsMinecraftJava(slug) && !modpack && version.empty()) {
      return writeError(w, 400, "Pick a Minecraft version.");
    }
    if (games::IsCfx(slug)) {
      if (auto st = install::CheckCfxKey(base::TrimSpace(r.cfx_key)); !st) {
        std::string text = st.error().What();
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        return writeError(w, 400, text + ".");
      }
    }
    checked.refusal = host::PrepareCreateSite(host_.Creates(), folder, r.path_explicit,
                                              host::Parents::kOneMissing, !r.import_existing, site);
    if (!checked.OK()) return writeError(w, 400, folderRefusalText(checked));
    if (site.Holds()) folder = site.Folder();
  }

  auto games = host_.Client()->GetGames(w.ServerCtx());
  if (!games || !games->OK()) {
    site.Undo();
    return writeError(w, 502, "Failed to load games.");
  }
  auto game = std::find_if(games->games.begin(), games->games.end(),
                           [&](const api::Game& g) { return g.id.Int() == r.game_id; });
  if (game == games->games.end() || game->slug != slug) {
    site.Undo();
    return writeError(w, 400, "Unknown game.");
  }
  if (!gameRunsHere(*game)) {
    site.Undo();
    return writeError(w, 400, "This game is not supported on this host's operating system.");
  }

  // From here on the work belongs to the host, not to the browser: it goes on to the end when
  // the request goes away (but not past the panel's shutdown), and failed writes are ignored.
  const Context& work = w.ServerCtx();
  w.SetHeader("Content-Type", "application/x-ndjson");
  w.SetHeader("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  auto line = [&w](const OrderedJson& j) {
    (void)w.Write(base::DumpJson(j) + "\n");
    (void)w.Flush();
  };
  auto progress = [&line](double fraction, const std::string& msg) {
    line({{"type", "progress"}, {"pct", std::clamp(fraction, 0.0, 1.0) * 100}, {"msg", msg}});
  };

  progress(0.01, "Installing " + name + "\u2026");
  if (!requested_path.empty() && requested_path != folder) {
    progress(0.01, "Installing into " + folder);
  }

  host::CreateOrder order{.crossplay = r.crossplay,
                          .tx_admin = tx_admin,
                          .import_existing = r.import_existing,
                          .import_runtime = runtime_folder};
  install::Options& o = order.install;
  o.name = name;
  o.game = *game;
  o.path = folder;
  o.port = static_cast<int>(port);
  o.minecraft_loader = r.loader;
  o.minecraft_version = version;
  if (modpack) {
    o.modpack = install::ModpackItem{.source = std::string(base::TrimSpace(r.modpack_source)),
                                     .external_id = std::string(base::TrimSpace(r.modpack_id)),
                                     .slug = std::string(base::TrimSpace(r.modpack_slug)),
                                     .name = std::string(base::TrimSpace(r.modpack_name))};
  }
  o.web_framework = r.web_framework;
  o.cfx_key = std::string(base::TrimSpace(r.cfx_key));
  o.bot_token = bot_token;
  o.fivem_enhanced = enhanced && games::HasFxEdition(slug);
  auto done = host::RunCreate(work, work, *opts_.installer, *host_.Client(), &host_,
                              std::move(order), site, {.install = progress, .step = progress},
                              {.reading_import = "Reading the existing server",
                               .crossplay = "Installing Bedrock cross-play support\u2026",
                               .registering = "Registering server\u2026"});
  if (done.error) {
    line({{"type", "done"}, {"ok", false}, {"error", browserErrorText(done.error->What())}});
    return;
  }
  line({{"type", "done"},
        {"ok", true},
        {"serverId", done.server.id},
        {"name", name},
        {"warning", done.server.warning}});
}

}  // namespace kv::webpanel::detail
