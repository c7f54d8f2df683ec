#include "sources/cfxforum.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "net/download.h"
#include "sources/cfx_text.h"
#include "sources/url.h"
#include "sources/values.h"

namespace kv::sources {

namespace {

using base::Json;

// A forum page or topic: long lists of posts and topics, never deep.
constexpr base::JsonLimits kForumJsonLimits{.max_depth = 64, .max_values = 1'000'000};

CfxUser cfxUserOf(const Json& u) {
  return {.username = Text(u, "username"), .avatar_template = Text(u, "avatar_template")};
}

CfxTopic cfxTopicOf(const Json& t) {
  CfxTopic out{.id = Int(t, "id"),
               .slug = Text(t, "slug"),
               .title = Text(t, "title"),
               .fancy_title = Text(t, "fancy_title"),
               .excerpt = Text(t, "excerpt"),
               .image_url = Text(t, "image_url"),
               .views = Int(t, "views"),
               .like_count = Int(t, "like_count"),
               .pinned = Bool(t, "pinned")};
  if (const Json* tags = Member(t, "tags"); tags != nullptr && tags->is_array()) {
    for (const Json& tag : *tags) {
      if (tag.is_string()) {
        out.tags.push_back(tag.get<std::string>());
      } else if (tag.is_object()) {
        std::string name = Text(tag, "name");
        out.tags.push_back(name.empty() ? Text(tag, "slug") : name);
      }
    }
  }
  if (const Json* posters = Member(t, "posters");
      posters != nullptr && posters->is_array() && !posters->empty()) {
    out.first_poster = Int(posters->front(), "user_id");
  }
  return out;
}

std::vector<CfxTopic> cfxTopicsOf(const Json* list) {
  std::vector<CfxTopic> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& t : *list) out.push_back(cfxTopicOf(t));
  return out;
}

// The first post's HTML of a topic reply; "" when there is none.
std::string cfxFirstCooked(const Json& topic) {
  const Json* stream = Member(topic, "post_stream");
  const Json* posts = stream != nullptr ? Member(*stream, "posts") : nullptr;
  if (posts == nullptr || !posts->is_array() || posts->empty()) return "";
  return Text(posts->front(), "cooked");
}

// The first `n` code points of UTF-8 text, and whether there were more.
std::pair<std::string_view, bool> cfxFirstCodePoints(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) return {s.substr(0, i), true};
    ++count;
  }
  return {s, false};
}

}  // namespace

CfxForum::CfxForum(Http http, CfxForumOptions opts)
    : http_(std::move(http)),
      opts_(std::move(opts)),
      base_(TrimSlash(opts_.url)),
      slots_free_(opts_.fetch_slots < 1 ? 1 : opts_.fetch_slots) {}

Context::Clock::time_point CfxForum::now() const { return opts_.clock->Now(); }

Status CfxForum::sleep(const Context& ctx, std::chrono::milliseconds d) const {
  return opts_.sleep ? opts_.sleep(ctx, d) : SleepFor(ctx, d);
}

std::string CfxForum::Host() const { return HostOf(base_); }

std::string CfxForum::topicURL(std::string_view topic_id) const {
  return base_ + "/t/" + EscapePathSegment(topic_id) + ".json";
}

Result<std::string> CfxForum::Get(const Context& ctx, const std::string& url) {
  {
    std::lock_guard lk(cache_mu_);
    auto it = cache_.find(url);
    if (it != cache_.end() && now() - it->second.fetched < opts_.cache_fresh) {
      return it->second.body;
    }
  }
  auto resp = http_.Get(ctx, url, {{"Accept", "application/json"}}, opts_.max_reply_bytes);
  if (!resp) return Fail(resp.error());
  if (resp->status == 429) return Fail(Error(ErrCfxRateLimited));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(
        fmt::format("GET {} returned {}", url, net::StatusLine(resp->status, resp->reason)));
  }
  std::lock_guard lk(cache_mu_);
  auto at = now();
  cache_[url] = CachedReply{at, resp->body};
  if (cache_.size() > opts_.cache_entries) {
    std::erase_if(cache_,
                  [&](const auto& e) { return at - e.second.fetched >= opts_.cache_fresh; });
    // Still too many fresh replies: the oldest go, so the cache stays bounded.
    while (cache_.size() > opts_.cache_entries) {
      auto oldest = cache_.begin();
      for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->second.fetched < oldest->second.fetched) oldest = it;
      }
      cache_.erase(oldest);
    }
  }
  return std::move(resp->body);
}

Status CfxForum::GetJSON(const Context& ctx, const std::string& url, base::Json& out) {
  auto body = Get(ctx, url);
  if (!body) return Fail(body.error());
  auto value = base::ParseJsonBounded(*body, kForumJsonLimits);
  if (!value) return Fail(fmt::format("decode {}: {}", url, value.error().What()));
  out = std::move(*value);
  return Ok();
}

Result<CfxCategory> CfxForum::RedMCategory(const Context& ctx) {
  std::lock_guard lk(redm_mu_);
  if (redm_.id != 0) return redm_;
  Json site;
  if (auto st = GetJSON(ctx, At("/site.json"), site); !st) return Fail(st.error());
  auto both = [](const std::string& s) {
    std::string lower = base::ToLower(s);
    return lower.find("redm") != std::string::npos && lower.find("release") != std::string::npos;
  };
  if (const Json* cats = Member(site, "categories"); cats != nullptr && cats->is_array()) {
    for (const Json& c : *cats) {
      if (!both(Text(c, "slug")) && !both(Text(c, "name"))) continue;
      redm_.id = Int(c, "id");
      if (!Text(c, "slug").empty()) redm_.slug = Text(c, "slug");
      return redm_;
    }
  }
  return Fail("no RedM releases category on " + Host());
}

