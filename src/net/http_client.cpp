#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/stdio_file.h"

namespace kv::net {

namespace {

namespace fs = std::filesystem;

constexpr long kDownloadBlock = 128 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The curl handles of one transfer. The multi handle holds the connection cache, so a slot used
// again for the same host finds its connection still open.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }

  static std::unique_ptr<Slot> New() {
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }
};

// "scheme://host:port" of a URL, the key of kept connections; "" when it does not parse.
std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string out;
  for (auto [part, flags, sep] :
       {std::tuple{CURLUPART_SCHEME, 0u, "://"}, std::tuple{CURLUPART_HOST, 0u, ":"},
        std::tuple{CURLUPART_PORT, unsigned(CURLU_DEFAULT_PORT), ""}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK || !text) return "";
    out += base::ToLower(text);
    out += sep;
    curl_free(text);
  }
  return out;
}

// The proxy exceptions handed to curl. Loopback never goes through a proxy: the control
// channel's secret must not leave the PC. Setting the list replaces the environment's, so the
// user's own entries are kept in it; a lone "*" (every host) only works on its own.
std::string noProxyList() {
  const std::string loopback = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    if (base::TrimSpace(v) == "*") return "*";
    return loopback + "," + v;
  }
  return loopback;
}

// What the callbacks of one transfer share.
struct Transfer {
  const Context* ctx = nullptr;
  CURL* easy = nullptr;
  HttpClient::Response* resp = nullptr;
  size_t max_body = 0;
  bool too_large = false;

  // Download only.
  bool download = false;
  bool exclusive = false;  // the partial file must not exist yet
  std::string tmp_path;
  std::unique_ptr<std::FILE, FileCloser> file;
  const std::function<Status(std::string_view)>* into = nullptr;  // instead of the file
  bool started = false;            // the body has begun
  const HttpClient::ProgressFn* progress = nullptr;
  std::int64_t received = 0;
  std::int64_t total = -1;
  bool refused_status = false;  // a non-2xx reply whose body is not wanted
  int write_errno = 0;
  std::string write_error;  // a failed write into the caller's file
};

bool is2xx(long status) { return status >= 200 && status <= 299; }

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or a 1xx): forget the previous one's headers.
    t->resp->headers.clear();
    t->resp->reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (auto code = base::ParseInt(rest.substr(0, sp2)))
        t->resp->status = static_cast<int>(*code);
      if (sp2 != std::string_view::npos)
        t->resp->reason = std::string(base::TrimSpace(rest.substr(sp2 + 1)));
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp->headers.emplace(std::string(line.substr(0, colon)),
                             std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->download) {
    if (t->max_body > 0 && t->resp->body.size() + len > t->max_body) {
      t->too_large = true;
      return 0;
    }
    t->resp->body.append(data, len);
    return len;
  }
  if (!t->started) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!is2xx(status)) {
      t->refused_status = true;
      return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A body that curl decompresses has no meaningful announced length.
    auto enc = t->resp->headers.find("Content-Encoding");
    bool encoded = enc != t->resp->headers.end() && !base::EqualFold(enc->second, "identity");
    t->total = (length > 0 && !encoded) ? static_cast<std::int64_t>(length) : -1;
    if (t->max_body > 0 && t->total > 0 && static_cast<std::uint64_t>(t->total) > t->max_body) {
      t->too_large = true;
      return 0;
    }
    if (t->into == nullptr) {
      std::FILE* f = platform::OpenFile(t->tmp_path, t->exclusive ? "wbx" : "wb");
      if (!f) {
        t->write_errno = errno;
        return 0;
      }
      t->file.reset(f);
    }
    t->started = true;
  }
  if (t->max_body > 0 && static_cast<std::uint64_t>(t->received) + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->into != nullptr) {
    if (auto st = (*t->into)(std::string_view(data, len)); !st) {
      t->write_error = st.error().What();
      return 0;
    }
  } else if (std::fwrite(data, 1, len, t->file.get()) != len) {
    t->write_errno = errno ? errno : EIO;
    return 0;
  }
  t->received += static_cast<std::int64_t>(len);
  if (t->progress && *t->progress) (*t->progress)(t->received, t->total);
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* req = static_cast<const HttpClient::Request*>(user);
  auto got = req->body_reader(buf, size * n);
  if (!got) return CURL_READFUNC_ABORT;
  return std::min(*got, size * n);
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

