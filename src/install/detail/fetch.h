// Metadata fetches and file downloads of the installers, all through one HTTP client that sends
// the installers' user agent and follows redirects.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "install/install.h"
#include "net/http_client.h"

namespace kv::install::detail {

inline constexpr std::string_view kInstallerUserAgent = "kestrovago/2.0.0.0";
// Largest metadata body getJSON and getText accept.
inline constexpr size_t kMaxMetadataBytes = 16 * 1024 * 1024;

// The client shared by every outside call of the installers: no overall time-out of its own.
const net::HttpClient& installerClient();

// "404 Not Found": the status and its reason phrase (the standard one when the reply had none).
std::string statusLine(int status, std::string_view reason);
// `text` percent-encoded so that it stays one path segment of a URL.
std::string escapePathSegment(std::string_view text);

// GET with a 30-second limit; a 2xx body's first JSON value goes into `out`. Any other status
// fails with "GET <url> returned <status line>".
Status getJSON(const Context& ctx, const std::string& url, base::Json& out);
// The same, returning the whole body as text.
kv::Result<std::string> getText(const Context& ctx, const std::string& url);

// Downloads `url` to `dest` through "<dest>.tmp" (created with its folders, renamed when
// complete), reporting "Downloading... <n>MB" between the fractions `from` and `to` while the
// length is known. A status outside 2xx fails with "download returned <status line>". No byte
// for Settings::download_idle_timeout ends the download with an error naming the address.
Status downloadFile(const Context& ctx, const std::string& url, const std::string& dest,
                    const Progress& progress, double from, double to);

}  // namespace kv::install::detail
