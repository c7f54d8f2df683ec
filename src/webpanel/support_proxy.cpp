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
#include "net/web_address.h"
#include "platform/cachedir.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"
#include "webpanel/detail/support.h"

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

// The error reply, for a check that found no call to make.
std::nullopt_t refuse(net::ResponseWriter& w, int status, const char* code) {
  supportError(w, status, code);
  return std::nullopt;
}

// A POST of tickets or messages: the browser's body, received by the server before the handler
// runs. A multipart body goes to a private spool file, never to memory; a JSON one stays in
// memory under its own cap. The spool is closed and removed on every way out.
class SupportBody : public net::BodySink {
 public:
  ~SupportBody() override {
    if (file.Valid()) (void)file.Close();
    if (!rel.empty()) (void)dir.Remove(rel);
  }

  Status Write(std::string_view bytes) override {
    if (length + bytes.size() > limit) {
      return Fail(Error("support upload over its limit", &net::ErrRequestTooLarge));
    }
    length += bytes.size();
    if (Context::Clock::now() >= deadline) written = Fail("support upload: deadline passed");
    if (!written) return written;
    if (multipart) {
      written = file.WriteAll(bytes);
    } else {
      json.append(bytes);
    }
    return written;
  }

  SupportCall call;
  bool multipart = false;
  std::size_t limit = 0;
  Context::Clock::time_point deadline;
  std::optional<UploadSlots::Slot> slot;
  platform::ConfinedDir dir;
  platform::File file;
  std::string rel;
  std::string json;
  std::uint64_t length = 0;
  Status written = Ok();  // the first failure to take bytes
};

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
  // Any method reaches the handler, which answers the unsupported ones itself. Only the two
  // operations that take attachments may carry the large bodies of multipart uploads.
  t.Add("/api/support/{operation...}",
        [this](net::Request& req, net::ResponseWriter& w) { proxySupport(req, w); },
        {.max_body_bytes = kSupportJSONBodyCap, .too_large = too_large});
  // Their bodies are asked for only once the session and the headers have passed, and are
  // received by the server, not by a worker, so that slow uploads hold no handler.
  for (const char* op : {"POST /api/support/tickets", "POST /api/support/messages"}) {
    t.Add(op, [this](net::Request& req, net::ResponseWriter& w) { forwardStaged(req, w); },
          {.max_body_bytes = kSupportMultipartBodyCap,
           .too_large = too_large,
           .stage_body = [this](net::Request& req, net::ResponseWriter& w) {
             return stageSupport(req, w);
           }});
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

std::optional<SupportCall> SupportRoutes::checkSupport(net::Request& req, net::ResponseWriter& w) {
  auto session = sessions_.Resolve(w.Ctx(), req);
  if (!session) return refuse(w, 401, "session_expired");

  SupportCall call;
  call.op = req.path.starts_with(kPrefix) ? req.path.substr(kPrefix.size()) : "";
  call.post = req.method == "POST";
  call.kind = supportOperation(call.op, call.post);
  if ((req.method != "GET" && !call.post) || !call.kind.admitted) {
    return refuse(w, 404, "unsupported_operation");
  }

  if (req.Header("Sec-Fetch-Site") == "cross-site") {
    return refuse(w, 403, "invalid_origin");
  }
  std::string origin = req.Header("Origin");
  bool has_origin = req.headers.find("Origin") != req.headers.end();
  if (call.post && !has_origin) return refuse(w, 403, "invalid_origin");
  if (has_origin) {
    auto a = net::ParseWebAddress(origin);
    std::string authority = a ? a->host + (a->port.empty() ? "" : ":" + a->port) : "";
    if (!a || (a->scheme != "http" && a->scheme != "https") ||
        !base::EqualFold(authority, req.Header("Host"))) {
      return refuse(w, 403, "invalid_origin");
    }
  }

  auto query = net::ParseQuery(req.raw_query);
  if (!query) return refuse(w, 400, "invalid_request");
  for (const auto& [key, value] : *query) {
    if (!call.params.emplace(key, value).second || call.post) {
      return refuse(w, 400, "invalid_request");
    }
    bool ok = (key == "before" && call.op == "messages" && isID(value)) ||
              (key == "ticket_id" && value.size() <= 20 && allDigits(value));
    if (!ok) return refuse(w, 400, "invalid_request");
  }

  if (call.post) {
    static const std::regex kKey("^[a-fA-F0-9-]{36}$");
    if (!std::regex_match(req.Header("Idempotency-Key"), kKey)) {
      return refuse(w, 400, "idempotency_key_required");
    }
    auto media = parseMediaType(req.Header("Content-Type"));
    if (!media || (media->type != "application/json" && media->type != "multipart/form-data")) {
      return refuse(w, 415, "invalid_content_type");
    }
    call.multipart = media->type == "multipart/form-data";
    if (call.multipart) {
      auto b = media->params.find("boundary");
      if ((call.op != "tickets" && call.op != "messages") || b == media->params.end() ||
          b->second.empty() || b->second.size() > kMaxBoundary) {
        return refuse(w, 400, "invalid_attachment");
      }
    }
  }

  const std::size_t limit = call.multipart ? kSupportMultipartBodyCap : kSupportJSONBodyCap;
  if (auto declared = base::ParseInt(req.Header("Content-Length"));
      declared && *declared > static_cast<long long>(limit)) {
    return refuse(w, 413, "payload_too_large");
  }
  call.deadline = Context::Clock::now() + (call.multipart ? kMultipartDeadline : kJSONDeadline);
  call.token = accountToken(w.Ctx(), *session);
  if (call.token.empty()) return refuse(w, 401, "session_expired");
  call.session = std::move(*session);
  return call;
}

void SupportRoutes::proxySupport(net::Request& req, net::ResponseWriter& w) {
  auto call = checkSupport(req, w);
  if (!call) return;
  net::HttpClient::Request up;
  if (call->post) {
    if (req.body.size() > kSupportJSONBodyCap) return supportError(w, 413, "payload_too_large");
    up.body = std::move(req.body);
  }
  forward(req, w, *call, std::move(up));
}

std::unique_ptr<net::BodySink> SupportRoutes::stageSupport(net::Request& req,
                                                           net::ResponseWriter& w) {
  auto call = checkSupport(req, w);
  if (!call) return nullptr;
  auto body = std::make_unique<SupportBody>();
  SupportBody* sink = body.get();
  // An account holds only so many uploads at once, and a session's end ends its uploads.
  if (auto slot = uploads_.Take(call->session, [sink] { sink->Abort(); })) {
    body->slot.emplace(std::move(*slot));
  } else {
    supportError(w, 429, "too_many_uploads");
    return nullptr;
  }
  body->multipart = call->multipart;
  body->limit = call->multipart ? kSupportMultipartBodyCap : kSupportJSONBodyCap;
  body->deadline = call->deadline;
  if (call->multipart) {
    // Uploads go out from a private file, never from a copy in memory.
    std::string folder =
        settings_.support_spool_dir.empty() ? platform::TempDir() : settings_.support_spool_dir;
    auto dir = platform::ConfinedDir::Open(folder);
    if (!dir) {
      supportError(w, 502, "support_unavailable");
      return nullptr;
    }
    body->dir = std::move(*dir);
    auto made = body->dir.CreateTemp("", "kv-support-", platform::kPrivateFileMode);
    if (!made) {
      supportError(w, 502, "support_unavailable");
      return nullptr;
    }
    body->file = std::move(made->first);
    body->rel = std::move(made->second);
  }
  body->call = std::move(*call);
  return body;
}

void SupportRoutes::forwardStaged(net::Request& req, net::ResponseWriter& w) {
  auto* body = dynamic_cast<SupportBody*>(req.body_sink.get());
  if (body == nullptr || !body->written || Context::Clock::now() >= body->deadline) {
    return supportError(w, 502, "support_unavailable");
  }
  net::HttpClient::Request up;
  if (body->multipart) {
    if (!body->file.Seek(0)) return supportError(w, 502, "support_unavailable");
    up.body_length = static_cast<std::int64_t>(body->length);
    up.body_reader = [body](char* buf, std::size_t n) -> std::optional<std::size_t> {
      auto read = body->file.Read(buf, n);
      if (!read) return std::nullopt;
      return *read;
    };
  } else {
    up.body = std::move(body->json);
  }
  forward(req, w, body->call, std::move(up));
}

void SupportRoutes::forward(net::Request& req, net::ResponseWriter& w, const SupportCall& call,
                            net::HttpClient::Request up) {
  const std::string& op = call.op;
  const bool post = call.post;
  const auto& kind = call.kind;
  const auto& params = call.params;
  const std::string& token = call.token;
  auto [ctx, cancel] = WithDeadline(w.Ctx(), call.deadline);
  if (ctx.Done()) return supportError(w, 502, "support_unavailable");
  up.method = req.method;

  auto base = net::ParseWebAddress(settings_.support_url);
  if (!base || base->has_userinfo ||
      !(base->scheme == "https" ||
        (settings_.allow_loopback_http && base->scheme == "http" && base->host == "127.0.0.1"))) {
    return supportError(w, 502, "support_unavailable");
  }
  up.url = base->scheme + "://" + base->host + (base->port.empty() ? "" : ":" + base->port) +
           "/api/kestrova-support/" + op;
  if (!params.empty()) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : params)
      parts.push_back(base::QueryEscape(k) + "=" + base::QueryEscape(v));
    up.url += "?" + base::Join(parts, "&");
  }
  up.headers.emplace("Authorization", "Bearer " + token);
  up.headers.emplace("Accept", kind.download ? "*/*" : "application/json");
  if (post) {
    up.headers.emplace("Idempotency-Key", req.Header("Idempotency-Key"));
    up.headers.emplace("Content-Type", req.Header("Content-Type"));
  }
  up.follow_redirects = false;
  up.timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max<Context::Clock::duration>(
          call.deadline - Context::Clock::now(), std::chrono::milliseconds(1)));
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
        !base::ParseJsonBounded(resp->body)) {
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
