// This PC's LAN address.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/netif.h"

namespace kv::netdiag {

// The LAN address search without the cache: the route's source address, else the interfaces'.
std::string SearchLanIPv4();

// A LAN address search with a 30-second memory (an empty answer is remembered too). The run
// mode holds the one its services share.
// Thread-safe; the lock is not held during the search, so two callers that find the memory
// stale may both search.
class LanAddress {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LanAddress(std::function<std::string()> search = SearchLanIPv4,
                      std::shared_ptr<const base::Clock> clock = base::SystemClock());
  std::string Get();

 private:
  const std::function<std::string()> search_;
  const std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;  // guards found_
  std::optional<std::pair<Clock::time_point, std::string>> found_;
};

// The choice LanIPv4 makes: the route's source address when it is a usable IPv4 address, else
// the first usable IPv4 address of an interface that is up and not a loopback, in the order the
// system lists them; "" when there is none. Usable: not loopback, unspecified, link-local
// (169.254.0.0/16) or multicast.
std::string PickLanIPv4(const std::optional<std::string>& route_source,
                        const std::vector<platform::NetInterface>& interfaces);

}  // namespace kv::netdiag
