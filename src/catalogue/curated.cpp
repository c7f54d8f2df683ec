#include <span>

#include "base/strings.h"
#include "catalogue/detail/sources.h"
#include "games/catalogue.h"
#include "sources/url.h"

namespace kv::catalogue::detail {

namespace {

struct CuratedRow {
  std::string_view id, slug, name, description, author;
  std::int64_t downloads;
  std::string_view path;  // on the GitHub web host
  std::string_view file;
};

constexpr CuratedRow kCuratedFiveM[] = {
    {"es_extended", "es_extended", "ES Extended (ESX)", "Popular roleplay framework for FiveM.",
     "ESX Framework", 1500000, "/esx-framework/esx_core/releases/latest/download/esx_core.zip",
     "esx_core.zip"},
    {"qb-core", "qb-core", "QBCore Framework", "Modern roleplay framework for FiveM.", "QBCore",
     800000, "/qbcore-framework/qb-core/archive/refs/heads/main.zip", "qb-core.zip"},
    {"txAdmin", "txadmin", "txAdmin", "Admin panel and monitoring solution for FiveM/RedM servers.",
     "tabarra", 2000000, "/citizenfx/txAdmin/releases/latest/download/monitor.zip", "monitor.zip"},
};

constexpr CuratedRow kCuratedRedM[] = {
    {"vorp_core", "vorp-core", "VORP Core", "Roleplay framework for RedM.", "VORPCORE", 50000,
     "/VORPCORE/vorp_core-lua/archive/refs/heads/master.zip", "vorp_core.zip"},
};

}  // namespace

std::vector<CatalogueItem> searchCurated(const Settings& settings, std::string_view game_slug,
                                         std::string_view query, int limit) {
  const std::span<const CuratedRow> rows =
      games::CfxOf(game_slug, games::Match::kAnyCase) == games::CfxGame::kRedM
          ? std::span<const CuratedRow>(kCuratedRedM)
          : std::span<const CuratedRow>(kCuratedFiveM);
  const std::string q = base::ToLower(base::TrimSpace(query));
  const std::string github = sources::TrimSlash(settings.github_url);
  std::vector<CatalogueItem> out;
  for (const auto& r : rows) {
    if (!q.empty() && base::ToLower(r.name).find(q) == std::string::npos &&
        base::ToLower(r.description).find(q) == std::string::npos) {
      continue;
    }
    out.push_back({.source = "curated",
                   .external_id = std::string(r.id),
                   .slug = std::string(r.slug),
                   .name = std::string(r.name),
                   .description = std::string(r.description),
                   .author = std::string(r.author),
                   .downloads = r.downloads,
                   .content_type = "resource",
                   .download_url = github + std::string(r.path),
                   .file_name = std::string(r.file),
                   .is_zip = true});
    if (static_cast<int>(out.size()) >= limit) break;
  }
  return out;
}

}  // namespace kv::catalogue::detail
