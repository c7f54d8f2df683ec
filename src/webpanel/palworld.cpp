// A Palworld server's worlds: the worlds the game saved on this PC beside the one the server
// loads, importing a world into the server, and moving a former co-op host's character onto the
// player id the dedicated server gave them. The save tools do the file work; an import and a
// fix run while holding the server's lifecycle lock, so a start waits for them and two of them
// never run at once.
#include "webpanel/detail/palworld.h"

#include <filesystem>
#include <functional>

#include "base/strings.h"
#include "games/catalogue.h"
#include "local/manager.h"
#include "local/pidstore.h"
#include "local/process.h"
#include "palworld/hostfix.h"
#include "palworld/worlds.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPalworldBusy =
    "This server is busy with another start, stop or change. Try again when it has finished.";

base::OrderedJson palworldTime(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return nullptr;
  return local::FormatRFC3339Nano(*t);
}

base::OrderedJson worldJSON(const palworld::LocalWorld& w) {
  return {{"guid", w.guid},
          {"path", w.path},
          {"lastPlayed", palworldTime(w.last_played)},
          {"sizeBytes", w.size_bytes},
          {"sizeText", palworld::FormatSize(w.size_bytes)},
          {"players", w.player_count}};
}

base::OrderedJson currentWorldJSON(const std::string& folder) {
  auto current = palworld::CurrentServerWorld(folder);
  return current ? worldJSON(*current) : base::OrderedJson(nullptr);
}

// The child folders of a folder (links are not followed) in name order; none when it cannot be
// listed.
std::vector<fs::path> palworldChildFolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (fs::is_directory(it->symlink_status(st)) && !st) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

// The one world folder at most two levels below `folder` (never inside a world), or "".
std::string resolveSingleNestedWorld(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& child : palworldChildFolders(folder)) {
    if (palworld::LooksLikeWorldFolder(child.string())) {
      found.push_back(child.string());
      continue;
    }
    for (const auto& grandchild : palworldChildFolders(child)) {
      if (palworld::LooksLikeWorldFolder(grandchild.string())) found.push_back(grandchild.string());
    }
  }
  return found.size() == 1 ? found.front() : "";
}

// The request's guildFix: true unless the body holds false (keys matched without regard to
// case, the last boolean wins).
bool palworldGuildFix(const base::OrderedJson& body) {
  bool fix = true;
  for (const auto& [k, v] : body.items()) {
    if (base::EqualFold(k, "guildFix") && v.is_boolean()) fix = v.get<bool>();
  }
  return fix;
}

// Runs `work` while the server is stopped, holding its lifecycle lock; false, with the reply
// written, when the server runs or another lifecycle operation holds it.
bool palworldWhileStopped(host::Host& host, std::int64_t id, std::string_view running_text,
                          net::ResponseWriter& w, const std::function<void()>& work) {
  auto p = host.EnsureSession(id);
  if (!p) {
    writeError(w, 503, "No session.");
    return false;
  }
  bool ran = false;
  (void)p->WithStopped([&] {
    ran = true;
    work();
    return Ok();
  });
  if (ran) return true;
  writeError(w, 409, p->IsRunning() ? running_text : kPalworldBusy);
  return false;
}

}  // namespace

PalworldRoutes::PalworldRoutes(host::Host& host) : host_(host) {}

void PalworldRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/palworld/worlds", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handlePalworldWorlds(req, w, caller); });
  t.Add("POST /api/server/{id}/palworld/import", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handlePalworldImport(req, w, caller); });
  t.Add("GET /api/server/{id}/palworld/hostfix", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handlePalworldHostFixGet(req, w, caller); });
  t.Add("POST /api/server/{id}/palworld/hostfix", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handlePalworldHostFixApply(req, w, caller); });
}

std::optional<PalworldRoutes::Target> PalworldRoutes::palworldTarget(const Caller& caller,
                                                                     net::ResponseWriter& w) {
  auto server = host_.ServerByID(caller.id);
  const games::Game* game =
      server ? games::Find(server->game_slug) : nullptr;
  if (game == nullptr || !game->palworld_tools) {
    writeError(w, 400, "Not a Palworld server.");
    return std::nullopt;
  }
  return Target{.id = caller.id, .folder = server->path};
}

