#include "sources/cfxforum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_catalogue_hosts.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace kv::sources {
namespace {

using base::Json;
using kv::testing::FakeResponse;
using namespace std::chrono_literals;

Json TopicReply(const std::string& cooked) {
  return {{"post_stream", {{"posts", Json::array({{{"cooked", cooked}}})}}}};
}

class CfxForumClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<CfxForum> Make(CfxForumOptions o = {}) {
    o.url = hosts_.Forum().URL() + "/";
    o.clock = clock_;
    o.sleep = [this](const Context& ctx, std::chrono::milliseconds d) -> Status {
      {
        std::lock_guard lk(mu_);
        waits_.push_back(d);
      }
      return ctx.Err();
    };
    return std::make_unique<CfxForum>(Http(client_, {.user_agent = "agent/1"}), std::move(o));
  }
  void Advance(std::chrono::seconds d) { clock_->Advance(d); }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

  net::HttpClient client_;
  kv::testing::FakeCatalogueHosts hosts_;
  std::mutex mu_;
  std::shared_ptr<kv::testing::ManualClock> clock_ = kv::testing::NewManualClock();
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(CfxForumClientTest, RepliesAreCachedForThreeMinutesAndFailuresNever) {
  auto forum = Make();
  hosts_.Forum().Route("GET /site.json", FakeResponse::Json({{"categories", Json::array()}}));
  const std::string url = forum->At("/site.json");
  ASSERT_TRUE(forum->Get(Context::Background(), url));
  Advance(179s);
  ASSERT_TRUE(forum->Get(Context::Background(), url));
  EXPECT_EQ(hosts_.Forum().Count("/site.json"), 1);
  auto req = hosts_.Forum().Requests().front();
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("User-Agent"), "agent/1");
  Advance(1s);
  ASSERT_TRUE(forum->Get(Context::Background(), url));
  EXPECT_EQ(hosts_.Forum().Count("/site.json"), 2);

