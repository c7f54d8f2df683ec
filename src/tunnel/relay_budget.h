// The sockets that the tunnel clients of one process may hold for remote players: one per
// relayed TCP connection and one per UDP peer. The caps follow from the process's descriptor
// limit and leave a reserve for the web panel, the game servers and the rest of the program,
// so that a flood of peers on a tunnel never takes the descriptors those need. One budget is
// shared by every client of a factory. Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kv::tunnel {

class RelayBudget {
 public:
  struct Caps {
    std::size_t relays = 0;
    std::size_t sessions = 0;
  };
  // Descriptors kept out of the budget: at least this many, and at least a quarter.
  static constexpr std::uint64_t kReserve = 640;
  // Caps each kind at this, however high the limit.
  static constexpr std::size_t kMaxEach = 16384;
  // Gives each kind at least this, however low the limit.
  static constexpr std::size_t kMinEach = 16;
  // Half of what the reserve leaves to each kind.
  static Caps ForDescriptorLimit(std::uint64_t limit);
  // The descriptors kept out of the budget under `limit`.
  static std::uint64_t ReserveFor(std::uint64_t limit) { return std::max(kReserve, limit / 4); }

  explicit RelayBudget(Caps caps) : caps_(caps) {}
  RelayBudget(const RelayBudget&) = delete;
  RelayBudget& operator=(const RelayBudget&) = delete;

  // Takes one slot; false when the cap is reached. Each slot taken is given back once.
  bool TakeRelay() { return take(relays_, caps_.relays); }
  void GiveRelay() { relays_.fetch_sub(1); }
  bool TakeSession() { return take(sessions_, caps_.sessions); }
  void GiveSession() { sessions_.fetch_sub(1); }

  const Caps& caps() const { return caps_; }
  std::size_t Relays() const { return relays_.load(); }
  std::size_t Sessions() const { return sessions_.load(); }

 private:
  static bool take(std::atomic<std::size_t>& used, std::size_t cap);

  const Caps caps_;
  std::atomic<std::size_t> relays_{0};
  std::atomic<std::size_t> sessions_{0};
};

}  // namespace kv::tunnel
