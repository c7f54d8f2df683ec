#include "install/detail/fetch.h"

#include "net/download.h"

namespace kv::install::detail {

std::string escapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // "." and ".." would be read as path steps rather than as a segment.
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

Status getJSON(const Installer& in, const Context& ctx, const std::string& url, base::Json& out) {
  return net::GetJSON(ctx, in.Client(), url, out);
}

kv::Result<std::string> getText(const Installer& in, const Context& ctx, const std::string& url) {
  return net::GetText(ctx, in.Client(), url);
}

Status downloadFile(const Installer& in, const Context& ctx, const std::string& url,
                    const std::string& dest, const Progress& progress, double from, double to) {
  return net::DownloadFile(ctx, in.Client(), url, dest,
                           {.progress = progress,
                            .from = from,
                            .to = to,
                            .idle_timeout = in.GetSettings().download_idle_timeout});
}

}  // namespace kv::install::detail
