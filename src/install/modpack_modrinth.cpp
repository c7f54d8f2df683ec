#include <fmt/format.h>

#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "install/detail/fetch.h"
#include "install/detail/pack.h"
#include "install/detail/progress.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "sources/modrinth.h"

namespace kv::install::detail {

namespace fs = std::filesystem;

namespace {

using detail::report;

const base::Json& mrpackMember(const base::Json& obj, const char* key) {
  static const base::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The archive address of one version: its primary file, else its first.
std::string modrinthVersionFileURL(const sources::ModrinthVersion& version) {
  if (version.files.empty()) return "";
  for (const auto& f : version.files) {
    if (f.primary && !f.url.empty()) return f.url;
  }
  return version.files.front().url;
}

}  // namespace

kv::Result<ModrinthFile> resolveModrinthModpackFile(const Installer& in, const Context& ctx,
                                                    const ModpackItem& item) {
  std::string key(base::TrimSpace(item.external_id));
  if (key.empty()) key = std::string(base::TrimSpace(item.slug));
  if (key.empty()) return Fail("this modpack has no Modrinth id or slug");
  auto versions = in.Modrinth().ProjectVersions(ctx, key, "", "");
  if (!versions) return Fail(Wrap(versions.error(), "failed to resolve the modpack on Modrinth"));
  for (bool releases_only : {true, false}) {
    for (const auto& v : *versions) {
      if (releases_only && !base::EqualFold(v.version_type, "release")) continue;
      std::string file = modrinthVersionFileURL(v);
      if (!file.empty()) return ModrinthFile{file, v.version_number};
    }
  }
  return Fail("no downloadable files found for this modpack");
}

PackDependencies parseMrpackDependencies(const std::string& archive_path) {
  PackDependencies out;
  auto zip = openPackArchive(archive_path);
  if (!zip) return out;
  auto index = readZipEntry(*zip, "modrinth.index.json");
  if (!index) return out;
  auto json = base::ParseJsonBounded(*index, detail::kPackManifestLimits);
  if (!json) return out;
  const auto& deps = mrpackMember(*json, "dependencies");
  out.mc_version = packText(deps, "minecraft");
  static constexpr std::pair<const char*, const char*> kLoaders[] = {
      {"forge", "forge"},
      {"neoforge", "neoforge"},
      {"fabric-loader", "fabric"},
      {"quilt-loader", "quilt"},
  };
  for (const auto& [dep, loader] : kLoaders) {
    std::string v = packText(deps, dep);
    if (v.empty()) continue;
    out.loader = loader;
    out.loader_version = v;
    break;
  }
  return out;
}

Status installMrpackContents(const Installer& in, const Context& ctx,
                             const std::string& archive_path, const std::string& dir,
                             const Progress& progress, MissingFiles& missing) {
  auto zip = openPackArchive(archive_path);
  if (!zip) return Fail(zip.error());
  for (std::string_view prefix : {"server-overrides/", "overrides/"}) {
    if (auto st = extractZipPrefix(*zip, prefix, dir); !st) return st;
  }
  auto index_text = readZipEntry(*zip, "modrinth.index.json");
  if (!index_text) return Ok();
  auto index = base::ParseJsonBounded(*index_text, detail::kPackManifestLimits);
  if (!index) return Ok();
  const auto& files = mrpackMember(*index, "files");
  auto root = platform::ConfinedDir::Open(dir);
  if (!root) return Fail(root.error());
  size_t n = files.is_array() ? files.size() : 0;
  for (size_t i = 0; i < n; ++i) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    const auto& f = files[i];
    report(progress, static_cast<double>(i) / static_cast<double>(n),
           fmt::format("Downloading mods ({}/{})", i, n));
    std::string path = packText(f, "path");
    const auto& downloads = mrpackMember(f, "downloads");
    if (path.empty() || !downloads.is_array() || downloads.empty() ||
        !downloads.front().is_string() || downloads.front().get<std::string>().empty()) {
      continue;
    }
    std::string url = downloads.front().get<std::string>();
    if (base::EqualFold(packText(mrpackMember(f, "env"), "server"), "unsupported")) continue;
    auto rel = packRelativePath(path);
    auto target = packSafeJoin(dir, path);
    if (!rel || !target) continue;
    // Anything already there, a link included, is kept: the index never replaces a file.
    if (auto there = root->Stat(*rel); there || !Is(there.error(), ErrNotFound)) continue;
    if (auto slash = rel->rfind('/'); slash != std::string::npos) {
      if (!root->MkdirAll(rel->substr(0, slash), platform::kSharedDirMode)) continue;
    }
    if (!packDownloadAllowed(in, url) || !downloadFile(in, ctx, url, *target, {}, 0, 1)) {
      missing.push_back(path);
      continue;
    }
    const auto& hashes = mrpackMember(f, "hashes");
    std::string algorithm = packText(hashes, "sha512").empty() ? "sha1" : "sha512";
    std::string want = base::ToLower(packText(hashes, algorithm.c_str()));
    if (want.empty() || fileDigest(*target, algorithm) != want) {
      (void)root->Remove(*rel);
      missing.push_back(path);
    }
  }
  report(progress, 1, "Modpack files ready");
  return Ok();
}

kv::Result<ModpackResult> installModrinthModpack(const Installer& in, const Context& ctx,
                                                 const std::string& dir, const Progress& progress,
                                                 const ModpackItem& item, MissingFiles& missing) {
  report(progress, 0.03, "Resolving modpack requirements...");
  auto file = resolveModrinthModpackFile(in, ctx, item);
  if (!file) return Fail(file.error());
  auto tmp = PackTempDir::Create();
  if (!tmp) return Fail(tmp.error());
  report(progress, 0.05, "Downloading modpack");
  std::string archive_path = (platform::PathFromUTF8((*tmp)->Path()) / "pack.mrpack").string();
  if (!packDownloadAllowed(in, file->url)) {
    return Fail(
        fmt::format("downloading the modpack failed: {}: modpack files are only fetched "
                    "over https",
                    file->url));
  }
  if (auto st = downloadFile(in, ctx, file->url, archive_path, progress, 0.05, 0.15); !st) {
    return Fail(Wrap(st.error(), "downloading the modpack failed"));
  }
  auto deps = parseMrpackDependencies(archive_path);
  if (deps.loader == "quilt") return Fail(std::string(kPackNeedsQuilt));
  if (deps.loader.empty()) return Fail("could not detect which mod loader this modpack needs");
  auto loader = installPackLoader(in, ctx, dir, deps.loader, deps.mc_version,
                                  scaleProgress(progress, 0.15, 0.45), deps.loader_version);
  if (!loader) return Fail(loader.error());
  report(progress, 0.45, "Installing modpack files");
  if (auto st = installMrpackContents(in, ctx, archive_path, dir,
                                      scaleProgress(progress, 0.45, 0.98), missing);
      !st) {
    return Fail(st.error());
  }
  ModpackResult r;
  r.loader_tag = deps.loader;
  r.mc_version = loader->mc_version.empty() ? deps.mc_version : loader->mc_version;
  r.loader_version = loader->loader_version.empty() ? deps.loader_version : loader->loader_version;
  r.file_path = "modpacks/" + modpackFolderName(item);
  r.plugin_type = deps.loader + "-modpack";
  r.version = file->version;
  return r;
}

}  // namespace kv::install::detail
