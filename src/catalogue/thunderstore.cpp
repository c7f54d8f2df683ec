#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "catalogue/detail/files.h"
#include "catalogue/detail/sources.h"
#include "games/loaders.h"
#include "install/startscript.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"
#include "sources/url.h"
#include "sources/values.h"

namespace kv::catalogue::detail {

namespace {

constexpr std::string_view kThunderstorePack = "BepInExPack_Valheim";
constexpr std::string_view kThunderstorePackFallbackVersion = "5.4.2333";

std::string thunderstoreBase(const Services& s) {
  return sources::TrimSlash(s.settings.thunderstore_url);
}

// A namespace or package name that is one folder name.
bool thunderstoreSegmentOK(std::string_view part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of("/\\") == std::string_view::npos;
}

// Removes the file when the install is done with it.
struct ThunderstoreTemp {
  std::string path;
  ~ThunderstoreTemp() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

Result<std::vector<CatalogueItem>> searchThunderstoreValheim(const Services& s, const Context& ctx,
                                                             std::string_view query, int limit) {
  std::vector<std::pair<std::string, std::string>> params = {{"ordering", "most-downloaded"},
                                                             {"page", "1"}};
  const std::string q(base::TrimSpace(query));
  if (!q.empty()) params.emplace_back("q", q);
  base::Json reply;
  if (auto st =
          s.http.GetJSON(ctx,
                         thunderstoreBase(s) + "/api/experimental/frontend/c/valheim/packages/?" +
                             sources::FormEncode(params),
                         reply);
      !st) {
    return Fail(Wrap(st.error(), "Thunderstore is temporarily unreachable"));
  }
  std::vector<CatalogueItem> out;
  const base::Json* packages = sources::Member(reply, "packages");
  if (packages == nullptr || !packages->is_array()) return out;
  for (const auto& p : *packages) {
    if (static_cast<int>(out.size()) >= limit) break;
    const std::string ns = sources::Text(p, "namespace");
    const std::string name = sources::Text(p, "package_name");
    if (ns.empty() || name.empty()) continue;
    std::string shown = name;
    std::replace(shown.begin(), shown.end(), '_', ' ');
    out.push_back({.source = "thunderstore",
                   .external_id = ns + "/" + name,
                   .slug = name,
                   .name = shown,
                   .description = sources::Text(p, "description"),
                   .icon_url = sources::Text(p, "image_src"),
                   .author = sources::coalesce({sources::Text(p, "team_name"), ns}),
                   .downloads = sources::Int(p, "download_count"),
                   .content_type = "valheim-mod",
                   .website_url = fmt::format("{}/c/valheim/p/{}/{}/", thunderstoreBase(s),
                                              sources::EscapePathSegment(ns),
                                              sources::EscapePathSegment(name))});
  }
  return out;
}

Result<ThunderstoreLatest> resolveThunderstore(const Services& s, const Context& ctx,
                                               std::string_view ns, std::string_view name) {
  base::Json reply;
  if (auto st = s.http.GetJSON(
          ctx,
          fmt::format("{}/api/experimental/package/{}/{}/", thunderstoreBase(s),
                      sources::EscapePathSegment(ns), sources::EscapePathSegment(name)),
          reply);
      !st) {
    return Fail(st.error());
  }
  const base::Json* latest = sources::Member(reply, "latest");
  if (latest == nullptr) return ThunderstoreLatest{};
  return ThunderstoreLatest{.download_url = sources::Text(*latest, "download_url"),
                            .version = sources::Text(*latest, "version_number")};
}

std::optional<std::string> thunderstoreTarget(std::string_view name_in, std::string_view mod) {
  static constexpr std::string_view kParts[] = {"plugins", "patchers", "config", "core", "monomod"};
  static constexpr std::string_view kPackageFiles[] = {"manifest.json", "icon.png", "readme.md",
                                                       "changelog.md",  "license",  "license.md",
                                                       "license.txt"};
  std::string name(name_in);
  if (auto at = base::ToLower(name).find("bepinex/"); at != std::string::npos) {
    name.erase(0, at + 8);
  }
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty()) return std::nullopt;
  const size_t slash = name.find('/');
  const std::string segment = name.substr(0, slash);
  const std::string lower = base::ToLower(segment);
  if (std::find(std::begin(kParts), std::end(kParts), lower) != std::end(kParts)) {
    if (slash == std::string::npos || slash + 1 == name.size()) return std::nullopt;
    const std::string rest = name.substr(slash + 1);
    if (lower == "config" || lower == "core") return segment + "/" + rest;
    return segment + "/" + std::string(mod) + "/" + rest;
  }
  if (slash == std::string::npos && std::find(std::begin(kPackageFiles), std::end(kPackageFiles),
                                              lower) != std::end(kPackageFiles)) {
    return std::nullopt;
  }
  return "plugins/" + std::string(mod) + "/" + name;
}

Result<std::string> extractThunderstoreMod(const Services& s, const Context& ctx,
                                           const std::string& archive_path,
                                           const std::string& root, std::string_view mod) {
  const std::string bepinex = (platform::PathFromUTF8(root) / "server" / "BepInEx").string();
  auto dir = openBeneath(root, bepinex);
  if (!dir) return Fail(dir.error());
  auto written = extractMapped(
      archive_path, *dir, [mod](std::string_view name) { return thunderstoreTarget(name, mod); },
      {.limits = s.ExtractLimits(), .ctx = ctx});
  if (!written) return Fail(written.error());
  const std::string rel = "plugins/" + std::string(mod);
  if (auto st = dir->MkdirAll(rel, platform::kSharedDirMode); !st) return Fail(st.error());
  return dir->Join(rel);
}

bool bepinexInstalled(const platform::ConfinedDir& server, const games::LoaderBuild& build) {
  for (std::string_view f : build.installed_files) {
    auto info = server.Stat(f);
    if (!info || info->type != platform::FileType::kFile) return false;
  }
  auto core = server.Stat(build.installed_folder);
  return core && core->type == platform::FileType::kDir;
}

Status useBepInExStartEnv(const std::string& root, const platform::ConfinedDir& server,
                          const games::LoaderBuild& build) {
  if (!build.own_script.empty()) {
    // Unpacked as a plain file; made runnable for whoever starts the server by hand.
    auto script = server.OpenRead(build.own_script);
    if (script) {
      if (auto st = script->SetMode(platform::kExecutableMode); !st) return st;
    }
  }
  if (build.start_env.empty()) return Ok();
  constexpr size_t kScriptCap = 1 << 20;
  auto text = platform::ReadInFolder(root, "start.sh", kScriptCap);
  if (!text) return Ok();  // no shell start script of ours to start it from
  auto [patched, changed] = install::WithLoaderLine(*text, build);
  if (!changed) return Ok();
  return platform::ReplaceInFolder(root, "start.sh", patched, platform::kExecutableMode);
}

Status ensureBepInEx(const Services& s, const Context& ctx, const std::string& root, bool force) {
  namespace fs = std::filesystem;
  const games::LoaderBuild& build =
      games::LoaderOf(games::ModLoader::kBepInEx).On(s.settings.system);
  auto server = openBeneath(root, (platform::PathFromUTF8(root) / "server").string());
  if (!server) return Fail(server.error());
  if (!force && bepinexInstalled(*server, build)) return useBepInExStartEnv(root, *server, build);
  const std::string& ns = s.settings.bepinex_namespace;
  std::string url;
  sources::FileHash hash;
  if (auto latest = resolveThunderstore(s, ctx, ns, kThunderstorePack);
      latest && !latest->download_url.empty()) {
    url = latest->download_url;
  } else {
    // The fixed fallback is fetched only as the file whose digest is pinned.
    if (base::TrimSpace(s.settings.bepinex_fallback_sha256).empty()) {
      return Fail(fmt::format(
          "could not resolve {} from Thunderstore, and no SHA-256 is pinned for its fallback "
          "download",
          kThunderstorePack));
    }
    url = fmt::format("{}/package/download/{}/{}/{}/", thunderstoreBase(s),
                      sources::EscapePathSegment(ns), kThunderstorePack,
                      kThunderstorePackFallbackVersion);
    hash = {.algorithm = "sha256",
            .hex = base::ToLower(base::TrimSpace(s.settings.bepinex_fallback_sha256))};
  }
  auto zip = s.http.DownloadTemp(ctx, url, "bepinex", ".zip", hash);
  if (!zip) return Fail(zip.error());
  ThunderstoreTemp remove{*zip};
  const std::string prefix = std::string(kThunderstorePack) + "/";
  auto written = extractMapped(*zip, *server,
                               [&prefix](std::string_view name) -> std::optional<std::string> {
                                 if (!name.starts_with(prefix) || name.size() == prefix.size())
                                   return std::nullopt;
                                 return std::string(name.substr(prefix.size()));
                               },
                               {.limits = s.ExtractLimits(), .ctx = ctx});
  if (!written) return Fail(written.error());
  if (!bepinexInstalled(*server, build)) {
    return Fail(fmt::format("the BepInEx pack holds no BepInEx for {}",
                            games::SystemName(s.settings.system)));
  }
  return useBepInExStartEnv(root, *server, build);
}

Result<InstallResult> installValheimMod(const Services& s, const Context& ctx,
                                        const std::string& root, const CatalogueItem& item) {
  namespace fs = std::filesystem;
  const std::string& ref = item.external_id;
  const size_t slash = ref.find('/');
  const std::string ns = slash == std::string::npos ? "" : ref.substr(0, slash);
  const std::string name = slash == std::string::npos ? "" : ref.substr(slash + 1);
  if (!thunderstoreSegmentOK(ns) || !thunderstoreSegmentOK(name)) {
    return Fail("invalid Thunderstore package reference");
  }
  auto latest = resolveThunderstore(s, ctx, ns, name);
  if (!latest || latest->download_url.empty()) {
    return Fail("failed to resolve the mod download from Thunderstore");
  }
  const std::string valheim = (platform::PathFromUTF8(root) / "server").string();
  if (auto info = platform::StatInFolder(root, "server");
      !info || info->type != platform::FileType::kDir) {
    return Fail("server files not found; install or verify the Valheim server first");
  }
  if (base::EqualFold(ns, s.settings.bepinex_namespace) && name.starts_with("BepInExPack")) {
    if (auto st = ensureBepInEx(s, ctx, root, /*force=*/true); !st) return Fail(st.error());
    return InstallResult{
        .file_path = relToServer(root, (platform::PathFromUTF8(valheim) / "BepInEx").string()),
        .plugin_type = "valheim-bepinex",
        .version = latest->version};
  }
  if (auto st = ensureBepInEx(s, ctx, root, /*force=*/false); !st) return Fail(st.error());
  auto zip = s.http.DownloadTemp(ctx, latest->download_url, "valheim", ".zip");
  if (!zip) return Fail(zip.error());
  ThunderstoreTemp remove{*zip};
  auto folder = extractThunderstoreMod(s, ctx, *zip, root, ns + "-" + name);
  if (!folder) return Fail(folder.error());
  return InstallResult{.file_path = relToServer(root, *folder),
                       .plugin_type = "valheim-mod",
                       .version = latest->version};
}

}  // namespace kv::catalogue::detail
