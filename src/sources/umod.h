// The uMod catalogue of Rust (Oxide) plugins: its plugin search. A small value (copies share
// the HTTP client); thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sources/http.h"

namespace kv::sources {

struct UModOptions {
  std::string url = "https://umod.org";  // the search below it and the plugin pages
};

// One plugin of a search reply, its loosely typed values read leniently: a text that arrived
// as something else is empty, a count that arrived as text is read as a number.
struct UModPlugin {
  std::string slug;                    // "slug"
  std::string name;                    // "name"
  std::string title;                   // "title"
  std::string download_url;            // "download_url"
  std::string description;             // "description"
  std::string icon_url;                // "icon_url"
  std::string author;                  // "author"
  std::int64_t downloads{};            // "downloads"
  std::string latest_release_version;  // "latest_release_version"
  std::string url;                     // "url"
};

class UMod {
 public:
  UMod(Http http, UModOptions opts);

  // GET /plugins/search.json for Rust, most downloaded first, first page; `query` (trimmed)
  // only when not blank. The plugins in the reply's order.
  Result<std::vector<UModPlugin>> Search(const Context& ctx, std::string_view query) const;
  // The catalogue's page of a plugin: /plugins/<slug>.
  std::string PluginPage(std::string_view slug) const;

 private:
  Http http_;
  UModOptions opts_;
};

}  // namespace kv::sources
