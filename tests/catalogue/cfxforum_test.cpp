#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/detail/sources.h"
#include "catalogue_fixture.h"

namespace kv::catalogue {
namespace {

using base::Json;
using kv::testing::FakeCatalogueHosts;
using kv::testing::FakeResponse;
using Topic = FakeCatalogueHosts;

// `n` topics with ids from `first`.
std::vector<Json> topics(int first, int n) {
  std::vector<Json> out;
  for (int id = first; id < first + n; ++id) {
    out.push_back(Topic::ForumTopic(id, "res-" + std::to_string(id), "Res " + std::to_string(id)));
  }
  return out;
}

std::vector<std::string> ids(const std::vector<CatalogueItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.external_id);
  return out;
}

std::vector<std::string> idRange(int first, int n) {
  std::vector<std::string> out;
  for (int i = first; i < first + n; ++i) out.push_back(std::to_string(i));
  return out;
}

class CfxCatalogueTest : public testing::CatalogueTest {};

// A FiveM server pages through the release listing, in the listing's order.
TEST_F(CfxCatalogueTest, FiveMPagesThroughTheListing) {
  hosts_.ServeForumListing("releases", 7,
                           {topics(1, 12), topics(13, 12), topics(25, 12), topics(37, 12),
                            topics(49, 12), topics(61, 12)});
  const auto fivem = Server("fivem");
  auto first = Cat().SearchPaged(Context::Background(), "", "all", "top", 0, fivem, 30);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(ids(first->items), idRange(1, 30));
  EXPECT_TRUE(first->more);
  EXPECT_EQ(first->notice, "");
  EXPECT_EQ(hosts_.Forum().Targets(),
            (std::vector<std::string>{"/c/releases/7/l/top.json?filter=top&page=0",
                                      "/c/releases/7/l/top.json?filter=top&page=1",
                                      "/c/releases/7/l/top.json?filter=top&page=2"}));

  // The next page skips the first 30 accepted topics; replies come from the cache.
  auto second = Cat().SearchPaged(Context::Background(), "", "all", "top", 30, fivem, 30);
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(second->items), idRange(31, 30));
  EXPECT_TRUE(second->more);
  EXPECT_EQ(hosts_.Forum().Requests().size(), 5u);

  // The last page: no more.
  auto last = Cat().SearchPaged(Context::Background(), "", "all", "top", 60, fivem, 30);
  ASSERT_TRUE(last);
  EXPECT_EQ(ids(last->items), idRange(61, 12));
  EXPECT_FALSE(last->more);

  // Offsets and page sizes come from the browser: the largest ones read until the listing ends,
  // and give nothing.
  for (const auto& [offset, size] : std::vector<std::pair<int, int>>{
           {std::numeric_limits<int>::max(), 30}, {30, std::numeric_limits<int>::max()}}) {
    hosts_.Forum().ClearRequests();
    Advance(std::chrono::seconds(181));  // past the forum cache
    auto beyond = Cat().SearchPaged(Context::Background(), "", "all", "hot", offset, fivem, size);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->items.size(), offset == 30 ? 42u : 0u);
    EXPECT_FALSE(beyond->more);
    EXPECT_EQ(hosts_.Forum().Requests().size(), 6u) << offset << "/" << size;
  }

  // Search asks for the latest, page size = limit.
  hosts_.Forum().ClearRequests();
  auto latest = Cat().Search(Context::Background(), " ", 5, fivem);
  ASSERT_TRUE(latest);
  EXPECT_EQ(ids(*latest), idRange(1, 5));
  EXPECT_EQ(hosts_.Forum().Targets(),
            std::vector<std::string>{"/c/releases/7/l/latest.json?filter=latest&page=0"});
  // Filter and sort outside their words are "all" and "latest".
  auto odd = Cat().SearchPaged(Context::Background(), "", "Paid", "new", 0, fivem, 5);
  ASSERT_TRUE(odd);
  EXPECT_EQ(ids(odd->items), idRange(1, 5));
}

