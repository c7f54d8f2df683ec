#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "catalogue/detail/files.h"
#include "catalogue/detail/sources.h"
#include "games/loaders.h"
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

std::string ficsitSiteName(const Settings& settings) {
  std::string host = sources::HostOf(settings.ficsit_site_url);
  return host.empty() ? settings.ficsit_site_url : host;
}

// The API's scheme and host (with its port), which the targets' links are paths below.
std::string ficsitOrigin(const Settings& settings) {
  const std::string& url = settings.ficsit_api_url;
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return sources::TrimSlash(url);
  return url.substr(0, url.find('/', scheme + 3));
}

Status ficsitPost(const Services& s, const Context& ctx, const base::Json& body, base::Json& out) {
  return s.http.PostJSON(ctx, sources::TrimSlash(s.settings.ficsit_api_url) + "/v2/query", body,
                         out);
}

struct FicsitBuild {
  std::string url;
  std::string version;
};

// The latest version's build for this system's dedicated server (ficsit's "WindowsServer" and
// "LinuxServer" targets).
Result<FicsitBuild> resolveFicsitDownload(const Services& s, const Context& ctx,
                                          std::string_view ref) {
  const std::string_view target =
      games::LoaderOf(games::ModLoader::kSML).On(s.settings.system).target;
  // The reference travels as a variable, so no text of it can change the query.
  const base::Json body = {
      {"query",
       "query ($ref: ModReference!) { getModByReference(modReference: $ref) { versions(filter: "
       "{limit: 1}) { version targets { targetName link } } } }"},
      {"variables", {{"ref", std::string(ref)}}}};
  base::Json reply;
  if (auto st = ficsitPost(s, ctx, body, reply); !st) return Fail(st.error());
  const base::Json* data = sources::Member(reply, "data");
  const base::Json* mod = data != nullptr ? sources::Member(*data, "getModByReference") : nullptr;
  const base::Json* versions = mod != nullptr ? sources::Member(*mod, "versions") : nullptr;
  if (versions == nullptr || !versions->is_array() || versions->empty()) {
    return Fail("no versions found");
  }
  const base::Json& first = versions->front();
  if (const base::Json* targets = sources::Member(first, "targets");
      targets != nullptr && targets->is_array()) {
    for (const auto& t : *targets) {
      if (!base::EqualFold(sources::Text(t, "targetName"), target)) continue;
      const std::string link = sources::Text(t, "link");
      // A path on the API's own host; anything else would lead the download elsewhere.
      if (!link.starts_with('/') || link.starts_with("//")) break;
      return FicsitBuild{.url = ficsitOrigin(s.settings) + link,
                         .version = sources::Text(first, "version")};
    }
  }
  return Fail("no dedicated-server build for the latest version");
}

// Downloads a build and puts it in place of `name` in the server's FactoryGame/Mods, which keeps
// its old content until the new archive has been unpacked whole. The Mods folder is reached from
// the server folder `root` without following links.
Status downloadExtractFicsit(const Services& s, const Context& ctx, const std::string& url,
                             const std::string& root, const std::string& name) {
  auto zip = s.http.DownloadTemp(ctx, url, "ficsit", ".zip");
  if (!zip) return Fail(zip.error());
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() {
      std::error_code ec;
      fs::remove(platform::PathFromUTF8(path), ec);
    }
  } remove{*zip};
  auto dir = openBeneath(
      root, (platform::PathFromUTF8(root) / "server" / "FactoryGame" / "Mods").string());
  if (!dir) return Fail(dir.error());
  auto staging = dir->CreateTempDir("", ".kvtmp-", platform::kSharedDirMode);
  if (!staging) return Fail(staging.error());
  struct RemoveStaging {
    const platform::ConfinedDir& dir;
    const std::string& rel;
    ~RemoveStaging() { (void)dir.RemoveAll(rel); }
  } remove_staging{*dir, *staging};
  auto into = dir->Sub(*staging);
  if (!into) return Fail(into.error());
  auto written =
      extractMapped(*zip, *into,
                    [](std::string_view entry) { return std::optional(std::string(entry)); },
                    {.limits = s.ExtractLimits(), .ctx = ctx});
  if (!written) return Fail(written.error());
  if (dir->Stat(name)) {
    if (auto st = dir->RemoveAll(name); !st) return st;
  }
  return dir->Rename(*staging, name);
}

