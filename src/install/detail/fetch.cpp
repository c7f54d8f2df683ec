#include "install/detail/fetch.h"

#include "net/download.h"

namespace kv::install::detail {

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
