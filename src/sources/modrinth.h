// The Modrinth API: project search and a project's versions. Shared by the plugin catalogue
// and the modpack installers. A Modrinth is a small value (copies share the HTTP client);
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sources/http.h"

namespace kv::sources {

struct ModrinthOptions {
  std::string api_url = "https://api.modrinth.com";  // "/v2/..." below it
  std::string site_url = "https://modrinth.com";     // project pages
};

// One search hit.
struct ModrinthProject {
  std::string project_id;    // "project_id"
  std::string slug;          // "slug"
  std::string title;         // "title"
  std::string description;   // "description"
  std::string icon_url;      // "icon_url"
  std::string author;        // "author"
  std::int64_t downloads{};  // "downloads"
  std::string project_type;  // "project_type"
};

struct ModrinthSearchReply {
  std::vector<ModrinthProject> hits;  // "hits"
  std::int64_t total_hits{};          // "total_hits"
};

struct ModrinthFile {
  std::string url;       // "url"
  std::string filename;  // "filename"
  bool primary{};        // "primary"
  std::string sha512;    // "hashes"."sha512"
  std::string sha1;      // "hashes"."sha1"

  // The strongest hash the service published for the file; empty when none.
  FileHash Hash() const;
};

struct ModrinthVersion {
  std::string version_number;       // "version_number"
  std::string version_type;         // "version_type": "release", "beta", "alpha"
  std::vector<ModrinthFile> files;  // "files"
};

class Modrinth {
 public:
  Modrinth(Http http, ModrinthOptions opts);

  // GET /v2/search with `query` (sent also when empty), `facets` (a JSON text), `offset` and
  // `limit`. A reply that is no object, or whose "hits" is no list, is an error.
  Result<ModrinthSearchReply> Search(const Context& ctx, std::string_view query,
                                     std::string_view facets, int offset, int limit) const;

  // GET /v2/project/<id>/version (the id one path segment), with `loaders` and
  // `game_versions` as JSON lists of one text each when not empty; newest first, as the
  // service lists them. A reply that is no list gives no versions.
  Result<std::vector<ModrinthVersion>> ProjectVersions(const Context& ctx, std::string_view id,
                                                       std::string_view loader,
                                                       std::string_view game_version) const;

  // The web page of a project: <site>/<type>/<slug>, the slug one path segment.
  std::string ProjectPage(std::string_view type, std::string_view slug) const;

  const ModrinthOptions& Options() const { return opts_; }

  // A listing of a search hit (a catalogue or modpack item): its project, names, icon, author
  // and downloads, from "modrinth", with its page of `page_type` when it has a slug.
  template <class Item>
  Item Listing(const ModrinthProject& hit, std::string_view page_type) const {
    Item item{};
    item.source = "modrinth";
    item.external_id = hit.project_id;
    item.slug = hit.slug;
    item.name = hit.title;
    item.description = hit.description;
    item.icon_url = hit.icon_url;
    item.author = hit.author;
    item.downloads = hit.downloads;
    if (!item.slug.empty()) item.website_url = ProjectPage(page_type, item.slug);
    return item;
  }

 private:
  Http http_;
  ModrinthOptions opts_;
};

}  // namespace kv::sources
