#include "install/modpack_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <utility>

#include "base/strings.h"
#include "base/task_group.h"
#include "install/detail/fetch.h"
#include "install/detail/modpack_search.h"
#include "install/detail/pack.h"
#include "net/download.h"

namespace kv::install {

namespace {

using base::Json;

constexpr std::string_view kSearchNoKey =
    "CurseForge needs an API key: set CURSEFORGE_API_KEY or the CurseForge API key setting";

constexpr ErrorKind kErrNoKey{"no CurseForge API key"};

constexpr std::string_view kFacets =
    R"([["project_type:modpack"],["categories:forge","categories:neoforge","categories:fabric"]])";

const Json* searchMember(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string text(const Json& j, const char* key) {
  const Json* v = searchMember(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::int64_t searchNumber(const Json& j, const char* key) {
  const Json* v = searchMember(j, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// The list under `key`; an absent or null list is empty, anything else is no reply we know.
Result<const Json*> list(const Json& j, const char* key, std::string_view source) {
  static const Json kEmpty = Json::array();
  if (!j.is_object()) return Fail(fmt::format("{} sent a reply that is not an object", source));
  const Json* v = searchMember(j, key);
  if (v == nullptr || v->is_null()) return &kEmpty;
  if (!v->is_array())
    return Fail(fmt::format("{} sent a reply whose {} is not a list", source, key));
  return v;
}

std::string trimmedSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

namespace detail {

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  auto escape = [](std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    return out;
  };
  auto sorted = params;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += escape(k);
    out.push_back('=');
    out += escape(v);
  }
  return out;
}

Result<SourcePage> searchCurseForgeModpacks(const Installer& in, const Context& ctx,
                                            std::string_view query, int offset, int page_size) {
  const std::string q(base::TrimSpace(query));
  std::vector<std::pair<std::string, std::string>> params = {
      {"gameId", "432"},
      {"classId", "4471"},
      {"index", std::to_string(offset)},
      {"pageSize", std::to_string(clampPageSize(page_size))},
      {"sortOrder", "desc"},
  };
  if (!q.empty()) {
    params.emplace_back("sortField", "6");
    params.emplace_back("searchFilter", q);
  } else {
    params.emplace_back("sortField", "2");
  }
  const std::string url =
      trimmedSlash(in.GetSettings().curseforge_api_url) + "/v1/mods/search?" + formEncode(params);
  Json reply;
  if (auto st = detail::cfGetJSON(in, ctx, url, reply); !st) return Fail(st.error());
  auto data = list(reply, "data", "CurseForge");
  if (!data) return Fail(data.error());
  SourcePage page;
  for (const Json& p : **data) {
    const std::int64_t id = searchNumber(p, "id");
    if (id == 0) continue;
    ModpackItem item{.source = "curseforge",
                     .external_id = std::to_string(id),
                     .slug = text(p, "slug"),
                     .name = text(p, "name"),
                     .description = text(p, "summary")};
    if (const Json* logo = searchMember(p, "logo"); logo != nullptr) {
      item.icon_url = text(*logo, "url");
      if (item.icon_url.empty()) item.icon_url = text(*logo, "thumbnailUrl");
    }
    if (const Json* authors = searchMember(p, "authors");
        authors != nullptr && authors->is_array() && !authors->empty()) {
      item.author = text(authors->front(), "name");
    }
    item.downloads = searchNumber(p, "downloadCount");
    if (const Json* links = searchMember(p, "links"); links != nullptr) {
      item.website_url = text(*links, "websiteUrl");
    }
    page.items.push_back(std::move(item));
  }
  static const Json kNone;
  const Json* pagination = searchMember(reply, "pagination");
  const Json& pg = pagination != nullptr ? *pagination : kNone;
  page.more = static_cast<std::int64_t>(offset) + searchNumber(pg, "resultCount") <
              searchNumber(pg, "totalCount");
  return page;
}

Result<SourcePage> searchModrinthModpacks(const Installer& in, const Context& ctx,
                                          std::string_view query, int offset, int page_size) {
  const std::vector<std::pair<std::string, std::string>> params = {
      {"query", std::string(base::TrimSpace(query))},
      {"facets", std::string(kFacets)},
      {"offset", std::to_string(offset)},
      {"limit", std::to_string(clampPageSize(page_size))},
  };
  const std::string url =
      trimmedSlash(in.GetSettings().modrinth_api_url) + "/v2/search?" + formEncode(params);
  Json reply;
  if (auto st = getJSON(in, ctx, url, reply); !st) return Fail(st.error());
  auto hits = list(reply, "hits", "Modrinth");
  if (!hits) return Fail(hits.error());
  const std::string site = trimmedSlash(in.GetSettings().modrinth_site_url);
  SourcePage page;
  for (const Json& h : **hits) {
    ModpackItem item{.source = "modrinth", .external_id = text(h, "project_id")};
    if (item.external_id.empty()) continue;
    item.slug = text(h, "slug");
    item.name = text(h, "title");
    item.description = text(h, "description");
    item.icon_url = text(h, "icon_url");
    item.author = text(h, "author");
    item.downloads = searchNumber(h, "downloads");
    // The slug comes from the reply: kept to one path segment of the site.
    if (!item.slug.empty()) item.website_url = site + "/modpack/" + escapePathSegment(item.slug);
    page.items.push_back(std::move(item));
  }
  page.more = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>((*hits)->size()) <
              searchNumber(reply, "total_hits");
  return page;
}

Result<ModpackPage> mergeModpackPages(const Result<SourcePage>& curseforge,
                                      const Result<SourcePage>& modrinth, int limit) {
  if (!curseforge && !modrinth) return Fail(curseforge.error());
  static const SourcePage kNothing;
  const SourcePage& cf = curseforge ? *curseforge : kNothing;
  const SourcePage& mr = modrinth ? *modrinth : kNothing;
  const std::size_t want = limit < 1 ? 0 : static_cast<std::size_t>(limit);
  ModpackPage out;
  std::set<std::string> taken;
  std::size_t pos[2] = {0, 0};
  const SourcePage* sources[2] = {&cf, &mr};
  while (out.items.size() < want) {
    bool read_any = false;
    for (int s = 0; s < 2 && out.items.size() < want; ++s) {
      const auto& items = sources[s]->items;
      if (pos[s] >= items.size()) continue;
      read_any = true;
      const ModpackItem& item = items[pos[s]++];
      std::string key = base::ToLower(base::TrimSpace(item.name));
      if (key.empty() || !taken.insert(std::move(key)).second) continue;
      out.items.push_back(item);
    }
    if (!read_any) break;
  }
  out.more = cf.more || mr.more || pos[0] < cf.items.size() || pos[1] < mr.items.size();
  return out;
}

}  // namespace detail

Json ToJson(const ModpackItem& item) {
  return {
      {"source", item.source}, {"externalId", item.external_id},  {"slug", item.slug},
      {"name", item.name},     {"description", item.description}, {"iconUrl", item.icon_url},
      {"author", item.author}, {"downloads", item.downloads},     {"websiteUrl", item.website_url}};
}

int clampPageSize(int n) { return n < 1 ? 1 : (n > 50 ? 50 : n); }

Result<ModpackPage> SearchModpacks(const Installer& in, const Context& ctx, std::string_view query,
                                   int offset, int limit) {
  if (offset < 0) offset = 0;
  if (limit < 1) limit = 30;
  const std::string q(query);
  const bool with_curseforge = !detail::curseForgeKey(in).empty();

  std::promise<Result<detail::SourcePage>> cf_done;
  std::promise<Result<detail::SourcePage>> mr_done;
  auto cf_result = cf_done.get_future();
  auto mr_result = mr_done.get_future();
  Result<detail::SourcePage> cf;
  Result<detail::SourcePage> mr;
  {
    // Each task writes only its own promise, so neither ever waits on the other or on the merge.
    base::TaskGroup tasks(ctx);
    auto run = [&](std::promise<Result<detail::SourcePage>>& done, auto search) {
      auto task = [&done, search, &in, &q, offset, limit](const Context& c) {
        done.set_value(search(in, c, q, offset, limit));
      };
      if (!tasks.Spawn(task)) task(ctx);
    };
    if (with_curseforge) {
      run(cf_done, &detail::searchCurseForgeModpacks);
    } else {
      cf_done.set_value(Fail(Error(std::string(kSearchNoKey), &kErrNoKey)));
    }
    run(mr_done, &detail::searchModrinthModpacks);
    cf = cf_result.get();
    mr = mr_result.get();
    tasks.Close();
  }
  if (!with_curseforge && !mr) return Fail(mr.error());
  auto page = detail::mergeModpackPages(cf, mr, limit);
  if (page && !with_curseforge) {
    page->notice =
        "CurseForge is left out of the search: set CURSEFORGE_API_KEY or the CurseForge API key "
        "setting to search it too.";
  }
  return page;
}

}  // namespace kv::install
