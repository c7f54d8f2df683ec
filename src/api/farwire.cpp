#include "api/farwire.h"

#include <fmt/format.h>

#include <cstdlib>

#include "api/detail/codec.h"
#include "api/detail/farwire_router.h"
#include "api/telemetry_hook.h"
#include "base/strings.h"
#include "session/secrets.h"

namespace kv::api {

namespace detail {

std::string_view HostName(FarwireHost h) {
  return h == FarwireHost::kPrimary ? "primary" : "secondary";
}

namespace {

constexpr auto kFirstBackoff = std::chrono::seconds(60);
constexpr auto kMaxBackoff = std::chrono::seconds(300);

size_t index(FarwireHost h) { return static_cast<size_t>(h); }

std::mutex g_clock_mu;
std::function<FarwireRouter::Clock::time_point()> g_clock;

}  // namespace

FarwireHost FarwireRouter::Pick(Clock::time_point now) const {
  std::lock_guard lk(mu_);
  const auto& p = down_until_[index(FarwireHost::kPrimary)];
  const auto& s = down_until_[index(FarwireHost::kSecondary)];
  if (now >= p) return FarwireHost::kPrimary;
  if (now >= s) return FarwireHost::kSecondary;
  return p < s ? FarwireHost::kPrimary : FarwireHost::kSecondary;
}

void FarwireRouter::MarkFailure(FarwireHost h, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto& b = backoff_[index(h)];
  b = b == Clock::duration::zero() ? Clock::duration(kFirstBackoff) : b * 2;
  if (b > kMaxBackoff) b = kMaxBackoff;
  down_until_[index(h)] = now + b;
}

std::optional<FarwireHost> FarwireRouter::MarkSuccess(FarwireHost h) {
  std::lock_guard lk(mu_);
  down_until_[index(h)] = {};
  backoff_[index(h)] = {};
  auto previous = current_;
  current_ = h;
  if (previous == h) return std::nullopt;
  return previous;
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

void FarwireRouter::Reset() {
  std::lock_guard lk(mu_);
  down_until_ = {};
  backoff_ = {};
  current_ = FarwireHost::kPrimary;
}

FarwireRouter& ProcessFarwireRouter() {
  static FarwireRouter* r = new FarwireRouter;  // lives for the process, like the state it keeps
  return *r;
}

void SetFarwireClockForTesting(std::function<FarwireRouter::Clock::time_point()> now) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(now);
}

FarwireRouter::Clock::time_point FarwireNow() {
  std::function<FarwireRouter::Clock::time_point()> clock;
  {
    std::lock_guard lk(g_clock_mu);
    clock = g_clock;
  }
  return clock ? clock() : FarwireRouter::Clock::now();
}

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

using detail::FarwireHost;
using detail::Omit;
constexpr Omit kEmpty = Omit::kEmpty;

std::mutex g_endpoints_mu;
FarwireEndpoints& endpointsLocked() {
  static FarwireEndpoints* e = new FarwireEndpoints;
  return *e;
}

std::string trimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string baseOf(const FarwireEndpoints& e, FarwireHost h) {
  return trimSlashes(h == FarwireHost::kPrimary ? e.primary : e.secondary);
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

// Statuses that say the host itself is failing, not that it refused the request.
bool hostFailing(int status) {
  return status == 500 || (status >= 502 && status <= 504) || (status >= 520 && status <= 524);
}

std::string extractFarwireError(std::string_view body) {
  if (body.empty()) return "";
  auto j = base::ParseJson(body);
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
void forgetStoredToken() { (void)session::SaveFarwireToken(""); }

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

void SetFarwireEndpoints(FarwireEndpoints endpoints) {
  {
    std::lock_guard lk(g_endpoints_mu);
    endpoints.primary = trimSlashes(endpoints.primary);
    endpoints.secondary = trimSlashes(endpoints.secondary);
    endpointsLocked() = std::move(endpoints);
  }
  detail::ProcessFarwireRouter().Reset();
}

FarwireEndpoints CurrentFarwireEndpoints() {
  std::lock_guard lk(g_endpoints_mu);
  return endpointsLocked();
}

DirectFarwireClient::DirectFarwireClient(std::string token) : token_(std::move(token)) {
  // No overall time-out: every attempt carries its own limit.
  if (const char* env = std::getenv("FARWIRE_API_BASE_URL")) {
    pinned_base_ = trimSlashes(base::TrimSpace(env));
  }
}

DirectFarwireClient NewDirectFarwireClient(std::string token) {
  return DirectFarwireClient(std::move(token));
}

std::optional<DirectFarwireClient> NewDirectFarwireClientFromStore() {
  std::string token = session::LoadFarwireToken();
  if (token.empty()) return std::nullopt;
  return DirectFarwireClient(std::move(token));
}

DirectFarwireClient::Attempt DirectFarwireClient::attemptOnce(
    const Context& ctx, std::string_view method, const std::string& path, const std::string& base,
    const std::string* body, std::chrono::milliseconds limit) const {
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
  auto resp = http_.Do(attempt_ctx, req);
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
  auto endpoints = CurrentFarwireEndpoints();
  if (!pinned_base_.empty()) {
    return attemptOnce(ctx, method, path, pinned_base_, body, endpoints.attempt_timeout);
  }
  auto& router = detail::ProcessFarwireRouter();
  auto switched = [](std::optional<FarwireHost> previous, FarwireHost now) {
    if (previous) notifyFarwireEndpointSwitch(detail::HostName(*previous), detail::HostName(now));
  };

  FarwireHost h = router.Pick(detail::FarwireNow());
  Attempt r = attemptOnce(ctx, method, path, baseOf(endpoints, h), body, endpoints.attempt_timeout);
  if (r.reason.empty()) {
    switched(router.MarkSuccess(h), h);
    return r;
  }
  if (ctx.Done()) return r;
  router.MarkFailure(h, detail::FarwireNow());
  if (!detail::CanReplay(method, path, r.reached)) return r;

  FarwireHost other = detail::OtherHost(h);
  notifyFarwireFailover(detail::HostName(h), detail::HostName(other), method, path, r.status,
                        r.reason);
  Attempt r2 =
      attemptOnce(ctx, method, path, baseOf(endpoints, other), body, endpoints.attempt_timeout);
  if (r2.reason.empty()) {
    switched(router.MarkSuccess(other), other);
  } else {
    router.MarkFailure(other, detail::FarwireNow());
  }
  return r2;
}

Status DirectFarwireClient::send(const Context& ctx, std::string_view method,
                                 const std::string& path, const base::OrderedJson* body,
                                 const std::function<Status(std::string_view)>& decode) const {
  std::optional<std::string> encoded;
  if (body) encoded = base::DumpJson(*body);
  Attempt r = doWithFailover(ctx, method, path, encoded ? &*encoded : nullptr);

  if (is2xx(r.status)) {
    if (decode && !base::TrimSpace(r.body).empty()) return decode(r.body);
    return Ok();
  }
  if (r.status != 0) {
    notifyAPIError(method, path, r.status, r.body);
    if (r.status == 401) {
      forgetStoredToken();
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
    if (r.status == 401) forgetStoredToken();
    return r.status;
  }
  if (ctx.Done()) return Fail(ctx.Err().error());
  return Fail("could not reach farwire: " + r.reason);
}

}  // namespace kv::api