TEST_F(CfxCatalogueTest, DuplicatesPinnedAndPaidTopics) {
  auto paid_tag = Topic::ForumTopic(3, "cars", "Car pack", 10, false, {"PAID"});
  auto paid_title = Topic::ForumTopic(4, "cars2", "[ Paid ] Car pack");
  auto pinned = Topic::ForumTopic(5, "rules", "Read the rules", 10, true);
  hosts_.ServeForumListing(
      "releases", 7,
      {{Topic::ForumTopic(1, "a", "A"), pinned, paid_tag, Topic::ForumTopic(2, "b", "B")},
       {Topic::ForumTopic(2, "b", "B"), paid_title, Topic::ForumTopic(6, "c", "C")}});
  const auto fivem = Server("fivem");
  auto all = Cat().SearchPaged(Context::Background(), "", "all", "latest", 0, fivem, 30);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(all->items), (std::vector<std::string>{"1", "3", "2", "4", "6"}));
  EXPECT_FALSE(all->more);
  auto free = Cat().SearchPaged(Context::Background(), "", "free", "latest", 0, fivem, 30);
  EXPECT_EQ(ids(free->items), (std::vector<std::string>{"1", "2", "6"}));
  auto paid = Cat().SearchPaged(Context::Background(), "", "paid", "latest", 0, fivem, 30);
  EXPECT_EQ(ids(paid->items), (std::vector<std::string>{"3", "4"}));
  EXPECT_TRUE(paid->items[0].is_paid);
  EXPECT_FALSE(paid->items[0].Installable());
  EXPECT_EQ(paid->items[0].install_unavailable_reason,
            "Paid resource. Purchase and download it from its cfx.re forum page.");
  EXPECT_TRUE(free->items[0].Installable());

  // Exactly a page and one more accepted topic: more. Everything filtered out: no more, even
  // though the forum has further pages.
  auto two = Cat().SearchPaged(Context::Background(), "", "all", "latest", 0, fivem, 2);
  EXPECT_EQ(ids(two->items), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(two->more);
  hosts_.ServeForumListing("releases", 7, {{paid_tag}, {paid_title}, {}});
  auto none = Cat().SearchPaged(Context::Background(), "", "free", "hot", 0, fivem, 30);
  EXPECT_TRUE(none->items.empty());
  EXPECT_FALSE(none->more);
}

TEST_F(CfxCatalogueTest, RedMSearchesItsOwnCategory) {
  hosts_.Forum().Route(
      "GET /site.json",
      FakeResponse::Json({{"categories",
                           {{{"id", 7}, {"name", "Releases"}, {"slug", "releases"}},
                            {{"id", 88}, {"name", "RedM"}, {"slug", "redm-releases"}}}}}));
  Json page_topics = Json::array();
  for (int i = 1; i <= 50; ++i) {
    page_topics.push_back(Topic::ForumTopic(i, "r" + std::to_string(i), "R", 1, i == 1));
  }
  hosts_.Forum().Route("GET /search.json", [&](net::Request& req) {
    if (req.Query("page") != "1") return FakeResponse::Json({{"topics", Json::array()}});
    return FakeResponse::Json(
        {{"topics", page_topics},
         {"posts",
          {{{"topic_id", 1}, {"username", "writer"}, {"avatar_template", "/user/{size}/a.png"}}}}});
  });
  auto found =
      Cat().SearchPaged(Context::Background(), " police ", "all", "latest", 0, Server("redm"), 20);
  ASSERT_TRUE(found) << found.error().What();
  ASSERT_EQ(found->items.size(), 20u);
  EXPECT_EQ(found->items[0].external_id, "1") << "pinned topics of a search stay";
  EXPECT_EQ(found->items[0].author, "writer");
  EXPECT_EQ(found->items[0].icon_url, hosts_.Forum().URL() + "/user/96/a.png");
  EXPECT_TRUE(found->more);
  auto req = hosts_.Forum().Requests().back();
  EXPECT_EQ(req.path, "/search.json");
  EXPECT_EQ(req.Query("q"), "police #redm-releases");
  EXPECT_EQ(req.Query("page"), "1");
  // A search page of 50 topics without a flag is full: the next page is read too (the first
  // comes from the cache), and its emptiness ends the search.
  const int searched = hosts_.Forum().Count("/search.json");
  auto wide =
      Cat().SearchPaged(Context::Background(), "police", "all", "latest", 0, Server("redm"), 60);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->items.size(), 50u);
  EXPECT_EQ(hosts_.Forum().Count("/search.json"), searched + 1);
  EXPECT_EQ(hosts_.Forum().Requests().back().Query("page"), "2");
  EXPECT_FALSE(wide->more);
  // A search page of fewer than 50 topics without a flag is the last.
  auto rest =
      Cat().SearchPaged(Context::Background(), "police", "all", "latest", 40, Server("redm"), 20);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->items.size(), 10u);
  EXPECT_FALSE(rest->more);
  EXPECT_EQ(hosts_.Forum().Count("/site.json"), 1);
}

