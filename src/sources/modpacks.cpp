#include "sources/modpacks.h"

#include <fmt/format.h>

#include <future>
#include <set>

#include "base/strings.h"
#include "base/task_group.h"
#include "sources/url.h"
#include "sources/values.h"

namespace kv::sources {

namespace {

using base::Json;

constexpr std::string_view kModpackNoKey =
    "CurseForge needs an API key: set CURSEFORGE_API_KEY or the CurseForge API key setting";

constexpr std::string_view kModpackFacets =
    R"([["project_type:modpack"],["categories:forge","categories:neoforge","categories:fabric"]])";

// The list under `key`; an absent or null list is empty, anything else is no reply we know.
Result<const Json*> modpackList(const Json& j, const char* key, std::string_view source) {
  static const Json kEmpty = Json::array();
  if (!j.is_object()) return Fail(fmt::format("{} sent a reply that is not an object", source));
  const Json* v = Member(j, key);
  if (v == nullptr || v->is_null()) return &kEmpty;
  if (!v->is_array()) {
    return Fail(fmt::format("{} sent a reply whose {} is not a list", source, key));
  }
  return v;
}

}  // namespace

Result<SourcePage> searchCurseForgeModpacks(const CurseForge& curseforge, const Context& ctx,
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
  Json reply;
  if (auto st =
          curseforge.GetJSON(ctx, curseforge.APIURL("/mods/search?" + FormEncode(params)), reply);
      !st) {
    return Fail(st.error());
  }
  auto data = modpackList(reply, "data", "CurseForge");
  if (!data) return Fail(data.error());
  SourcePage page;
  for (const Json& p : **data) {
    const std::int64_t id = Int(p, "id");
    if (id == 0) continue;
    ModpackItem item{.source = "curseforge",
                     .external_id = std::to_string(id),
                     .slug = Text(p, "slug"),
                     .name = Text(p, "name"),
                     .description = Text(p, "summary")};
    if (const Json* logo = Member(p, "logo"); logo != nullptr) {
      item.icon_url = coalesce({Text(*logo, "url"), Text(*logo, "thumbnailUrl")});
    }
    if (const Json* authors = Member(p, "authors");
        authors != nullptr && authors->is_array() && !authors->empty()) {
      item.author = Text(authors->front(), "name");
    }
    item.downloads = Int(p, "downloadCount");
    if (const Json* links = Member(p, "links"); links != nullptr) {
      item.website_url = Text(*links, "websiteUrl");
    }
    page.items.push_back(std::move(item));
  }
  static const Json kNone;
  const Json* pagination = Member(reply, "pagination");
  const Json& pg = pagination != nullptr ? *pagination : kNone;
  page.more = static_cast<std::int64_t>(offset) + Int(pg, "resultCount") < Int(pg, "totalCount");
  return page;
}

Result<SourcePage> searchModrinthModpacks(const Modrinth& modrinth, const Context& ctx,
                                          std::string_view query, int offset, int page_size) {
  auto reply = modrinth.Search(ctx, base::TrimSpace(query), kModpackFacets, offset,
                               clampPageSize(page_size));
  if (!reply) return Fail(reply.error());
  SourcePage page;
  for (const auto& h : reply->hits) {
    if (h.project_id.empty()) continue;
    page.items.push_back(modrinth.Listing<ModpackItem>(h, "modpack"));
  }
  page.more = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(reply->hits.size()) <
              reply->total_hits;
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
  const SourcePage* pages[2] = {&cf, &mr};
  while (out.items.size() < want) {
    bool read_any = false;
    for (int s = 0; s < 2 && out.items.size() < want; ++s) {
      const auto& items = pages[s]->items;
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

Json ToJson(const ModpackItem& item) {
  return {
      {"source", item.source}, {"externalId", item.external_id},  {"slug", item.slug},
      {"name", item.name},     {"description", item.description}, {"iconUrl", item.icon_url},
      {"author", item.author}, {"downloads", item.downloads},     {"websiteUrl", item.website_url}};
}

int clampPageSize(int n) { return n < 1 ? 1 : (n > 50 ? 50 : n); }

Result<ModpackPage> SearchModpacks(const Context& ctx, const Modrinth& modrinth,
                                   const CurseForge& curseforge, std::string_view query, int offset,
                                   int limit) {
  if (offset < 0) offset = 0;
  if (limit < 1) limit = 30;
  const std::string q(query);
  const bool with_curseforge = curseforge.HasKey();

  std::promise<Result<SourcePage>> cf_done;
  std::promise<Result<SourcePage>> mr_done;
  auto cf_result = cf_done.get_future();
  auto mr_result = mr_done.get_future();
  Result<SourcePage> cf;
  Result<SourcePage> mr;
  {
    // Each task writes only its own promise, so neither ever waits on the other or on the merge.
    base::TaskGroup tasks(ctx);
    auto run = [&](std::promise<Result<SourcePage>>& done, auto search) {
      auto task = [&done, search, &q, offset, limit](const Context& c) {
        done.set_value(search(c, q, offset, limit));
      };
      if (!tasks.Spawn(task)) task(ctx);
    };
    if (with_curseforge) {
      run(cf_done, [&curseforge](const Context& c, const std::string& text, int off, int n) {
        return searchCurseForgeModpacks(curseforge, c, text, off, n);
      });
    } else {
      cf_done.set_value(Fail(Error(std::string(kModpackNoKey), &ErrNoCurseForgeKey)));
    }
    run(mr_done, [&modrinth](const Context& c, const std::string& text, int off, int n) {
      return searchModrinthModpacks(modrinth, c, text, off, n);
    });
    cf = cf_result.get();
    mr = mr_result.get();
    tasks.Close();
  }
  if (!with_curseforge && !mr) return Fail(mr.error());
  auto page = mergeModpackPages(cf, mr, limit);
  if (page && !with_curseforge) {
    page->notice =
        "CurseForge is left out of the search: set CURSEFORGE_API_KEY or the CurseForge API key "
        "setting to search it too.";
  }
  return page;
}

}  // namespace kv::sources
