#include "host/webhook_address.h"

#include <algorithm>
#include <map>
#include <regex>

#include "base/strings.h"
#include "net/web_address.h"

namespace kv::host {

namespace {

bool matchesWebhookPath(const std::string& path) {
  static const std::regex kPath("^/api(?:/v[0-9]+)?/webhooks/[0-9]+/[A-Za-z0-9_-]+$");
  return std::regex_match(path, kPath);
}

// A test message goes to Discord's webhook host or its legacy host itself: the channel
// subdomains a stored address may name are not tested.
bool discordTestHost(const net::WebAddress& a, bool allow_loopback_http) {
  return a.host == "discord.com" || a.host == "discordapp.com" ||
         (allow_loopback_http && a.host == "127.0.0.1");
}

}  // namespace

std::vector<std::string> DiscordWebhookHosts() {
  return {"discord.com",        "discordapp.com",        "ptb.discord.com", "canary.discord.com",
          "ptb.discordapp.com", "canary.discordapp.com"};
}

bool AcceptedWebhookURL(std::string_view url, const std::vector<std::string>& hosts,
                        bool allow_loopback_http) {
  auto a = net::ParseWebAddress(url);
  return a && !a->has_fragment && net::AcceptedServiceAddress(*a, hosts, allow_loopback_http) &&
         matchesWebhookPath(a->path);
}

std::optional<std::string> DiscordWebhookTestURL(std::string_view text,
                                                 const std::vector<std::string>& hosts,
                                                 bool allow_loopback_http) {
  auto a = net::ParseWebAddress(base::TrimSpace(text));
  if (!a || a->has_fragment || !net::AcceptedServiceAddress(*a, hosts, allow_loopback_http) ||
      !discordTestHost(*a, allow_loopback_http) || !matchesWebhookPath(a->path)) {
    return std::nullopt;
  }
  auto given = net::ParseQuery(a->query);
  std::map<std::string, std::string> query = {{"with_components", "true"}};
  auto first = [&](std::string_view key) -> std::optional<std::string> {
    if (!given) return std::nullopt;
    for (const auto& [k, v] : *given) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  if (auto wait = first("wait"); wait && (*wait == "true" || *wait == "false")) {
    query["wait"] = *wait;
  }
  if (auto thread = first("thread_id"); thread && !thread->empty()) {
    bool digits = thread->size() <= 20 && std::all_of(thread->begin(), thread->end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return std::nullopt;
    try {
      (void)std::stoull(*thread);
    } catch (...) {
      return std::nullopt;
    }
    query["thread_id"] = *thread;
  }
  std::vector<std::string> parts;
  for (const auto& [k, v] : query) {
    parts.push_back(base::QueryEscape(k) + "=" + base::QueryEscape(v));
  }
  a->has_query = true;
  a->query = base::Join(parts, "&");
  return a->String();
}

}  // namespace kv::host
