#include <fmt/format.h>

#include <cctype>
#include <filesystem>

#include "base/strings.h"
#include "catalogue/detail/files.h"
#include "catalogue/detail/sources.h"
#include "games/loaders.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"
#include "sources/url.h"
#include "sources/values.h"

namespace kv::catalogue::detail {

namespace {

namespace fs = std::filesystem;

struct PalworldTemp {
  std::string path;
  ~PalworldTemp() {
    std::error_code ec;
    fs::remove(platform::PathFromUTF8(path), ec);
  }
};

std::string palSlashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// "desc" order, 1 to 50 entries; sorted by relevance with a query, by popularity without.
std::vector<std::pair<std::string, std::string>> cfBaseParams(std::string_view game_id,
                                                              std::string_view query, int limit) {
  std::vector<std::pair<std::string, std::string>> p = {
      {"gameId", std::string(game_id)},
      {"pageSize", std::to_string(std::clamp(limit, 1, 50))},
      {"sortOrder", "desc"}};
  if (!base::TrimSpace(query).empty()) {
    p.emplace_back("sortField", "6");
    p.emplace_back("searchFilter", std::string(query));
  } else {
    p.emplace_back("sortField", "2");
  }
  return p;
}

Result<base::Json> cfSearchReply(const Services& s, const Context& ctx,
                            const std::vector<std::pair<std::string, std::string>>& params) {
  base::Json reply;
  if (auto st = s.curseforge.GetJSON(
          ctx, s.curseforge.APIURL("/mods/search?" + sources::FormEncode(params)), reply);
      !st) {
    return Fail(st.error());
  }
  const base::Json* data = sources::Member(reply, "data");
  if (data == nullptr || !data->is_array()) return base::Json::array();
  return *data;
}

CatalogueItem cfItem(const base::Json& mod, std::string_view type, std::int64_t file_id) {
  const base::Json* logo = sources::Member(mod, "logo");
  const base::Json* authors = sources::Member(mod, "authors");
  const base::Json* links = sources::Member(mod, "links");
  std::string icon = logo != nullptr ? sources::Text(*logo, "url") : "";
  if (icon.empty() && logo != nullptr) icon = sources::Text(*logo, "thumbnailUrl");
  return {.source = "curseforge",
          .external_id = std::to_string(sources::Int(mod, "id")),
          .slug = sources::Text(mod, "slug"),
          .name = sources::Text(mod, "name"),
          .description = sources::Text(mod, "summary"),
          .icon_url = icon,
          .author = authors != nullptr && authors->is_array() && !authors->empty()
                        ? sources::Text(authors->front(), "name")
                        : "",
          .downloads = sources::Int(mod, "downloadCount"),
          .content_type = std::string(type),
          .website_url = links != nullptr ? sources::Text(*links, "websiteUrl") : "",
          .curseforge_file_id = file_id};
}

struct CurseForgeModFile {
  std::string file_name, url, display_name;
  sources::FileHash hash;
};

Result<CurseForgeModFile> resolveCurseForgeFile(const Services& s, const Context& ctx,
                                                std::int64_t mod, std::int64_t file) {
  base::Json reply;
  if (auto st = s.curseforge.GetJSON(
          ctx, s.curseforge.APIURL(fmt::format("/mods/{}/files/{}", mod, file)), reply);
      !st) {
    return Fail(st.error());
  }
  const base::Json* d = sources::Member(reply, "data");
  if (d == nullptr) return Fail("CurseForge sent no file details");
  CurseForgeModFile out{.file_name = sources::Text(*d, "fileName"),
                        .url = sources::Text(*d, "downloadUrl"),
                        .display_name = sources::Text(*d, "displayName")};
  if (out.url.empty()) {
    out.url = sources::TrimSlash(s.settings.curseforge_web_url) +
              fmt::format("/api/v1/mods/{}/files/{}/download", mod, file);
  }
  // CurseForge lists the file's SHA-1 (algo 1) beside its MD5.
  if (const base::Json* hashes = sources::Member(*d, "hashes");
      hashes != nullptr && hashes->is_array()) {
    for (const auto& h : *hashes) {
      if (sources::Int(h, "algo") == 1 && !sources::Text(h, "value").empty()) {
        out.hash = {.algorithm = "sha1", .hex = base::ToLower(sources::Text(h, "value"))};
      }
    }
  }
  return out;
}

bool palFileIn(const std::string& root, const std::string& rel) {
  auto info = platform::StatInFolder(root, rel);
  return info && info->type == platform::FileType::kFile;
}

// The loader in Pal/Binaries/Win64 of the Palworld server in the server folder `root`.
Status ensureUE4SS(const Services& s, const Context& ctx, const std::string& root) {
  const fs::path pal = platform::PathFromUTF8(root) / "server";
  const fs::path win64 = pal / "Pal" / "Binaries" / "Win64";
  if (palFileIn(root, "server/Pal/Binaries/Win64/ue4ss/UE4SS.dll") ||
      palFileIn(root, "server/Pal/Binaries/Win64/dwmapi.dll")) {
    return Ok();
  }
  if (auto info = platform::StatInFolder(root, "server/Pal/Binaries/Win64");
      !info || info->type != platform::FileType::kDir) {
    return Fail(
        "server files not found; install or verify the Palworld server before adding UE4SS mods");
  }
  std::string url;
  sources::FileHash hash;
  base::Json release;
  if (s.http.GetJSON(ctx,
                     sources::TrimSlash(s.settings.github_api_url) +
                         "/repos/UE4SS-RE/RE-UE4SS/releases/tags/experimental-latest",
                     release)) {
    if (const base::Json* assets = sources::Member(release, "assets");
        assets != nullptr && assets->is_array()) {
      for (const auto& a : *assets) {
        const std::string name = sources::Text(a, "name");
        if (!name.starts_with("UE4SS_v") || !base::ToLower(name).ends_with(".zip")) continue;
        url = sources::Text(a, "browser_download_url");
        const std::string digest = sources::Text(a, "digest");
        if (base::StartsWithFold(digest, "sha256:")) {
          hash = {.algorithm = "sha256", .hex = base::ToLower(digest.substr(7))};
        }
        break;
      }
    }
  }
  if (url.empty()) {
    // The fixed fallback is fetched only as the file whose digest is pinned.
    if (base::TrimSpace(s.settings.ue4ss_fallback_sha256).empty()) {
      return Fail(
          "could not find the UE4SS release on GitHub, and no SHA-256 is pinned for its fallback "
          "download");
    }
    url = sources::TrimSlash(s.settings.github_url) + s.settings.ue4ss_fallback_path;
    hash = {.algorithm = "sha256",
            .hex = base::ToLower(base::TrimSpace(s.settings.ue4ss_fallback_sha256))};
  }
  auto zip = s.http.DownloadTemp(ctx, url, "ue4ss", ".zip", hash);
  if (!zip) return Fail(zip.error());
  PalworldTemp remove{*zip};
  auto written = extractMapped(
      *zip, root, win64.string(),
      [](std::string_view name) { return std::optional(std::string(name)); },
      {.limits = s.ExtractLimits(), .ctx = ctx});
  if (!written) return Fail(written.error());
  return Ok();
}

void ensureEnabledTxt(const std::string& root, const std::string& folder) {
  auto rel =
      platform::InsideFolder(root, (platform::PathFromUTF8(folder) / "enabled.txt").string());
  if (rel && !platform::StatInFolder(root, *rel)) {
    (void)platform::ReplaceInFolder(root, *rel, "", platform::kSharedFileMode);
  }
}

// A UE4SS mod below `mods` (ue4ss/Mods) of the server folder `root`; its folder.
Result<std::string> extractUE4SSMod(const Services& s, const Context& ctx, const std::string& zip,
                                    const std::vector<archive::Entry>& entries,
                                    const std::string& root, const std::string& mods,
                                    const CatalogueItem& item) {
  const UnzipLimits limits{.limits = s.ExtractLimits(), .ctx = ctx};
  // An archive with its own ue4ss/Mods tree is laid out as that tree.
  auto inTree = [](std::string_view name) -> std::optional<std::string> {
    const auto at = base::ToLower(name).find("ue4ss/mods/");
    if (at == std::string::npos) return std::nullopt;
    std::string rest(name.substr(at + 11));
    if (rest.empty() || rest.ends_with('/')) return std::nullopt;
    return rest;
  };
  std::string tree_folder;
  for (const auto& e : entries) {
    if (auto rest = inTree(palSlashed(e.name))) {
      tree_folder = rest->substr(0, rest->find('/'));
      break;
    }
  }
  if (!tree_folder.empty()) {
    auto written = extractMapped(zip, root, mods, inTree, limits);
    if (!written) return Fail(written.error());
    const std::string folder = (platform::PathFromUTF8(mods) / tree_folder).string();
    ensureEnabledTxt(root, folder);
    return folder;
  }
  bool marked = false;
  for (const auto& e : entries) marked = marked || ue4ssMarker(e.name);
  if (!marked)
    return Fail("couldn't recognise this mod's layout (no .pak and no UE4SS Scripts/dlls)");

  std::string top;
  bool one_top = true, all_nested = true;
  for (const auto& e : entries) {
    std::string name = palSlashed(e.name);
    const size_t a = name.find_first_not_of('/');
    if (a == std::string::npos) continue;
    name = name.substr(a, name.find_last_not_of('/') - a + 1);
    const size_t slash = name.find('/');
    all_nested = all_nested && slash != std::string::npos;
    const std::string first = name.substr(0, slash);
    if (top.empty()) {
      top = first;
    } else if (first != top) {
      one_top = false;
    }
  }
  const std::string lower_top = base::ToLower(top);
  const bool wrapped = !top.empty() && one_top && all_nested && lower_top != "scripts" &&
                       lower_top != "dlls" && lower_top != "content";
  const std::string folder_name = sanitizeSegment(wrapped ? top : deriveModName(item));
  const std::string folder = (platform::PathFromUTF8(mods) / folder_name).string();
  const std::string cut = wrapped ? top + "/" : "";
  auto written = extractMapped(
      zip, root, folder,
      [&cut](std::string_view name) -> std::optional<std::string> {
        std::string rest(name);
        if (!cut.empty() && base::StartsWithFold(rest, cut)) rest.erase(0, cut.size());
        if (rest.empty() || rest.ends_with('/')) return std::nullopt;
        return rest;
      },
      limits);
  if (!written) return Fail(written.error());
  ensureEnabledTxt(root, folder);
  return folder;
}

}  // namespace

bool isPakEntry(std::string_view name_in) {
  const std::string name = palSlashed(name_in);
  if (name.ends_with('/')) return false;
  const std::string lower = base::ToLower(name);
  return lower.ends_with(".pak") || lower.ends_with(".ucas") || lower.ends_with(".utoc");
}

bool ue4ssMarker(std::string_view name_in) {
  const std::string n = base::ToLower(palSlashed(name_in));
  return n.find("/scripts/") != std::string::npos || n.find("/dlls/") != std::string::npos ||
         n.starts_with("scripts/") || n.starts_with("dlls/") || n.ends_with("/main.lua") ||
         n.ends_with("/enabled.txt") || n.ends_with("/info.json") || n == "main.lua";
}

std::string deriveModName(const CatalogueItem& item) {
  const std::string& from = base::TrimSpace(item.slug).empty() ? item.name : item.slug;
  std::string out, part;
  auto flush = [&] {
    if (part.empty()) return;
    part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
    out += part;
    part.clear();
  };
  for (char c : from) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 128 && std::isalnum(u)) {
      part += c;
    } else {
      flush();
    }
  }
  flush();
  return out.empty() ? "PalworldMod" : out;
}

