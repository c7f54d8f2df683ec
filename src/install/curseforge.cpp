#include <fmt/format.h>
#include <re2/re2.h>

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

namespace kv::install::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoKey =
    "CurseForge modpacks need a CurseForge API key: set CURSEFORGE_API_KEY or the CurseForge API "
    "key setting";

using detail::report;

std::int64_t number(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

const base::Json& member(const base::Json& obj, const char* key) {
  static const base::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string apiBase(const Installer& in) { return in.GetSettings().curseforge_api_url + "/v1"; }

std::string webDownload(const Installer& in, std::int64_t project, std::int64_t file) {
  return in.GetSettings().curseforge_web_url +
         fmt::format("/api/v1/mods/{}/files/{}/download", project, file);
}

}  // namespace

std::string curseForgeKey(const Installer& in) {
  if (const char* env = std::getenv("CURSEFORGE_API_KEY"); env != nullptr) {
    std::string key(base::TrimSpace(env));
    if (!key.empty()) return key;
  }
  return std::string(base::TrimSpace(in.GetSettings().curseforge_api_key));
}

Status cfGetJSON(const Installer& in, const Context& ctx, const std::string& url, base::Json& out) {
  std::string key = curseForgeKey(in);
  if (key.empty()) return Fail(std::string(kNoKey));
  net::HttpClient::Request req;
  req.url = url;
  req.headers.emplace("x-api-key", key);
  req.headers.emplace("Accept", "application/json");
  req.user_agent = std::string(kInstallerUserAgent);
  // The key goes with every request: a redirect must not carry it to another host.
  req.follow_redirects = false;
  req.max_body_bytes = net::kMaxMetadataBytes;
  auto resp = in.Client().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(fmt::format("CurseForge returned {}", net::StatusLine(resp->status, resp->reason)));
  }
  std::istringstream body(resp->body);
  try {
    base::Json value;
    body >> value;
    out = std::move(value);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("decode {}: {}", url, e.what()));
  }
  return Ok();
}

kv::Result<std::int64_t> curseForgeProjectBySlug(const Installer& in, const Context& ctx,
                                                 std::string_view slug) {
  std::string s(base::TrimSpace(slug));
  if (s.empty()) return Fail("this modpack has no CurseForge id or slug");
  base::Json reply;
  std::string url =
      apiBase(in) + "/mods/search?classId=4471&gameId=432&pageSize=1&slug=" + escapePathSegment(s);
  if (auto st = cfGetJSON(in, ctx, url, reply); !st) return Fail(st.error());
  const auto& data = member(reply, "data");
  if (data.is_array() && !data.empty()) {
    if (auto id = number(data.front(), "id"); id != 0) return id;
  }
  return Fail(fmt::format("no CurseForge project found for {}", base::Quote(s)));
}

kv::Result<CurseForgeFile> resolveCurseForgeModpackFile(const Installer& in, const Context& ctx,
                                                        const ModpackItem& item) {
  CurseForgeFile out;
  auto id = base::ParseInt(base::TrimSpace(item.external_id));
  if (id && *id > 0) {
    out.project_id = *id;
  } else {
    auto found = curseForgeProjectBySlug(in, ctx, item.slug);
    if (!found) return Fail(found.error());
    out.project_id = *found;
  }
  base::Json reply;
  if (auto st = cfGetJSON(
          in, ctx, fmt::format("{}/mods/{}/files?pageSize=20", apiBase(in), out.project_id), reply);
      !st) {
    return Fail(st.error());
  }
  const auto& files = member(reply, "data");
  if (!files.is_array() || files.empty()) {
    return Fail("no files available for this modpack on CurseForge");
  }
  const auto& first = files.front();
  out.file_id = number(first, "id");
  out.file_name = packText(first, "fileName");
  out.url = packText(first, "downloadUrl");
  out.display_name = packText(first, "displayName");
  static const RE2 mc_version(R"(^\d+\.\d+)");
  const auto& versions = member(first, "gameVersions");
  if (versions.is_array()) {
    for (const auto& v : versions) {
      if (!v.is_string()) continue;
      std::string s = v.get<std::string>();
      std::string lower = base::ToLower(s);
      if (lower == "forge" || lower == "neoforge" || lower == "fabric" || lower == "quilt") {
        out.loader = lower;
      } else if (out.mc_version.empty() && RE2::PartialMatch(s, mc_version)) {
        out.mc_version = s;
      }
    }
  }
  std::int64_t candidate = number(first, "serverPackFileId");
  if (candidate == 0) candidate = number(first, "alternateFileId");
  if (candidate > 0) {
    base::Json server;
    if (cfGetJSON(in, ctx,
                  fmt::format("{}/mods/{}/files/{}", apiBase(in), out.project_id, candidate),
                  server)) {
      const auto& d = member(server, "data");
      const auto& flag = member(d, "isServerPack");
      bool is_server = (flag.is_boolean() && flag.get<bool>()) ||
                       base::ContainsFold(packText(d, "fileName"), "server") ||
                       base::ContainsFold(packText(d, "displayName"), "server");
      if (is_server && number(d, "id") > 0) {
        out.file_id = number(d, "id");
        out.server_pack = true;
        if (!packText(d, "fileName").empty()) out.file_name = packText(d, "fileName");
        if (!packText(d, "downloadUrl").empty()) out.url = packText(d, "downloadUrl");
      }
    }
  }
  if (out.url.empty()) out.url = webDownload(in, out.project_id, out.file_id);
  return out;
}

