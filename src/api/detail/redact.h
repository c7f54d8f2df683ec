// Text excerpts of API replies that may end up in errors and logs.
#pragma once

#include <string>
#include <string_view>

namespace kv::api::detail {

// `text` with the values of secret-bearing keys replaced by "[redacted]": "token", "password",
// "secret", and keys ending in one of them after "_" or "-" or capitalised ("refresh_token",
// "accessToken"). In a list under such a key, or under its plural ("tokens"), every item is
// replaced; objects keep their keys. Works on any text, also broken or cut JSON.
std::string RedactSecrets(std::string_view text);

// The first `n` bytes of `text`, with "…" appended when it was longer.
std::string Excerpt(std::string_view text, size_t n);

}  // namespace kv::api::detail
