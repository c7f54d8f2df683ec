#include "net/download.h"

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "net/idle_watch.h"
#include "platform/paths.h"

namespace kv::net {

namespace {

namespace fs = std::filesystem;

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

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string StatusLine(int status, std::string_view reason) {
  std::string_view text = reason.empty() ? StatusText(status) : reason;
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
  auto parent = platform::PathFromUTF8(dest).parent_path();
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