const ErrorKind* kindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return &ErrDNS;
    case CURLE_COULDNT_CONNECT:
      return &ErrConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return &ErrTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return &ErrTLS;
    default:
      return nullptr;
  }
}

// Whether a time-out of curl can be the connection limit rather than the whole-call limit.
bool connectLimited(const HttpClient::Options& o) {
  return o.connect_timeout.count() > 0 && (o.timeout.count() == 0 || o.connect_timeout < o.timeout);
}

bool headerTextOK(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Setup {
  std::string_view method;
  const std::string* url;
  const Headers* headers;
  const std::string* body;                        // null: no body
  const HttpClient::Request* streamed = nullptr;  // its body_reader gives the body
  std::chrono::milliseconds timeout;
  bool follow;
  int max_redirects;
  const std::string* user_agent;
  const HttpClient::Options* client;
};

// Runs the transfer on the slot's multi handle so that cancelling `ctx` wakes the wait at once;
// the progress callback also aborts it for a deadline. The result of the transfer comes back.
Status perform(const Context& ctx, Slot& slot, const Setup& s, Transfer& t, char* errbuf) {
  auto prefix = [&] { return fmt::format("{} {}", s.method, *s.url); };
  CURLM* multi = slot.multi;
  CURL* easy = slot.easy;
  struct Waker {
    std::mutex mu;
    CURLM* multi;
  };
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  auto wake_id = ctx.OnCancel([waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });
  curl_multi_add_handle(multi, easy);

  CURLcode result = CURLE_OK;
  bool finished = false;
  bool ctx_ended = false;
  std::string multi_error;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      ctx_ended = true;
      break;
    }
    int wait_ms = 1000;
    if (auto d = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, wait_ms));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }

  ctx.RemoveOnCancel(wake_id);
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy);

  if (!multi_error.empty()) return Fail(prefix() + ": " + multi_error);
  if (ctx_ended || (result == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
    auto err = ctx.Err();
    Error cause = err ? Error(ErrCanceled) : err.error();
    return Fail(Error::Wrapping(prefix() + ": " + cause.What(), cause));
  }
  if (result == CURLE_OK) return Ok();
  if (t.too_large) {
    return Fail(Error(fmt::format("{}: response body exceeds {} bytes", prefix(), t.max_body),
                      &ErrBodyTooLarge));
  }
  if (t.refused_status) return Ok();
  if (!t.write_error.empty()) return Fail(prefix() + ": " + t.write_error);
  if (t.write_errno != 0) {
    return Fail(Error::FromErrno(fmt::format("{}: write {}", prefix(), t.tmp_path), t.write_errno));
  }
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  if (result == CURLE_OPERATION_TIMEDOUT && connectLimited(*s.client)) {
    // Still setting up the connection when the limit struck: nothing was sent.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) return Fail(Error(prefix() + ": " + detail, &ErrConnect));
  }
  return Fail(Error(prefix() + ": " + detail, kindOf(result)));
}

