// The connectivity watch: probes the account API now and then and keeps one process-wide
// state, telling a dead internet connection from a failing service through IP-echo endpoints.
#include <cstdlib>
#include <shared_mutex>

#include "api/client.h"
#include "base/strings.h"

namespace kv::api {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(8);
constexpr auto kEchoTimeout = std::chrono::seconds(5);

std::shared_mutex g_conn_mu;
ConnState g_conn = ConnOnline;

// The watch is the only writer.
void setConnectivity(ConnState s) {
  std::unique_lock lk(g_conn_mu);
  if (g_conn != s) g_conn = s;
}

}  // namespace

std::vector<std::string> EchoURLs(std::vector<std::string> fallback) {
  const char* env = std::getenv("KESTROVA_IP_ECHO_URLS");
  if (env == nullptr) return fallback;
  std::vector<std::string> urls;
  for (const auto& part : base::Split(env, ',')) {
    auto url = base::TrimSpace(part);
    if (!url.empty()) urls.emplace_back(url);
  }
  return urls.empty() ? fallback : urls;
}

ConnState Connectivity() {
  std::shared_lock lk(g_conn_mu);
  return g_conn;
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

void Client::StartConnectivityWatch(const Context& ctx) {
  std::lock_guard lk(tasks_mu_);
  if (closing_ || watch_.joinable()) return;
  ConnectivityOptions opts;
  {
    std::lock_guard lk2(mu_);
    opts = conn_opts_;
  }
  auto [watch_ctx, cancel] = WithCancel(ctx);
  watch_stop_ = std::move(cancel);
  watch_ = std::jthread([this, watch_ctx, opts] {
    if (watch_ctx.WaitFor(opts.first_probe)) return;
    for (;;) {
      ConnState s = ProbeConnectivity(watch_ctx);
      // A probe cut short by shutdown says nothing about the network.
      if (watch_ctx.Done()) return;
      setConnectivity(s);
      auto wait = opts.online_every;
      switch (Connectivity()) {
        case ConnDegraded:
          wait = opts.degraded_every;
          break;
        case ConnOffline:
          wait = opts.offline_every;
          break;
        case ConnOnline:
          break;
      }
      if (watch_ctx.WaitFor(wait)) return;
    }
  });
}

}  // namespace kv::api
