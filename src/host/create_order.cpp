#include "host/create_order.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/strings.h"
#include "games/catalogue.h"
#include "games/steam.h"
#include "host/host.h"
#include "install/crossplay.h"
#include "install/steam.h"
#include "local/fx.h"
#include "platform/file_modes.h"
#include "platform/paths.h"

namespace kv::host {

namespace fs = std::filesystem;

namespace {

std::string parentOf(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return platform::PathFromUTF8(path).parent_path().string();
}

bool isFolder(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(platform::PathFromUTF8(p), ec) && !ec;
}

bool emptyFolder(const std::string& p) {
  std::error_code ec;
  return fs::is_empty(platform::PathFromUTF8(p), ec) && !ec;
}

}  // namespace

FolderCheck CheckCreateFolder(std::string_view slug, const std::string& path, bool automatic,
                              bool (*drive_root)(std::string_view)) {
  FolderCheck out;
  auto refuse = [&out](FolderRefusal r) {
    out.refusal = r;
    return out;
  };
  // Refused before any folder is chosen or made.
  if (auto none = games::NoServerOn(base::ToLower(base::TrimSpace(slug)), games::ThisSystem());
      !none.empty()) {
    out.why = std::move(none);
    return refuse(FolderRefusal::kNoServerHere);
  }
  auto resolved = install::ResolveCreatePath(slug, path, automatic);
  if (!resolved) {
    out.why = resolved.error().What();
    return refuse(FolderRefusal::kUnresolved);
  }
  out.folder = *resolved;
  if (out.folder.empty()) return refuse(FolderRefusal::kNoFolder);
  if (drive_root(out.folder)) return refuse(FolderRefusal::kDriveRoot);
  if (install::IsSteamGame(slug) && !install::SteamPathWillWork(out.folder)) {
    return refuse(FolderRefusal::kSteamPath);
  }
  if (install::RequiresPlainASCIIPath(slug) && !base::IsPrintableASCII(out.folder)) {
    return refuse(FolderRefusal::kPlainASCIIPath);
  }
  return out;
}

bool FolderTaken(CreateFolders& folders, const std::string& folder) {
  return folders.Held(folder) || install::PathOccupied(folder);
}

bool GameRunsHere(const api::Game& g) {
  if (!games::NoServerOn(base::ToLower(base::TrimSpace(g.slug)), games::ThisSystem()).empty()) {
    return false;
  }
  return g.platform_windows.Int() != 0 ||
         (g.platform_linux.Int() == 0 && g.platform_macos.Int() == 0);
}

bool DiscordLinked(const Context& ctx, api::Client& client) {
  auto st = client.DiscordStatus(ctx);
  return st && st->OK() && st->connected;
}

const std::string& CreateSite::Folder() const {
  static const std::string none;
  return hold_ ? hold_->Path() : none;
}

void CreateSite::Undo() {
  std::error_code ec;
  if (hold_ && hold_->Created()) fs::remove(platform::PathFromUTF8(hold_->Path()), ec);
  for (const auto& p : made_parents_) fs::remove(platform::PathFromUTF8(p), ec);
  made_parents_.clear();
  hold_.reset();
}

void CreateSite::DropEmpty() {
  std::error_code ec;
  if (hold_ && hold_->Created() && emptyFolder(hold_->Path())) {
    fs::remove(platform::PathFromUTF8(hold_->Path()), ec);
  }
  for (const auto& p : made_parents_) {
    if (!emptyFolder(p)) break;
    fs::remove(platform::PathFromUTF8(p), ec);
  }
}

FolderRefusal PrepareCreateSite(CreateFolders& folders, const std::string& folder, bool exact,
                                Parents parents, bool reserve, CreateSite& site) {
  if (parents == Parents::kOneMissing && parentOf(folder).empty()) return FolderRefusal::kNoParent;
  std::vector<std::string> missing;  // deepest first
  for (std::string p = parentOf(folder); !p.empty() && !isFolder(p); p = parentOf(p)) {
    if (!missing.empty() && missing.back() == p) break;  // the root itself
    missing.push_back(p);
  }
  // One missing level is made, not more: a typo in a folder further up is refused.
  if (parents == Parents::kOneMissing && missing.size() > 1) return FolderRefusal::kNoParent;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    if (!fs::create_directory(platform::PathFromUTF8(*it), ec) || ec) {
      if (parents == Parents::kOneMissing) {
        site.Undo();
        return FolderRefusal::kNoParent;
      }
      break;
    }
    (void)platform::SetMode(*it, platform::kSharedDirMode);
    site.made_parents_.insert(site.made_parents_.begin(), *it);
  }
  if (reserve) {
    site.hold_ = folders.Reserve(folder, exact);
    if (!site.hold_) {
      site.Undo();
      return FolderRefusal::kOccupied;
    }
  }
  return FolderRefusal::kNone;
}