// Runs one transfer on `slot`, whose easy handle carries no options yet.
Result<HttpClient::Response> run(const Context& ctx, Slot& slot, const Setup& s, Transfer& t) {
  HttpClient::Response resp;
  t.resp = &resp;
  t.ctx = &ctx;
  CURL* e = slot.easy;
  t.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* raw_list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : *s.headers) {
    if (!headerTextOK(name) || !headerTextOK(value) || name.empty() ||
        name.find(':') != std::string::npos) {
      curl_slist_free_all(raw_list);
      return Fail(fmt::format("{} {}: invalid header \"{}\"", s.method, *s.url, name));
    }
    if (base::EqualFold(name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw_list = curl_slist_append(raw_list, line.c_str());
  }
  // curl would otherwise add "Expect: 100-continue" to large bodies and a form content type.
  raw_list = curl_slist_append(raw_list, "Expect:");
  if (s.body && !has_content_type) raw_list = curl_slist_append(raw_list, "Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);
  if (!headerTextOK(*s.user_agent)) return Fail("invalid user agent");

  curl_easy_setopt(e, CURLOPT_URL, s.url->c_str());
  const HttpClient::Options& o = *s.client;
  const std::string no_proxy = noProxyList();
  if (o.use_proxy) {
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  } else {
    // An empty proxy also overrides the environment's.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (o.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  }
  if (o.tcp_keepalive.count() > 0) {
    long secs = std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(o.tcp_keepalive).count());
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, s.follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(s.max_redirects));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  if (!s.user_agent->empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent->c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (t.download) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kDownloadBlock);

  if (s.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (s.method == "GET" && !s.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (s.streamed) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, s.streamed);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.streamed->body_length));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(s.method).c_str());
  } else {
    if (s.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.body->data());
    }
    if (s.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(s.method).c_str());
  }

  if (auto st = perform(ctx, slot, s, t, errbuf); !st) return Fail(st.error());
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace

namespace detail {

// Idle transfer slots, each holding at most one open connection, at most `per_host` of them per
// origin. A slot is used by one call at a time.
class ConnectionPool {
 public:
  explicit ConnectionPool(size_t per_host) : per_host_(per_host) {}

  // An idle slot for `origin`, else a new one; nothing when curl cannot make one.
  std::unique_ptr<Slot> Take(const std::string& origin) {
    {
      std::lock_guard lk(mu_);
      if (auto it = idle_.find(origin); it != idle_.end()) {
        auto slot = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle_.erase(it);
        return slot;
      }
    }
    auto slot = Slot::New();
    if (slot) curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);
    return slot;
  }

  // Keeps the slot of a call that went well, unless enough are kept already.
  void Give(const std::string& origin, std::unique_ptr<Slot> slot) {
    // Forget the finished call's options: they point at its buffers.
    curl_easy_reset(slot->easy);
    std::lock_guard lk(mu_);
    auto it = idle_.find(origin);
    if (it == idle_.end()) {
      if (idle_.size() >= kMaxOrigins) return;  // the slot closes on leaving
      it = idle_.emplace(origin, std::vector<std::unique_ptr<Slot>>{}).first;
    }
    if (it->second.size() < per_host_) it->second.push_back(std::move(slot));
  }

 private:
  static constexpr size_t kMaxOrigins = 16;

  const size_t per_host_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Slot>>> idle_;
};

}  // namespace detail

namespace {

// One call: a slot from the pool (or a fresh one), the transfer, and the slot back to the pool
// when the call went well.
Result<HttpClient::Response> exchange(const Context& ctx, detail::ConnectionPool* pool,
                                      const Setup& s, Transfer& t) {
  globalInit();
  if (auto st = ctx.Err(); !st) {
    return Fail(
        Error::Wrapping(fmt::format("{} {}: {}", s.method, *s.url, st.error().What()), st.error()));
  }
  const std::string origin = pool ? originOf(*s.url) : std::string();
  auto slot = !origin.empty() ? pool->Take(origin) : Slot::New();
  if (!slot) return Fail("cannot create an HTTP transfer");
  auto resp = run(ctx, *slot, s, t);
  if (resp && !origin.empty()) pool->Give(origin, std::move(slot));
  return resp;
}

}  // namespace

HttpClient::HttpClient(Options opts) : opts_(std::move(opts)) {
  if (opts_.max_idle_per_host > 0) {
    pool_ = std::make_shared<detail::ConnectionPool>(opts_.max_idle_per_host);
  }
}

void PrepareTransfers() { globalInit(); }

TransportFailure FailureOf(const Error& err) {
  if (Is(err, ErrCanceled)) return TransportFailure::kCanceled;
  if (Is(err, ErrDeadlineExceeded) || Is(err, ErrTimeout)) return TransportFailure::kTimeout;
  if (Is(err, ErrDNS)) return TransportFailure::kDNS;
  if (Is(err, ErrConnect)) return TransportFailure::kConnect;
  if (Is(err, ErrTLS)) return TransportFailure::kTLS;
  if (Is(err, ErrBodyTooLarge)) return TransportFailure::kOther;
  return TransportFailure::kNone;
}

