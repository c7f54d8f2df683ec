#include "sources/modpacks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "sources/url.h"
#include "support/fake_http_server.h"

namespace kv::sources {
namespace {

using base::Json;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;

// A CurseForge search reply with projects named `names` (ids from `first_id`).
Json CurseForgeReply(const std::vector<std::string>& names, int total, int first_id = 100) {
  Json data = Json::array();
  int id = first_id;
  for (const auto& n : names) {
    data.push_back({{"id", id},
                    {"name", n},
                    {"slug", "cf-" + std::to_string(id)},
                    {"summary", "about " + n},
                    {"logo", {{"url", "https://img/" + std::to_string(id)}, {"thumbnailUrl", "t"}}},
                    {"authors", Json::array({{{"name", "first"}}, {{"name", "second"}}})},
                    {"downloadCount", 1000 + id},
                    {"links", {{"websiteUrl", "https://cf/" + std::to_string(id)}}}});
    ++id;
  }
  return {{"data", data}, {"pagination", {{"resultCount", names.size()}, {"totalCount", total}}}};
}

Json ModrinthReply(const std::vector<std::string>& names, int total) {
  Json hits = Json::array();
  int n = 0;
  for (const auto& name : names) {
    const std::string id = "mr" + std::to_string(n++);
    hits.push_back({{"project_id", id},
                    {"slug", id + "-slug"},
                    {"title", name},
                    {"description", "d"},
                    {"icon_url", "https://icon/" + id},
                    {"author", "someone"},
                    {"downloads", 7}});
  }
  return {{"hits", hits}, {"total_hits", total}};
}

std::vector<std::string> Names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

class ModpackSearchTest : public ::testing::Test {
 protected:
  // The clients as the installers make them: their user agent, metadata limits.
  struct Clients {
    Modrinth modrinth;
    CurseForge curseforge;
    Result<ModpackPage> Search(const Context& ctx, std::string_view q, int offset, int limit) {
      return SearchModpacks(ctx, modrinth, curseforge, q, offset, limit);
    }
  };
  Clients Make(const std::string& key = "test-key") {
    Http http(client_, {.user_agent = "kestrovago/2.0.0.0",
                        .timeout = std::chrono::seconds(30),
                        .max_json_bytes = 16u << 20});
    return Clients{Modrinth(http, {.api_url = mr_.URL() + "/", .site_url = "https://site.test"}),
                   CurseForge(http, {.api_url = cf_.URL(), .key = key})};
  }
  void Serve(const Json& cf, const Json& mr) {
    cf_.Route("GET /v1/mods/search", FakeResponse::Json(cf));
    mr_.Route("GET /v2/search", FakeResponse::Json(mr));
  }
  std::vector<std::string> Sources(const ModpackPage& p) {
    std::vector<std::string> out;
    for (const auto& i : p.items) out.push_back(i.source + ":" + i.name);
    return out;
  }

  net::HttpClient client_;
  FakeHttpServer cf_;
  FakeHttpServer mr_;
};

TEST_F(ModpackSearchTest, MergesAlternatelyAndSendsEachCatalogueItsQuery) {
  Serve(CurseForgeReply(Names("cf", 24), 500), ModrinthReply(Names("mr", 24), 24));
  auto in = Make(" test-key \n");
  auto page = in.Search(Context::Background(), "  all the mods ", 48, 24);
  ASSERT_TRUE(page) << page.error().What();
  ASSERT_EQ(page->items.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(page->items[i].name, (i % 2 == 0 ? "cf" : "mr") + std::to_string(i / 2)) << i;
  }
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->notice, "");

  const auto& c = page->items[0];
  EXPECT_EQ(c.source, "curseforge");
  EXPECT_EQ(c.external_id, "100");
  EXPECT_EQ(c.slug, "cf-100");
  EXPECT_EQ(c.description, "about cf0");
  EXPECT_EQ(c.icon_url, "https://img/100");
  EXPECT_EQ(c.author, "first");
  EXPECT_EQ(c.downloads, 1100);
  EXPECT_EQ(c.website_url, "https://cf/100");
  const auto& m = page->items[1];
  EXPECT_EQ(m.source, "modrinth");
  EXPECT_EQ(m.external_id, "mr0");
  EXPECT_EQ(m.slug, "mr0-slug");
  EXPECT_EQ(m.icon_url, "https://icon/mr0");
  EXPECT_EQ(m.author, "someone");
  EXPECT_EQ(m.downloads, 7);
  EXPECT_EQ(m.website_url, "https://site.test/modpack/mr0-slug");

