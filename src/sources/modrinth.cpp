#include "sources/modrinth.h"

#include <fmt/format.h>

#include "sources/url.h"
#include "sources/values.h"

namespace kv::sources {

namespace {

using base::Json;

// A JSON list holding one text, as the API takes its list parameters.
std::string modrinthOneItemList(std::string_view text) {
  return Json::array({std::string(text)}).dump();
}

ModrinthFile modrinthFileOf(const Json& f) {
  ModrinthFile out{.url = Text(f, "url"), .filename = Text(f, "filename")};
  out.primary = Bool(f, "primary");
  if (const Json* hashes = Member(f, "hashes"); hashes != nullptr) {
    out.sha512 = Text(*hashes, "sha512");
    out.sha1 = Text(*hashes, "sha1");
  }
  return out;
}

}  // namespace

FileHash ModrinthFile::Hash() const {
  if (!sha512.empty()) return {"sha512", sha512};
  if (!sha1.empty()) return {"sha1", sha1};
  return {};
}

Modrinth::Modrinth(Http http, ModrinthOptions opts)
    : http_(std::move(http)), opts_(std::move(opts)) {}

Result<ModrinthSearchReply> Modrinth::Search(const Context& ctx, std::string_view query,
                                             std::string_view facets, int offset, int limit) const {
  const std::vector<std::pair<std::string, std::string>> params = {
      {"query", std::string(query)},
      {"facets", std::string(facets)},
      {"offset", std::to_string(offset)},
      {"limit", std::to_string(limit)},
  };
  const std::string url = TrimSlash(opts_.api_url) + "/v2/search?" + FormEncode(params);
  Json reply;
  if (auto st = http_.GetJSON(ctx, url, reply); !st) return Fail(st.error());
  if (!reply.is_object()) return Fail("Modrinth sent a reply that is not an object");
  const Json* hits = Member(reply, "hits");
  if (hits != nullptr && !hits->is_null() && !hits->is_array()) {
    return Fail("Modrinth sent a reply whose hits is not a list");
  }
  ModrinthSearchReply out;
  out.total_hits = Int(reply, "total_hits");
  if (hits == nullptr || hits->is_null()) return out;
  for (const Json& h : *hits) {
    out.hits.push_back({.project_id = Text(h, "project_id"),
                        .slug = Text(h, "slug"),
                        .title = Text(h, "title"),
                        .description = Text(h, "description"),
                        .icon_url = Text(h, "icon_url"),
                        .author = Text(h, "author"),
                        .downloads = Int(h, "downloads"),
                        .project_type = Text(h, "project_type")});
  }
  return out;
}

Result<std::vector<ModrinthVersion>> Modrinth::ProjectVersions(
    const Context& ctx, std::string_view id, std::string_view loader,
    std::string_view game_version) const {
  std::vector<std::pair<std::string, std::string>> params;
  if (!loader.empty()) params.emplace_back("loaders", modrinthOneItemList(loader));
  if (!game_version.empty())
    params.emplace_back("game_versions", modrinthOneItemList(game_version));
  std::string url = TrimSlash(opts_.api_url) + "/v2/project/" + EscapePathSegment(id) + "/version";
  if (!params.empty()) url += "?" + FormEncode(params);
  Json reply;
  if (auto st = http_.GetJSON(ctx, url, reply); !st) return Fail(st.error());
  std::vector<ModrinthVersion> out;
  if (!reply.is_array()) return out;
  for (const Json& v : reply) {
    ModrinthVersion version{.version_number = Text(v, "version_number"),
                            .version_type = Text(v, "version_type")};
    if (const Json* files = Member(v, "files"); files != nullptr && files->is_array()) {
      for (const Json& f : *files) version.files.push_back(modrinthFileOf(f));
    }
    out.push_back(std::move(version));
  }
  return out;
}

std::string Modrinth::ProjectPage(std::string_view type, std::string_view slug) const {
  return fmt::format("{}/{}/{}", TrimSlash(opts_.site_url), EscapePathSegment(type),
                     EscapePathSegment(slug));
}

}  // namespace kv::sources
