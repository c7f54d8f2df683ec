#include "base/strings.h"
#include "catalogue/detail/files.h"
#include "catalogue/detail/sources.h"
#include "sources/values.h"

namespace kv::catalogue::detail {

Result<std::vector<CatalogueItem>> searchUMod(const Services& s, const Context& ctx,
                                              std::string_view query, int limit) {
  auto plugins = s.umod.Search(ctx, query);
  if (!plugins) return Fail(plugins.error());
  std::vector<CatalogueItem> out;
  for (const auto& p : *plugins) {
    if (static_cast<int>(out.size()) >= limit) break;
    std::string name = p.name.empty() ? p.title : p.name;
    if (p.slug.empty() || name.empty() || p.download_url.empty()) continue;
    out.push_back({.source = "umod",
                   .external_id = p.slug,
                   .slug = p.slug,
                   .name = name,
                   .description = p.description,
                   .icon_url = p.icon_url,
                   .author = p.author,
                   .downloads = p.downloads,
                   .content_type = "plugin",
                   .version = p.latest_release_version,
                   .download_url = p.download_url,
                   .file_name = sanitizeFileName(name) + ".cs",
                   .website_url = sources::coalesce({p.url, s.umod.PluginPage(p.slug)})});
  }
  return out;
}

}  // namespace kv::catalogue::detail
