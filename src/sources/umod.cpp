#include "sources/umod.h"

#include "base/strings.h"
#include "sources/url.h"
#include "sources/values.h"

namespace kv::sources {

UMod::UMod(Http http, UModOptions opts) : http_(std::move(http)), opts_(std::move(opts)) {}

Result<std::vector<UModPlugin>> UMod::Search(const Context& ctx, std::string_view query) const {
  std::vector<std::pair<std::string, std::string>> params = {
      {"games[]", "rust"}, {"page", "1"}, {"sort", "downloads"}, {"sortdir", "desc"}};
  const std::string q(base::TrimSpace(query));
  if (!q.empty()) params.emplace_back("query", q);
  base::Json reply;
  if (auto st = http_.GetJSON(
          ctx, TrimSlash(opts_.url) + "/plugins/search.json?" + FormEncode(params), reply);
      !st) {
    return Fail(st.error());
  }
  const base::Json* data = Member(reply, "data");
  if (!reply.is_object() || (data != nullptr && !data->is_null() && !data->is_array())) {
    return Fail("uMod sent a reply whose data is not a list");
  }
  std::vector<UModPlugin> out;
  if (data == nullptr || data->is_null()) return out;
  for (const auto& p : *data) {
    out.push_back({.slug = Text(p, "slug"),
                   .name = Text(p, "name"),
                   .title = Text(p, "title"),
                   .download_url = Text(p, "download_url"),
                   .description = Text(p, "description"),
                   .icon_url = Text(p, "icon_url"),
                   .author = Text(p, "author"),
                   .downloads = Int(p, "downloads"),
                   .latest_release_version = Text(p, "latest_release_version"),
                   .url = Text(p, "url")});
  }
  return out;
}

std::string UMod::PluginPage(std::string_view slug) const {
  return TrimSlash(opts_.url) + "/plugins/" + EscapePathSegment(slug);
}

}  // namespace kv::sources
