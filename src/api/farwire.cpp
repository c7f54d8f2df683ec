#include "api/farwire.h"

#include <fmt/format.h>

#include <cstdlib>

#include "api/detail/codec.h"
#include "api/detail/farwire_rules.h"
#include "base/strings.h"
#include "session/secrets.h"

namespace kv::api {

namespace detail {

bool CanReplay(std::string_view method, std::string_view path, bool reached) {
  return !reached || method != "POST" ||
         base::ToLower(path).find("/telemetry") != std::string::npos;
}

FailureReason ClassifyTransportError(bool caller_done, const Error& err, std::string_view text,
                                     std::chrono::milliseconds limit) {
  if (caller_done) return {"canceled by caller", true};
  switch (net::FailureOf(err)) {
    case net::TransportFailure::kTimeout:
      return {"timeout after " + FormatDuration(limit), true};
    case net::TransportFailure::kDNS:
      return {"dns: " + std::string(text), false};
    case net::TransportFailure::kTLS:
      return {"tls: failed to verify certificate: " + std::string(text), false};
    case net::TransportFailure::kConnect:
      return {"dial: " + std::string(text), false};
    default:
      return {std::string(text), true};
  }
}

std::string FormatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms != 0 && ms < 1000 && ms > -1000) return fmt::format("{}ms", ms);
  return base::FormatShortest(static_cast<double>(ms) / 1000.0) + "s";
}

std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace detail

namespace {

using detail::kEmpty;
using detail::Omit;

constexpr auto kFirstBackoff = std::chrono::seconds(60);
constexpr auto kMaxBackoff = std::chrono::seconds(300);

size_t index(FarwireHost h) { return static_cast<size_t>(h); }

std::string trimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

net::HttpClient farwireTransport() {
  return net::HttpClient({.connect_timeout = std::chrono::seconds(5),
                          .tcp_keepalive = std::chrono::seconds(30),
                          .max_idle_per_host = 4,
                          .use_proxy = false});
}

bool farwireIs2xx(int status) { return status >= 200 && status <= 299; }

// Statuses that say the host itself is failing, not that it refused the request.
bool hostFailing(int status) {
  return status == 500 || (status >= 502 && status <= 504) || (status >= 520 && status <= 524);
}

std::string extractFarwireError(std::string_view body) {
  if (body.empty()) return "";
  auto j = base::ParseJsonBounded(body);
  if (!j || !j->is_object()) return "";
  auto it = j->find("error");
  if (it == j->end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get<std::string>()));
}

std::string mapFarwireStatus(int status) {
  switch (status) {
    case 400:
      return "Request rejected (limit reached or invalid port).";
    case 401:
      return "farwire token is no longer valid. Please reconnect.";
    case 403:
      return "Not allowed for this account.";
    case 404:
      return "Tunnel or port not found.";
    default:
      return fmt::format("farwire request failed (HTTP {}).", status);
  }
}

// The token is dead for good; the user has to link the account again.
void forgetStoredToken(const FarwireRouter& router) {
  (void)session::SaveFarwireToken(*router.Store(), "");
}

std::string tunnelPath(std::string_view tunnel_id) {
  return "/api/agent/tunnel/" + detail::PathEscape(tunnel_id);
}

template <class T>
std::function<Status(std::string_view)> decoderFor(T& out) {
  return [&out](std::string_view body) { return DecodeJSON(body, out); };
}

}  // namespace

template <class V>
void fields(V& v, FwDirectTunnel& r) {
  v.Field("id", r.id);
  v.Field("control_host", r.control_host);
  v.Field("control_token", r.control_token);
  v.Field("status", r.status);
  v.Field("local_port", r.local_port);
  v.Field("remote_port", r.remote_port);
  v.Field("protocol", r.protocol);
  v.Field("local_host", r.local_host);
  v.Field("connection_address", r.connection_address);
  v.Field("config_epoch", r.config_epoch);
  v.Field("connection_host", r.connection_host);
  v.Field("game_preset_id", r.game_preset_id);
  v.Field("game_preset", r.game_preset);
  v.Field("extra_ports", r.extra_ports);
}

template <class V>
void fields(V& v, FwTunnelDetailResponse& r) {
  v.Field("success", r.success);
  v.Field("error", r.error, kEmpty);
  v.Field("tunnel", r.tunnel);
}

template <class V>
void fields(V& v, FwExtraPortListResponse& r) {
  v.Field("ports", r.ports, kEmpty);
  v.Field("limit", r.limit, kEmpty);
  v.Field("count", r.count, kEmpty);
  v.Field("error", r.error, kEmpty);
}

template <class V>
void fields(V& v, FwAddExtraPortRequest& r) {
  v.Field("local_port", r.local_port);
  v.Field("protocol", r.protocol, kEmpty);
  v.Field("label", r.label, kEmpty);
}

