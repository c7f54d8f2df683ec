#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "catalogue/detail/sources.h"
#include "games/catalogue.h"
#include "sources/cfx_text.h"
#include "sources/url.h"
#include "sources/values.h"

namespace kv::catalogue::detail {

namespace {

// The FiveM release category.
const sources::CfxCategory kCfxFiveMReleases{7, "releases"};
// A search page without its own more-flag counts as full at this many topics.
constexpr size_t kCfxSearchPageTopics = 50;
constexpr std::string_view kCfxPaidReason =
    "Paid resource. Purchase and download it from its cfx.re forum page.";

}  // namespace

std::string cfxResourceName(std::string_view slug) {
  std::string s = base::ToLower(slug);
  for (std::string_view prefix : {"release-", "free-", "paid-", "standalone-", "dev-"}) {
    if (s.starts_with(prefix)) {
      s.erase(0, prefix.size());
      break;
    }
  }
  static const RE2 other("[^a-z0-9_-]");
  RE2::GlobalReplace(&s, other, "-");
  auto trim = [](std::string& t) {
    size_t a = t.find_first_not_of('-');
    if (a == std::string::npos) {
      t.clear();
      return;
    }
    t = t.substr(a, t.find_last_not_of('-') - a + 1);
  };
  trim(s);
  if (s.size() > 40) {
    s.resize(40);
    trim(s);
  }
  return s.empty() ? "resource" : s;
}

CatalogueItem cfxItem(const sources::CfxForum& forum,
                      const std::map<std::int64_t, sources::CfxUser>& users_by_id,
                      const std::map<std::int64_t, sources::CfxUser>& users_by_topic, bool paid,
                      const sources::CfxTopic& topic) {
  const std::string base_slug = topic.slug.empty() ? std::to_string(topic.id) : topic.slug;
  std::string name = sources::cleanCfxTitle(
      sources::DecodeHTMLEntities(sources::coalesce({topic.fancy_title, topic.title, base_slug})));
  if (name.empty()) name = base_slug;
  sources::CfxUser author;
  if (auto it = users_by_id.find(topic.first_poster); it != users_by_id.end()) author = it->second;
  if (author.username.empty() && author.avatar_template.empty()) {
    if (auto it = users_by_topic.find(topic.id); it != users_by_topic.end()) author = it->second;
  }
  std::string icon = topic.image_url;
  if (icon.empty() && !author.avatar_template.empty()) {
    icon = author.avatar_template;
    if (auto at = icon.find("{size}"); at != std::string::npos) icon.replace(at, 6, "96");
  }
  if (icon.starts_with("//")) {
    icon = "https:" + icon;
  } else if (icon.starts_with('/')) {
    icon = forum.At(icon);
  }
  CatalogueItem item{.source = "cfxforum",
                     .external_id = std::to_string(topic.id),
                     .slug = cfxResourceName(base_slug),
                     .name = name,
                     .description = sources::DecodeHTMLEntities(topic.excerpt),
                     .icon_url = icon,
                     .author = author.username,
                     .downloads = topic.views != 0 ? topic.views : topic.like_count,
                     .content_type = "resource",
                     .is_zip = true,
                     .website_url = forum.At(
                         fmt::format("/t/{}/{}", sources::EscapePathSegment(base_slug), topic.id)),
                     .is_paid = paid};
  if (paid) item.install_unavailable_reason = std::string(kCfxPaidReason);
  return item;
}

SearchPage cfxUnavailable(const Settings& settings, std::string_view game_slug, const Error& err,
                          std::string_view query, std::string_view filter, int offset,
                          int page_size) {
  SearchPage out;
  out.notice = Is(err, sources::ErrCfxRateLimited)
                   ? "cfx.re is rate-limiting requests. Wait a few seconds and search again."
                   : "cfx.re forum is unreachable right now. Try again in a moment.";
  if (offset == 0 && filter != "paid") {
    out.items = searchCurated(settings, game_slug, query, page_size);
  }
  return out;
}

SearchPage searchCfxForum(const Services& s, const Context& ctx, std::string_view game_slug,
                          std::string_view query, std::string_view filter, int offset,
                          std::string_view sort, int page_size) {
  auto unavailable = [&](const Error& err) {
    return cfxUnavailable(s.settings, game_slug, err, query, filter, offset, page_size);
  };
  sources::CfxCategory category = kCfxFiveMReleases;
  if (games::CfxOf(game_slug) == games::CfxGame::kRedM) {
    auto redm = s.forum.RedMCategory(ctx);
    if (!redm) return unavailable(redm.error());
    category = *redm;
  }
  const std::string q(base::TrimSpace(query));
  const std::string order = (sort == "top" || sort == "hot") ? std::string(sort) : "latest";
  const size_t want = page_size < 1 ? 0 : static_cast<size_t>(page_size);

  std::set<std::int64_t> seen;
  std::map<std::int64_t, sources::CfxUser> users_by_id, users_by_topic;
  std::int64_t skipped = 0;
  std::vector<CatalogueItem> items;
  bool more = true;
  bool extra = false;
  // Both come from the caller unchecked: counted wide so that their sum cannot overflow.
  const std::int64_t max_pages =
      std::max<std::int64_t>(12, std::int64_t{offset} + std::int64_t{page_size});
  for (std::int64_t page = 0; more && items.size() < want && page < max_pages && !extra; ++page) {
    std::vector<sources::CfxTopic> topics;
    if (!q.empty()) {
      auto reply = s.forum.Search(ctx, q + " #" + category.slug, static_cast<int>(page + 1));
      if (!reply) return unavailable(reply.error());
      for (const auto& [topic, user] : reply->topic_authors)
        users_by_topic.try_emplace(topic, user);
      more = reply->more.value_or(reply->topics.size() >= kCfxSearchPageTopics);
      topics = std::move(reply->topics);
    } else {
      auto reply = s.forum.Listing(ctx, category, order, static_cast<int>(page));
      if (!reply) return unavailable(reply.error());
      for (const auto& [id, user] : reply->users) users_by_id[id] = user;
      std::erase_if(reply->topics, [](const auto& t) { return t.pinned; });
      more = !reply->more_topics_url.empty();
      topics = std::move(reply->topics);
    }
    if (topics.empty()) break;
    for (const auto& topic : topics) {
      const std::string title = sources::coalesce({topic.fancy_title, topic.title});
      const bool paid = sources::cfxIsPaid(topic.tags, title);
      if ((filter == "free" && paid) || (filter == "paid" && !paid)) continue;
      if (topic.id == 0 || !seen.insert(topic.id).second) continue;
      CatalogueItem item = cfxItem(s.forum, users_by_id, users_by_topic, paid, topic);
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      if (items.size() >= want) {
        extra = true;
        break;
      }
      items.push_back(std::move(item));
    }
  }
  SearchPage out;
  out.more = (extra || more) && !items.empty();
  out.items = std::move(items);
  return out;
}

}  // namespace kv::catalogue::detail
