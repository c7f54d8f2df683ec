// The connectivity watch: probes the account API now and then and keeps the client's view of
// it, telling a dead internet connection from a failing service through IP-echo endpoints.
#include "api/client.h"
#include "base/strings.h"

namespace kv::api {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(8);
constexpr auto kEchoTimeout = std::chrono::seconds(5);

}  // namespace

ConnState Client::Connectivity() const {
  std::lock_guard lk(conn_mu_);
  return conn_;
}

void Client::SetConnectivityOptions(ConnectivityOptions opts) {
  std::lock_guard lk(mu_);
  conn_opts_ = std::move(opts);
}

bool Client::hasInternet(const Context& ctx) const {
  std::vector<std::string> urls;
  {
    std::lock_guard lk(mu_);
    urls = conn_opts_.echo_urls;
  }
  const net::HttpClient plain;  // no time-out of its own: the 5 s come from the context
  for (const auto& url : urls) {
    auto [echo_ctx, cancel] = WithTimeout(ctx, kEchoTimeout);
    net::HttpClient::Request req;
    req.url = url;
    // Any reply proves the connection; what it says is never read, so the transfer stops at
    // the first byte of the body.
    req.max_body_bytes = 1;
    auto resp = plain.Do(echo_ctx, req);
    if (resp || Is(resp.error(), net::ErrBodyTooLarge)) return true;
  }
  return false;
}

ConnState Client::ProbeConnectivity(const Context& ctx) {
  if (Token().empty()) return ConnOnline;
  auto [probe_ctx, cancel] = WithTimeout(ctx, kProbeTimeout);
  auto resp = send(probe_ctx, "GET", "/api/v1/me", nullptr, true);
  if (!resp) return hasInternet(ctx) ? ConnDegraded : ConnOffline;
  return resp->status >= 500 ? ConnDegraded : ConnOnline;
}

ConnState Client::RefreshConnectivity(const Context& ctx) {
  ConnState s = ProbeConnectivity(ctx);
  // A probe cut short by shutdown says nothing about the network.
  if (ctx.Done()) return Connectivity();
  std::lock_guard lk(conn_mu_);
  conn_ = s;
  return s;
}

void Client::StartConnectivityWatch(const Context& ctx) {
  {
    std::lock_guard lk(conn_mu_);
    if (watch_started_) return;
    watch_started_ = true;
  }
  ConnectivityOptions opts;
  {
    std::lock_guard lk(mu_);
    opts = conn_opts_;
  }
  // The watch ends with `ctx` or with the client, whichever comes first.
  auto [watch_ctx, cancel] = WithCancel(ctx);
  tasks_.Spawn([this, watch_ctx, opts,
                stop = std::make_shared<CancelFunc>(std::move(cancel))](const Context& group) {
    auto unhook = group.OnCancel([stop] { (*stop)(); });
    if (!watch_ctx.WaitFor(opts.first_probe)) {
      for (;;) {
        ConnState s = RefreshConnectivity(watch_ctx);
        if (watch_ctx.Done()) break;
        auto wait = opts.online_every;
        if (s == ConnDegraded) wait = opts.degraded_every;
        if (s == ConnOffline) wait = opts.offline_every;
        if (watch_ctx.WaitFor(wait)) break;
      }
    }
    group.RemoveOnCancel(unhook);
  });
}

}  // namespace kv::api
