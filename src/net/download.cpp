#include "net/download.h"

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "net/idle_watch.h"

namespace kv::net {

namespace {

namespace fs = std::filesystem;

std::string_view standardReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

Result<HttpClient::Response> metadataGet(const Context& ctx, const HttpClient& client,
                                         const std::string& url) {
  auto [tctx, cancel] = WithTimeout(ctx, kMetadataTimeout);
  HttpClient::Request req;
  req.url = url;
  req.follow_redirects = true;
  req.max_body_bytes = kMaxMetadataBytes;
  auto resp = client.Do(tctx, req);
  if (!resp) return resp;
  if (resp->status < 200 || resp->status > 299) {
    return Fail(fmt::format("GET {} returned {}", url, StatusLine(resp->status, resp->reason)));
  }
  return resp;
}

}  // namespace

std::string StatusLine(int status, std::string_view reason) {
  std::string_view text = reason.empty() ? standardReason(status) : reason;
  if (text.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, text);
}

Status GetJSON(const Context& ctx, const HttpClient& client, const std::string& url,
               base::Json& out) {
  auto resp = metadataGet(ctx, client, url);
  if (!resp) return Fail(resp.error());
  // Only the first JSON value counts; whatever follows it is ignored.
  std::istringstream in(resp->body);
  try {
    base::Json value;
    in >> value;
    out = std::move(value);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("decode {}: {}", url, e.what()));
  }
  return Ok();
}

Result<std::string> GetText(const Context& ctx, const HttpClient& client, const std::string& url) {
  auto resp = metadataGet(ctx, client, url);
  if (!resp) return Fail(resp.error());
  return std::move(resp->body);
}

Status DownloadFile(const Context& ctx, const HttpClient& client, const std::string& url,
                    const std::string& dest, const DownloadOptions& opts) {
  auto parent = fs::path(dest).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Fail(Error::FromErrno("mkdir " + parent.string(), ec.value()));
  }
  auto [dctx, cancel] = WithCancel(ctx);
  IdleWatch watch(opts.idle_timeout, std::move(cancel));
  HttpClient::ProgressFn on_block = [&](std::int64_t received, std::int64_t total) {
    watch.Touch();
    if (!opts.progress || total <= 0) return;
    double frac = opts.from + (opts.to - opts.from) * static_cast<double>(received) /
                                  static_cast<double>(total);
    opts.progress(frac, fmt::format("Downloading... {}MB", received / (1024 * 1024)));
  };
  auto resp = client.Download(dctx, url, dest, on_block);
  if (!resp) {
    if (watch.Fired() && !ctx.Done()) {
      return Fail(Error(fmt::format("download from {} stalled: no data for {}s", url,
                                    std::chrono::duration<double>(opts.idle_timeout).count()),
                        &ErrTimeout));
    }
    return Fail(resp.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail("download returned " + StatusLine(resp->status, resp->reason));
  }
  return Ok();
}

}  // namespace kv::net
