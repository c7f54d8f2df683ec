#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "catalogue/detail/sources.h"

namespace kv::catalogue::detail {

Result<std::vector<CatalogueItem>> searchModrinth(const Services& s, const Context& ctx,
                                                  std::string_view loader, std::string_view query,
                                                  int limit) {
  const bool paper = loader == "paper";
  const std::string facets =
      base::Json::array({base::Json::array({paper ? "project_type:plugin" : "project_type:mod"}),
                         base::Json::array({"categories:" + std::string(loader)})})
          .dump();
  auto reply = s.modrinth.Search(ctx, query, facets, 0, limit);
  if (!reply) return Fail(reply.error());
  std::vector<CatalogueItem> out;
  for (const auto& h : reply->hits) {
    if (h.project_id.empty()) continue;
    std::string type = h.project_type.empty() ? (paper ? "plugin" : "mod") : h.project_type;
    auto item = s.modrinth.Listing<CatalogueItem>(h, type);
    item.content_type = std::move(type);
    out.push_back(std::move(item));
  }
  return out;
}

Result<ResolvedFile> resolveModrinth(const Services& s, const Context& ctx, std::string_view loader,
                                     std::string_view game_version, const CatalogueItem& item) {
  auto versions =
      s.modrinth.ProjectVersions(ctx, item.external_id, loader, base::TrimSpace(game_version));
  if (!versions || versions->empty()) {
    // Nothing for this Minecraft version: the newest release for the loader.
    versions = s.modrinth.ProjectVersions(ctx, item.external_id, loader, "");
    if (!versions) return Fail(versions.error());
  }
  if (versions->empty()) return Fail("no compatible Modrinth version found");
  const auto& version = versions->front();
  const sources::ModrinthFile* file = nullptr;
  for (const auto& f : version.files) {
    if (f.primary) {
      file = &f;
      break;
    }
  }
  if ((file == nullptr || file->url.empty()) && !version.files.empty()) {
    file = &version.files.front();
  }
  if (file == nullptr || file->url.empty())
    return Fail("Modrinth version has no downloadable file");
  ResolvedFile out{.item = item, .hash = file->Hash()};
  out.item.version = version.version_number;
  out.item.download_url = file->url;
  out.item.file_name = file->filename;
  return out;
}

}  // namespace kv::catalogue::detail
