// The versions document and the guarded fetching of release files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace kv::update::detail {

// One program's entry of the versions document.
struct PlatformVersion {
  std::string version;
  bool required = false;
};

// The `cli` entry of a versions document (a JSON object keyed by program); none when there is
// no such entry. A body that is not such a document is an error.
Result<std::optional<PlatformVersion>> ParseVersionsDocument(std::string_view body);

// Whether release files may come from `url`: https, or, with `allow_loopback_http`, http from
// 127.0.0.1 exactly.
bool ReleaseURLAllowed(std::string_view url, bool allow_loopback_http);
// The address a Location header names, read against the address it came from.
std::string ResolveLocation(std::string_view from, std::string_view location);

struct FetchLimits {
  bool allow_loopback_http = false;
  std::uint64_t max_bytes = 0;  // more is an error
  std::chrono::milliseconds timeout{0};
};

// GETs a release file, following up to 10 redirects, every address checked by
// ReleaseURLAllowed. A status outside 200..299 is an error. The body is returned.
Result<std::string> FetchReleaseText(const Context& ctx, const net::HttpClient& http,
                                     const std::string& url, const FetchLimits& limits);
// The same, streaming the body into `target`.
Status FetchReleaseFile(const Context& ctx, const net::HttpClient& http, const std::string& url,
                        const std::string& target, const FetchLimits& limits);

}  // namespace kv::update::detail
