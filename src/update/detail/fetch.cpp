#include "update/detail/fetch.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <regex>

#include "base/json.h"
#include "base/strings.h"

namespace kv::update::detail {

namespace {

constexpr int kMaxRedirects = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

// "scheme://authority" of an absolute address, "" when it has none.
std::string_view originOf(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto path = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path);
}

std::string_view schemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  auto scheme = url.substr(0, colon);
  for (char c : scheme) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
  }
  return scheme;
}

template <class Hop>
auto followRedirects(const std::string& url, bool allow_loopback_http, Hop&& hop)
    -> decltype(hop(url)) {
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    if (!ReleaseURLAllowed(current, allow_loopback_http)) {
      return Fail(fmt::format("{}: release files are only fetched over https", current));
    }
    auto resp = hop(current);
    if (!resp) return resp;
    if (!resp->location.empty()) {
      if (redirects == kMaxRedirects) return Fail(fmt::format("{}: too many redirects", url));
      current = ResolveLocation(current, resp->location);
      continue;
    }
    return resp;
  }
}

std::string locationOf(const net::HttpClient::Response& r) {
  if (!isRedirect(r.status)) return {};
  auto it = r.headers.find("Location");
  return it == r.headers.end() ? std::string() : std::string(base::TrimSpace(it->second));
}

struct Hop {
  std::string location;  // set when the reply was a redirect
  std::string body;
};

}  // namespace

Result<std::optional<PlatformVersion>> ParseVersionsDocument(std::string_view body) {
  auto j = base::ParseJsonBounded(body);
  if (!j) return Fail(Wrap(j.error(), "versions document"));
  if (!j->is_object()) return Fail("versions document: not a JSON object");
  auto entry = j->find("cli");
  if (entry == j->end() || entry->is_null()) return std::optional<PlatformVersion>();
  if (!entry->is_object()) return Fail("versions document: cli is not an object");
  PlatformVersion v;
  if (auto f = entry->find("version"); f != entry->end() && !f->is_null()) {
    if (!f->is_string()) return Fail("versions document: cli version is not a string");
    v.version = f->get<std::string>();
  }
  if (auto f = entry->find("required"); f != entry->end() && !f->is_null()) {
    if (!f->is_boolean()) return Fail("versions document: cli required is not true or false");
    v.required = f->get<bool>();
  }
  return std::optional<PlatformVersion>(std::move(v));
}

bool ReleaseURLAllowed(std::string_view url, bool allow_loopback_http) {
  auto scheme = schemeOf(url);
  auto origin = originOf(url);
  if (origin.size() <= scheme.size() + 3) return false;  // no host
  auto authority = origin.substr(scheme.size() + 3);
  if (base::EqualFold(scheme, "https")) return true;
  if (!allow_loopback_http || !base::EqualFold(scheme, "http")) return false;
  static const std::regex loopback(R"(127\.0\.0\.1(:[0-9]{1,5})?)");
  return std::regex_match(authority.begin(), authority.end(), loopback);
}

std::string ResolveLocation(std::string_view from, std::string_view location) {
  if (!schemeOf(location).empty() && location.find("://") != std::string_view::npos) {
    return std::string(location);
  }
  if (location.starts_with("//")) return std::string(schemeOf(from)) + ":" + std::string(location);
  auto origin = originOf(from);
  if (location.starts_with('/')) return std::string(origin) + std::string(location);
  // Relative to the folder of the address's path (its query left out).
  std::string_view path = from.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  auto slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? "/" : path.substr(0, slash + 1);
  return std::string(origin) + std::string(folder) + std::string(location);
}

Result<std::string> FetchReleaseText(const Context& ctx, const net::HttpClient& http,
                                     const std::string& url, const FetchLimits& limits) {
  auto got =
      followRedirects(url, limits.allow_loopback_http, [&](const std::string& at) -> Result<Hop> {
        net::HttpClient::Request req;
        req.url = at;
        req.timeout = limits.timeout;
        req.max_body_bytes = limits.max_bytes;
        auto r = http.Do(ctx, req);
        if (!r) return Fail(Wrap(r.error(), "GET " + at));
        Hop h{locationOf(*r), {}};
        if (h.location.empty() && !is2xx(r->status)) {
          return Fail(fmt::format("GET {}: HTTP {}", at, r->status));
        }
        h.body = std::move(r->body);
        return h;
      });
  if (!got) return Fail(got.error());
  return std::move(got->body);
}

Status FetchReleaseFile(const Context& ctx, const net::HttpClient& http, const std::string& url,
                        const std::string& target, const FetchLimits& limits) {
  auto got =
      followRedirects(url, limits.allow_loopback_http, [&](const std::string& at) -> Result<Hop> {
        // The transfer is cut as soon as the body grows past the cap.
        auto [hop_ctx, cancel] = WithCancel(ctx);
        std::atomic<bool> too_large = false;
        auto progress = [&, &cancel = cancel](std::int64_t received, std::int64_t total) {
          auto cap = static_cast<std::int64_t>(limits.max_bytes);
          if (limits.max_bytes > 0 && (received > cap || total > cap)) {
            too_large = true;
            cancel();
          }
        };
        net::HttpClient::DownloadOptions opts;
        opts.timeout = limits.timeout;
        opts.follow_redirects = false;
        auto r = http.Download(hop_ctx, at, target, progress, opts);
        if (too_large) {
          return Fail(fmt::format("GET {}: larger than {} bytes", at, limits.max_bytes));
        }
        if (!r) return Fail(Wrap(r.error(), "GET " + at));
        Hop h{locationOf(*r), {}};
        if (h.location.empty() && !is2xx(r->status)) {
          return Fail(fmt::format("GET {}: HTTP {}", at, r->status));
        }
        return h;
      });
  if (!got) return Fail(got.error());
  return Ok();
}

}  // namespace kv::update::detail
