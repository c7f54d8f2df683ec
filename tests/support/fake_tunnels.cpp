#include "support/fake_tunnels.h"

#include <algorithm>
#include <thread>

namespace kv::testing {

void RecordingConnector::Stop() {
  stop_entered_.store(true);
  if (stop_delay_.count() > 0) std::this_thread::sleep_for(stop_delay_);
  stops_++;
}

Result<std::vector<std::shared_ptr<tunnel::FarwireConnector>>> FakeTunnelFactory::StartTunnel(
    const Context&, const tunnel::FarwireTunnelStart& start) {
  std::function<void(const tunnel::FarwireTunnelStart&)> hook;
  {
    std::lock_guard lk(mu_);
    hook = on_start_;
  }
  if (hook) hook(start);
  std::lock_guard lk(mu_);
  if (fail_next_) {
    std::string error = std::move(*fail_next_);
    fail_next_.reset();
    return Fail(error);
  }
  std::vector<std::string> protocols{start.protocol};
  if (start.protocol == "both" || start.protocol == "tcp/udp" || start.protocol == "udp/tcp") {
    protocols = {"tcp", "udp"};
  }
  TunnelStart record{.request = start};
  std::vector<std::shared_ptr<tunnel::FarwireConnector>> out;
  for (const auto& p : protocols) {
    auto c = std::make_shared<RecordingConnector>(start.key + ":" + p, stop_delay_);
    if (info_for_) c->SetInfo(info_for_(start, p));
    record.connectors.push_back(c);
    out.push_back(c);
  }
  starts_.push_back(std::move(record));
  return out;
}

Result<std::shared_ptr<tunnel::FarwireConnector>> FakeTunnelFactory::StartRelay(
    const Context&, const tunnel::FarwireRelayStart& relay) {
  std::lock_guard lk(mu_);
  relays_.push_back(relay);
  if (std::find(failing_relays_.begin(), failing_relays_.end(), relay.protocol) !=
      failing_relays_.end()) {
    return Fail("dial " + relay.protocol + ": connection refused");
  }
  auto c = std::make_shared<RecordingConnector>(relay.link_key, stop_delay_);
  relay_connectors_.push_back(c);
  return std::shared_ptr<tunnel::FarwireConnector>(c);
}

std::vector<FakeTunnelFactory::TunnelStart> FakeTunnelFactory::Starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

std::optional<FakeTunnelFactory::TunnelStart> FakeTunnelFactory::LastStart(
    const std::string& key) const {
  std::lock_guard lk(mu_);
  for (auto it = starts_.rbegin(); it != starts_.rend(); ++it) {
    if (it->request.key == key) return *it;
  }
  return std::nullopt;
}

std::vector<tunnel::FarwireRelayStart> FakeTunnelFactory::Relays() const {
  std::lock_guard lk(mu_);
  return relays_;
}

std::vector<std::shared_ptr<RecordingConnector>> FakeTunnelFactory::RelayConnectors() const {
  std::lock_guard lk(mu_);
  return relay_connectors_;
}

void FakeTunnelFactory::SetConnectorInfo(InfoFor info) {
  std::lock_guard lk(mu_);
  info_for_ = std::move(info);
}

tunnel::FarwireConnectorInfo FakeTunnelFactory::LiveInfo(const tunnel::FarwireTunnelStart& start,
                                                         const std::string& protocol) {
  return {.alive = true,
          .tunnel_id = start.tunnel_id,
          .control_host = start.control_host,
          .protocol = protocol,
          .local_port = start.local_port,
          .local_host = start.record.local_host,
          .nether_net = tunnel::netherNetTunnelRequested(start.record)};
}

void FakeTunnelFactory::FailNextStart(std::string error) {
  std::lock_guard lk(mu_);
  fail_next_ = std::move(error);
}

void FakeTunnelFactory::FailRelays(std::string protocol) {
  std::lock_guard lk(mu_);
  failing_relays_.push_back(std::move(protocol));
}

void FakeTunnelFactory::OnStart(std::function<void(const tunnel::FarwireTunnelStart&)> hook) {
  std::lock_guard lk(mu_);
  on_start_ = std::move(hook);
}

void FakeTunnelFactory::SetStopDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  stop_delay_ = delay;
}

}  // namespace kv::testing