// The forum answering 429: the curated rows stand in on the first page, with the notice.
TEST_F(CfxCatalogueTest, RateLimitFallsBackToTheCuratedRows) {
  hosts_.Forum().Route("GET /c/releases/7/l/{sort}", FakeResponse{429, "", {}});
  hosts_.Forum().Route("GET /search.json", FakeResponse{429, "", {}});
  const auto fivem = Server("fivem");
  const std::string limited =
      "cfx.re is rate-limiting requests. Wait a few seconds and search again.";
  auto first = Cat().SearchPaged(Context::Background(), "", "all", "latest", 0, fivem, 30);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids(first->items), (std::vector<std::string>{"es_extended", "qb-core", "txAdmin"}));
  EXPECT_FALSE(first->more);
  EXPECT_EQ(first->notice, limited);
  EXPECT_EQ(first->items[0].source, "curated");
  EXPECT_EQ(first->items[0].download_url,
            hosts_.Files().URL() + "/esx-framework/esx_core/releases/latest/download/esx_core.zip");

  auto roleplay = Cat().SearchPaged(Context::Background(), "ROLEPLAY", "free", "top", 0, fivem, 30);
  EXPECT_EQ(ids(roleplay->items), (std::vector<std::string>{"es_extended", "qb-core"}));
  for (const auto& [filter, offset] :
       std::vector<std::pair<std::string, int>>{{"all", 30}, {"paid", 0}}) {
    auto none = Cat().SearchPaged(Context::Background(), "", filter, "latest", offset, fivem, 30);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->items.empty()) << filter;
    EXPECT_EQ(none->notice, limited);
  }
  // Search: the curated entry that matches, else the notice as the error.
  auto matched = Cat().Search(Context::Background(), "txadmin", 10, fivem);
  ASSERT_TRUE(matched) << matched.error().What();
  EXPECT_EQ(ids(*matched), std::vector<std::string>{"txAdmin"});
  auto unmatched = Cat().Search(Context::Background(), "garage", 10, fivem);
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().What(), limited);

  // Any other failure says the forum is unreachable; RedM has its own row.
  hosts_.Forum().Route("GET /site.json", FakeResponse{500, "", {}});
  auto redm = Cat().SearchPaged(Context::Background(), "", "all", "latest", 0, Server("redm"), 30);
  ASSERT_TRUE(redm);
  EXPECT_EQ(ids(redm->items), std::vector<std::string>{"vorp_core"});
  EXPECT_EQ(redm->notice, "cfx.re forum is unreachable right now. Try again in a moment.");
  auto admin = Cat().Search(Context::Background(), "admin", 10, Server("redm"));
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error().What(), "cfx.re forum is unreachable right now. Try again in a moment.");
}

