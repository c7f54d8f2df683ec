// HTTP client on libcurl: the one way the program reaches an outside service.
// Every call uses its own transfer, so one HttpClient may be shared by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/headers.h"

namespace kv::net {

namespace detail {
class ConnectionPool;
}

// Kinds of transport failure. A cancelled call carries kv::ErrCanceled and a call that ran
// into its context's deadline kv::ErrDeadlineExceeded.
inline constexpr ErrorKind ErrDNS{"host name lookup failed"};
inline constexpr ErrorKind ErrConnect{"connection failed"};
inline constexpr ErrorKind ErrTLS{"TLS failure"};
inline constexpr ErrorKind ErrTimeout{"request timed out"};
inline constexpr ErrorKind ErrBodyTooLarge{"response body too large"};

// Transport failures by class, so callers can pick their own words for each.
enum class TransportFailure { kNone, kDNS, kConnect, kTLS, kTimeout, kCanceled, kOther };

// The class of a failure returned by Do or Download; kNone for an error of another origin.
TransportFailure FailureOf(const Error& err);

// Loads and sets up the transfer library now, which a first request otherwise does inside its
// own deadline: a short deadline then measures the peer alone. Any thread; once is enough.
void PrepareTransfers();

class HttpClient {
 public:
  // Defaults for every call; a request may override them.
  struct Options {
    std::chrono::milliseconds timeout{0};  // whole exchange, body included; 0: none
    std::string user_agent;
    // Longest the set-up of a connection may take, TLS handshake included; 0: curl's own. A call
    // that runs into it sent nothing and fails as kConnect.
    std::chrono::milliseconds connect_timeout{0};
    // Idle time after which the system probes an open connection, and the gap between probes;
    // 0: no probes.
    std::chrono::milliseconds tcp_keepalive{0};
    // Connections kept open after a call for later calls to the same scheme, host and port;
    // beyond this many the extra ones are closed. 0: every call opens and closes its own.
    size_t max_idle_per_host = 0;
    // false: never through a proxy, whatever the environment names.
    bool use_proxy = true;
  };

  struct Request {
    std::string method = "GET";
    std::string url;  // http or https only
    Headers headers;
    std::string body;
    // A body streamed in place of `body`: called for the next bytes (at most `n` into `buf`),
    // returning how many it gave, 0 at the end, nothing to abort the call. `body_length`
    // bytes are announced.
    std::function<std::optional<size_t>(char* buf, size_t n)> body_reader;
    std::int64_t body_length = 0;
    std::chrono::milliseconds timeout{0};  // 0: the client's
    bool follow_redirects = false;
    int max_redirects = 10;
    std::string user_agent;     // "": the client's
    size_t max_body_bytes = 0;  // 0: unlimited; beyond: an error of kind ErrBodyTooLarge
  };

  // Any HTTP status is a response, not an error.
  struct Response {
    int status = 0;
    std::string reason;  // reason phrase of the status line ("Not Found"); "" over HTTP/2
    Headers headers;     // of the final response when redirects were followed
    std::string body;    // decoded when the server compressed it
  };

  struct DownloadOptions {
    Headers headers;
    std::chrono::milliseconds timeout{0};  // 0: the client's
    bool follow_redirects = true;
    int max_redirects = 10;
    std::string user_agent;  // "": the client's
    // Most bytes the file may have; a longer body (or a longer announced length) ends the call
    // with an error of kind ErrBodyTooLarge. 0: no limit.
    std::uint64_t max_bytes = 0;
    // The partial file is "<target>.<random>.tmp", created only where nothing is yet, so that
    // two downloads to one target never write the same file; otherwise "<target>.tmp".
    bool unique_temp = false;
    // Runs on the complete partial file before it is renamed over the target; its error
    // removes the file and is returned.
    std::function<Status(const std::string& partial)> verify;
    // When set, a 2xx body goes to this writer block by block (into a file the caller made
    // where it belongs, beneath a folder it opened): no partial file, no rename, no `verify`,
    // and `target` is not used. Its error ends the download.
    std::function<Status(std::string_view block)> write_to;
  };
  // Bytes written so far and the announced length (-1 when none was announced).
  using ProgressFn = std::function<void(std::int64_t received, std::int64_t total)>;

  HttpClient() = default;
  // Copies share the kept connections.
  explicit HttpClient(Options opts);

  const Options& GetOptions() const { return opts_; }

  // Sends one request and reads the whole response. Transport failures, time-outs and the end
  // of `ctx` are errors (see FailureOf).
  Result<Response> Do(const Context& ctx, const Request& req) const;

  // GETs `url` into `target`: the body streams into "<target>.tmp" (see
  // DownloadOptions::unique_temp), which is renamed over `target` once complete. A status outside
  // 200..299 writes nothing and is returned with an empty body. On a failure during the body the
  // partial ".tmp" file is removed and `target` stays as it was. The target's folder must exist.
  // The returned body is always empty.
  Result<Response> Download(const Context& ctx, const std::string& url, const std::string& target,
                            const ProgressFn& progress, const DownloadOptions& opts) const;
  Result<Response> Download(const Context& ctx, const std::string& url, const std::string& target,
                            const ProgressFn& progress = {}) const {
    return Download(ctx, url, target, progress, DownloadOptions{});
  }

 private:
  Options opts_;
  std::shared_ptr<detail::ConnectionPool> pool_;  // null unless connections are kept
};

}  // namespace kv::net
