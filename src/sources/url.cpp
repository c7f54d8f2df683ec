#include "sources/url.h"

#include <algorithm>

#include "base/strings.h"

namespace kv::sources {

namespace {

constexpr char kUrlHex[] = "0123456789ABCDEF";

bool urlUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The scheme and the authority (host and port) of an absolute address.
std::pair<std::string_view, std::string_view> urlParts(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string_view rest = url.substr(sep + 3);
  return {url.substr(0, sep), rest.substr(0, rest.find_first_of("/?#"))};
}

}  // namespace

std::string EscapePathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (urlUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUrlHex[c >> 4]);
      out.push_back(kUrlHex[c & 15]);
    }
  }
  // "." and ".." would be read as path steps rather than as a segment.
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  auto sorted = params;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += base::QueryEscape(k);
    out.push_back('=');
    out += base::QueryEscape(v);
  }
  return out;
}

std::string TrimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string HostOf(std::string_view url) {
  auto [scheme, authority] = urlParts(url);
  if (authority.starts_with('[')) {
    auto end = authority.find(']');
    return end == std::string_view::npos ? "" : std::string(authority.substr(0, end + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool DownloadAllowed(std::string_view url, bool loopback_http) {
  auto [scheme, authority] = urlParts(url);
  if (authority.empty()) return false;
  if (base::EqualFold(scheme, "https")) return true;
  if (!loopback_http || !base::EqualFold(scheme, "http")) return false;
  std::string_view port;
  if (authority.starts_with("127.0.0.1")) {
    port = authority.substr(9);
  } else if (authority.starts_with("[::1]")) {
    port = authority.substr(5);
  } else {
    return false;
  }
  if (port.empty()) return true;
  port.remove_prefix(port.front() == ':' ? 1 : port.size());
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ResolveURL(std::string_view base, std::string_view location) {
  auto [scheme, authority] = urlParts(base);
  if (scheme.empty()) return "";
  const std::string loc(base::TrimSpace(location));
  auto colon = loc.find(':');
  auto first_sep = loc.find_first_of("/?#");
  // A scheme of its own: the Location is complete.
  if (colon != std::string::npos && colon > 0 && colon < first_sep) return loc;
  if (loc.starts_with("//")) return std::string(scheme) + ":" + loc;
  const std::string origin = std::string(scheme) + "://" + std::string(authority);
  if (loc.starts_with('/')) return origin + loc;
  std::string_view path = base.substr(scheme.size() + 3 + authority.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (loc.empty()) return origin + std::string(path);
  if (loc.starts_with('?') || loc.starts_with('#')) return origin + std::string(path) + loc;
  auto slash = path.rfind('/');
  std::string dir = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
  return origin + dir + loc;
}

}  // namespace kv::sources
