// The requests every outside-catalogue client makes, over one shared net::HttpClient: JSON
// reads and posts with fixed headers and error texts, and file downloads that retry a rate
// limit, stay within a size cap, check a published hash and never leave a partial file under
// the target's name. A small value: copies share the HTTP client. Thread-safe: an Http may
// serve any number of calls at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/headers.h"
#include "net/http_client.h"
#include "platform/confined.h"

namespace kv::sources {

// "download address refused": not https (nor loopback http where allowed).
inline constexpr ErrorKind ErrAddressRefused{"download address refused"};
// "hash mismatch": a downloaded file is not the one its source published.
inline constexpr ErrorKind ErrHashMismatch{"hash mismatch"};

struct HttpOptions {
  // Sent with every request.
  std::string user_agent;
  // The whole of one request, reply body included (each download attempt on its own).
  std::chrono::milliseconds timeout{120'000};
  // Largest JSON reply read; beyond it the call fails (net::ErrBodyTooLarge).
  size_t max_json_bytes = 16u << 20;
  // Largest downloaded file; beyond it the download fails and leaves nothing.
  std::uint64_t max_download_bytes = 1ull << 30;
  // Plain-http downloads from 127.0.0.1 or [::1]; only tests set it (their fakes speak http).
  bool allow_loopback_http = false;
  // Waits between download attempts after a 429; empty: a wait that the context ends early.
  std::function<Status(const Context&, std::chrono::milliseconds)> sleep;
};

// A digest that a source published for a file: "sha512", "sha1" or "sha256", lower-case hex.
struct FileHash {
  std::string algorithm;
  std::string hex;
  bool Empty() const { return hex.empty(); }
};

class Http {
 public:
  // `client` must outlive the Http.
  Http(const net::HttpClient& client, HttpOptions opts);

  const HttpOptions& Options() const { return opts_; }
  const net::HttpClient& Client() const { return *client_; }

  // GET with "Accept: application/json" and the user agent (then `extra`, which replaces
  // headers of the same name), redirects followed; a 2xx body's first JSON value goes into
  // `out`. Any other status: "GET <url> returned <status line>"; a body that is no JSON:
  // "decode <url>: <reason>".
  Status GetJSON(const Context& ctx, const std::string& url, base::Json& out,
                 const net::Headers& extra = {}) const;
  // POST of `payload` as JSON with "Accept" and "Content-Type" application/json; as GetJSON,
  // with "POST <url> returned <status line>".
  Status PostJSON(const Context& ctx, const std::string& url, const base::Json& payload,
                  base::Json& out) const;
  // One GET as it comes back (any status), the body capped at `max_bytes`.
  Result<net::HttpClient::Response> Get(const Context& ctx, const std::string& url,
                                        const net::Headers& headers, size_t max_bytes) const;

  // Downloads `url` to `target` (its folder created readable by all): at most three attempts, the
  // second after 2 s and the third after 4 s when the host answered 429; any other status outside
  // 2xx, or a third 429, fails with "download returned <status line>". The body goes to a
  // partial file of this download's own and replaces `target` only when complete, within the
  // size cap and matching `hash` (when given); otherwise nothing is left. `progress` hears of
  // every attempt's bytes.
  Status DownloadFile(const Context& ctx, const std::string& url, const std::string& target,
                      const FileHash& hash = {},
                      const net::HttpClient::ProgressFn& progress = {}) const;
  // DownloadFile into `out`, a file the caller made where it belongs (beneath a folder it
  // opened): the body is written into it as it arrives and checked against `hash` (when given);
  // nothing is renamed. On an error the file holds whatever arrived; the caller removes it.
  Status DownloadInto(const Context& ctx, const std::string& url, platform::File& out,
                      const FileHash& hash = {},
                      const net::HttpClient::ProgressFn& progress = {}) const;
  // DownloadFile to a new file "kv_<prefix>_<nanoseconds><suffix>" in the system's temporary
  // folder, created only where nothing was; its path. The caller deletes it.
  Result<std::string> DownloadTemp(const Context& ctx, const std::string& url,
                                   std::string_view prefix, std::string_view suffix,
                                   const FileHash& hash = {}) const;

  // Whether DownloadFile fetches from `url` at all.
  bool DownloadAllowed(std::string_view url) const;

 private:
  // The attempts of one download, each with its redirects.
  Status downloadAttempts(const Context& ctx, const std::string& url, const std::string& target,
                          const net::HttpClient::DownloadOptions& dl,
                          const net::HttpClient::ProgressFn& progress) const;
  Status decode(const std::string& url, const std::string& body, base::Json& out) const;
  // One download attempt, its redirects followed only to addresses DownloadAllowed accepts.
  Result<net::HttpClient::Response> downloadFollowing(
      const Context& ctx, const std::string& url, const std::string& target,
      net::HttpClient::DownloadOptions dl, const net::HttpClient::ProgressFn& progress) const;

  const net::HttpClient* client_;
  HttpOptions opts_;
};

// The lower-case hex digest ("sha512", "sha1" or "sha256") of a file; an error when it cannot
// be read or the algorithm is unknown.
Result<std::string> FileDigest(const std::string& path, std::string_view algorithm);

}  // namespace kv::sources