Result<HttpClient::Response> HttpClient::Do(const Context& ctx, const Request& req) const {
  // The method is copied into the easy handle only as a C string, so keep it alive here.
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  const std::string& ua = req.user_agent.empty() ? opts_.user_agent : req.user_agent;
  Setup s{.method = method,
          .url = &req.url,
          .headers = &req.headers,
          // Without a body only POST sends one (empty, with "Content-Length: 0").
          .body = (req.body_reader || (req.body.empty() && method != "POST")) ? nullptr : &req.body,
          .streamed = req.body_reader ? &req : nullptr,
          .timeout = req.timeout.count() > 0 ? req.timeout : opts_.timeout,
          .follow = req.follow_redirects,
          .max_redirects = req.max_redirects,
          .user_agent = &ua,
          .client = &opts_};
  Transfer t;
  t.max_body = req.max_body_bytes;
  return exchange(ctx, pool_.get(), s, t);
}

Result<HttpClient::Response> HttpClient::Download(const Context& ctx, const std::string& url,
                                                  const std::string& target,
                                                  const ProgressFn& progress,
                                                  const DownloadOptions& opts) const {
  const std::string& ua = opts.user_agent.empty() ? opts_.user_agent : opts.user_agent;
  Setup s{.method = "GET",
          .url = &url,
          .headers = &opts.headers,
          .body = nullptr,
          .timeout = opts.timeout.count() > 0 ? opts.timeout : opts_.timeout,
          .follow = opts.follow_redirects,
          .max_redirects = opts.max_redirects,
          .user_agent = &ua,
          .client = &opts_};
  Transfer t;
  t.download = true;
  if (opts.write_to) {
    t.into = &opts.write_to;
    t.max_body = static_cast<size_t>(opts.max_bytes);
    t.progress = &progress;
    auto resp = exchange(ctx, pool_.get(), s, t);
    if (resp) resp->body.clear();
    return resp;
  }
  t.exclusive = opts.unique_temp;
  t.tmp_path = opts.unique_temp
                   ? fmt::format("{}.{}.tmp", target, base::HexLower(base::RandomBytes(8)))
                   : target + ".tmp";
  t.max_body = static_cast<size_t>(opts.max_bytes);
  t.progress = &progress;
  // Whatever ends the transfer before the rename (a cut body, a time-out, the context, a full
  // disk), the partial file goes with it.
  struct Discard {
    const std::string& path;
    bool armed = false;
    ~Discard() {
      std::error_code ec;
      if (armed) fs::remove(platform::PathFromUTF8(path), ec);
    }
  } discard{t.tmp_path};
  auto resp = exchange(ctx, pool_.get(), s, t);
  bool wrote = static_cast<bool>(t.file);
  discard.armed = wrote;
  if (t.file) {
    std::FILE* f = t.file.release();
    bool flush_failed = std::fflush(f) != 0;
    int flush_errno = errno;
    bool close_failed = std::fclose(f) != 0;
    if (resp && (flush_failed || close_failed)) {
      return Fail(Error::FromErrno("close " + t.tmp_path, flush_failed ? flush_errno : errno));
    }
  }
  if (!resp) return resp;
  if (!is2xx(resp->status)) {
    resp->body.clear();
    return resp;
  }
  if (!wrote) {
    // An empty body never reaches the write callback; the file is still expected.
    std::FILE* f = platform::OpenFile(t.tmp_path, t.exclusive ? "wbx" : "wb");
    if (!f) return Fail(Error::FromErrno("create " + t.tmp_path, errno));
    discard.armed = true;
    std::fclose(f);
  }
  if (opts.verify) {
    if (auto st = opts.verify(t.tmp_path); !st) return Fail(st.error());
  }
  if (auto st = platform::RenameReplacing(t.tmp_path, target); !st) return Fail(st.error());
  discard.armed = false;
  resp->body.clear();
  return resp;
}

}  // namespace kv::net
