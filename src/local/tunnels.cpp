// The Manager's tunnel registry: which Farwire connectors run under which tunnel key, their
// start, replacement and stop, and the relays of extra ports beside them. The connectors
// themselves come from the tunnel client through the connector factory. In client mode the
// daemon keeps the registry and every operation is handed to it.
#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "local/manager.h"

namespace kv::local {

namespace {

constexpr std::string_view kShuttingDown = "Kestrova is shutting down";
constexpr std::string_view kNoTunnelClient =
    "Farwire tunnels are not available in this version yet";

std::string firstNonBlank(std::initializer_list<const std::string*> texts) {
  for (const std::string* t : texts) {
    if (!base::TrimSpace(*t).empty()) return *t;
  }
  return "";
}

std::string controlHostOf(const std::string& control_host, const std::string& ip) {
  std::string host(base::TrimSpace(control_host));
  return host.empty() ? std::string(base::TrimSpace(ip)) : host;
}

// A port number as the registry passes it on; anything outside 1..65535 reads as 0.
int portOf(std::int64_t v) { return v >= 1 && v <= 65535 ? static_cast<int>(v) : 0; }

void stopAll(const std::vector<std::shared_ptr<FarwireConnector>>& list) {
  for (const auto& c : list) {
    if (c) c->Stop();
  }
}

// Start and end of the telemetry session of a tunnel key; filled by telemetry.
void recordTunnelSessionStart(const std::string&, const std::string&) {}
void recordTunnelSessionEnd(const std::string&, std::string_view) {}

}  // namespace

std::string FarwireServiceKey(std::string_view service) {
  return "service:" + base::ToLower(base::TrimSpace(service));
}

Result<std::vector<std::string>> expandFarwireProtocols(std::string_view protocol) {
  std::string p = base::ToLower(base::TrimSpace(protocol));
  if (p.empty() || p == "tcp") return std::vector<std::string>{"tcp"};
  if (p == "udp") return std::vector<std::string>{"udp"};
  if (p == "both" || p == "tcp/udp" || p == "udp/tcp") {
    return std::vector<std::string>{"tcp", "udp"};
  }
  return Fail("unsupported farwire protocol: " + std::string(protocol));
}

std::string extraPortSpecKey(const std::string& parent_key, std::int64_t public_port,
                             const std::string& protocol, const std::string& port_id) {
  std::string id(base::TrimSpace(port_id));
  if (id.empty()) id = std::to_string(public_port);
  return parent_key + ":extra:" + id + ":" + protocol;
}

std::vector<std::string> extraPortSpecKeys(const std::string& parent_key,
                                           const api::FarwireExtraPort& port) {
  auto protocols = expandFarwireProtocols(port.protocol);
  std::vector<std::string> keys;
  for (const auto& p : protocols ? *protocols : std::vector<std::string>{"tcp"}) {
    keys.push_back(extraPortSpecKey(parent_key, port.remote_port.Int(), p, port.id));
  }
  return keys;
}

void Manager::SetFarwireConnectorFactory(std::shared_ptr<FarwireConnectorFactory> factory) {
  std::lock_guard lk(mu_);
  farwire_factory_ = std::move(factory);
}

void Manager::WithFarwireTunnels(const std::function<void(FarwireTunnels&)>& fn) {
  std::lock_guard lk(mu_);
  fn(farwire_tunnels_);
}

bool Manager::HasFarwireTunnel(const std::string& key) const {
  if (ExternallyOwned()) {
    auto d = actionDelegate();
    return d && d(0, "tunnel-status", key).has_value();
  }
  std::lock_guard lk(mu_);
  auto it = farwire_tunnels_.find(key);
  return it != farwire_tunnels_.end() && !it->second.empty();
}

Status Manager::StartFarwireTunnel(const std::string& key, int local_port,
                                   const std::string& protocol, FarwireRefresh refresh,
                                   const api::TunnelInfo& record) {
  if (closing()) return Fail(std::string(kShuttingDown));
  if (ExternallyOwned()) {
    // The daemon builds the tunnel from the account's own record for the key.
    if (auto d = actionDelegate()) return d(0, "tunnel-start", key);
  }
  FarwireTunnelStart start;
  start.key = key;
  start.tunnel_id = firstNonBlank({&record.tunnel_id, &record.farwire_id, &record.id});
  if (start.tunnel_id.empty()) return Fail("missing tunnel id");
  start.control_host = controlHostOf(record.control_host, record.ip);
  if (start.control_host.empty()) return Fail("control host is not ready yet");
  if (local_port < 1 || local_port > 65535) return Fail("invalid local port");
  start.local_port = local_port;
  start.protocol = base::ToLower(base::TrimSpace(protocol));
  if (start.protocol.empty()) start.protocol = base::ToLower(base::TrimSpace(record.protocol));
  if (start.protocol.empty()) start.protocol = "tcp";
  start.refresh = std::move(refresh);
  start.record = record;

  std::shared_ptr<FarwireConnectorFactory> factory;
  {
    std::lock_guard lk(mu_);
    factory = farwire_factory_;
  }
  if (!factory) return Fail(std::string(kNoTunnelClient));
  auto started = factory->StartTunnel(ctx_, start);
  if (!started) return Fail(started.error());

  // Make before break: the previous connectors relay until the new ones are registered.
  std::vector<std::shared_ptr<FarwireConnector>> previous;
  bool registered = false;
  {
    std::lock_guard lk(mu_);
    if (!closing()) {
      auto& slot = farwire_tunnels_[key];
      previous.swap(slot);
      slot = std::move(*started);
      registered = true;
    }
  }
  if (!registered) {
    stopAll(*started);
    return Fail(std::string(kShuttingDown));
  }
  stopAll(previous);
  recordTunnelSessionStart(key, start.protocol);
  return Ok();
}

void Manager::StopFarwireTunnel(const std::string& key) {
  if (ExternallyOwned()) {
    if (auto d = actionDelegate()) {
      (void)d(0, "tunnel-stop", key);
      return;
    }
  }
  std::vector<std::shared_ptr<FarwireConnector>> stopping;
  {
    std::lock_guard lk(mu_);
    auto it = farwire_tunnels_.find(key);
    if (it == farwire_tunnels_.end()) return;
    stopping = std::move(it->second);
    farwire_tunnels_.erase(it);
  }
  if (!stopping.empty()) recordTunnelSessionEnd(key, "user_stop");
  stopAll(stopping);
}

void Manager::StopFarwireTunnels() {
  if (ExternallyOwned()) {
    if (auto d = actionDelegate()) {
      (void)d(0, "tunnel-stop-all", "");
      return;
    }
  }
  FarwireTunnels all;
  {
    std::lock_guard lk(mu_);
    all.swap(farwire_tunnels_);
  }
  for (const auto& [key, list] : all) recordTunnelSessionEnd(key, "user_stop");
  for (const auto& [key, list] : all) stopAll(list);
}

std::vector<std::shared_ptr<FarwireConnector>> Manager::detachExtraPortRelaysLocked(
    const std::string& parent_key, const api::FarwireExtraPort& port) {
  auto it = farwire_tunnels_.find(parent_key);
  if (it == farwire_tunnels_.end()) return {};
  auto keys = extraPortSpecKeys(parent_key, port);
  std::vector<std::shared_ptr<FarwireConnector>> taken, kept;
  for (auto& c : it->second) {
    bool relay = c && std::find(keys.begin(), keys.end(), c->SpecKey()) != keys.end();
    (relay ? taken : kept).push_back(std::move(c));
  }
  it->second = std::move(kept);
  return taken;
}

Status Manager::StartExtraPortRelay(const std::string& parent_key, const std::string& tunnel_id,
                                    const std::string& control_host,
                                    const std::string& control_token,
                                    const api::FarwireExtraPort& port) {
  if (closing()) return Fail(std::string(kShuttingDown));
  // The daemon uses the tunnel id, control host and token of its own account record.
  if (ExternallyOwned()) return delegateExtraPort(parent_key, "tunnel-extra-start", port);
  std::string host(base::TrimSpace(control_host));
  if (host.empty()) return Fail("control host is not ready yet");
  if (base::TrimSpace(tunnel_id).empty()) return Fail("missing tunnel id");
  int local = portOf(port.local_port.Int());
  int remote = portOf(port.remote_port.Int());
  if (local == 0 || remote == 0) return Fail("invalid extra port");
  auto protocols = expandFarwireProtocols(port.protocol);
  if (!protocols) protocols = std::vector<std::string>{"tcp"};

  std::shared_ptr<FarwireConnectorFactory> factory;
  {
    std::lock_guard lk(mu_);
    factory = farwire_factory_;
  }
  if (!factory) return Fail(std::string(kNoTunnelClient));
  std::vector<std::shared_ptr<FarwireConnector>> started;
  for (const auto& p : *protocols) {
    FarwireRelayStart relay{.spec_key = extraPortSpecKey(parent_key, remote, p, port.id),
                            .tunnel_id = tunnel_id,
                            .control_host = host,
                            .control_token = control_token,
                            .local_port = local,
                            .protocol = p,
                            .remote_port = remote,
                            .extra_port_id = std::string(base::TrimSpace(port.id))};
    // A protocol that does not come up leaves the port half relayed; that is no failure.
    if (auto c = factory->StartRelay(ctx_, relay); c && *c) started.push_back(std::move(*c));
  }
  if (started.empty()) return Fail("failed to start extra port relay");

  std::vector<std::shared_ptr<FarwireConnector>> detached;
  bool registered = false;
  {
    std::lock_guard lk(mu_);
    if (!closing()) {
      detached = detachExtraPortRelaysLocked(parent_key, port);
      auto& list = farwire_tunnels_[parent_key];
      list.insert(list.end(), started.begin(), started.end());
      registered = true;
    }
  }
  if (!registered) {
    stopAll(started);
    return Fail(std::string(kShuttingDown));
  }
  stopAll(detached);
  return Ok();
}

void Manager::StopExtraPortRelay(const std::string& parent_key, const api::FarwireExtraPort& port) {
  if (ExternallyOwned()) {
    (void)delegateExtraPort(parent_key, "tunnel-extra-stop", port);
    return;
  }
  std::vector<std::shared_ptr<FarwireConnector>> detached;
  {
    std::lock_guard lk(mu_);
    detached = detachExtraPortRelaysLocked(parent_key, port);
  }
  stopAll(detached);
}

}  // namespace kv::local
