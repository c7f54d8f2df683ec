#include <fmt/format.h>
#include <re2/re2.h>

#include <filesystem>

#include "base/strings.h"
#include "catalogue/detail/files.h"
#include "catalogue/detail/sources.h"
#include "local/fx.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sources/cfx_text.h"
#include "sources/url.h"
#include "sources/values.h"

namespace kv::catalogue::detail {

std::string cfxResourcesFolder(const std::string& root) {
  namespace fs = std::filesystem;
  std::string folder = (platform::PathFromUTF8(root) / "server-data" / "resources").string();
  if (auto imported = local::ReadFXImport(root)) {
    folder = (platform::PathFromUTF8(imported->DataPath) / "resources").string();
  }
  auto is_dir = [](const std::string& p) {
    auto info = platform::StatPath(p, /*follow_links=*/false);
    return info && info->type == platform::FileType::kDir;
  };
  if (!is_dir(folder)) {
    std::string own = (platform::PathFromUTF8(root) / "resources").string();
    if (is_dir(own)) return own;
  }
  return folder;
}

GithubDownload resolveGithubDownload(const Services& s, const Context& ctx, std::string_view owner,
                                     std::string_view repo) {
  const std::string api = sources::TrimSlash(s.settings.github_api_url) + "/repos/" +
                          sources::EscapePathSegment(owner) + "/" +
                          sources::EscapePathSegment(repo);
  base::Json release;
  if (s.http.GetJSON(ctx, api + "/releases/latest", release)) {
    if (const base::Json* assets = sources::Member(release, "assets");
        assets != nullptr && assets->is_array()) {
      for (const auto& a : *assets) {
        const std::string url = sources::Text(a, "browser_download_url");
        if (url.empty() || !base::ToLower(sources::Text(a, "name")).ends_with(".zip")) continue;
        GithubDownload out{.url = url};
        // GitHub publishes "sha256:<hex>" for release assets; older assets carry none.
        const std::string digest = sources::Text(a, "digest");
        if (base::StartsWithFold(digest, "sha256:")) {
          out.hash = {.algorithm = "sha256", .hex = base::ToLower(digest.substr(7))};
        }
        return out;
      }
    }
    if (std::string zipball = sources::Text(release, "zipball_url"); !zipball.empty()) {
      return {.url = zipball};
    }
  }
  base::Json repository;
  if (!s.http.GetJSON(ctx, api, repository)) return {};
  std::string branch(base::TrimSpace(sources::Text(repository, "default_branch")));
  if (branch.empty()) branch = "main";
  return {.url =
              fmt::format("{}/{}/{}/zip/refs/heads/{}",
                          sources::TrimSlash(s.settings.github_archive_url), owner, repo, branch)};
}

Result<ResolvedFile> resolveCfxForumItem(const Services& s, const Context& ctx,
                                         const CatalogueItem& item) {
  const std::string fallback = fmt::format(
      "couldn't find a downloadable file (forum upload or GitHub link) in the release post; "
      "install it manually from {}",
      base::TrimSpace(item.website_url).empty() ? "the cfx.re forum" : item.website_url);
  auto cooked = s.forum.TopicCooked(ctx, item.external_id);
  if (!cooked) return Fail(cooked.error());
  if (cooked->empty()) return Fail(fallback);
  ResolvedFile out{.item = item};
  auto use = [&](std::string url) {
    out.item.download_url = std::move(url);
    out.item.file_name = item.slug + ".zip";
    out.item.is_zip = true;
  };
  static const RE2 kZipHref(R"re((?i)href="([^"]*\.zip(?:\?[^"]*)?)")re");
  std::string href;
  if (RE2::PartialMatch(*cooked, kZipHref, &href)) {
    std::string url = sources::DecodeHTMLEntities(href);
    if (url.starts_with('/')) url = s.forum.At(url);
    const std::string lower = base::ToLower(url);
    if ((!lower.starts_with("http://") && !lower.starts_with("https://")) ||
        sources::HostOf(url).empty()) {
      return Fail(fallback);
    }
    use(std::move(url));
    return out;
  }
  const RE2 repo_link("(?i)" + RE2::QuoteMeta(sources::TrimSlash(s.settings.github_url)) +
                      "/([a-z0-9_.-]+)/([a-z0-9_.-]+)");
  std::string owner, repo;
  if (!RE2::PartialMatch(*cooked, repo_link, &owner, &repo)) return Fail(fallback);
  if (base::ToLower(repo).ends_with(".git")) repo.resize(repo.size() - 4);
  while (!repo.empty() && repo.back() == '.') repo.pop_back();
  if (repo.empty()) return Fail(fallback);
  auto found = resolveGithubDownload(s, ctx, owner, repo);
  if (found.url.empty()) return Fail(fallback);
  use(std::move(found.url));
  out.hash = std::move(found.hash);
  return out;
}

Result<InstallResult> installCfxResource(const Services& s, const Context& ctx,
                                         const std::string& root, std::string_view plugin_type,
                                         const CatalogueItem& item, const sources::FileHash& hash) {
  if (item.download_url.empty()) return Fail("resource has no download URL");
  const std::string folder = cfxResourcesFolder(root);
  std::string name = sanitizeFileName(item.slug);
  if (name.empty()) name = sanitizeFileName(item.name);
  if (name.empty()) return Fail("resource name is empty");
  if (auto st = platform::MkdirAll(folder, platform::kSharedDirMode); !st) return Fail(st.error());
  auto zip = s.http.DownloadTemp(ctx, item.download_url, "plugin", ".zip", hash);
  if (!zip) return Fail(zip.error());
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() { std::filesystem::remove(path, ec); }
    std::error_code ec;
  } remove_temp{*zip, {}};

  // The new version is unpacked beside the old one and takes its place only when complete, so
  // a broken archive leaves the installed resource as it was.
  auto dir = platform::ConfinedDir::Open(folder);
  if (!dir) return Fail(dir.error());
  auto staging = dir->CreateTempDir("", ".kvtmp-", platform::kSharedDirMode);
  if (!staging) return Fail(staging.error());
  struct RemoveStaging {
    const platform::ConfinedDir& dir;
    const std::string& rel;
    ~RemoveStaging() { (void)dir.RemoveAll(rel); }
  } remove_staging{*dir, *staging};
  if (auto st =
          unzipStripWrapper(*zip, dir->Join(*staging), {.limits = s.ExtractLimits(), .ctx = ctx});
      !st) {
    return Fail(st.error());
  }
  if (auto there = dir->Stat(name); there) {
    if (auto st = dir->RemoveAll(name); !st) return Fail(st.error());
  }
  if (auto st = dir->Rename(*staging, name); !st) return Fail(st.error());
  // Installed but not started by the server unless its line is there: the user must hear of it.
  if (auto st = addEnsure(root, name); !st) {
    return Fail(Wrap(st.error(), "the resource is in place, but its ensure line could not be "
                                 "added to server.cfg"));
  }
  return InstallResult{.file_path = "resources/" + name,
                       .plugin_type = std::string(plugin_type),
                       .version = item.version};
}

}  // namespace kv::catalogue::detail
