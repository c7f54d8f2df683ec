// The support dialog's way to the maker's support-ticket service: the browser never sees an
// account token; the panel admits a fixed set of operations and parameters, attaches the
// token, and relays a vetted answer.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <regex>
#include <vector>

#include "base/strings.h"
#include "platform/cachedir.h"
#include "platform/confined.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"
#include "webpanel/detail/support.h"
#include "webpanel/detail/web_address.h"

namespace kv::webpanel::detail {

namespace {

constexpr std::string_view kPrefix = "/api/support/";
constexpr auto kJSONDeadline = std::chrono::seconds(35);
constexpr auto kMultipartDeadline = std::chrono::seconds(180);
constexpr std::size_t kMaxBoundary = 200;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isID(std::string_view s) { return s.size() >= 17 && s.size() <= 20 && allDigits(s); }

bool tokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string headerOf(const net::Headers& h, std::string_view name) {
  auto it = h.find(std::string(name));
  return it == h.end() ? std::string() : it->second;
}

void supportError(net::ResponseWriter& w, int status, const char* code) {
  w.SetHeader("Cache-Control", "private, no-store");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  writeJSON(w, status, {{"ok", false}, {"error_code", code}});
}

// Closes and removes the spooled upload on every way out.
struct Spool {
  platform::ConfinedDir dir;
  platform::File file;
  std::string rel;
  ~Spool() {
    if (file.Valid()) (void)file.Close();
    if (!rel.empty()) (void)dir.Remove(rel);
  }
};

// How reading a request body ended.
enum class BodyRead { kOk, kTooLarge, kFailed };

// Hands the request body to `sink` as it arrives, reading at most one byte beyond `limit`, so
// that a body over it is never read whole.
BodyRead readBody(const Context& ctx, net::Request& req, std::size_t limit,
                  const std::function<bool(std::string_view)>& sink) {
  if (req.body_stream == nullptr) {
    if (req.body.size() > limit) return BodyRead::kTooLarge;
    return sink(req.body) ? BodyRead::kOk : BodyRead::kFailed;
  }
  std::vector<char> buf(64 << 10);
  std::size_t total = 0;
  for (;;) {
    if (ctx.Done()) return BodyRead::kFailed;
    auto n = req.body_stream->Read(buf.data(), std::min(buf.size(), limit + 1 - total));
    if (!n) return Is(n.error(), net::ErrRequestTooLarge) ? BodyRead::kTooLarge : BodyRead::kFailed;
    if (*n == 0) return BodyRead::kOk;
    total += *n;
    if (total > limit) return BodyRead::kTooLarge;
    if (!sink(std::string_view(buf.data(), *n))) return BodyRead::kFailed;
  }
}

}  // namespace

SupportOperation supportOperation(std::string_view op, bool post) {
  if (post) {
    for (std::string_view name : {"tickets", "messages", "logs", "close", "tests"}) {
      if (op == name) return {true, false};
    }
    return {};
  }
  if (op == "status" || op == "messages") return {true, false};
  auto parts = base::Split(op, '/');
  if (parts.size() != 3 || !isID(parts[1])) return {};
  if (parts[0] == "files" && isID(parts[2])) return {true, true};
  if (parts[0] == "media") {
    const std::string& last = parts[2];
    if (last.size() == 1 && allDigits(last)) return {true, true};
    if (last.starts_with('a') && isID(std::string_view(last).substr(1))) return {true, true};
  }
  return {};
}

std::optional<MediaType> parseMediaType(std::string_view text, bool bare_type) {
  MediaType m;
  auto semi = text.find(';');
  std::string_view type = trimBlank(text.substr(0, semi));
  if (bare_type) {
    if (!isToken(type)) return std::nullopt;
  } else {
    auto slash = type.find('/');
    if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) ||
        !isToken(type.substr(slash + 1))) {
      return std::nullopt;
    }
  }
  m.type = base::ToLower(type);
  std::string_view rest = semi == std::string_view::npos ? "" : text.substr(semi + 1);
  std::map<std::string, std::string> extended;  // "key*" values, which win over "key"
  while (!trimBlank(rest).empty()) {
    rest = trimBlank(rest);
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = base::ToLower(trimBlank(rest.substr(0, eq)));
    if (!isToken(key)) return std::nullopt;
    rest = trimBlank(rest.substr(eq + 1));
    std::string value;
    if (rest.starts_with('"')) {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (c == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
      rest = trimBlank(rest.substr(i));
    } else {
      auto end = rest.find(';');
      value = std::string(trimBlank(rest.substr(0, end)));
      if (!isToken(value)) return std::nullopt;
      rest = end == std::string_view::npos ? "" : rest.substr(end);
    }
    if (!rest.empty()) {
      if (rest.front() != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
    auto& target = key.ends_with('*') ? extended : m.params;
    if (!target.emplace(key, std::move(value)).second) return std::nullopt;
  }
  for (auto& [key, value] : extended) {
    std::string plain = key.substr(0, key.size() - 1);
    std::string_view v = value;
    auto tick = v.find('\'');
    auto tick2 = tick == std::string_view::npos ? tick : v.find('\'', tick + 1);
    if (tick2 == std::string_view::npos) return std::nullopt;
    std::string charset = base::ToLower(v.substr(0, tick));
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    std::string decoded;
    for (std::size_t i = tick2 + 1; i < v.size(); ++i) {
      if (v[i] != '%') {
        decoded += v[i];
        continue;
      }
      if (i + 2 >= v.size() || !std::isxdigit(static_cast<unsigned char>(v[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
        return std::nullopt;
      }
      decoded += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
    m.params[plain] = std::move(decoded);
  }
  return m;
}

std::string formatMediaType(const MediaType& m) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = m.type;
  for (const auto& [key, value] : m.params) {
    out += "; ";
    bool ascii = std::all_of(value.begin(), value.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x7f;
    });
    if (isToken(value)) {
      out += key + "=" + value;
    } else if (ascii) {
      out += key + "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += key + "*=utf-8''";
      for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
          out += c;
        } else {
          out += '%';
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        }
      }
    }
  }
  return out;
}

SupportRoutes::SupportRoutes(host::Host& host, SessionStore& sessions, UploadSlots& uploads,
                             const IntegrationSettings& settings)
    : host_(host), sessions_(sessions), uploads_(uploads), settings_(settings) {}

void SupportRoutes::Register(RouteTable& t) {
  auto too_large = net::RouteOptions::Reply{
      .status = 413,
      .content_type = "application/json",
      .body = encodeJSON({{"ok", false}, {"error_code", "payload_too_large"}}),
      .headers = {{"Cache-Control", "private, no-store"}},
  };
  auto handler = [this](net::Request& req, net::ResponseWriter& w) { proxySupport(req, w); };
  // Any method reaches the handler, which answers the unsupported ones itself. Only the two
  // operations that take attachments may carry the large bodies of multipart uploads.
  t.Add("/api/support/{operation...}", handler,
        {.max_body_bytes = kSupportJSONBodyCap, .too_large = too_large});
  // Their bodies are read by the handler once the session and the headers have passed, so a
  // refused request never has its body read.
  for (const char* op : {"POST /api/support/tickets", "POST /api/support/messages"}) {
    t.Add(
        op, handler,
        {.max_body_bytes = kSupportMultipartBodyCap, .too_large = too_large, .stream_body = true});
  }
}

std::string SupportRoutes::accountToken(const Context& ctx, const host::PanelSession& session) {
  std::string token = session.token;
  const auto& client = host_.Client();
  if (token.empty() && client) {
    // A session restored from disk has no token of its own; it may use the host's only when it
    // is the host's account, and only a token read while that account stayed signed in.
    std::uint64_t generation = client->Generation();
    if (host_.HostAccountID(ctx) == session.user_id && client->Generation() == generation) {
      token = client->Token();
      if (client->Generation() != generation) token.clear();
    }
  }
  return std::string(base::TrimSpace(token));
}

void SupportRoutes::proxySupport(net::Request& req, net::ResponseWriter& w) {
  auto session = sessions_.Resolve(req);
  if (!session) return supportError(w, 401, "session_expired");

  std::string op = req.path.starts_with(kPrefix) ? req.path.substr(kPrefix.size()) : "";
  const bool post = req.method == "POST";
  auto kind = supportOperation(op, post);
  if ((req.method != "GET" && !post) || !kind.admitted) {
    return supportError(w, 404, "unsupported_operation");
  }

  if (req.Header("Sec-Fetch-Site") == "cross-site") return supportError(w, 403, "invalid_origin");
  std::string origin = req.Header("Origin");
  bool has_origin = req.headers.find("Origin") != req.headers.end();
  if (post && !has_origin) return supportError(w, 403, "invalid_origin");
  if (has_origin) {
    auto a = parseWebAddress(origin);
    std::string authority = a ? a->host + (a->port.empty() ? "" : ":" + a->port) : "";
    if (!a || (a->scheme != "http" && a->scheme != "https") ||
        !base::EqualFold(authority, req.Header("Host"))) {
      return supportError(w, 403, "invalid_origin");
    }
  }

  auto query = parseQuery(req.raw_query);
  if (!query) return supportError(w, 400, "invalid_request");
  std::map<std::string, std::string> params;
  for (const auto& [key, value] : *query) {
    if (!params.emplace(key, value).second || post) {
      return supportError(w, 400, "invalid_request");
    }
    bool ok = (key == "before" && op == "messages" && isID(value)) ||
              (key == "ticket_id" && value.size() <= 20 && allDigits(value));
    if (!ok) return supportError(w, 400, "invalid_request");
  }

  bool multipart = false;
  if (post) {
    static const std::regex kKey("^[a-fA-F0-9-]{36}$");
    if (!std::regex_match(req.Header("Idempotency-Key"), kKey)) {
      return supportError(w, 400, "idempotency_key_required");
    }
    auto media = parseMediaType(req.Header("Content-Type"));
    if (!media || (media->type != "application/json" && media->type != "multipart/form-data")) {
      return supportError(w, 415, "invalid_content_type");
    }
    multipart = media->type == "multipart/form-data";
    if (multipart) {
      auto b = media->params.find("boundary");
      if ((op != "tickets" && op != "messages") || b == media->params.end() || b->second.empty() ||
          b->second.size() > kMaxBoundary) {
        return supportError(w, 400, "invalid_attachment");
      }
    }
  }

  const std::size_t limit = multipart ? kSupportMultipartBodyCap : kSupportJSONBodyCap;
  if (auto declared = base::ParseInt(req.Header("Content-Length"));
      declared && *declared > static_cast<long long>(limit)) {
    return supportError(w, 413, "payload_too_large");
  }
  const auto span = multipart ? kMultipartDeadline : kJSONDeadline;
  auto [ctx, cancel] = WithTimeout(w.Ctx(), span);

  std::string token = accountToken(ctx, *session);
  if (token.empty()) return supportError(w, 401, "session_expired");

  // A streamed body holds a handler worker while it arrives.
  const bool streamed = req.body_stream != nullptr;
  auto slot = streamed ? uploads_.Take(session->id) : std::nullopt;
  if (streamed && !slot) return supportError(w, 429, "too_many_uploads");

  net::HttpClient::Request up;
  up.method = req.method;
  Spool spool;
  if (post) {
    if (ctx.Done()) return supportError(w, 502, "support_unavailable");
    BodyRead got = BodyRead::kOk;
    if (multipart) {
      // Uploads go out from a private file, never from a copy in memory.
      std::string folder =
          settings_.support_spool_dir.empty() ? platform::TempDir() : settings_.support_spool_dir;
      auto dir = platform::ConfinedDir::Open(folder);
      if (!dir) return supportError(w, 502, "support_unavailable");
      spool.dir = std::move(*dir);
      auto made = spool.dir.CreateTemp("", "kv-support-", 0600);
      if (!made) return supportError(w, 502, "support_unavailable");
      spool.file = std::move(made->first);
      spool.rel = std::move(made->second);
      std::int64_t length = 0;
      got = readBody(ctx, req, limit, [&](std::string_view b) {
        length += static_cast<std::int64_t>(b.size());
        return static_cast<bool>(spool.file.WriteAll(b));
      });
      if (got == BodyRead::kOk && !spool.file.Seek(0)) got = BodyRead::kFailed;
      up.body_length = length;
      up.body_reader = [&spool](char* buf, std::size_t n) -> std::optional<std::size_t> {
        auto read = spool.file.Read(buf, n);
        if (!read) return std::nullopt;
        return *read;
      };
    } else {
      std::string body;
      got = readBody(ctx, req, limit, [&](std::string_view b) {
        body.append(b);
        return true;
      });
      up.body = std::move(body);
    }
    if (got == BodyRead::kTooLarge) return supportError(w, 413, "payload_too_large");
    if (got == BodyRead::kFailed || ctx.Done()) return supportError(w, 502, "support_unavailable");
  }

  auto base = parseWebAddress(settings_.support_url);
  if (!base || base->has_userinfo ||
      !(base->scheme == "https" ||
        (settings_.allow_loopback_http && base->scheme == "http" && base->host == "127.0.0.1"))) {
    return supportError(w, 502, "support_unavailable");
  }
  up.url = base->scheme + "://" + base->host + (base->port.empty() ? "" : ":" + base->port) +
           "/api/kestrova-support/" + op;
  if (!params.empty()) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : params) parts.push_back(queryEscape(k) + "=" + queryEscape(v));
    up.url += "?" + base::Join(parts, "&");
  }
  up.headers.emplace("Authorization", "Bearer " + token);
  up.headers.emplace("Accept", kind.download ? "*/*" : "application/json");
  if (post) {
    up.headers.emplace("Idempotency-Key", req.Header("Idempotency-Key"));
    up.headers.emplace("Content-Type", req.Header("Content-Type"));
  }
  up.follow_redirects = false;
  up.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(span);
  up.max_body_bytes = kind.download ? kSupportDownloadRelayCap : kSupportRelayCap;

  const char* failure = post ? "delivery_unconfirmed" : "support_unavailable";
  auto resp = client_.Do(ctx, up);
  if (!resp) {
    if (w.Ctx().Done()) return;  // the browser has gone: nobody to tell
    return supportError(w, 502, failure);
  }
  const int status = resp->status;
  if (status >= 300 && status <= 399) return supportError(w, 502, failure);
  const bool ok_download = kind.download && status >= 200 && status <= 299;
  const std::size_t relay_cap = ok_download ? kSupportDownloadRelayCap : kSupportRelayCap;
  if (auto declared = base::ParseInt(headerOf(resp->headers, "Content-Length"));
      declared && *declared > static_cast<long long>(relay_cap)) {
    return supportError(w, 502, failure);
  }
  if (resp->body.size() > relay_cap) return supportError(w, 502, failure);
  if (!ok_download) {
    auto media = parseMediaType(headerOf(resp->headers, "Content-Type"));
    auto trimmed = base::TrimSpace(resp->body);
    if (!media || media->type != "application/json" || !trimmed.starts_with('{') ||
        !base::ParseJson(resp->body)) {
      return supportError(w, 502, failure);
    }
  }
  if (post && status >= 500) return supportError(w, status, "delivery_unconfirmed");

  w.SetHeader("Cache-Control", "private, no-store");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  std::string retry(base::TrimSpace(headerOf(resp->headers, "Retry-After")));
  if (auto secs = base::ParseInt(retry); secs && allDigits(retry) && *secs >= 0 && *secs <= 3600) {
    w.SetHeader("Retry-After", std::to_string(*secs));
  }
  std::string content_type = "application/json; charset=utf-8";
  if (ok_download && op.starts_with("media/")) {
    content_type = "image/gif";
  } else if (ok_download) {
    auto media = parseMediaType(headerOf(resp->headers, "Content-Type"));
    content_type = "application/octet-stream";
    if (media) {
      for (std::string_view safe : {"image/gif", "image/png", "image/jpeg", "text/plain"}) {
        if (media->type == safe) content_type = std::string(safe);
      }
    }
    auto disposition = parseMediaType(headerOf(resp->headers, "Content-Disposition"), true);
    w.SetHeader("Content-Disposition", disposition && disposition->type == "attachment"
                                           ? formatMediaType(*disposition)
                                           : std::string("attachment"));
  }
  w.Reply(status, resp->body, content_type);
}

}  // namespace kv::webpanel::detail
