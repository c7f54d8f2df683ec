// URL text helpers shared by the router and the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::net::detail {

// Decodes %XX escapes (and '+' as a space in query text). nullopt for a broken escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace kv::net::detail