CreateOutcome RunCreate(const Context& work, const Context& account,
                        const install::Installer& installer, api::Client& client, Host* catalogue,
                        CreateOrder order, CreateSite& site, const CreateProgress& progress,
                        const CreateStepTexts& texts) {
  install::Options& o = order.install;
  const std::string slug = base::ToLower(o.game.slug);
  const std::string folder = o.path;
  auto step = [&](double fraction, const std::string& text) {
    if (progress.step) progress.step(fraction, text);
  };
  CreateOutcome out;
  const std::string loader = base::ToLower(base::TrimSpace(o.minecraft_loader));
  const bool crossplay = order.crossplay && games::IsMinecraftJava(slug) && !o.modpack &&
                         (loader == "paper" || loader == "purpur");
  // The record is built once the outcome is known, whole: GCC's -O3 cannot follow a member that
  // one branch assigns and the other moves into.
  install::InstallResult result;
  bool tx_admin = order.tx_admin;
  const bool import_existing = order.import_existing;
  std::optional<install::ModpackItem> modpack = o.modpack;
  const std::string name = o.name;
  const std::int64_t game_id = o.game.id.Int();
  const std::int64_t port = o.port;

  if (import_existing) {
    step(0.6, texts.reading_import);
    // Read again: the folder may have changed since the owner looked at it.
    auto found = local::InspectFXImport(slug, folder, order.import_runtime);
    if (!found.OK) {
      out.error = Error(found.Error);
      return out;
    }
    if (auto st = local::PrepareFXImport(found); !st) {
      out.error = st.error();
      return out;
    }
    if (games::HasFxEdition(slug)) result.server_type = found.Enhanced ? "Enhanced" : "Legacy";
    tx_admin = !found.Profile.empty() || tx_admin;
  } else {
    // The installer makes the folder when the hold could not.
    auto installed = installer.Install(work, progress.install, std::move(o));
    if (!installed) {
      site.DropEmpty();
      out.error = installed.error();
      return out;
    }
    result = std::move(*installed);
  }
  const NewServer rec{.name = name,
                      .game_id = game_id,
                      .slug = slug,
                      .folder = folder,
                      .port = port,
                      .installed = std::move(result),
                      .modpack = std::move(modpack),
                      .tx_admin = tx_admin,
                      .existing_folder = import_existing};

  std::string warning;
  if (crossplay) {
    step(0.96, texts.crossplay);
    if (auto st = install::InstallBedrockCrossplay(installer, work, folder); !st) {
      warning = st.error().What();
    }
  }

  step(0.98, texts.registering);
  auto registered = RegisterNewServer(account, client, catalogue, rec);
  if (!registered) {
    out.error = registered.error();
    out.installed = true;
    return out;
  }
  out.server = std::move(*registered);
  if (!warning.empty()) {
    out.server.warning = out.server.warning.empty() ? warning : warning + "\n" + out.server.warning;
  }
  return out;
}

}  // namespace kv::host
