// The Cfx.re forum (a Discourse forum) read through its JSON endpoints: category listings,
// search, topics and the RedM release category. Every request goes through one response cache
// (fresh for 180 s); topic texts have a bounded cache of their own and at most two are fetched
// at a time, so that browsing resources does not trip the forum's rate limit. One CfxForum is
// made per process (its caches are its state) and may be used from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "sources/http.h"

namespace kv::sources {

// "cfx.re forum is rate limiting requests": the forum answered 429.
inline constexpr ErrorKind ErrCfxRateLimited{"cfx.re forum is rate limiting requests"};

struct CfxForumOptions {
  std::string url = "https://forum.cfx.re";         // the forum's base address
  std::chrono::seconds cache_fresh{180};            // a cached reply is used this long
  size_t cache_entries = 300;                       // beyond this a store prunes the cache
  size_t max_reply_bytes = 8u << 20;                // of one reply
  size_t topic_texts = 512;                         // topic texts kept (the oldest go first)
  int fetch_slots = 2;                              // topic texts fetched at once
  std::chrono::milliseconds rate_limit_wait{2500};  // before a topic text's one retry
  std::chrono::milliseconds slot_pause{150};        // before a fetch slot is given back
  // The clock of the response cache, and the waits; tests replace them.
  std::shared_ptr<const base::Clock> clock = base::SystemClock();
  std::function<Status(const Context&, std::chrono::milliseconds)> sleep;
};

struct CfxUser {
  std::string username;         // "username"
  std::string avatar_template;  // "avatar_template"
};

struct CfxTopic {
  std::int64_t id{};              // "id"
  std::string slug;               // "slug"
  std::string title;              // "title"
  std::string fancy_title;        // "fancy_title"
  std::string excerpt;            // "excerpt"
  std::string image_url;          // "image_url"
  std::int64_t views{};           // "views"
  std::int64_t like_count{};      // "like_count"
  bool pinned{};                  // "pinned"
  std::vector<std::string> tags;  // "tags": texts, or objects' "name", else "slug"
  std::int64_t first_poster{};    // "posters"[0]."user_id"
};

// A category listing page.
struct CfxListing {
  std::map<std::int64_t, CfxUser> users;  // "users" by "id"
  std::string more_topics_url;            // "topic_list"."more_topics_url"
  std::vector<CfxTopic> topics;           // "topic_list"."topics"
};

// A search page.
struct CfxSearchReply {
  std::vector<CfxTopic> topics;                   // "topics"
  std::map<std::int64_t, CfxUser> topic_authors;  // the first post of each topic in "posts"
  std::optional<bool> more;  // "grouped_search_result"."more_full_page_results"
};

struct CfxCategory {
  std::int64_t id{};
  std::string slug;
};

class CfxForum {
 public:
  CfxForum(Http http, CfxForumOptions opts);
  CfxForum(const CfxForum&) = delete;
  CfxForum& operator=(const CfxForum&) = delete;

  // The base address without a trailing slash; `path` ("/t/x/1") below it.
  const std::string& BaseURL() const { return base_; }
  std::string At(std::string_view path) const { return base_ + std::string(path); }
  // The forum's host name, for messages.
  std::string Host() const;

  // GET of an address on the forum through the response cache, "Accept: application/json".
  // 429: ErrCfxRateLimited; another status outside 2xx: "GET <url> returned <status line>".
  // Failures are never cached.
  Result<std::string> Get(const Context& ctx, const std::string& url);
  // Get, its body decoded as JSON.
  Status GetJSON(const Context& ctx, const std::string& url, base::Json& out);

  // The RedM release category: the first of "/site.json" whose slug, or name, holds both
  // "redm" and "release" (any case); looked up once per process (again after a failure).
  Result<CfxCategory> RedMCategory(const Context& ctx);
  // One page (from 0) of a category listing in the order `sort` ("top", "hot", "latest").
  Result<CfxListing> Listing(const Context& ctx, const CfxCategory& category, std::string_view sort,
                             int page);
  // One page (from 1) of "/search.json" for `term`.
  Result<CfxSearchReply> Search(const Context& ctx, std::string_view term, int page);

  // The first post's HTML as the forum sends it ("" when the topic has no post). Never for a
  // browser: see CookedHTML.
  Result<std::string> TopicCooked(const Context& ctx, std::string_view topic_id);
  // The first post as plain text (cfxCookedToPlainText), from the text cache when there; at
  // most `fetch_slots` fetched at once; one retry after a 429.
  Result<std::string> TopicPlainText(const Context& ctx, std::string_view topic_id);
  // The plain text, cut to 219 characters and "…" when longer than 220.
  Result<std::string> TopicExcerpt(const Context& ctx, std::string_view topic_id);
  // The first post's HTML reduced to a safe subset (SanitizeCfxHTML).
  Result<std::string> CookedHTML(const Context& ctx, std::string_view topic_id);

 private:
  struct CachedReply {
    Context::Clock::time_point fetched;
    std::string body;
  };

  Context::Clock::time_point now() const;
  Status sleep(const Context& ctx, std::chrono::milliseconds d) const;
  std::string topicURL(std::string_view topic_id) const;
  Status takeSlot(const Context& ctx);
  void giveSlot();
  void storeText(const std::string& id, const std::string& text);
  std::optional<std::string> cachedText(const std::string& id);

  const Http http_;
  const CfxForumOptions opts_;
  const std::string base_;

  std::mutex cache_mu_;
  std::map<std::string, CachedReply> cache_;

  std::mutex redm_mu_;  // held across the lookup, so concurrent searches wait for one
  CfxCategory redm_{0, "redm-releases"};

  std::mutex text_mu_;
  std::map<std::string, std::string> texts_;
  std::deque<std::string> text_order_;  // oldest first

  std::mutex slot_mu_;
  std::condition_variable slot_cv_;
  int slots_free_;
};

}  // namespace kv::sources
