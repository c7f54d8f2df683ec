#include "net/web_address.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "net/detail/url.h"

namespace kv::net {

namespace {

bool schemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool hostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string WebAddress::String() const {
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::optional<WebAddress> ParseWebAddress(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  WebAddress a;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  std::string_view scheme = text.substr(0, sep);
  if (!std::all_of(scheme.begin(), scheme.end(), schemeChar)) return std::nullopt;
  a.scheme = base::ToLower(scheme);
  std::string_view rest = text.substr(sep + 3);

  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    a.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return std::nullopt;
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
    if (!std::all_of(host.begin(), host.end(), hostChar)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  if (has_port &&
      (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
         return std::isdigit(static_cast<unsigned char>(c));
       }))) {
    return std::nullopt;
  }
  a.host = base::ToLower(host);
  a.port = std::string(port);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    a.has_fragment = true;
    a.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    a.has_query = true;
    a.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  a.path = std::string(rest);
  return a;
}

bool AcceptedServiceAddress(const WebAddress& a, const std::vector<std::string>& hosts,
                            bool allow_loopback_http) {
  if (a.has_userinfo) return false;
  bool listed = std::any_of(hosts.begin(), hosts.end(),
                            [&](const std::string& h) { return base::EqualFold(h, a.host); });
  if (!listed) return false;
  if (a.scheme == "https" && (a.port.empty() || a.port == "443")) return true;
  return allow_loopback_http && a.scheme == "http" && a.host == "127.0.0.1";
}

std::optional<QueryPairs> ParseQuery(std::string_view raw) {
  QueryPairs out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = detail::PercentDecode(pair.substr(0, eq), true);
    auto value = detail::PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace kv::net
