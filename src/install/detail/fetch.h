// Metadata fetches and file downloads of the installers: the shared fetchers (net/download.h)
// with the installers' client and settings.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "install/install.h"
#include "sources/url.h"

namespace kv::install::detail {

inline constexpr std::string_view kInstallerUserAgent = "kestrovago/2.0.0.0";

// `text` percent-encoded so that it stays one path segment of a URL.
inline std::string escapePathSegment(std::string_view text) {
  return sources::EscapePathSegment(text);
}

// GET with a 30-second limit; a 2xx body's first JSON value goes into `out`. Any other status
// fails with "GET <url> returned <status line>".
Status getJSON(const Installer& in, const Context& ctx, const std::string& url, base::Json& out);
// The same, returning the whole body as text (16 MiB at most).
kv::Result<std::string> getText(const Installer& in, const Context& ctx, const std::string& url);

// Downloads `url` to `dest` through "<dest>.tmp" (created with its folders, renamed when
// complete), reporting "Downloading... <n>MB" between the fractions `from` and `to` while the
// length is known. A status outside 2xx fails with "download returned <status line>". No byte
// for Settings::download_idle_timeout ends the download with an error naming the address.
Status downloadFile(const Installer& in, const Context& ctx, const std::string& url,
                    const std::string& dest, const Progress& progress, double from, double to);

}  // namespace kv::install::detail