  hosts_.Forum().RouteSequence(
      "GET /flaky.json",
      {FakeResponse{500, "", {}}, FakeResponse{429, "", {}}, FakeResponse::Json({{"ok", true}})});
  auto failed = forum->Get(Context::Background(), forum->At("/flaky.json"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(),
            "GET " + forum->At("/flaky.json") + " returned 500 Internal Server Error");
  auto limited = forum->Get(Context::Background(), forum->At("/flaky.json"));
  ASSERT_FALSE(limited);
  EXPECT_TRUE(Is(Wrap(limited.error(), "search"), ErrCfxRateLimited));
  EXPECT_EQ(limited.error().What(), "cfx.re forum is rate limiting requests");
  EXPECT_TRUE(forum->Get(Context::Background(), forum->At("/flaky.json")));
  EXPECT_EQ(hosts_.Forum().Count("/flaky.json"), 3);
}

TEST_F(CfxForumClientTest, CacheStaysBoundedWhenEveryReplyIsFresh) {
  auto forum = Make({.cache_entries = 3});
  hosts_.Forum().Route("GET /p/{n}", FakeResponse::Json({{"n", 1}}));
  for (int i = 0; i < 5; ++i) {
    Advance(1s);
    ASSERT_TRUE(forum->Get(Context::Background(), forum->At("/p/" + std::to_string(i))));
  }
  // The two oldest went; the newest three are still served from the cache.
  for (int i : {2, 3, 4, 0})
    ASSERT_TRUE(forum->Get(Context::Background(), forum->At("/p/" + std::to_string(i))));
  EXPECT_EQ(hosts_.Forum().Requests().size(), 6u);
  EXPECT_EQ(hosts_.Forum().Targets().back(), "/p/0");
}

TEST_F(CfxForumClientTest, RedMCategoryIsLookedUpOnce) {
  auto forum = Make();
  hosts_.Forum().RouteSequence(
      "GET /site.json",
      {FakeResponse::Json(
           {{"categories", {{{"id", 3}, {"name", "Releases"}, {"slug", "releases"}}}}}),
       FakeResponse::Json({{"categories",
                            {{{"id", 7}, {"name", "Releases"}, {"slug", "releases"}},
                             {{"id", 61}, {"name", "RedM Releases"}, {"slug", ""}},
                             {{"id", 62}, {"name", "x"}, {"slug", "redm-releases-2"}}}}})});
  auto none = forum->RedMCategory(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no RedM releases category on 127.0.0.1");
  Advance(200s);  // past the reply cache
  auto found = forum->RedMCategory(Context::Background());
  ASSERT_TRUE(found) << found.error().What();
  EXPECT_EQ(found->id, 61);
  EXPECT_EQ(found->slug, "redm-releases") << "an empty slug keeps the preset one";
  Advance(200s);
  ASSERT_TRUE(forum->RedMCategory(Context::Background()));
  EXPECT_EQ(hosts_.Forum().Count("/site.json"), 2);
}

TEST_F(CfxForumClientTest, ListingAndSearchReplies) {
  auto forum = Make();
  hosts_.ServeForumListing(
      "releases", 7,
      {{kv::testing::FakeCatalogueHosts::ForumTopic(1, "a", "A", 5, false, {"paid"}, 9)}},
      {{{"id", 9}, {"username", "bob"}, {"avatar_template", "/u/{size}.png"}}});
  auto listing = forum->Listing(Context::Background(), {7, "releases"}, "top", 0);
  ASSERT_TRUE(listing) << listing.error().What();
  EXPECT_EQ(hosts_.Forum().Targets().back(), "/c/releases/7/l/top.json?filter=top&page=0");
  ASSERT_EQ(listing->topics.size(), 1u);
  EXPECT_EQ(listing->topics[0].tags, std::vector<std::string>{"paid"});
  EXPECT_EQ(listing->topics[0].first_poster, 9);
  EXPECT_EQ(listing->users.at(9).username, "bob");
  EXPECT_TRUE(listing->more_topics_url.empty());
  ASSERT_TRUE(forum->Listing(Context::Background(), {7, "releases"}, "whatever", 2));
  EXPECT_EQ(hosts_.Forum().Targets().back(), "/c/releases/7/l/latest.json?filter=latest&page=2");

  hosts_.Forum().Route(
      "GET /search.json",
      FakeResponse::Json(
          {{"topics", {{{"id", 4}, {"tags", {{{"name", ""}, {"slug", "PAID"}}, "esx"}}}}},
           {"posts",
            {{{"topic_id", 4}, {"username", "first"}},
             {{"topic_id", 4}, {"username", "second"}},
             {{"topic_id", 0}, {"username", "none"}}}},
           {"grouped_search_result", {{"more_full_page_results", false}}}}));
  auto found = forum->Search(Context::Background(), "police #redm-releases", 1);
  ASSERT_TRUE(found) << found.error().What();
  auto req = hosts_.Forum().Requests().back();
  EXPECT_EQ(req.Query("q"), "police #redm-releases");
  EXPECT_EQ(req.Query("page"), "1");
  EXPECT_EQ(found->topics[0].tags, (std::vector<std::string>{"PAID", "esx"}));
  EXPECT_EQ(found->topic_authors.at(4).username, "first");
  EXPECT_EQ(found->topic_authors.count(0), 0u);
  EXPECT_EQ(found->more, std::optional<bool>(false));
}

TEST_F(CfxForumClientTest, TopicTextsTheirExcerptAndSafeHTML) {
  auto forum = Make();
  const std::string long_text(300, 'w');
  hosts_.Forum().Route("GET /t/1.json", FakeResponse::Json(TopicReply("<p>" + long_text + "</p>")));
  hosts_.Forum().Route("GET /t/2.json",
                       FakeResponse::Json(TopicReply("<p>" + std::string(219, 'x') + "é</p>")));
  hosts_.Forum().Route("GET /t/3.json",
                       FakeResponse::Json(TopicReply("<p onclick=x>Hi<script>x</script></p>")));
  hosts_.Forum().Route("GET /t/4.json",
                       FakeResponse::Json({{"post_stream", {{"posts", Json::array()}}}}));

  auto excerpt = forum->TopicExcerpt(Context::Background(), " 1 ");
  ASSERT_TRUE(excerpt) << excerpt.error().What();
  EXPECT_EQ(*excerpt, std::string(219, 'w') + "\u2026");
  auto exact = forum->TopicExcerpt(Context::Background(), "2");
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, std::string(219, 'x') + "é") << "220 characters stay whole";
  auto html = forum->CookedHTML(Context::Background(), "3");
  ASSERT_TRUE(html);
  EXPECT_EQ(*html, "<p>Hi</p>");
  auto raw = forum->TopicCooked(Context::Background(), "3");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "<p onclick=x>Hi<script>x</script></p>");
  auto empty = forum->CookedHTML(Context::Background(), "4");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  for (const char* blank : {"", "  "}) {
    auto r = forum->TopicPlainText(Context::Background(), blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "cfx.re topic id is empty");
    EXPECT_EQ(forum->CookedHTML(Context::Background(), blank).error().What(),
              "cfx.re topic id is empty");
  }
  // The id stays one path segment: it never reaches another address of the forum.
  hosts_.Forum().Route("GET /site.json", FakeResponse::Json(TopicReply("<p>site</p>")));
  auto odd = forum->TopicPlainText(Context::Background(), "../site");
  EXPECT_FALSE(odd && *odd == "site");
  EXPECT_EQ(hosts_.Forum().Count("/site.json"), 0);
}

