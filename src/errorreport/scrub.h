// Secrets are taken out of every event and breadcrumb before it leaves the process.
#pragma once

#include <string>
#include <string_view>

#include "errorreport/sentry.h"

namespace kv::errorreport {

// The fixed prefix of the Farwire service's access tokens.
inline constexpr std::string_view kFarwireTokenPrefix = "fwt_";

// A key whose lower-cased form contains "authorization", "cookie", "token", "password",
// "passwd", "secret", "credential", "api_key" or "apikey".
bool IsSensitiveKey(std::string_view key);

// `text` with authorization values, bearer tokens, values of secret-looking keys, passwords in
// URLs and Farwire access tokens replaced by "[redacted]" (the key, the header name or the URL
// scheme stay).
std::string Scrub(std::string_view text);

// The event filter: sets the server name to `server_name` and scrubs the message, exception
// values, contexts, tags and request. Events are never dropped.
void BeforeSend(Event& event, const std::string& server_name);
// The breadcrumb filter: scrubs the message and the data. Breadcrumbs are never dropped.
void BeforeBreadcrumb(Breadcrumb& crumb);

}  // namespace kv::errorreport
