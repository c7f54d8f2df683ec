#include "install/detail/fetch.h"

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "install/settings.h"
#include "platform/files.h"

namespace kv::install::detail {

namespace {

namespace fs = std::filesystem;

constexpr auto kMetadataTimeout = std::chrono::seconds(30);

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

kv::Result<net::HttpClient::Response> metadataGet(const Context& ctx, const std::string& url) {
  auto [tctx, cancel] = WithTimeout(ctx, kMetadataTimeout);
  net::HttpClient::Request req;
  req.url = url;
  req.follow_redirects = true;
  req.max_body_bytes = kMaxMetadataBytes;
  auto resp = installerClient().Do(tctx, req);
  if (!resp) return resp;
  if (resp->status < 200 || resp->status > 299) {
    return Fail(fmt::format("GET {} returned {}", url, statusLine(resp->status, resp->reason)));
  }
  return resp;
}

// Cancels a download that has gone quiet for too long. The transfer reports every block through
// Touch; the watchdog thread ends with the object.
class IdleWatch {
 public:
  IdleWatch(std::chrono::milliseconds limit, CancelFunc cancel)
      : limit_(limit), cancel_(std::move(cancel)), last_(Context::Clock::now()) {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~IdleWatch() {
    thread_.request_stop();
    thread_.join();
  }
  void Touch() {
    std::lock_guard lk(mu_);
    last_ = Context::Clock::now();
  }
  bool Fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      auto due = last_ + limit_;
      if (Context::Clock::now() >= due) {
        fired_ = true;
        cancel_();
        return;
      }
      cv_.wait_until(lk, st, due, [] { return false; });
    }
  }

  const std::chrono::milliseconds limit_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Context::Clock::time_point last_;
  bool fired_ = false;
  std::jthread thread_;  // last: started after the state it reads
};

}  // namespace

const net::HttpClient& installerClient() {
  static const net::HttpClient client(net::HttpClient::Options{
      .timeout = std::chrono::milliseconds(0), .user_agent = std::string(kInstallerUserAgent)});
  return client;
}

std::string statusLine(int status, std::string_view reason) {
  std::string_view text = reason.empty() ? standardReason(status) : reason;
  if (text.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, text);
}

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

Status getJSON(const Context& ctx, const std::string& url, base::Json& out) {
  auto resp = metadataGet(ctx, url);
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

kv::Result<std::string> getText(const Context& ctx, const std::string& url) {
  auto resp = metadataGet(ctx, url);
  if (!resp) return Fail(resp.error());
  return std::move(resp->body);
}

Status downloadFile(const Context& ctx, const std::string& url, const std::string& dest,
                    const Progress& progress, double from, double to) {
  auto parent = fs::path(dest).parent_path();
  if (!parent.empty()) {
    if (auto st = platform::MkdirAll(parent.string(), 0755); !st) return st;
  }
  auto [dctx, cancel] = WithCancel(ctx);
  const auto idle = GetSettings().download_idle_timeout;
  IdleWatch watch(idle, std::move(cancel));
  net::HttpClient::ProgressFn on_block = [&](std::int64_t received, std::int64_t total) {
    watch.Touch();
    if (!progress || total <= 0) return;
    double frac = from + (to - from) * static_cast<double>(received) / static_cast<double>(total);
    progress(frac, fmt::format("Downloading... {}MB", received / (1024 * 1024)));
  };
  auto resp = installerClient().Download(dctx, url, dest, on_block);
  if (!resp) {
    if (watch.Fired() && !ctx.Done()) {
      return Fail(Error(fmt::format("download from {} stalled: no data for {}s", url,
                                    std::chrono::duration<double>(idle).count()),
                        &net::ErrTimeout));
    }
    return Fail(resp.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail("download returned " + statusLine(resp->status, resp->reason));
  }
  return Ok();
}

}  // namespace kv::install::detail
