// Reachability publishing: where the panel can be reached from outside, written into each of
// this PC's server records of the account.
#include "host/reachability.h"

#include <utility>
#include <vector>

#include "api/client.h"
#include "base/strings.h"
#include "host/host.h"
#include "host/servers.h"
#include "net/http_client.h"

namespace kv::host {

namespace {

// "https://" in front of a bare host, and never the default port spelled out.
std::string tunnelAddressURL(std::string address) {
  if (address.ends_with(":443")) address.resize(address.size() - 4);
  if (address.starts_with("http://") || address.starts_with("https://")) return address;
  return "https://" + address;
}

}  // namespace

ReachabilitySettings ReachabilitySettings::WithEchoURLs(const std::vector<std::string>& urls) {
  ReachabilitySettings out;
  if (urls.empty()) return out;
  for (size_t i = 0; i < out.ip_echo_urls.size(); ++i) out.ip_echo_urls[i] = urls[i % urls.size()];
  return out;
}

std::string DetectPublicIP(const Context& ctx, const ReachabilitySettings& settings) {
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
    if (IsIPAddress(text)) return std::string(text);
  }
  return "";
}

Publisher::Publisher(Host& host, ReachabilitySettings settings)
    : host_(host), settings_(std::move(settings)) {}

std::string Publisher::RemoteURL() const {
  bool tunnel = webpanelTunnelActive();
  std::lock_guard lk(mu_);
  return !tunnel_url_.empty() && tunnel ? tunnel_url_ : public_url_;
}

std::string Publisher::PublicIP() const {
  std::lock_guard lk(mu_);
  return public_ip_;
}

void Publisher::RememberGameTunnelAddress(std::int64_t id, const std::string& address) {
  std::lock_guard lk(mu_);
  if (address.empty()) {
    game_tunnel_addresses_.erase(id);
  } else {
    game_tunnel_addresses_[id] = address;
  }
}

std::string Publisher::GameTunnelAddress(std::int64_t id) const {
  std::lock_guard lk(mu_);
  auto it = game_tunnel_addresses_.find(id);
  return it == game_tunnel_addresses_.end() ? std::string() : it->second;
}

void Publisher::Publish(const Context& ctx) {
  const auto& client = host_.Client();
  // A failed refresh leaves the catalogue we have, which is still worth publishing to.
  (void)host_.RefreshCatalogueContext(ctx);
  const std::uint64_t generation = client ? client->Generation() : 0;
  // A catalogue of the previous account is nobody's to publish to.
  std::vector<api::Server> records = host_.catalogueOf(generation);
  if (records.empty()) return;
  const int port = host_.PanelPort();

  if (std::string ip = DetectPublicIP(ctx, settings_); !ip.empty()) {
    std::string address = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
    std::lock_guard lk(mu_);
    public_ip_ = ip;
    public_url_ = "http://" + address + ":" + std::to_string(port);
  }
  std::string tunnel = resolveWebpanelTunnelURL(ctx);
  std::string base;
  {
    std::lock_guard lk(mu_);
    tunnel_url_ = tunnel;
    base = tunnel.empty() ? public_url_ : tunnel;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty() || !client) return;

  for (const auto& s : records) {
    const std::int64_t id = s.id.Int();
    if (id <= 0 || !host_.LocalServerAvailable(s)) continue;
    if (ctx.Done() || client->Generation() != generation) return;
    std::string page = base + "/server/" + std::to_string(id);
    if (base::EqualFold(page, s.webpanel_url)) continue;
    auto resp = client->UpdateServer(ctx, id, base::Json{{"webpanel_url", page}});
    if (!resp || !resp->success) continue;
    // The cached copy follows the account, so the next publish does not send it again.
    host_.notePublished(id, generation, page);
  }
}

std::string Publisher::resolveWebpanelTunnelURL(const Context& ctx) {
  const auto& client = host_.Client();
  if (!client) return "";
  auto resp = client->GetServiceTunnels(ctx);
  if (!resp || !resp->success) return "";
  const std::string device = client->DeviceID();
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

bool Publisher::webpanelTunnelActive() const {
  return host_.TunnelRegistry()->HasFarwireTunnel(tunnel::FarwireServiceKey("webpanel"));
}

}  // namespace kv::host
