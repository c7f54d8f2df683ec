// A strict reader of the absolute http(s) addresses that outside services hand the program
// (webhook targets, account-link pages, the support service), and the host test they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::net {

struct WebAddress {
  std::string scheme;  // lower case
  bool has_userinfo = false;
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  std::string port;  // digits, or "" when none was written
  std::string path;  // as written (escaped), "" or starting with "/"
  bool has_query = false;
  std::string query;  // as written, without "?"
  bool has_fragment = false;
  std::string fragment;

  // scheme://host[:port]path[?query][#fragment]; user information is never written.
  std::string String() const;
};

// Nothing for text that is not scheme://authority[/path][?query][#fragment] with a plain host
// name or IP literal, a numeric port, and no blank or control character anywhere.
std::optional<WebAddress> ParseWebAddress(std::string_view text);

// An https address without user information on the default port whose host is one of `hosts`
// (compared ignoring letter case). With `allow_loopback_http`, also plain http to 127.0.0.1 on
// any port when `hosts` names "127.0.0.1".
bool AcceptedServiceAddress(const WebAddress& a, const std::vector<std::string>& hosts,
                            bool allow_loopback_http);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// The pairs of a raw query in order, unescaped ("+" is a blank); nothing for a broken escape
// or a ";" (which some readers take for a separator).
std::optional<QueryPairs> ParseQuery(std::string_view raw);

}  // namespace kv::net