Result<std::vector<CatalogueItem>> searchCurseForgePalworld(const Services& s, const Context& ctx,
                                                            std::string_view query, int limit) {
  auto data = cfSearchReply(s, ctx, cfBaseParams("85196", query, limit));
  if (!data) return Fail(data.error());
  std::vector<CatalogueItem> out;
  for (const auto& mod : *data) {
    const std::int64_t cls = sources::Int(mod, "classId");
    std::string_view type = cls == 6830                                   ? "palworld-pak"
                            : (cls == 6839 || cls == 6840 || cls == 6847) ? "palworld-ue4ss"
                                                                          : "";
    const base::Json* files = sources::Member(mod, "latestFiles");
    const std::int64_t file = files != nullptr && files->is_array() && !files->empty()
                                  ? sources::Int(files->front(), "id")
                                  : 0;
    if (type.empty() || file == 0) continue;
    out.push_back(cfItem(mod, type, file));
  }
  return out;
}

Result<std::vector<CatalogueItem>> searchCurseForgeArkAscended(const Services& s,
                                                               const Context& ctx,
                                                               std::string_view query, int limit) {
  auto params = cfBaseParams("83374", query, limit);
  params.emplace_back("classId", "6072");
  auto data = cfSearchReply(s, ctx, params);
  if (!data) return Fail(data.error());
  std::vector<CatalogueItem> out;
  for (const auto& mod : *data) {
    if (sources::Int(mod, "id") != 0) out.push_back(cfItem(mod, "ark-mod", 0));
  }
  return out;
}