TEST(CfxCatalogueRulesTest, ResourceNamesAndCuratedRows) {
  struct Case {
    std::string slug, name;
  };
  const std::vector<Case> cases = {
      {"release-esx-police-job", "esx-police-job"},
      {"paid-", "resource"},
      {"[QB] Garage", "qb--garage"},
      {"FREE-release-x", "release-x"},
      {"standalone-dev-tool", "dev-tool"},
      {"--a--", "a"},
      {"", "resource"},
      {std::string(50, 'a') + "-b", std::string(40, 'a')},
      {std::string(39, 'a') + "-bbbb", std::string(39, 'a')},
      {"../../etc", "etc"},
      {"Ünïcode", "n-code"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::cfxResourceName(c.slug), c.name) << c.slug;

  Settings s;
  s.github_url = "https://gh.test/";
  auto two = detail::searchCurated(s, "FIVEM", "", 2);
  EXPECT_EQ(ids(two), (std::vector<std::string>{"es_extended", "qb-core"}));
  EXPECT_EQ(two[1].download_url,
            "https://gh.test/qbcore-framework/qb-core/archive/refs/heads/main.zip");
  EXPECT_EQ(two[1].file_name, "qb-core.zip");
  EXPECT_TRUE(two[1].is_zip);
  EXPECT_EQ(two[1].content_type, "resource");
  EXPECT_TRUE(detail::searchCurated(s, "redm", "admin", 10).empty());
  auto vorp = detail::searchCurated(s, "RedM", " roleplay ", 10);
  ASSERT_EQ(vorp.size(), 1u);
  EXPECT_EQ(vorp[0].slug, "vorp-core");
  EXPECT_EQ(vorp[0].downloads, 50000);
  EXPECT_EQ(detail::searchCurated(s, "cs2", "txadmin", 10)[0].external_id, "txAdmin")
      << "every other game gets the FiveM list";
}

TEST_F(CfxCatalogueTest, EntriesOfTopics) {
  Json t = Topic::ForumTopic(42, "release-my-cars", ":fire:  Best &amp; Fast   Cars :car:", 0);
  t["fancy_title"] = "";
  t["like_count"] = 9;
  t["excerpt"] = "Fast &amp; furious";
  t["image_url"] = "/uploads/cars.png";
  t["posters"] = Json::array({{{"user_id", 5}}});
  Json untitled = Topic::ForumTopic(43, "", "  ", 3);
  untitled["fancy_title"] = "";
  hosts_.ServeForumListing(
      "releases", 7, {{t, untitled}},
      {{{"id", 5}, {"username", "maker"}, {"avatar_template", "/a/{size}.png"}}});
  auto page = Cat().SearchPaged(Context::Background(), "", "all", "latest", 0, Server("fivem"), 30);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  const auto& cars = page->items[0];
  EXPECT_EQ(cars.name, "Best & Fast Cars");
  EXPECT_EQ(cars.slug, "my-cars");
  EXPECT_EQ(cars.author, "maker");
  EXPECT_EQ(cars.icon_url, hosts_.Forum().URL() + "/uploads/cars.png");
  EXPECT_EQ(cars.downloads, 9) << "likes when there are no views";
  EXPECT_EQ(cars.description, "Fast & furious");
  EXPECT_EQ(cars.website_url, hosts_.Forum().URL() + "/t/release-my-cars/42");
  EXPECT_EQ(cars.source, "cfxforum");
  EXPECT_EQ(cars.content_type, "resource");
  EXPECT_TRUE(cars.is_zip);
  EXPECT_TRUE(cars.download_url.empty());
  const auto& bare = page->items[1];
  EXPECT_EQ(bare.name, "43");
  EXPECT_EQ(bare.slug, "43");
  EXPECT_EQ(bare.website_url, hosts_.Forum().URL() + "/t/43/43");

  // The detail texts: an excerpt, and HTML that is safe to show.
  hosts_.Forum().Route("GET /t/42.json",
                       FakeResponse::Json({{"post_stream",
                                            {{"posts",
                                              {{{"cooked",
                                                 "<p>Cars <img src=x onerror=alert(1)>"
                                                 "<a href=\"/t/x/1\">more</a></p>"}}}}}}}));
  auto excerpt = Cat().CfxTopicExcerpt(Context::Background(), "42");
  ASSERT_TRUE(excerpt);
  EXPECT_EQ(*excerpt, "Cars more");
  auto html = Cat().CfxTopicCookedHTML(Context::Background(), "42");
  ASSERT_TRUE(html);
  EXPECT_EQ(*html,
            "<p>Cars <a href=\"" + hosts_.Forum().URL() +
                "/t/x/1\" rel=\"noopener noreferrer nofollow\" target=\"_blank\">more</a></p>");
}

}  // namespace
}  // namespace kv::catalogue
