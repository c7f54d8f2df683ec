/*
 * Scripts canned routes on the fake hosts: downloads on the file host, and JSON on the forum and
 * Modrinth hosts. Publishing a project first serves each version's bytes, because the resulting
 * address goes into the version's JSON, and then installs a route that filters the list for each
 * request. The route handlers hold their own copies of the data, so callers' arguments need not
 * outlive the call. A malformed query fails the running test but still gets an answer.
 */
#include "support/fake_catalogue_hosts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto.h"

namespace kv::testing {

namespace {

using base::Json;

std::string digestOf(const std::string& bytes, base::Hasher::Algorithm algorithm) {
  base::Hasher h(algorithm);
  h.Update(bytes);
  return h.HexDigest();
}

// The texts of a list parameter such as loaders=["paper"] or game_versions=["1.20.1","1.20"];
// empty when it is absent.
std::vector<std::string> itemsOf(const net::Request& req, const char* key) {
  // An absent parameter returns early without a failure, unlike a present but empty list "[]",
  // which is reported below.
  std::string raw = req.Query(key);
  if (raw.empty()) return {};
  auto list = base::ParseJson(raw);
  std::vector<std::string> out;
  if (list && list->is_array()) {
    for (const auto& v : *list) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  // The size comparison catches mixed lists: ["paper",1] leaves one text out of two items, so the
  // test fails, yet "paper" is still returned for filtering.
  if (!list || !list->is_array() || out.empty() || out.size() != list->size()) {
    ADD_FAILURE() << key << " is not a JSON list of texts: " << raw;
  }
  return out;
}

// A version is listed when it holds one of the asked texts (or nothing was asked).
bool holdsAny(const std::vector<std::string>& list, const std::vector<std::string>& wanted) {
  if (wanted.empty()) return true;
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    return std::find(list.begin(), list.end(), w) != list.end();
  });
}

}  // namespace

std::string FakeCatalogueHosts::ServeFile(const std::string& path, std::string bytes) {
  files_.Route("GET " + path, FakeResponse{200, std::move(bytes), {}});
  return files_.URL() + path;
}

void FakeCatalogueHosts::ServeForumPost(const std::string& id, const std::string& cooked) {
  // The id is text in the path but a number in the body, so std::stoll throws if it does not start
  // with digits that fit.
  forum_.Route(
      "GET /t/" + id + ".json",
      FakeResponse::Json({{"id", std::stoll(id)},
                          {"post_stream", {{"posts", Json::array({{{"cooked", cooked}}})}}}}));
}

void FakeCatalogueHosts::PublishModrinthProject(const std::string& id,
                                                std::vector<ModrinthVersion> versions) {
  Json all = Json::array();
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> keys;
  for (const auto& v : versions) {
    // The version number in the path keeps equal file names of different versions apart.
    std::string path = "/modrinth/" + id + "/" + v.number + "/" + v.file_name;
    std::string url = ServeFile(path, v.bytes);
    Json hashes = Json::object();
    // Three cases for each digest: "-" leaves the key out, an empty text publishes the true
    // digest, and anything else goes out as given, which lets a test publish a digest that does
    // not match the bytes. With "-" for both, "hashes" is an empty object.
    if (v.sha512 != "-") {
      hashes["sha512"] =
          v.sha512.empty() ? digestOf(v.bytes, base::Hasher::Algorithm::kSha512) : v.sha512;
    }
    if (v.sha1 != "-") {
      hashes["sha1"] = v.sha1.empty() ? digestOf(v.bytes, base::Hasher::Algorithm::kSha1) : v.sha1;
    }
    all.push_back({{"version_number", v.number},
                   {"version_type", "release"},
                   {"loaders", v.loaders},
                   {"game_versions", v.game_versions},
                   {"files",
                    {{{"url", url},
                      {"filename", v.file_name},
                      {"primary", v.primary},
                      {"hashes", hashes}}}}});
    // Kept in step with `all`: keys[i] holds the loaders and game versions of all[i], so the
    // handler can filter without reading them back from the JSON.
    keys.emplace_back(v.loaders, v.game_versions);
  }
  modrinth_.Route("GET /v2/project/" + id + "/version", [all, keys](net::Request& req) {
    const auto loaders = itemsOf(req, "loaders");
    const auto games = itemsOf(req, "game_versions");
    Json out = Json::array();
    for (size_t i = 0; i < all.size(); ++i) {
      // Both lists must match, each by at least one text. A version for "paper" and "1.20.1" is
      // listed for game_versions=["1.20","1.20.1"], but not when loaders=["fabric"] is asked as
      // well. Publishing order is kept.
      if (holdsAny(keys[i].first, loaders) && holdsAny(keys[i].second, games)) {
        out.push_back(all[i]);
      }
    }
    return FakeResponse::Json(out);
  });
}

Json FakeCatalogueHosts::ForumTopic(std::int64_t id, const std::string& slug,
                                    const std::string& title, std::int64_t views, bool pinned,
                                    const std::vector<std::string>& tags, std::int64_t poster) {
  return {{"id", id},
          {"slug", slug},
          {"title", title},
          {"fancy_title", title},
          {"excerpt", "About " + title},
          {"image_url", nullptr},
          {"views", views},
          {"like_count", 1},
          {"pinned", pinned},
          {"tags", tags},
          {"posters", Json::array({{{"user_id", poster}}})}};
}

void FakeCatalogueHosts::ServeForumListing(const std::string& slug, std::int64_t id,
                                           std::vector<std::vector<Json>> pages,
                                           const Json& users) {
  forum_.Route("GET /c/" + slug + "/" + std::to_string(id) + "/l/{sort}", [pages, users, slug,
                                                                           id](net::Request& req) {
    size_t page = 0;
    try {
      // std::stoul throws on a missing or non-numeric page; the test is then marked failed and
      // page 0 is served.
      page = static_cast<size_t>(std::stoul(req.Query("page")));
    } catch (...) {
      ADD_FAILURE() << "listing without a page: " << req.raw_query;
    }
    Json topics = Json::array();
    if (page < pages.size()) {
      for (const auto& t : pages[page]) topics.push_back(t);
    }
    std::string more;
    // Pages count from 0. With three pages, a request for page 1 gets an address ending in
    // "page=2", while page 2 and anything beyond get an empty text, which ends the paging.
    if (page + 1 < pages.size()) {
      more = "/c/" + slug + "/" + std::to_string(id) + "/l/latest?page=" + std::to_string(page + 1);
    }
    return FakeResponse::Json(
        {{"users", users}, {"topic_list", {{"more_topics_url", more}, {"topics", topics}}}});
  });
}

}  // namespace kv::testing
