// Addresses of outside catalogues: path segments, query forms, and which download addresses
// are fetched at all. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::sources {

// `text` percent-encoded so that it stays one path segment of an address ("." and ".." too).
std::string EscapePathSegment(std::string_view text);

// `params` as a query form ("a=1&b=x+y"), keys in alphabetical order (stable for equal keys).
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& params);

// The address without trailing slashes, so that paths can follow it.
std::string TrimSlash(std::string url);

// The host of an absolute address ("forum.cfx.re"); "" when there is none.
std::string HostOf(std::string_view url);

// Whether a file may be downloaded from `url`: https, or plain http to the loopback address
// (127.0.0.1 or [::1], with an optional port) where `loopback_http` allows it. Anything else,
// other schemes included, is refused.
bool DownloadAllowed(std::string_view url, bool loopback_http);

// The address a redirect's Location names, taken relative to the address `base` that sent it:
// an absolute address as it is, "//host/..." with the base's scheme, "/path" on the base's host,
// anything else beside the base's last path step. "" when `base` is not absolute.
std::string ResolveURL(std::string_view base, std::string_view location);

}  // namespace kv::sources