TEST_F(CfxForumClientTest, TopicTextRetriesOnceAfterARateLimit) {
  auto forum = Make();
  hosts_.Forum().RouteSequence(
      "GET /t/5.json", {FakeResponse{429, "", {}}, FakeResponse::Json(TopicReply("<p>five</p>"))});
  auto text = forum->TopicPlainText(Context::Background(), "5");
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_EQ(*text, "five");
  EXPECT_EQ(Waits(), (std::vector<std::chrono::milliseconds>{2500ms, 150ms}));

  hosts_.Forum().Route("GET /t/6.json", FakeResponse{429, "", {}});
  auto limited = forum->TopicPlainText(Context::Background(), "6");
  ASSERT_FALSE(limited);
  EXPECT_TRUE(Is(limited.error(), ErrCfxRateLimited));
  EXPECT_EQ(hosts_.Forum().Count("/t/6.json"), 2);
}

TEST_F(CfxForumClientTest, TwoFetchSlotsAndTheTextCache) {
  auto forum = Make({.topic_texts = 2});
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  bool release = false;
  hosts_.Forum().Route("GET /t/{id}", [&](net::Request& req) {
    std::unique_lock lk(mu);
    most = std::max(most, ++in_flight);
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return release; });
    --in_flight;
    return FakeResponse::Json(TopicReply("<p>text " + req.Param("id") + "</p>"));
  });
  std::vector<Result<std::string>> got(3);
  std::vector<std::jthread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] { got[i] = forum->TopicPlainText(Context::Background(), "7"); });
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return in_flight == 2; }));
  }
  callers.emplace_back([&] { got[2] = forum->TopicPlainText(Context::Background(), "7"); });
  // The third caller waits for a slot while both are held: nothing reaches the forum.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hosts_.Forum().Requests().size(), 2u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  callers.clear();
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().What();
    EXPECT_EQ(*g, "text 7.json");
  }
  EXPECT_EQ(most, 2);
  EXPECT_EQ(hosts_.Forum().Requests().size(), 2u) << "the third found the text cache";

  // A cancelled caller stops waiting for a slot.
  {
    std::lock_guard lk(mu);
    release = false;
  }
  std::vector<std::jthread> holders;
  for (const char* id : {"8", "9"}) {
    holders.emplace_back([&, id] { (void)forum->TopicPlainText(Context::Background(), id); });
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return in_flight == 2; }));
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, &cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cut = forum->TopicPlainText(ctx, "10");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrCanceled)) << cut.error().What();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  holders.clear();

  // Only two texts are kept: once the replies are stale, the oldest text is fetched again.
  Advance(200s);
  hosts_.Forum().ClearRequests();
  ASSERT_TRUE(forum->TopicPlainText(Context::Background(), "9"));
  ASSERT_TRUE(forum->TopicPlainText(Context::Background(), "8"));
  EXPECT_TRUE(hosts_.Forum().Requests().empty());
  ASSERT_TRUE(forum->TopicPlainText(Context::Background(), "7"));
  EXPECT_EQ(hosts_.Forum().Targets(), std::vector<std::string>{"/t/7.json"});
}

}  // namespace
}  // namespace kv::sources
