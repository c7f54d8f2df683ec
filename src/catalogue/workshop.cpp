#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "archive/archive.h"
#include "base/strings.h"
#include "catalogue/detail/files.h"
#include "catalogue/detail/sources.h"
#include "games/steam.h"
#include "install/detail/steamcmd.h"
#include "install/steam.h"
#include "platform/cachedir.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"
#include "sources/url.h"
#include "sources/values.h"

namespace kv::catalogue::detail {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWorkshopAppID = games::kTModLoaderWorkshopApp;

std::optional<std::int64_t> workshopID(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

// A dotted folder name as a list of numbers; a part that is no number counts as 0. Each part is
// kept as digits without leading zeros, so no folder name can overflow a counter.
using WorkshopRank = std::vector<std::string>;

WorkshopRank workshopRankOf(std::string_view dotted) {
  WorkshopRank rank;
  for (const auto& part : base::Split(dotted, '.')) {
    const bool digits = !part.empty() && std::all_of(part.begin(), part.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    std::string n = digits ? part.substr(std::min(part.find_first_not_of('0'), part.size())) : "";
    rank.push_back(n.empty() ? "0" : n);
  }
  return rank;
}

bool workshopRankLess(const WorkshopRank& a, const WorkshopRank& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const std::string& x, const std::string& y) {
                                        return x.size() != y.size() ? x.size() < y.size() : x < y;
                                      });
}

// Every .tmod file below `dir` in name order, links passed over.
void workshopWalk(const fs::path& dir, std::vector<fs::path>& out, int depth) {
  if (depth > 32) return;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (e.is_symlink(ec)) continue;
    if (e.is_directory(ec)) {
      workshopWalk(e.path(), out, depth + 1);
    } else if (e.is_regular_file(ec) &&
               base::ToLower(e.path().filename().string()).ends_with(".tmod")) {
      out.push_back(e.path());
    }
  }
}

std::string workshopAsciiError(const std::string& folder) {
  return "SteamCMD cannot work in this folder because its path is not plain ASCII:\n  " + folder +
         "\nThis is a SteamCMD limitation (accents and other non-English characters, usually from "
         "the account name). Create this server in a folder such as C:\\Kestrova instead.";
}

Status ensureSteamCmd(const Services& s, const Context& ctx, const std::string& shared) {
  const games::SteamCmdPackage& pkg = games::SteamCmdFor(s.settings.system);
  if (auto st = platform::MkdirAll(shared, platform::kSharedDirMode); !st) return st;
  auto dir = platform::ConfinedDir::Open(shared);
  if (!dir) return Fail(dir.error());
  if (auto have = dir->Stat(pkg.program); have && have->type == platform::FileType::kFile) {
    return Ok();
  }
  auto download = s.http.DownloadTemp(
      ctx, sources::TrimSlash(s.settings.steamcmd_url) + std::string(pkg.download), "steamcmd",
      pkg.tarball ? ".tar.gz" : ".zip");
  if (!download) return Fail(download.error());
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() {
      std::error_code ec;
      fs::remove(platform::PathFromUTF8(path), ec);
    }
  } remove{*download};
  // Unpacked whole and beneath the folder; the program keeps the mode its archive gives it.
  if (auto st = archive::ExtractAllBeneath(
          *download, *dir,
          {.format = pkg.tarball ? archive::Format::kTar : archive::Format::kZip,
           .label = pkg.tarball ? "tar" : "zip",
           .links = archive::Links::kAsFile,
           .limits = s.ExtractLimits(),
           .ctx = ctx});
      !st) {
    return st;
  }
  return install::detail::markSteamCMDExecutable(*dir, pkg);
}