CurseForgeManifest readCurseForgeManifest(const PackArchive& zip) {
  CurseForgeManifest out;
  auto text_in = readZipEntry(zip, "manifest.json");
  if (!text_in) return out;
  auto json = base::ParseJson(*text_in);
  if (!json || !json->is_object()) return out;
  const auto& mc = member(*json, "minecraft");
  out.mc_version = packText(mc, "version");
  std::string loader_id;
  const auto& loaders = member(mc, "modLoaders");
  if (loaders.is_array()) {
    for (const auto& l : loaders) {
      const auto& primary = member(l, "primary");
      if (primary.is_boolean() && primary.get<bool>()) {
        loader_id = packText(l, "id");
        break;
      }
      if (loader_id.empty()) loader_id = packText(l, "id");
    }
  }
  auto dash = loader_id.find('-', 1);
  if (!loader_id.empty() && dash != std::string::npos) {
    out.loader = base::ToLower(loader_id.substr(0, dash));
    out.loader_version = loader_id.substr(dash + 1);
  } else {
    out.loader = base::ToLower(loader_id);
  }
  const auto& files = member(*json, "files");
  if (files.is_array()) {
    for (const auto& f : files) {
      out.files.emplace_back(number(f, "projectID"), number(f, "fileID"));
    }
  }
  return out;
}

std::pair<std::string, std::string> cfFileDownload(const Installer& in, const Context& ctx,
                                                   std::int64_t project_id, std::int64_t file_id) {
  base::Json reply;
  if (!cfGetJSON(in, ctx, fmt::format("{}/mods/{}/files/{}", apiBase(in), project_id, file_id),
                 reply)) {
    return {};
  }
  const auto& d = member(reply, "data");
  std::string url = packText(d, "downloadUrl");
  if (url.empty()) url = webDownload(in, project_id, file_id);
  std::string name = packText(d, "fileName");
  if (name.empty()) name = fmt::format("mod_{}_{}.jar", project_id, file_id);
  return {url, name};
}

kv::Result<CurseForgePackFiles> installCurseForgePackFiles(
    const Installer& in, const Context& ctx, const std::string& dir, const Progress& progress,
    const CurseForgeFile& file, const JavaFinder& java, MissingFiles& missing) {
  auto tmp = PackTempDir::Create();
  if (!tmp) return Fail(tmp.error());
  report(progress, 0, "Downloading modpack");
  std::string pack = (fs::path((*tmp)->Path()) / "pack.zip").string();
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
    if (auto st = root->MkdirAll("mods", 0755); !st) return Fail(st.error());
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    size_t n = manifest.files.size();
    for (size_t i = 0; i < n; ++i) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      report(progress, 0.55 + static_cast<double>(i) * 0.45 / static_cast<double>(n),
             fmt::format("Downloading mods ({}/{})", i, n));
      auto [project, file_id] = manifest.files[i];
      if (project == 0 || file_id == 0 || !seen.insert({project, file_id}).second) continue;
      auto [url, name] = cfFileDownload(in, ctx, project, file_id);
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
  auto file = resolveCurseForgeModpackFile(in, ctx, item);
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