  auto cr = cf_.Requests();
  ASSERT_EQ(cr.size(), 1u);
  EXPECT_EQ(cr[0].raw_query,
            "classId=4471&gameId=432&index=48&pageSize=24&searchFilter=all+the+mods&"
            "sortField=6&sortOrder=desc");
  EXPECT_EQ(cr[0].Header("x-api-key"), "test-key");
  EXPECT_EQ(cr[0].Header("Accept"), "application/json");
  EXPECT_EQ(cr[0].Header("User-Agent"), "kestrovago/2.0.0.0");
  auto mq = mr_.Requests();
  ASSERT_EQ(mq.size(), 1u);
  EXPECT_EQ(mq[0].path, "/v2/search");
  EXPECT_EQ(mq[0].Query("query"), "all the mods");
  EXPECT_EQ(
      mq[0].Query("facets"),
      R"([["project_type:modpack"],["categories:forge","categories:neoforge","categories:fabric"]])");
  EXPECT_EQ(mq[0].Query("offset"), "48");
  EXPECT_EQ(mq[0].Query("limit"), "24");
  EXPECT_EQ(mq[0].Header("x-api-key"), "") << "the key is for CurseForge only";
}

TEST_F(ModpackSearchTest, LimitsOffsetsAndBlankQuery) {
  struct Case {
    int offset, limit;
    std::string query;
    std::string index, page_size;
    std::size_t items;
  };
  const std::vector<Case> cases = {
      {-5, 0, "  ", "0", "30", 30},
      {3, -1, "", "3", "30", 30},
      {0, 80, "x", "0", "50", 80},
      {0, 1, "x", "0", "1", 1},
  };
  for (const auto& c : cases) {
    cf_.ClearRequests();
    mr_.ClearRequests();
    const int n = std::stoi(c.page_size);
    Serve(CurseForgeReply(Names("cf", n), 1000), ModrinthReply(Names("mr", n), 1000));
    auto in = Make();
    auto page = in.Search(Context::Background(), c.query, c.offset, c.limit);
    ASSERT_TRUE(page) << page.error().What();
    EXPECT_EQ(page->items.size(), c.items) << c.limit;
    auto cr = cf_.Requests();
    ASSERT_EQ(cr.size(), 1u);
    EXPECT_EQ(cr[0].Query("index"), c.index);
    EXPECT_EQ(cr[0].Query("pageSize"), c.page_size);
    const bool blank = c.query.find_first_not_of(' ') == std::string::npos;
    EXPECT_EQ(cr[0].Query("sortField"), blank ? "2" : "6");
    EXPECT_EQ(cr[0].raw_query.find("searchFilter") == std::string::npos, blank);
    auto mq = mr_.Requests();
    ASSERT_EQ(mq.size(), 1u);
    EXPECT_EQ(mq[0].Query("offset"), c.index);
    EXPECT_EQ(mq[0].Query("limit"), c.page_size);
    EXPECT_NE(mq[0].raw_query.find("query="), std::string::npos) << "sent even when empty";
  }
}

TEST_F(ModpackSearchTest, SkipsNamelessAndIdlessItemsAndFillsGaps) {
  Json cf = CurseForgeReply({"Better MC", "No Id", "   ", "Solo"}, 4);
  cf["data"][1]["id"] = 0;
  cf["data"][3].erase("logo");
  cf["data"][3]["logo"] = {{"url", ""}, {"thumbnailUrl", "https://thumb"}};
  cf["data"][3]["authors"] = Json::array();
  Json mr = ModrinthReply({" better mc  ", "Other", "", "No project", "NoSlug"}, 5);
  mr["hits"][3].erase("project_id");
  mr["hits"][4].erase("slug");
  Serve(cf, mr);
  auto in = Make();
  auto page = in.Search(Context::Background(), "", 0, 10);
  ASSERT_TRUE(page) << page.error().What();
  EXPECT_EQ(Sources(*page), (std::vector<std::string>{"curseforge:Better MC", "modrinth:Other",
                                                      "curseforge:Solo", "modrinth:NoSlug"}));
  EXPECT_FALSE(page->more);
  EXPECT_EQ(page->items[2].icon_url, "https://thumb");
  EXPECT_EQ(page->items[2].author, "");
  EXPECT_EQ(page->items[3].website_url, "");
}

TEST_F(ModpackSearchTest, MoreWhenAPageWasNotReadToItsEnd) {
  struct Case {
    std::string what;
    int cf_items, cf_total, mr_items, mr_total, limit;
    bool more;
  };
  const std::vector<Case> cases = {
      {"both read through, nothing beyond", 3, 3, 3, 3, 10, false},
      {"unread CurseForge items", 6, 6, 2, 2, 5, true},
      {"unread Modrinth items", 1, 1, 6, 6, 5, true},
      {"CurseForge has more", 2, 9, 2, 2, 10, true},
      {"Modrinth has more", 2, 2, 2, 9, 10, true},
  };
  for (const auto& c : cases) {
    Serve(CurseForgeReply(Names("cf", c.cf_items), c.cf_total),
          ModrinthReply(Names("mr", c.mr_items), c.mr_total));
    auto in = Make();
    auto page = in.Search(Context::Background(), "q", 0, c.limit);
    ASSERT_TRUE(page) << page.error().What();
    EXPECT_EQ(page->more, c.more) << c.what;
  }
}

TEST(ModpackMergeTest, SameNameInOnePassKeepsCurseForgeAndReadsOnNextPass) {
  auto item = [](std::string source, std::string name) {
    return ModpackItem{.source = std::move(source), .name = std::move(name)};
  };
  SourcePage cf{{item("curseforge", "Alpha"), item("curseforge", "Beta")}, false};
  SourcePage mr{{item("modrinth", "  ALPHA "), item("modrinth", "beta"), item("modrinth", "Gamma")},
                false};
  auto page = mergeModpackPages(cf, mr, 3);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0].name, "Alpha");
  EXPECT_EQ(page->items[1].name, "Beta");
  EXPECT_EQ(page->items[2].name, "Gamma");
  EXPECT_FALSE(page->more);

  // The duplicate still counts as read: with a limit of 2 Gamma is left unread.
  auto two = mergeModpackPages(cf, mr, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->items.size(), 2u);
  EXPECT_TRUE(two->more);
}