Result<std::string> downloadWorkshopItem(const Services& s, const Context& ctx,
                                         const std::string& shared, const std::string& id) {
  const games::SteamCmdPackage& pkg = games::SteamCmdFor(s.settings.system);
  auto [bounded, cancel] = WithTimeout(ctx, s.settings.workshop_timeout);
  const std::string run = install::SteamPathFor(shared);
  if (run.empty() || !base::IsPrintableASCII(run)) return Fail(workshopAsciiError(shared));
  // The id and every other word are separate arguments; nothing passes through a shell.
  (void)install::detail::runSteamCMDRestarting(
      bounded,
      {.program = (platform::PathFromUTF8(run) / pkg.program).string(),
       .args = {"+@sSteamCmdForcePlatformType", std::string(pkg.platform_type), "+login",
                "anonymous", "+workshop_download_item", std::string(kWorkshopAppID), id, "+quit"},
       .dir = run},
      nullptr);
  cancel();
  const std::string content = (platform::PathFromUTF8(shared) / "steamapps" / "workshop" /
                               "content" / std::string(kWorkshopAppID) / id)
                                  .string();
  auto info = platform::StatPath(content, /*follow_links=*/false);
  if (!info || info->type != platform::FileType::kDir) {
    return Fail("steamcmd did not produce the mod content");
  }
  return content;
}

// One change of Mods/enabled.json at a time per server folder.
Result<platform::FileLock> workshopLock(const std::string& root) {
  return platform::FileLock::Acquire(
      (platform::PathFromUTF8(root) / ".kestrova-terraria-mods.lock").string());
}

constexpr size_t kEnabledCap = 1 << 20;

// Mods/enabled.json of the server folder `root`, read beneath it (never through a link).
std::vector<std::string> readTerrariaEnabled(const std::string& root) {
  auto text = platform::ReadInFolder(root, "Mods/enabled.json", kEnabledCap);
  if (!text) return {};
  auto json = base::ParseJsonBounded(*text);
  if (!json || !json->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *json) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

void writeTerrariaEnabled(const std::string& root, const std::vector<std::string>& names) {
  (void)platform::ReplaceInFolder(root, "Mods/enabled.json", base::Json(names).dump(2), platform::kSharedFileMode);
}

}  // namespace

std::string sharedSteamCmdDir(const Settings& settings) {
  if (!settings.steamcmd_dir.empty()) return settings.steamcmd_dir;
  std::string cache = platform::UserCacheDir();
  if (cache.empty()) cache = platform::TempDir();
  return (platform::PathFromUTF8(cache) / "Kestrova" / "steamcmd").string();
}

std::string newestTmod(const std::string& item_dir, std::string_view item_id) {
  std::vector<fs::path> files;
  workshopWalk(item_dir, files, 0);
  std::optional<WorkshopRank> best;
  std::string choice;
  const fs::path top = platform::PathFromUTF8(item_dir).lexically_normal();
  for (const auto& f : files) {
    const fs::path parent = f.parent_path().lexically_normal();
    WorkshopRank rank =
        parent == top ? workshopRankOf(item_id) : workshopRankOf(parent.filename().string());
    if (!best || !workshopRankLess(rank, *best)) {
      best = std::move(rank);
      choice = f.string();
    }
  }
  return choice;
}