Result<CfxListing> CfxForum::Listing(const Context& ctx, const CfxCategory& category,
                                     std::string_view sort, int page) {
  std::string order = (sort == "top" || sort == "hot") ? std::string(sort) : "latest";
  std::string url = fmt::format("{}/c/{}/{}/l/{}.json?filter={}&page={}", base_,
                                EscapePathSegment(category.slug), category.id, order, order, page);
  Json reply;
  if (auto st = GetJSON(ctx, url, reply); !st) return Fail(st.error());
  CfxListing out;
  if (const Json* users = Member(reply, "users"); users != nullptr && users->is_array()) {
    for (const Json& u : *users) out.users[Int(u, "id")] = cfxUserOf(u);
  }
  if (const Json* list = Member(reply, "topic_list"); list != nullptr) {
    out.more_topics_url = Text(*list, "more_topics_url");
    out.topics = cfxTopicsOf(Member(*list, "topics"));
  }
  return out;
}

Result<CfxSearchReply> CfxForum::Search(const Context& ctx, std::string_view term, int page) {
  std::string url = base_ + "/search.json?" +
                    FormEncode({{"q", std::string(term)}, {"page", std::to_string(page)}});
  Json reply;
  if (auto st = GetJSON(ctx, url, reply); !st) return Fail(st.error());
  CfxSearchReply out;
  out.topics = cfxTopicsOf(Member(reply, "topics"));
  if (const Json* posts = Member(reply, "posts"); posts != nullptr && posts->is_array()) {
    for (const Json& p : *posts) {
      std::int64_t topic = Int(p, "topic_id");
      if (topic != 0 && !out.topic_authors.contains(topic)) {
        out.topic_authors[topic] = cfxUserOf(p);
      }
    }
  }
  if (const Json* grouped = Member(reply, "grouped_search_result"); grouped != nullptr) {
    if (const Json* more = Member(*grouped, "more_full_page_results");
        more != nullptr && more->is_boolean()) {
      out.more = more->get<bool>();
    }
  }
  return out;
}

Result<std::string> CfxForum::TopicCooked(const Context& ctx, std::string_view topic_id) {
  std::string id(base::TrimSpace(topic_id));
  if (id.empty()) return Fail("cfx.re topic id is empty");
  Json topic;
  if (auto st = GetJSON(ctx, topicURL(id), topic); !st) return Fail(st.error());
  return cfxFirstCooked(topic);
}

Result<std::string> CfxForum::CookedHTML(const Context& ctx, std::string_view topic_id) {
  auto cooked = TopicCooked(ctx, topic_id);
  if (!cooked) return cooked;
  return SanitizeCfxHTML(*cooked, base_);
}

std::optional<std::string> CfxForum::cachedText(const std::string& id) {
  std::lock_guard lk(text_mu_);
  auto it = texts_.find(id);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

void CfxForum::storeText(const std::string& id, const std::string& text) {
  std::lock_guard lk(text_mu_);
  auto [it, added] = texts_.insert_or_assign(id, text);
  if (added) text_order_.push_back(id);
  while (texts_.size() > opts_.topic_texts && !text_order_.empty()) {
    texts_.erase(text_order_.front());
    text_order_.pop_front();
  }
}

Status CfxForum::takeSlot(const Context& ctx) {
  // A cancelled caller stops waiting at once; a deadline is noticed on the next wake-up.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lk(slot_mu_);
    slot_cv_.notify_all();
  });
  Status result = Ok();
  {
    std::unique_lock lk(slot_mu_);
    while (slots_free_ == 0) {
      if (ctx.Done()) break;
      slot_cv_.wait_for(lk, std::chrono::milliseconds(100));
    }
    if (ctx.Done()) {
      result = ctx.Err();
    } else {
      --slots_free_;
    }
  }
  ctx.RemoveOnCancel(wake);
  return result;
}

void CfxForum::giveSlot() {
  {
    std::lock_guard lk(slot_mu_);
    ++slots_free_;
  }
  slot_cv_.notify_one();
}

Result<std::string> CfxForum::TopicPlainText(const Context& ctx, std::string_view topic_id) {
  std::string id(base::TrimSpace(topic_id));
  if (id.empty()) return Fail("cfx.re topic id is empty");
  if (auto hit = cachedText(id)) return *hit;
  if (auto st = takeSlot(ctx); !st) return Fail(st.error());
  struct SlotGuard {
    CfxForum* forum;
    ~SlotGuard() { forum->giveSlot(); }
  } guard{this};
  // Another caller may have fetched it while this one waited.
  if (auto hit = cachedText(id)) return *hit;
  auto body = Get(ctx, topicURL(id));
  if (!body && Is(body.error(), ErrCfxRateLimited)) {
    if (auto st = sleep(ctx, opts_.rate_limit_wait); !st) return Fail(st.error());
    body = Get(ctx, topicURL(id));
  }
  if (!body) return Fail(body.error());
  auto topic = base::ParseJsonBounded(*body, kForumJsonLimits);
  if (!topic) return Fail(fmt::format("decode {}: {}", topicURL(id), topic.error().What()));
  std::string text = cfxCookedToPlainText(cfxFirstCooked(*topic));
  storeText(id, text);
  // Spaces out topic fetches; cut short when the caller goes away.
  (void)sleep(ctx, opts_.slot_pause);
  return text;
}

Result<std::string> CfxForum::TopicExcerpt(const Context& ctx, std::string_view topic_id) {
  auto text = TopicPlainText(ctx, topic_id);
  if (!text) return text;
  auto [head, more] = cfxFirstCodePoints(*text, 220);
  if (!more) return text;
  return std::string(cfxFirstCodePoints(*text, 219).first) + "\u2026";
}

}  // namespace kv::sources