template <class V>
void fields(V& v, FwAddExtraPortResponse& r) {
  v.Field("port", r.port, kEmpty);
  v.Field("limit", r.limit, kEmpty);
  v.Field("count", r.count, kEmpty);
  v.Field("error", r.error, kEmpty);
}

template <class V>
void fields(V& v, FwDeleteExtraPortResponse& r) {
  v.Field("error", r.error, kEmpty);
  v.Field("count", r.count, kEmpty);
  v.Field("limit", r.limit, kEmpty);
}

KV_API_DEFINE_RECORD(FwDirectTunnel)
KV_API_DEFINE_RECORD(FwTunnelDetailResponse)
KV_API_DEFINE_RECORD(FwExtraPortListResponse)
KV_API_DEFINE_RECORD(FwAddExtraPortRequest)
KV_API_DEFINE_RECORD(FwAddExtraPortResponse)
KV_API_DEFINE_RECORD(FwDeleteExtraPortResponse)

std::string_view FarwireHostName(FarwireHost h) {
  return h == FarwireHost::kPrimary ? "primary" : "secondary";
}

FarwireRouter::FarwireRouter(Options opts)
    : opts_(std::move(opts)),
      pinned_(trimSlashes(base::TrimSpace(opts_.pinned))),
      bases_{trimSlashes(opts_.primary), trimSlashes(opts_.secondary)},
      http_(farwireTransport()) {}

const std::string& FarwireRouter::Base(FarwireHost h) const { return bases_[index(h)]; }

FarwireRouter::Clock::time_point FarwireRouter::now() const { return opts_.clock->Now(); }

FarwireHost FarwireRouter::Pick() const {
  auto t = now();
  std::lock_guard lk(mu_);
  const auto& p = down_until_[index(FarwireHost::kPrimary)];
  const auto& s = down_until_[index(FarwireHost::kSecondary)];
  if (t >= p) return FarwireHost::kPrimary;
  if (t >= s) return FarwireHost::kSecondary;
  return p < s ? FarwireHost::kPrimary : FarwireHost::kSecondary;
}

void FarwireRouter::MarkFailure(FarwireHost h) {
  auto t = now();
  std::lock_guard lk(mu_);
  auto& b = backoff_[index(h)];
  b = b == Clock::duration::zero() ? Clock::duration(kFirstBackoff) : b * 2;
  if (b > kMaxBackoff) b = kMaxBackoff;
  down_until_[index(h)] = t + b;
}

void FarwireRouter::MarkSuccess(FarwireHost h) {
  FarwireHost previous;
  {
    std::lock_guard lk(mu_);
    down_until_[index(h)] = {};
    backoff_[index(h)] = {};
    previous = current_;
    current_ = h;
  }
  if (previous != h && opts_.hook) {
    opts_.hook->NotifyFarwireEndpointSwitch(FarwireHostName(previous), FarwireHostName(h));
  }
}

FarwireRouter::Clock::duration FarwireRouter::Backoff(FarwireHost h) const {
  std::lock_guard lk(mu_);
  return backoff_[index(h)];
}

FarwireRouter::Clock::time_point FarwireRouter::DownUntil(FarwireHost h) const {
  std::lock_guard lk(mu_);
  return down_until_[index(h)];
}

FarwireHost FarwireRouter::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

DirectFarwireClient::DirectFarwireClient(std::string token, std::shared_ptr<FarwireRouter> router)
    : router_(std::move(router)), pinned_base_(router_->Pinned()), token_(std::move(token)) {}

DirectFarwireClient NewDirectFarwireClient(std::string token,
                                           std::shared_ptr<FarwireRouter> router) {
  return DirectFarwireClient(std::move(token), std::move(router));
}

std::optional<DirectFarwireClient> NewDirectFarwireClientFromStore(
    std::shared_ptr<FarwireRouter> router) {
  std::string token = session::LoadFarwireToken(*router->Store());
  if (token.empty()) return std::nullopt;
  return DirectFarwireClient(std::move(token), std::move(router));
}

DirectFarwireClient::Attempt DirectFarwireClient::attemptOnce(const Context& ctx,
                                                              std::string_view method,
                                                              const std::string& path,
                                                              const std::string& base,
                                                              const std::string* body) const {
  const auto limit = router_->AttemptTimeout();
  auto [attempt_ctx, cancel] = WithTimeout(ctx, limit);
  net::HttpClient::Request req;
  req.method = std::string(method);
  req.url = base + path;
  req.headers.emplace("Authorization", "Bearer " + token_);
  req.headers.emplace("Accept", "application/json");
  if (body) {
    req.headers.emplace("Content-Type", "application/json");
    req.body = *body;
  }
  auto resp = router_->Transport().Do(attempt_ctx, req);
  if (!resp) {
    // The transport's own words, without the request line it puts in front.
    std::string_view text = resp.error().What();
    std::string prefix = req.method + " " + req.url + ": ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    auto why = detail::ClassifyTransportError(ctx.Done(), resp.error(), text, limit);
    return {.status = 0, .body = "", .reason = why.reason, .reached = why.reached};
  }
  Attempt a{.status = resp->status, .body = std::move(resp->body), .reason = "", .reached = true};
  if (hostFailing(a.status)) a.reason = fmt::format("HTTP {}", a.status);
  return a;
}