Result<std::vector<CatalogueItem>> searchSteamWorkshopTerraria(const Services& s,
                                                               const Context& ctx,
                                                               std::string_view query, int limit) {
  const std::string key(base::TrimSpace(s.settings.steam_web_api_key));
  if (key.empty()) {
    return Fail(
        "Steam Workshop search needs a Steam Web API key; set STEAM_WEB_API_KEY and try again");
  }
  const bool searching = !base::TrimSpace(query).empty();
  std::vector<std::pair<std::string, std::string>> params = {
      {"key", key},
      {"appid", std::string(kWorkshopAppID)},
      {"query_type", searching ? "9" : "0"},
      {"numperpage", std::to_string(std::clamp(limit, 1, 50))},
      {"page", "1"},
      {"return_metadata", "true"},
      {"return_short_description", "true"},
      {"return_previews", "true"}};
  if (searching) params.emplace_back("search_text", std::string(query));
  base::Json reply;
  if (auto st =
          s.http.GetJSON(ctx,
                         sources::TrimSlash(s.settings.steam_api_url) +
                             "/IPublishedFileService/QueryFiles/v1/?" + sources::FormEncode(params),
                         reply);
      !st) {
    // The address carries the key; it never reaches a message.
    std::string why = st.error().What();
    for (size_t at; (at = why.find(key)) != std::string::npos;) why.replace(at, key.size(), "***");
    return Fail("Steam Workshop is temporarily unreachable: " + why);
  }
  std::vector<CatalogueItem> out;
  const base::Json* response = sources::Member(reply, "response");
  const base::Json* files =
      response != nullptr ? sources::Member(*response, "publishedfiledetails") : nullptr;
  if (files == nullptr || !files->is_array()) return out;
  for (const auto& f : *files) {
    const std::string id = sources::Text(f, "publishedfileid");
    if (sources::Int(f, "result") != 1 || sources::Bool(f, "banned") || id.empty()) continue;
    out.push_back(
        {.source = "steamworkshop",
         .external_id = id,
         .slug = id,
         .name = sources::Text(f, "title"),
         .description = sources::Text(f, "short_description"),
         .icon_url = sources::Text(f, "preview_url"),
         .downloads = sources::Int(f, "subscriptions"),
         .content_type = "terraria-mod",
         .website_url = sources::TrimSlash(s.settings.steam_community_url) +
                        "/sharedfiles/filedetails/?id=" + sources::EscapePathSegment(id)});
  }
  return out;
}

Result<InstallResult> installTerrariaWorkshopMod(const Services& s, const Context& ctx,
                                                 const std::string& root,
                                                 const CatalogueItem& item) {
  auto parsed = workshopID(base::TrimSpace(item.external_id));
  if (!parsed) return Fail("invalid Workshop id");
  const std::string id = std::to_string(*parsed);
  const std::string shared = sharedSteamCmdDir(s.settings);
  if (auto st = platform::MkdirAll(shared, platform::kSharedDirMode); !st) {
    return Fail(Wrap(st.error(), "could not set up steamcmd"));
  }
  // One SteamCMD at a time in the shared folder, whichever server asks.
  auto lock = platform::FileLock::Acquire(
      (platform::PathFromUTF8(shared) / ".kestrova-workshop.lock").string(),
      {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
           s.settings.workshop_timeout + std::chrono::seconds(60))});
  if (!lock) return Fail(Wrap(lock.error(), "could not set up steamcmd"));
  if (auto st = ensureSteamCmd(s, ctx, shared); !st) {
    return Fail(Wrap(st.error(), "could not set up steamcmd"));
  }
  auto content = downloadWorkshopItem(s, ctx, shared, id);
  if (!content) {
    return Fail(Wrap(content.error(), "failed to download the mod from the Steam Workshop"));
  }
  const std::string tmod = newestTmod(*content, id);
  if (tmod.empty()) return Fail("the Workshop item contains no .tmod file");
  lock->Release();

  auto mods = openBeneath(root, (platform::PathFromUTF8(root) / "Mods").string());
  if (!mods) return Fail(mods.error());
  const std::string file = platform::PathFromUTF8(tmod).filename().string();
  if (auto st = copyIntoFolder(tmod, *mods, file); !st) return Fail(st.error());
  const std::string name = file.ends_with(".tmod") ? file.substr(0, file.size() - 5) : file;
  if (auto enabled = workshopLock(root)) {
    auto names = readTerrariaEnabled(root);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
      writeTerrariaEnabled(root, names);
    }
  }
  return InstallResult{
      .file_path = "Mods/" + file, .plugin_type = "terraria-mod", .version = item.version};
}

void removeTerrariaEnabled(const std::string& root, std::string_view name) {
  auto lock = workshopLock(root);
  if (!lock) return;
  auto names = readTerrariaEnabled(root);
  if (std::erase(names, std::string(name)) > 0) writeTerrariaEnabled(root, names);
}

}  // namespace kv::catalogue::detail
