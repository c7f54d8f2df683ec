// The one request that creates a server: its checks, then a stream of JSON lines while the
// server is installed (or an FX folder adopted) and registered with the account.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "install/crossplay.h"
#include "install/fivem.h"
#include "install/steam.h"
#include "local/fx.h"
#include "session/store.h"
#include "webpanel/detail/create.h"
#include "webpanel/detail/panel.h"

namespace kv::webpanel::detail {

namespace fs = std::filesystem;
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

bool plainASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 32 && u <= 126;
  });
}

std::string parentOf(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return fs::path(path).parent_path().string();
}

bool isFolder(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec) && !ec;
}

}  // namespace

void CreateRoutes::handleCreateServer(net::Request& req, net::ResponseWriter& w) {
  if (!ownerGate(req, w)) return;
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
  std::string made_parent;
  std::optional<host::CreateFolders::Hold> hold;
  auto undo = [&] {
    std::error_code ec;
    if (hold && hold->Created()) fs::remove(hold->Path(), ec);
    if (!made_parent.empty()) fs::remove(made_parent, ec);
    hold.reset();
  };

  if (games::IsDiscordBot(slug)) {
    port = 0;
    folder = BotDefaultPath(name);
    auto st = host_.Client()->DiscordStatus(w.Ctx());
    if (!st || !st->OK() || !st->connected) {
      return writeError(w, 400,
                        "Connect your Discord account first. Open the app: Settings → "
                        "Integrations → Discord.");
    }
    if (bot_token.empty()) return writeError(w, 400, "Bot token is required.");
    auto id = ResolveBotIdentity(w.Ctx(), opts_.discord_api_url, bot_token);
    if (!id) return writeError(w, 400, id.error().What());
    // Two bots of one name created at once get a folder each.
    hold = host_.Creates().Reserve(folder, false);
    if (!hold) return writeError(w, 400, "Couldn't resolve the installation folder.");
    folder = hold->Path();
  } else {
    if (port < 1 || port > 65535) return writeError(w, 400, "Port must be between 1 and 65535.");
    auto resolved =
        install::ResolveCreatePath(slug, folder, !r.import_existing && !r.path_explicit);
    if (!resolved) return writeError(w, 400, "Couldn't resolve the installation folder.");
    folder = *resolved;
    if (folder.empty()) return writeError(w, 400, "Install folder is required.");
    if (isDriveRoot(folder)) {
      return writeError(w, 400, kFolderDriveRoot);
    }
    if (install::IsSteamGame(slug) && !install::SteamPathWillWork(folder)) {
      return writeError(w, 400,
                        "SteamCMD cannot work in this folder because its path is not plain "
                        "ASCII:\n  " +
                            folder +
                            "\nThis is a SteamCMD limitation (accents and other non-English "
                            "characters, usually from the account name). Create this server in a "
                            "folder such as C:\\Kestrova instead.");
    }
    if (install::RequiresPlainASCIIPath(slug) && !plainASCII(folder)) {
      return writeError(w, 400,
                        "FiveM/RedM (txAdmin) cannot run in this folder because its path is not "
                        "plain ASCII:\n  " +
                            folder +
                            "\nAccents and other non-English characters in the account name are "
                            "not supported. Use a folder such as C:\\Kestrova Servers; Kestrova "
                            "suggests one automatically.");
    }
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
    std::string parent = parentOf(folder);
    if (!isFolder(parent)) {
      std::error_code ec;
      if (!isFolder(parentOf(parent)) || !fs::create_directory(parent, ec) || ec) {
        return writeError(w, 400, kFolderNoParent);
      }
      fs::permissions(parent, fs::perms(0755), ec);
      made_parent = parent;
    }
    if (!r.import_existing) {
      hold = host_.Creates().Reserve(folder, r.path_explicit);
      if (!hold) {
        undo();
        return writeError(w, 400, kFolderNotEmpty);
      }
      folder = hold->Path();
    }
  }

  auto games = host_.Client()->GetGames(w.ServerCtx());
  if (!games || !games->OK()) {
    undo();
    return writeError(w, 502, "Failed to load games.");
  }
  auto game = std::find_if(games->games.begin(), games->games.end(),
                           [&](const api::Game& g) { return g.id.Int() == r.game_id; });
  if (game == games->games.end() || game->slug != slug) {
    undo();
    return writeError(w, 400, "Unknown game.");
  }
  if (!gameRunsHere(*game)) {
    undo();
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
  auto progress = [&line](double pct, const std::string& msg) {
    line({{"type", "progress"}, {"pct", pct}, {"msg", msg}});
  };
  auto fail = [&line](const std::string& error) {
    line({{"type", "done"}, {"ok", false}, {"error", error}});
  };

  progress(1, "Installing " + name + "\u2026");
  if (!requested_path.empty() && requested_path != folder) {
    progress(1, "Installing into " + folder);
  }
  // An install that fails before it writes anything leaves no empty folder behind.
  auto dropEmpty = [&] {
    std::error_code ec;
    if (hold && hold->Created() && fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
    if (!made_parent.empty() && fs::is_empty(made_parent, ec) && !ec) fs::remove(made_parent, ec);
  };

  std::string game_version, server_type, warning;
  std::optional<install::ModpackResult> modpack_result;
  if (r.import_existing) {
    progress(60, "Reading the existing server");
    auto second = local::InspectFXImport(slug, folder, runtime_folder);
    if (!second.OK) return fail(second.Error);
    if (auto st = local::PrepareFXImport(second); !st) return fail(st.error().What());
    if (games::HasFxEdition(slug)) server_type = second.Enhanced ? "Enhanced" : "Legacy";
    tx_admin = !second.Profile.empty() || tx_admin;
  } else {
    {
      std::error_code ec;
      fs::create_directories(folder, ec);
    }
    install::Options o;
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
    auto adapter = [&progress](double fraction, const std::string& msg) {
      progress(std::clamp(fraction, 0.0, 1.0) * 100, msg);
    };
    auto result = opts_.installer->Install(work, adapter, std::move(o));
    if (!result) {
      dropEmpty();
      return fail(result.error().What());
    }
    game_version = result->game_version;
    server_type = result->server_type;
    modpack_result = result->modpack;
  }

  std::string loader = base::ToLower(base::TrimSpace(r.loader));
  if (r.crossplay && games::IsMinecraftJava(slug) && !modpack &&
      (loader == "paper" || loader == "purpur")) {
    progress(96, "Installing Bedrock cross-play support\u2026");
    if (auto st = install::InstallBedrockCrossplay(*opts_.installer, work, folder); !st) {
      warning = st.error().What();
    }
  }

  progress(98, "Registering server\u2026");
  host::NewServer created{.name = name,
                          .game_id = r.game_id,
                          .slug = slug,
                          .folder = folder,
                          .port = port,
                          .installed = {.game_version = game_version,
                                        .server_type = server_type,
                                        .modpack = modpack_result},
                          .tx_admin = tx_admin,
                          .existing_folder = r.import_existing};
  if (modpack) {
    created.modpack =
        install::ModpackItem{.source = std::string(base::TrimSpace(r.modpack_source)),
                             .external_id = std::string(base::TrimSpace(r.modpack_id)),
                             .slug = std::string(base::TrimSpace(r.modpack_slug)),
                             .name = std::string(base::TrimSpace(r.modpack_name))};
  }
  auto registered = host::RegisterNewServer(work, *host_.Client(), &host_, created);
  if (!registered) return fail(registered.error().What());
  if (!registered->warning.empty()) {
    warning = warning.empty() ? registered->warning : warning + "\n" + registered->warning;
  }
  line({{"type", "done"},
        {"ok", true},
        {"serverId", registered->id},
        {"name", name},
        {"warning", warning}});
}

}  // namespace kv::webpanel::detail
