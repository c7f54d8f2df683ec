#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "catalogue/detail/files.h"
#include "catalogue/detail/sources.h"
#include "install/detail/steamcmd.h"
#include "install/steam.h"
#include "platform/cachedir.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "sources/url.h"
#include "sources/values.h"

namespace kv::catalogue::detail {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWorkshopAppID = "1281930";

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
  if (fileExists((fs::path(shared) / "steamcmd.exe").string())) return Ok();
  if (auto st = platform::MkdirAll(shared, platform::kSharedDirMode); !st) return st;
  auto zip = s.http.DownloadTemp(
      ctx, sources::TrimSlash(s.settings.steamcmd_url) + "/client/installer/steamcmd.zip",
      "steamcmd", ".zip");
  if (!zip) return Fail(zip.error());
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove{*zip};
  auto dir = platform::ConfinedDir::Open(shared);
  if (!dir) return Fail(dir.error());
  // Unpacked whole and beneath the folder; the program keeps the mode its archive gives it.
  return archive::ExtractAllBeneath(*zip, *dir,
                                    {.format = archive::Format::kZip,
                                     .label = "zip",
                                     .links = archive::Links::kAsFile,
                                     .limits = s.ExtractLimits(),
                                     .ctx = ctx});
}

Result<std::string> downloadWorkshopItem(const Services& s, const Context& ctx,
                                         const std::string& shared, const std::string& id) {
  auto [bounded, cancel] = WithTimeout(ctx, s.settings.workshop_timeout);
  const std::string run = install::SteamPathFor(shared);
  if (run.empty() || !base::IsPrintableASCII(run)) return Fail(workshopAsciiError(shared));
  // The id and every other word are separate arguments; nothing passes through a shell.
  (void)install::detail::runSteamCMDStreaming(
      bounded,
      {.program = (fs::path(run) / "steamcmd.exe").string(),
       .args = {"+login", "anonymous", "+workshop_download_item", std::string(kWorkshopAppID), id,
                "+quit"},
       .dir = run},
      nullptr);
  cancel();
  const std::string content =
      (fs::path(shared) / "steamapps" / "workshop" / "content" / std::string(kWorkshopAppID) / id)
          .string();
  auto info = platform::StatPath(content, /*follow_links=*/false);
  if (!info || info->type != platform::FileType::kDir) {
    return Fail("steamcmd did not produce the mod content");
  }
  return content;
}

// A copy that never follows a link put where the copy goes.
Status workshopCopy(const std::string& from, const std::string& dir_path, const std::string& name) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: cannot read it", from));
  auto dir = platform::ConfinedDir::Open(dir_path);
  if (!dir) return Fail(dir.error());
  auto out = dir->Create(name, platform::kSharedFileMode);
  if (!out) return Fail(out.error());
  char buf[64 * 1024];
  Status copied = Ok();
  while (copied && in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) copied = out->WriteAll({buf, static_cast<size_t>(in.gcount())});
  }
  if (copied && in.bad()) copied = Fail(fmt::format("read {}: failed", from));
  auto closed = out->Close();
  if (!copied) return copied;
  return closed;
}

// One change of Mods/enabled.json at a time per server folder.
Result<platform::FileLock> workshopLock(const std::string& root) {
  return platform::FileLock::Acquire((fs::path(root) / ".kestrova-terraria-mods.lock").string());
}

std::vector<std::string> readTerrariaEnabled(const std::string& mods) {
  auto text = platform::ReadFile((fs::path(mods) / "enabled.json").string());
  if (!text) return {};
  auto json = base::ParseJson(*text);
  if (!json || !json->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *json) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

void writeTerrariaEnabled(const std::string& mods, const std::vector<std::string>& names) {
  (void)platform::WriteFileMode((fs::path(mods) / "enabled.json").string(),
                                base::Json(names).dump(2), platform::kSharedFileMode);
}

}  // namespace

std::string sharedSteamCmdDir(const Settings& settings) {
  if (!settings.steamcmd_dir.empty()) return settings.steamcmd_dir;
  std::string cache = platform::UserCacheDir();
  if (cache.empty()) cache = platform::TempDir();
  return (fs::path(cache) / "Kestrova" / "steamcmd").string();
}

std::string newestTmod(const std::string& item_dir, std::string_view item_id) {
  std::vector<fs::path> files;
  workshopWalk(item_dir, files, 0);
  std::optional<WorkshopRank> best;
  std::string choice;
  const fs::path top = fs::path(item_dir).lexically_normal();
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
  auto lock =
      platform::FileLock::Acquire((fs::path(shared) / ".kestrova-workshop.lock").string(),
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

  const std::string mods = (fs::path(root) / "Mods").string();
  if (auto st = platform::MkdirAll(mods, platform::kSharedDirMode); !st) return Fail(st.error());
  const std::string file = fs::path(tmod).filename().string();
  if (auto st = workshopCopy(tmod, mods, file); !st) return Fail(st.error());
  const std::string name = file.ends_with(".tmod") ? file.substr(0, file.size() - 5) : file;
  if (auto enabled = workshopLock(root)) {
    auto names = readTerrariaEnabled(mods);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
      writeTerrariaEnabled(mods, names);
    }
  }
  return InstallResult{
      .file_path = "Mods/" + file, .plugin_type = "terraria-mod", .version = item.version};
}

void removeTerrariaEnabled(const std::string& root, std::string_view name) {
  auto lock = workshopLock(root);
  if (!lock) return;
  const std::string mods = (fs::path(root) / "Mods").string();
  auto names = readTerrariaEnabled(mods);
  if (std::erase(names, std::string(name)) > 0) writeTerrariaEnabled(mods, names);
}

}  // namespace kv::catalogue::detail
