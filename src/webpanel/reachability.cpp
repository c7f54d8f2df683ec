// Reachability publishing: where the panel can be reached from outside, written into each of
// this PC's server records of the account.
#include "webpanel/reachability.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "net/http_client.h"
#include "webpanel/detail/panel.h"
#include "webpanel/service.h"

namespace kv::webpanel {

namespace {

std::mutex& settingsMu() {
  static std::mutex mu;
  return mu;
}

ReachabilitySettings& currentSettings() {
  static ReachabilitySettings s = [] {
    ReachabilitySettings out;
    auto urls = api::EchoURLs({out.ip_echo_urls.begin(), out.ip_echo_urls.end()});
    // Fewer endpoints in the environment are asked in turn to fill the five attempts.
    for (size_t i = 0; i < out.ip_echo_urls.size(); ++i)
      out.ip_echo_urls[i] = urls[i % urls.size()];
    return out;
  }();
  return s;
}

// "https://" in front of a bare host, and never the default port spelled out.
std::string tunnelAddressURL(std::string address) {
  if (address.ends_with(":443")) address.resize(address.size() - 4);
  if (address.starts_with("http://") || address.starts_with("https://")) return address;
  return "https://" + address;
}

}  // namespace

ReachabilitySettings GetReachabilitySettings() {
  std::lock_guard lk(settingsMu());
  return currentSettings();
}

void SetReachabilitySettings(ReachabilitySettings s) {
  std::lock_guard lk(settingsMu());
  currentSettings() = std::move(s);
}

std::string publicIP(const Context& ctx) {
  const auto settings = GetReachabilitySettings();
  const net::HttpClient http(net::HttpClient::Options{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kIPEchoTimeout)});
  for (const auto& url : settings.ip_echo_urls) {
    if (ctx.Done()) return "";
    net::HttpClient::Request req;
    req.url = url;
    req.follow_redirects = true;
    // A longer body is no address; it is dropped rather than buffered.
    req.max_body_bytes = kIPEchoMaxBody;
    auto resp = http.Do(ctx, req);
    if (!resp || resp->status < 200 || resp->status > 299) continue;
    auto text = base::TrimSpace(resp->body);
    if (detail::isIPAddress(text)) return std::string(text);
  }
  return "";
}

std::string Service::RemoteURL() const {
  bool tunnel = webpanelTunnelActive();
  std::lock_guard lk(mu_);
  return !tunnel_url_.empty() && tunnel ? tunnel_url_ : public_url_;
}

void Service::PublishReachability() { publishReachability(lifetime_); }

void Service::publishReachability(const Context& ctx) {
  // A failed refresh leaves the catalogue we have, which is still worth publishing to.
  (void)refreshCatalogContext(ctx);
  const std::uint64_t generation = client_ ? client_->Generation() : 0;
  int port;
  std::vector<api::Server> records;
  {
    std::lock_guard lk(mu_);
    port = port_;
    // A catalogue of the previous account is nobody's to publish to.
    if (catalog_generation_ == generation) {
      for (const auto& [id, s] : catalog_) records.push_back(s);
    }
  }
  if (records.empty()) return;

  if (std::string ip = publicIP(ctx); !ip.empty()) {
    std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
    std::lock_guard lk(mu_);
    public_ip_value_ = ip;
    public_url_ = "http://" + host + ":" + std::to_string(port);
  }
  std::string tunnel = resolveWebpanelTunnelURL(ctx);
  std::string base;
  {
    std::lock_guard lk(mu_);
    tunnel_url_ = tunnel;
    base = tunnel.empty() ? public_url_ : tunnel;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty() || !client_) return;

  for (const auto& s : records) {
    const std::int64_t id = s.id.Int();
    if (id <= 0 || !localServerAvailable(s)) continue;
    if (ctx.Done() || client_->Generation() != generation) return;
    std::string page = base + "/server/" + std::to_string(id);
    if (base::EqualFold(page, s.webpanel_url)) continue;
    auto resp = client_->UpdateServer(ctx, id, base::Json{{"webpanel_url", page}});
    if (!resp || !resp->success) continue;
    // The cached copy follows the account, so the next publish does not send it again.
    std::lock_guard lk(mu_);
    if (catalog_generation_ != generation) continue;
    if (auto it = catalog_.find(id); it != catalog_.end()) it->second.webpanel_url = page;
  }
}

std::string Service::resolveWebpanelTunnelURL(const Context& ctx) {
  if (!client_) return "";
  auto resp = client_->GetServiceTunnels(ctx);
  if (!resp || !resp->success) return "";
  const std::string device = client_->DeviceID();
  for (const auto& t : resp->tunnels) {
    if (!base::EqualFold(t.type, "webpanel")) continue;
    if (!t.device_id.empty() && !base::EqualFold(t.device_id, device)) continue;
    std::string address(base::TrimSpace(t.connection_address));
    if (address.empty()) address = base::TrimSpace(t.address);
    if (address.empty()) continue;
    return tunnelAddressURL(std::move(address));
  }
  return "";
}

bool Service::webpanelTunnelActive() const {
  return mgr_ && farwireTunnelRunning(local::FarwireServiceKey("webpanel"));
}

}  // namespace kv::webpanel