void PalworldRoutes::handlePalworldWorlds(net::Request&, net::ResponseWriter& w,
                                          const Caller& caller) {
  auto target = palworldTarget(caller, w);
  if (!target) return;
  base::OrderedJson worlds = base::OrderedJson::array();
  for (const auto& world : palworld::FindLocalWorlds()) worlds.push_back(worldJSON(world));
  writeJSON(w, 200,
            {{"current", currentWorldJSON(target->folder)},
             {"worlds", std::move(worlds)},
             {"saveRoot", palworld::LocalSaveRoot()}});
}

void PalworldRoutes::handlePalworldImport(net::Request& req, net::ResponseWriter& w,
                                          const Caller& caller) {
  auto target = palworldTarget(caller, w);
  if (!target) return;
  constexpr std::string_view kRunning = "Stop the server before importing a world.";
  if (host_.IsRunning(target->id)) return writeError(w, 409, kRunning);
  std::string path(base::TrimSpace(bodyText(lenientBody(req), "path")));
  if (path.empty()) return writeError(w, 400, "No world folder given.");
  std::string world = palworld::LooksLikeWorldFolder(path) ? path : resolveSingleNestedWorld(path);
  if (world.empty()) {
    return writeError(w, 400, "No Palworld world in that folder (no Level.sav inside).");
  }
  std::optional<Result<palworld::Imported>> imported;
  if (!palworldWhileStopped(host_, target->id, kRunning, w,
                            [&] { imported = palworld::Migrate(world, target->folder); })) {
    return;
  }
  if (!*imported) return writeError(w, 400, imported->error().What());
  const auto& done = **imported;
  writeJSON(w, 200,
            {{"ok", true},
             {"guid", done.guid},
             {"players", done.players},
             {"backedUp", !done.backup.empty()},
             {"warning",
              "The world was imported. Everyone except the co-op host keeps their character. The "
              "host was bound to the local session, so they will join as a new character."},
             {"current", currentWorldJSON(target->folder)}});
}

void PalworldRoutes::handlePalworldHostFixGet(net::Request&, net::ResponseWriter& w,
                                              const Caller& caller) {
  auto target = palworldTarget(caller, w);
  if (!target) return;
  auto report = palworld::Inspect(target->folder);
  base::OrderedJson candidates = base::OrderedJson::array();
  for (const auto& c : report.candidates) {
    candidates.push_back({{"guid", c.guid},
                          {"lastWrite", local::FormatRFC3339Nano(c.last_write)},
                          {"sizeBytes", c.size_bytes}});
  }
  writeJSON(w, 200,
            {{"available", report.available},
             {"reason", report.reason},
             {"worldGuid", report.world_guid},
             {"candidates", std::move(candidates)}});
}

void PalworldRoutes::handlePalworldHostFixApply(net::Request& req, net::ResponseWriter& w,
                                                const Caller& caller) {
  auto target = palworldTarget(caller, w);
  if (!target) return;
  constexpr std::string_view kRunning = "Stop the server before fixing the host character.";
  if (host_.IsRunning(target->id)) return writeError(w, 409, kRunning);
  auto body = lenientBody(req);
  std::string id(base::TrimSpace(bodyText(body, "guid")));
  bool guild_fix = palworldGuildFix(body);
  std::optional<Result<palworld::HostFix>> fixed;
  if (!palworldWhileStopped(host_, target->id, kRunning, w, [&] {
        fixed = palworld::ApplyHostFix(target->folder, id, guild_fix);
      })) {
    return;
  }
  if (!*fixed) return writeError(w, 400, fixed->error().What());
  writeJSON(w, 200,
            {{"ok", true},
             {"guid", (*fixed)->guid},
             {"guildFieldsPatched", (*fixed)->guild_fields_patched},
             {"backedUp", !(*fixed)->backup.empty()}});
}

}  // namespace kv::webpanel::detail