TEST_F(ModpackSearchTest, OneCatalogueFailingLeavesTheOther) {
  struct Case {
    std::string what;
    FakeResponse cf, mr;
    std::vector<std::string> want;
    std::string error;  // when both fail
  };
  const auto cf_ok = FakeResponse::Json(CurseForgeReply({"A"}, 1));
  const auto mr_ok = FakeResponse::Json(ModrinthReply({"B"}, 1));
  const std::vector<Case> cases = {
      {"Modrinth down", cf_ok, FakeResponse{500, "oops", {}}, {"curseforge:A"}, ""},
      {"CurseForge refuses", FakeResponse{403, "no", {}}, mr_ok, {"modrinth:B"}, ""},
      {"CurseForge garbage", FakeResponse{200, "<html>", {}}, mr_ok, {"modrinth:B"}, ""},
      {"Modrinth data of the wrong shape",
       cf_ok,
       FakeResponse::Json({{"hits", "many"}}),
       {"curseforge:A"},
       ""},
      {"both fail",
       FakeResponse{403, "no", {}},
       FakeResponse{502, "", {}},
       {},
       "CurseForge returned 403 Forbidden"},
  };
  for (const auto& c : cases) {
    cf_.Route("GET /v1/mods/search", c.cf);
    mr_.Route("GET /v2/search", c.mr);
    auto in = Make();
    auto page = in.Search(Context::Background(), "q", 0, 10);
    if (c.error.empty()) {
      ASSERT_TRUE(page) << c.what << ": " << page.error().What();
      EXPECT_EQ(Sources(*page), c.want) << c.what;
      EXPECT_FALSE(page->more) << c.what;
    } else {
      ASSERT_FALSE(page) << c.what;
      EXPECT_EQ(page.error().What(), c.error);
    }
  }
  // Modrinth's own failure text names the address.
  mr_.Route("GET /v2/search", FakeResponse{500, "oops", {}});
  auto in = Make();
  auto mr = searchModrinthModpacks(in.modrinth, Context::Background(), "q", 0, 5);
  ASSERT_FALSE(mr);
  EXPECT_TRUE(mr.error().What().starts_with("GET " + mr_.URL() + "/v2/search?"))
      << mr.error().What();
  EXPECT_TRUE(mr.error().What().ends_with(" returned 500 Internal Server Error"));
}