Result<InstallResult> installPalworldMod(const Services& s, const Context& ctx,
                                         const std::string& root, const CatalogueItem& item) {
  auto mod = base::ParseInt(base::TrimSpace(item.external_id));
  if (!mod || *mod <= 0 || item.curseforge_file_id <= 0) return Fail("invalid CurseForge item");
  const games::LoaderBuild& ue4ss =
      games::LoaderOf(games::ModLoader::kUE4SS).On(s.settings.system);
  // Refused before anything is fetched when the catalogue already says what it is.
  if (!ue4ss.works && item.content_type == "palworld-ue4ss") return Fail(std::string(ue4ss.refusal));
  auto file = resolveCurseForgeFile(s, ctx, *mod, item.curseforge_file_id);
  if (!file) return Fail(Wrap(file.error(), "failed to resolve CurseForge file"));
  std::string ext;
  if (auto dot = file->file_name.rfind('.');
      dot != std::string::npos && file->file_name.find_first_of("/\\", dot) == std::string::npos) {
    ext = base::ToLower(file->file_name.substr(dot));
  }
  const fs::path pal = platform::PathFromUTF8(root) / "server";
  const std::string paks = (pal / "Pal" / "Content" / "Paks" / "~mods").string();
  auto done = [&](const std::string& path, std::string_view type) {
    return InstallResult{.file_path = relToServer(root, path),
                         .plugin_type = std::string(type),
                         .version = file->display_name};
  };
  if (ext == ".pak" || ext == ".ucas" || ext == ".utoc") {
    std::string name = sanitizeFileName(file->file_name);
    if (name.empty() || name == "." || name == "..") return Fail("invalid CurseForge item");
    auto dir = openBeneath(root, paks);
    if (!dir) return Fail(dir.error());
    auto temp = s.http.DownloadTemp(ctx, file->url, "palworld", ext, file->hash);
    if (!temp) return Fail(temp.error());
    PalworldTemp remove_pak{*temp};
    if (auto st = copyIntoFolder(*temp, *dir, name); !st) return Fail(st.error());
    return done((platform::PathFromUTF8(paks) / name).string(), "palworld-pak");
  }
  if (ext != ".zip") {
    return Fail(
        fmt::format("this mod ships as a {} archive; download it from {} and extract it manually",
                    ext, item.website_url));
  }
  auto zip = s.http.DownloadTemp(ctx, file->url, "palworld", ".zip", file->hash);
  if (!zip) return Fail(zip.error());
  PalworldTemp remove{*zip};
  auto entries = archive::List(*zip, archive::Format::kZip, s.ExtractLimits());
  if (!entries) return Fail(entries.error());
  if (std::any_of(entries->begin(), entries->end(),
                  [](const archive::Entry& e) { return isPakEntry(e.name); })) {
    auto written = extractMapped(*zip, root, paks,
                                 [](std::string_view name) -> std::optional<std::string> {
                                   if (!isPakEntry(name)) return std::nullopt;
                                   std::string last =
                                       sanitizeFileName(name.substr(name.rfind('/') + 1));
                                   if (last.empty()) return std::nullopt;
                                   return last;
                                 },
                                 {.limits = s.ExtractLimits(), .ctx = ctx});
    if (!written) return Fail(written.error());
    for (const auto& w : *written) {
      if (base::ToLower(w).ends_with(".pak"))
        return done((platform::PathFromUTF8(paks) / w).string(), "palworld-pak");
    }
    return done(paks, "palworld-pak");
  }
  if (!ue4ss.works) {
    const bool script_mod =
        std::any_of(entries->begin(), entries->end(), [](const archive::Entry& e) {
          return ue4ssMarker(e.name) ||
                 base::ToLower(palSlashed(e.name)).find("ue4ss/mods/") != std::string::npos;
        });
    if (!script_mod) {
      return Fail("couldn't recognise this mod's layout (no .pak and no UE4SS Scripts/dlls)");
    }
    return Fail(std::string(ue4ss.refusal));
  }
  if (auto st = ensureUE4SS(s, ctx, root); !st) return Fail(st.error());
  auto folder = extractUE4SSMod(s, ctx, *zip, *entries, root,
                                (pal / std::string(ue4ss.mods_folder)).string(), item);
  if (!folder) return Fail(folder.error());
  return done(*folder, "palworld-ue4ss");
}

}  // namespace kv::catalogue::detail
