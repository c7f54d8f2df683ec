#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "install/detail/fetch.h"
#include "install/detail/pack.h"
#include "install/detail/progress.h"
#include "net/download.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "sources/values.h"

namespace kv::install::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoKey =
    "CurseForge modpacks need a CurseForge API key: set CURSEFORGE_API_KEY or the CurseForge API "
    "key setting";

using detail::report;

}  // namespace

std::string curseForgeKey(const Installer& in) {
  return std::string(base::TrimSpace(in.GetSettings().curseforge_api_key));
}

CurseForgeManifest readCurseForgeManifest(const PackArchive& zip) {
  using sources::Int;
  using sources::Member;
  using sources::Text;
  CurseForgeManifest out;
  auto text_in = readZipEntry(zip, "manifest.json");
  if (!text_in) return out;
  auto json = base::ParseJsonBounded(*text_in, detail::kPackManifestLimits);
  if (!json || !json->is_object()) return out;
  static const base::Json kNone;
  const base::Json* mc = Member(*json, "minecraft");
  if (mc == nullptr) mc = &kNone;
  out.mc_version = Text(*mc, "version");
  std::string loader_id;
  if (const base::Json* loaders = Member(*mc, "modLoaders");
      loaders != nullptr && loaders->is_array()) {
    for (const auto& l : *loaders) {
      if (sources::Bool(l, "primary")) {
        loader_id = Text(l, "id");
        break;
      }
      if (loader_id.empty()) loader_id = Text(l, "id");
    }
  }
  auto dash = loader_id.find('-', 1);
  if (!loader_id.empty() && dash != std::string::npos) {
    out.loader = base::ToLower(loader_id.substr(0, dash));
    out.loader_version = loader_id.substr(dash + 1);
  } else {
    out.loader = base::ToLower(loader_id);
  }
  if (const base::Json* files = Member(*json, "files"); files != nullptr && files->is_array()) {
    for (const auto& f : *files) out.files.emplace_back(Int(f, "projectID"), Int(f, "fileID"));
  }
  return out;
}

kv::Result<CurseForgePackFiles> installCurseForgePackFiles(
    const Installer& in, const Context& ctx, const std::string& dir, const Progress& progress,
    const CurseForgeFile& file, const JavaFinder& java, MissingFiles& missing) {
  auto tmp = PackTempDir::Create();
  if (!tmp) return Fail(tmp.error());
  report(progress, 0, "Downloading modpack");
  std::string pack = (platform::PathFromUTF8((*tmp)->Path()) / "pack.zip").string();
  if (!packDownloadAllowed(in, file.url)) {
    return Fail(fmt::format(
        "downloading the modpack failed: {}: modpack files are only fetched over https", file.url));
  }
  if (auto st = downloadFile(in, ctx, file.url, pack, progress, 0, 0.40); !st) {
    return Fail(Wrap(st.error(), "downloading the modpack failed"));
  }
  report(progress, 0.40, "Extracting modpack");
  auto zip = openPackArchive(pack);
  if (!zip) return Fail(zip.error());
  CurseForgePackFiles out;
  out.version = file.display_name;
  if (file.server_pack) {
    if (auto st = extractPackEntries(*zip, dir, progress, 0.40, 0.55); !st) return Fail(st.error());
    report(progress, 0.58, "Setting up the modpack");
    if (auto st = analyzeServerPack(ctx, dir, progress, java); !st) return Fail(st.error());
    report(progress, 1, "Modpack files ready");
    return out;
  }
  for (std::string_view prefix : {"server-overrides/", "overrides/"}) {
    if (auto st = extractZipPrefix(*zip, prefix, dir); !st) return Fail(st.error());
  }
  report(progress, 0.55, "Extracting modpack");
  auto manifest = readCurseForgeManifest(*zip);
  out.mc_version = manifest.mc_version;
  out.loader = manifest.loader;
  out.loader_version = manifest.loader_version;
  if (!manifest.files.empty()) {
    auto root = platform::ConfinedDir::Open(dir);
    if (!root) return Fail(root.error());
    if (auto st = root->MkdirAll("mods", platform::kSharedDirMode); !st) return Fail(st.error());
    const auto curseforge = in.CurseForge();
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    size_t n = manifest.files.size();
    for (size_t i = 0; i < n; ++i) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      report(progress, 0.55 + static_cast<double>(i) * 0.45 / static_cast<double>(n),
             fmt::format("Downloading mods ({}/{})", i, n));
      auto [project, file_id] = manifest.files[i];
      if (project == 0 || file_id == 0 || !seen.insert({project, file_id}).second) continue;
      auto [url, name] = curseforge.FileDownload(ctx, project, file_id);
      if (url.empty()) {
        missing.push_back(fmt::format("project {} file {}", project, file_id));
        continue;
      }
      std::string rel = "mods/" + sanitizeModFileName(name);
      if (auto there = root->Stat(rel); there || !Is(there.error(), ErrNotFound)) continue;
      if (!packDownloadAllowed(in, url) || !downloadFile(in, ctx, url, root->Join(rel), {}, 0, 1)) {
        missing.push_back(rel.substr(5));
      }
    }
  }
  report(progress, 0.99, "Removing client only mods");
  out.removed_client_mods = removeClientOnlyMods(dir);
  report(progress, 1, "Modpack files ready");
  return out;
}

kv::Result<ModpackResult> installCurseForgeModpack(const Installer& in, const Context& ctx,
                                                   const std::string& dir, const Progress& progress,
                                                   const ModpackItem& item, const JavaFinder& java,
                                                   MissingFiles& missing) {
  report(progress, 0.03, "Resolving modpack requirements...");
  if (curseForgeKey(in).empty()) return Fail(std::string(kNoKey));
  auto file = in.CurseForge().ResolveModpackFile(ctx, item.external_id, item.slug);
  if (!file) return Fail(file.error());
  if (file->loader == "quilt") return Fail(std::string(kPackNeedsQuilt));
  auto files = installCurseForgePackFiles(in, ctx, dir, scaleProgress(progress, 0.05, 0.70), *file,
                                          java, missing);
  if (!files) return Fail(files.error());
  std::string loader = files->loader.empty() ? file->loader : files->loader;
  std::string mc = files->mc_version.empty() ? file->mc_version : files->mc_version;
  std::string loader_version = files->loader_version;
  if (loader == "quilt") return Fail(std::string(kPackNeedsQuilt));
  report(progress, 0.70, "Checking the mod loader");
  if (std::string installed = detectInstalledLoader(dir); !installed.empty()) {
    loader = installed;
    auto v = detectedLoaderVersions(dir, installed);
    if (loader_version.empty()) loader_version = v.loader_version;
    if (mc.empty()) mc = v.mc_version;
  } else if (!loader.empty()) {
    auto v = installPackLoader(in, ctx, dir, loader, mc, scaleProgress(progress, 0.70, 0.98),
                               loader_version);
    if (!v) return Fail(v.error());
    if (!v->loader_version.empty()) loader_version = v->loader_version;
    if (!v->mc_version.empty()) mc = v->mc_version;
  } else {
    return Fail("could not detect which mod loader this modpack needs");
  }
  ModpackResult r;
  r.loader_tag = loader;
  r.mc_version = mc;
  r.loader_version = loader_version;
  r.file_path = "modpacks/" + modpackFolderName(item);
  r.plugin_type = loader + "-modpack";
  r.version = file->display_name;
  r.removed_client_mods = std::move(files->removed_client_mods);
  return r;
}

}  // namespace kv::install::detail
