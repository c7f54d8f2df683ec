#include "platform/relay_ports.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace kv::platform {

namespace {

// The ports are a fact about this process's sockets, so one table serves every server and relay
// in it.
struct RelayPortTable {
  std::mutex mu;
  std::unordered_map<int, int> held;  // port -> marks on it
};

RelayPortTable& relayPortTable() {
  static RelayPortTable table;
  return table;
}

}  // namespace

RelayPortMark::RelayPortMark(int port) : port_(port) {
  if (port_ <= 0) return;
  auto& t = relayPortTable();
  std::lock_guard lk(t.mu);
  ++t.held[port_];
}

RelayPortMark::~RelayPortMark() {
  if (port_ <= 0) return;
  auto& t = relayPortTable();
  std::lock_guard lk(t.mu);
  if (auto it = t.held.find(port_); it != t.held.end() && --it->second <= 0) t.held.erase(it);
}

RelayPortMark::RelayPortMark(RelayPortMark&& o) noexcept : port_(std::exchange(o.port_, 0)) {}

RelayPortMark& RelayPortMark::operator=(RelayPortMark&& o) noexcept {
  if (this != &o) {
    RelayPortMark old(std::move(*this));
    port_ = std::exchange(o.port_, 0);
  }
  return *this;
}

bool IsTunnelRelayPort(int port) {
  if (port <= 0) return false;
  auto& t = relayPortTable();
  std::lock_guard lk(t.mu);
  return t.held.contains(port);
}

}  // namespace kv::platform
