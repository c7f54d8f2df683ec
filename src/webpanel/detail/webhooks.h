// The pure parts of the webhook routes: the browser's form of a stored webhook, which target
// addresses are accepted, and the test message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/json.h"
#include "webpanel/integration_settings.h"

namespace kv::webpanel::detail {

// {"id", "name", "url", "events" (the stored text split at ",", trimmed, empty parts dropped),
// "eventConfig" (the stored text decoded; {} when empty or unreadable), "enabled" (stored 1)}.
base::OrderedJson webhookJson(const api::Webhook& w);
// A Discord webhook endpoint: https on the default port, a listed host, no user information or
// fragment, the path /api[/vN]/webhooks/<id>/<token>.
bool acceptedWebhookURL(const std::string& url, const IntegrationSettings& settings);
// The address a test message goes to: an accepted webhook address on discord.com or
// discordapp.com itself whose query is rebuilt from with_components=true and the given "wait"
// and "thread_id" when valid; nothing when refused.
std::optional<std::string> discordWebhookTestURL(std::string_view text,
                                                 const IntegrationSettings& settings);
// The test message's JSON text.
std::string webhookTestMessage(const std::string& site_url, std::int64_t unix_seconds);

}  // namespace kv::webpanel::detail
