// A stand-in for the Farwire tunnel client: a connector factory that connects nothing and
// records what it was asked to start, keeping each start's refresh callback so that a test can
// play the tunnel client's reconnect. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/registry.h"

namespace kv::testing {

// A connector that only counts its stops.
class RecordingConnector : public tunnel::FarwireConnector {
 public:
  explicit RecordingConnector(std::string link_key, std::chrono::milliseconds stop_delay = {})
      : link_key_(std::move(link_key)), stop_delay_(stop_delay) {}

  // Sleeps for the stop delay first, as a connector closing its link does.
  void Stop() override;
  std::string LinkKey() const override { return link_key_; }
  tunnel::FarwireConnectorInfo Info() const override {
    std::lock_guard lk(mu_);
    return info_;
  }
  // What Info reports from now on.
  void SetInfo(tunnel::FarwireConnectorInfo info) {
    std::lock_guard lk(mu_);
    info_ = std::move(info);
  }

  int Stops() const { return stops_.load(); }
  bool StopEntered() const { return stop_entered_.load(); }

 private:
  const std::string link_key_;
  const std::chrono::milliseconds stop_delay_;
  std::atomic<bool> stop_entered_{false};
  std::atomic<int> stops_{0};
  mutable std::mutex mu_;
  tunnel::FarwireConnectorInfo info_;
};

class FakeTunnelFactory : public tunnel::FarwireConnectorFactory {
 public:
  struct TunnelStart {
    tunnel::FarwireTunnelStart request;
    // One per protocol of the request ("both" gives two), link key "<key>:<protocol>".
    std::vector<std::shared_ptr<RecordingConnector>> connectors;
  };

  Result<std::vector<std::shared_ptr<tunnel::FarwireConnector>>> StartTunnel(
      const Context& ctx, const tunnel::FarwireTunnelStart& start) override;
  Result<std::shared_ptr<tunnel::FarwireConnector>> StartRelay(
      const Context& ctx, const tunnel::FarwireRelayStart& relay) override;

  // Every tunnel start so far, in order.
  std::vector<TunnelStart> Starts() const;
  // The latest start under `key`.
  std::optional<TunnelStart> LastStart(const std::string& key) const;
  // Every relay start so far, including refused ones.
  std::vector<tunnel::FarwireRelayStart> Relays() const;
  // The connectors of the relays that came up, in order.
  std::vector<std::shared_ptr<RecordingConnector>> RelayConnectors() const;

  // The next tunnel start fails with `error`.
  void FailNextStart(std::string error);
  // Relays of this protocol fail.
  void FailRelays(std::string protocol);
  // Runs at the start of every tunnel start, before anything is recorded.
  void OnStart(std::function<void(const tunnel::FarwireTunnelStart&)> hook);
  // Connectors made from now on take this long to stop.
  void SetStopDelay(std::chrono::milliseconds delay);
  // What the connectors of later tunnel starts report from the start, per protocol (a link that
  // came up, or one that is already down); unset: an empty Info.
  using InfoFor = std::function<tunnel::FarwireConnectorInfo(const tunnel::FarwireTunnelStart&,
                                                             const std::string& protocol)>;
  void SetConnectorInfo(InfoFor info);
  // An InfoFor of links that are up and carry what the start asked for.
  static tunnel::FarwireConnectorInfo LiveInfo(const tunnel::FarwireTunnelStart& start,
                                               const std::string& protocol);

 private:
  mutable std::mutex mu_;
  std::vector<TunnelStart> starts_;
  std::vector<tunnel::FarwireRelayStart> relays_;
  std::vector<std::shared_ptr<RecordingConnector>> relay_connectors_;
  std::optional<std::string> fail_next_;
  std::vector<std::string> failing_relays_;
  std::function<void(const tunnel::FarwireTunnelStart&)> on_start_;
  std::chrono::milliseconds stop_delay_{0};
  InfoFor info_for_;
};

}  // namespace kv::testing