TEST_F(ModpackSearchTest, WithoutAKeyOnlyModrinthIsAsked) {
  Serve(CurseForgeReply({"A"}, 1), ModrinthReply({"B"}, 1));
  auto in = Make("  ");
  auto page = in.Search(Context::Background(), "q", 0, 10);
  ASSERT_TRUE(page) << page.error().What();
  EXPECT_EQ(Sources(*page), std::vector<std::string>{"modrinth:B"});
  EXPECT_NE(page->notice.find("CURSEFORGE_API_KEY"), std::string::npos) << page->notice;
  EXPECT_EQ(cf_.Requests().size(), 0u);

  // With Modrinth failing too, Modrinth's error is the one that says what went wrong.
  mr_.Route("GET /v2/search", FakeResponse{500, "oops", {}});
  auto failed = in.Search(Context::Background(), "q", 0, 10);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().What().find("500"), std::string::npos) << failed.error().What();

  // A key given with blanks is sent without them.
  Serve(CurseForgeReply({"A"}, 1), ModrinthReply({"B"}, 1));
  auto keyed = Make(" setting ");
  auto both = keyed.Search(Context::Background(), "q", 0, 10);
  ASSERT_TRUE(both) << both.error().What();
  EXPECT_EQ(both->items.size(), 2u);
  EXPECT_EQ(both->notice, "");
  EXPECT_EQ(cf_.Requests().back().Header("x-api-key"), "setting");
}

TEST_F(ModpackSearchTest, CurseForgeReplyIsCappedAndNeverFollowedElsewhere) {
  FakeHttpServer elsewhere;
  elsewhere.Route("GET /steal", FakeResponse::Json(CurseForgeReply({"Stolen"}, 1)));
  mr_.Route("GET /v2/search", FakeResponse::Json(ModrinthReply({"B"}, 1)));
  auto in = Make();

  FakeResponse redirect{302, "", {}};
  redirect.headers.emplace("Location", elsewhere.URL() + "/steal");
  cf_.Route("GET /v1/mods/search", redirect);
  auto page = in.Search(Context::Background(), "q", 0, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(Sources(*page), std::vector<std::string>{"modrinth:B"});
  EXPECT_EQ(elsewhere.Requests().size(), 0u) << "the key must not travel to another host";

  // A reply past the metadata cap ends that catalogue's search, not the whole search.
  Json big = CurseForgeReply({"Big"}, 1);
  big["padding"] = std::string(17u << 20, 'x');
  cf_.Route("GET /v1/mods/search", FakeResponse::Json(big));
  auto still = in.Search(Context::Background(), "q", 0, 10);
  ASSERT_TRUE(still);
  EXPECT_EQ(Sources(*still), std::vector<std::string>{"modrinth:B"});

  // With Modrinth down as well, CurseForge's own error shows what happened to each.
  mr_.Route("GET /v2/search", FakeResponse{500, "", {}});
  auto capped = in.Search(Context::Background(), "q", 0, 10);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(Is(capped.error(), net::ErrBodyTooLarge)) << capped.error().What();
  cf_.Route("GET /v1/mods/search", redirect);
  auto redirected = in.Search(Context::Background(), "q", 0, 10);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().What(), "CurseForge returned 302 Found");
  EXPECT_EQ(elsewhere.Requests().size(), 0u);
}

TEST_F(ModpackSearchTest, CancellingTheCallerEndsBothSearches) {
  // The gate outlives this body: the stand-ins' handlers may still be running when it returns.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  auto hang = [gate](net::Request&) {
    std::unique_lock lock(gate->mu);
    ++gate->arrived;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->release; });
    return FakeResponse{503, "", {}};
  };
  cf_.Route("GET /v1/mods/search", hang);
  mr_.Route("GET /v2/search", hang);
  auto in = Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([gate, &cancel = cancel] {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->arrived == 2; });
    lock.unlock();
    cancel();
  });
  auto page = in.Search(ctx, "q", 0, 10);
  {
    std::lock_guard lock(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(page);
  EXPECT_TRUE(Is(page.error(), ErrCanceled)) << page.error().What();
}

TEST(ModpackSearchBasicsTest, ClampAndJson) {
  const std::vector<std::pair<int, int>> cases = {{-3, 1},  {0, 1},   {1, 1},  {24, 24},
                                                  {50, 50}, {51, 50}, {80, 50}};
  for (auto [in, want] : cases) EXPECT_EQ(clampPageSize(in), want) << in;
  const Json j = ToJson(ModpackItem{.source = "modrinth", .name = "X"});
  for (const char* key : {"source", "externalId", "slug", "name", "description", "iconUrl",
                          "author", "downloads", "websiteUrl"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["downloads"], 0);
  EXPECT_EQ(j["slug"], "");
  EXPECT_EQ(FormEncode({{"b", "x y&z"}, {"a", "[\"q\"]"}}), "a=%5B%22q%22%5D&b=x+y%26z");
}

}  // namespace
}  // namespace kv::sources
