// The pure parts of the webhook routes: the browser's form of a stored webhook and the test
// message (host/webhook_address.h says which addresses are accepted).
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
// The test message's JSON text.
std::string webhookTestMessage(const std::string& site_url, std::int64_t unix_seconds);

}  // namespace kv::webpanel::detail