Status ensureSML(const Services& s, const Context& ctx, const std::string& root, bool force) {
  if (!force) {
    auto info = platform::StatInFolder(root, "server/FactoryGame/Mods/SML/SML.uplugin");
    if (info && info->type == platform::FileType::kFile) return Ok();
  }
  auto build = resolveFicsitDownload(s, ctx, "SML");
  if (!build || build->url.empty()) {
    return Fail("could not resolve SML (mod loader) from " + ficsitSiteName(s.settings));
  }
  return downloadExtractFicsit(s, ctx, build->url, root, "SML");
}

}  // namespace

Result<std::vector<CatalogueItem>> searchFicsitSatisfactory(const Services& s, const Context& ctx,
                                                            std::string_view query, int limit) {
  const bool searching = !base::TrimSpace(query).empty();
  std::string text = "query Search(";
  if (searching) text += "$q: String!, ";
  text += "$limit: Int!) { getMods(filter: {";
  if (searching) text += "search: $q, ";
  text += "offset: 0, limit: $limit, order_by: popularity, order: desc";
  text += "}) { mods { name short_description logo mod_reference downloads } } }";
  base::Json variables = {{"limit", std::clamp(limit, 1, 50)}};
  if (searching) variables["q"] = std::string(query);
  base::Json reply;
  if (auto st = ficsitPost(s, ctx, {{"query", text}, {"variables", variables}}, reply); !st) {
    return Fail(Wrap(st.error(), ficsitSiteName(s.settings) + " is temporarily unreachable"));
  }
  std::vector<CatalogueItem> out;
  const base::Json* data = sources::Member(reply, "data");
  const base::Json* get = data != nullptr ? sources::Member(*data, "getMods") : nullptr;
  const base::Json* mods = get != nullptr ? sources::Member(*get, "mods") : nullptr;
  if (mods == nullptr || !mods->is_array()) return out;
  for (const auto& m : *mods) {
    const std::string ref = sources::Text(m, "mod_reference");
    if (ref.empty()) continue;
    out.push_back({.source = "ficsit",
                   .external_id = ref,
                   .slug = ref,
                   .name = sources::Text(m, "name"),
                   .description = sources::Text(m, "short_description"),
                   .icon_url = sources::Text(m, "logo"),
                   .downloads = sources::Int(m, "downloads"),
                   .content_type = "satisfactory-mod",
                   .website_url = sources::TrimSlash(s.settings.ficsit_site_url) + "/mod/" +
                                  sources::EscapePathSegment(ref)});
  }
  return out;
}

Result<InstallResult> installSatisfactoryMod(const Services& s, const Context& ctx,
                                             const std::string& root, const CatalogueItem& item) {
  const std::string ref(base::TrimSpace(item.external_id));
  if (ref.empty()) return Fail("invalid mod reference");
  const bool is_sml = base::EqualFold(ref, "SML");
  // The loader is looked up under its own spelling, whatever case the entry used.
  auto build = resolveFicsitDownload(s, ctx, is_sml ? "SML" : ref);
  if (!build || build->url.empty()) {
    return Fail("this mod has no dedicated-server build for its latest version");
  }
  const fs::path server = platform::PathFromUTF8(root) / "server";
  const fs::path mods = server / "FactoryGame" / "Mods";
  auto info = platform::StatInFolder(root, "server");
  if (!info || info->type != platform::FileType::kDir) {
    return Fail("server files not found; install or verify the Satisfactory server first");
  }
  if (is_sml) {
    if (auto st = ensureSML(s, ctx, root, /*force=*/true); !st) return Fail(st.error());
    return InstallResult{.file_path = relToServer(root, (mods / "SML").string()),
                         .plugin_type = "satisfactory-sml",
                         .version = build->version};
  }
  if (auto st = ensureSML(s, ctx, root, /*force=*/false); !st) return Fail(st.error());
  const std::string folder = (mods / sanitizeSegment(ref)).string();
  if (auto st = downloadExtractFicsit(s, ctx, build->url, root, sanitizeSegment(ref)); !st) {
    return Fail(st.error());
  }
  return InstallResult{.file_path = relToServer(root, folder),
                       .plugin_type = "satisfactory-mod",
                       .version = build->version};
}

}  // namespace kv::catalogue::detail