DirectFarwireClient::Attempt DirectFarwireClient::doWithFailover(const Context& ctx,
                                                                 std::string_view method,
                                                                 const std::string& path,
                                                                 const std::string* body) const {
  if (!pinned_base_.empty()) return attemptOnce(ctx, method, path, pinned_base_, body);
  FarwireRouter& router = *router_;

  FarwireHost h = router.Pick();
  Attempt r = attemptOnce(ctx, method, path, router.Base(h), body);
  if (r.reason.empty()) {
    router.MarkSuccess(h);
    return r;
  }
  if (ctx.Done()) return r;
  router.MarkFailure(h);
  if (!detail::CanReplay(method, path, r.reached)) return r;

  FarwireHost other = OtherHost(h);
  if (auto* hook = router.Hook()) {
    hook->NotifyFarwireFailover(FarwireHostName(h), FarwireHostName(other), method, path, r.status,
                                r.reason);
  }
  Attempt r2 = attemptOnce(ctx, method, path, router.Base(other), body);
  if (r2.reason.empty()) {
    router.MarkSuccess(other);
  } else {
    router.MarkFailure(other);
  }
  return r2;
}

Status DirectFarwireClient::send(const Context& ctx, std::string_view method,
                                 const std::string& path, const base::OrderedJson* body,
                                 const std::function<Status(std::string_view)>& decode) const {
  std::optional<std::string> encoded;
  if (body) encoded = base::DumpJson(*body);
  Attempt r = doWithFailover(ctx, method, path, encoded ? &*encoded : nullptr);

  if (farwireIs2xx(r.status)) {
    if (decode && !base::TrimSpace(r.body).empty()) return decode(r.body);
    return Ok();
  }
  if (r.status != 0) {
    if (auto* hook = router_->Hook()) hook->NotifyAPIError(method, path, r.status, r.body);
    if (r.status == 401) {
      forgetStoredToken(*router_);
      return Fail(Error(ErrFarwireTokenInvalid));
    }
    std::string text = extractFarwireError(r.body);
    if (text.empty()) text = mapFarwireStatus(r.status);
    if (r.status == 404) {
      return Fail(
          Error::Wrapping(text + ": " + ErrFarwireNotFound.name, Error(ErrFarwireNotFound)));
    }
    return Fail(std::move(text));
  }
  if (ctx.Done()) return ctx.Err();
  return Fail("could not reach farwire: " + r.reason);
}

Result<FwTunnelDetailResponse> DirectFarwireClient::GetTunnel(const Context& ctx,
                                                              std::string_view tunnel_id) const {
  FwTunnelDetailResponse out;
  if (auto st = send(ctx, "GET", tunnelPath(tunnel_id), nullptr, decoderFor(out)); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<FwExtraPortListResponse> DirectFarwireClient::ListExtraPorts(
    const Context& ctx, std::string_view tunnel_id) const {
  FwExtraPortListResponse out;
  if (auto st = send(ctx, "GET", tunnelPath(tunnel_id) + "/extra-ports", nullptr, decoderFor(out));
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<FwAddExtraPortResponse> DirectFarwireClient::AddExtraPort(const Context& ctx,
                                                                 std::string_view tunnel_id,
                                                                 std::int64_t local_port,
                                                                 std::string protocol,
                                                                 std::string label) const {
  auto body = ToJson(FwAddExtraPortRequest{
      .local_port = local_port, .protocol = std::move(protocol), .label = std::move(label)});
  FwAddExtraPortResponse out;
  if (auto st = send(ctx, "POST", tunnelPath(tunnel_id) + "/extra-ports", &body, decoderFor(out));
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<FwDeleteExtraPortResponse> DirectFarwireClient::DeleteExtraPort(
    const Context& ctx, std::string_view tunnel_id, std::string_view port_id) const {
  FwDeleteExtraPortResponse out;
  std::string path = tunnelPath(tunnel_id) + "/extra-ports/" + detail::PathEscape(port_id);
  if (auto st = send(ctx, "DELETE", path, nullptr, decoderFor(out)); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<int> DirectFarwireClient::PostTelemetry(const Context& ctx,
                                               const base::OrderedJson& batch) const {
  std::string encoded = base::DumpJson(batch);
  Attempt r = doWithFailover(ctx, "POST", "/api/agent/telemetry", &encoded);
  if (r.status != 0) {
    if (r.status == 401) forgetStoredToken(*router_);
    return r.status;
  }
  if (ctx.Done()) return Fail(ctx.Err().error());
  return Fail("could not reach farwire: " + r.reason);
}

}  // namespace kv::api
