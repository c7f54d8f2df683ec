#include "tunnel/relay_budget.h"

#include <algorithm>

namespace kv::tunnel {

RelayBudget::Caps RelayBudget::ForDescriptorLimit(std::uint64_t limit) {
  std::uint64_t reserve = ReserveFor(limit);
  std::uint64_t left = limit > reserve ? limit - reserve : 0;
  auto each = static_cast<std::size_t>(std::clamp<std::uint64_t>(left / 2, kMinEach, kMaxEach));
  return {.relays = each, .sessions = each};
}

bool RelayBudget::take(std::atomic<std::size_t>& used, std::size_t cap) {
  std::size_t now = used.load();
  do {
    if (now >= cap) return false;
  } while (!used.compare_exchange_weak(now, now + 1));
  return true;
}

}  // namespace kv::tunnel
