// Where a tunnel's local service really answers. Every client of one tunnel key (its TCP and
// UDP links and its extra ports) shares one HostState: the local host the account record
// prescribes, the host probing found, the console notice function, and the recent refused
// dials that decide when to warn. Thread-safe; no method blocks or calls out under its lock.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/netif.h"

namespace kv::tunnel {

using Emitter = std::function<void(const std::string&)>;

class HostState {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HostState(Clock::duration refusal_window = std::chrono::seconds(60))
      : window_(refusal_window) {}

  void SetForced(std::string host);
  void SetEmitter(Emitter fn);
  std::string ForcedHost() const;
  std::string CachedHost() const;
  Emitter GetEmitter() const;
  // Forgets the cached host when it is exactly `host`.
  void Invalidate(const std::string& host);
  // Caches `host`; true only the first time a host other than 127.0.0.1 is stored (the caller
  // then announces it, once for the life of this state).
  bool StoreDiscovered(const std::string& host);
  // Records a refused local dial; true when this is the third within the window (the warning
  // is due). After that nothing is counted until ClearLocalRefusals.
  bool NoteLocalRefusal(Clock::time_point now = Clock::now());
  // A local dial worked: counting starts afresh and the warning is armed again.
  void ClearLocalRefusals();

 private:
  const Clock::duration window_;
  mutable std::mutex mu_;
  std::string forced_, cached_;
  bool logged_ = false;
  Emitter emit_;
  std::deque<Clock::time_point> refusals_;
  bool warned_ = false;
};

// The host states by tunnel key, made on first use and kept for the life of the owner.
class HostStates {
 public:
  explicit HostStates(HostState::Clock::duration refusal_window = std::chrono::seconds(60))
      : window_(refusal_window) {}
  std::shared_ptr<HostState> Get(const std::string& tunnel_key);

 private:
  const HostState::Clock::duration window_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<HostState>> states_;
};

// The hosts probing tries, in order: 127.0.0.1, ::1, the LAN address, then the IPv4 addresses
// of every interface that is up and not a loopback (no link-local, unspecified or multicast).
// Interfaces that cannot be listed leave only the first three.
std::vector<std::string> LocalDialCandidates(
    const std::string& lan_ipv4, const Result<std::vector<platform::NetInterface>>& interfaces);

}  // namespace kv::tunnel
