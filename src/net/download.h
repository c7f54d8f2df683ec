// Fetching from outside services with the limits every caller wants: metadata (JSON or text)
// within 30 seconds and 16 MiB, and files streamed to disk through "<target>.tmp" with
// progress and a stall limit. Plain functions over a caller's HttpClient; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace kv::net {

// Largest metadata body GetJSON and GetText accept.
inline constexpr size_t kMaxMetadataBytes = 16 * 1024 * 1024;
// How long one metadata fetch may take, body included.
inline constexpr std::chrono::seconds kMetadataTimeout{30};

// The standard reason phrase of an HTTP status ("Not Found"), or "" for a status without one.
std::string_view StatusText(int status);
// "404 Not Found": the status and its reason phrase (the standard one when the reply had none).
std::string StatusLine(int status, std::string_view reason);

// GET (redirects followed); a 2xx body's first JSON value goes into `out` (what follows it is
// ignored). Any other status fails with "GET <url> returned <status line>".
Status GetJSON(const Context& ctx, const HttpClient& client, const std::string& url,
               base::Json& out);
// The same, returning the whole body as text.
Result<std::string> GetText(const Context& ctx, const HttpClient& client, const std::string& url);

// Progress of a download: a fraction of the whole job and a short message.
using DownloadProgress = std::function<void(double fraction, const std::string& message)>;

struct DownloadOptions {
  // While the length is known, "Downloading... <n>MB" goes to `progress` with a fraction
  // between `from` and `to`, once per received block.
  DownloadProgress progress;
  double from = 0;
  double to = 1;
  // A download that receives no byte for this long ends with an error of kind ErrTimeout.
  std::chrono::milliseconds idle_timeout{60'000};
};

// Downloads `url` to `dest` through "<dest>.tmp" (created with its folders, readable by all;
// renamed over `dest` when complete). A status outside 2xx fails with "download returned <status
// line>" and writes nothing; a failure during the body removes the ".tmp" file and leaves `dest`
// untouched.
Status DownloadFile(const Context& ctx, const HttpClient& client, const std::string& url,
                    const std::string& dest, const DownloadOptions& opts);

}  // namespace kv::net
