#include "tunnel/host_state.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "base/strings.h"
#include "net/ip.h"

namespace kv::tunnel {

namespace ip = boost::asio::ip;

void HostState::SetForced(std::string host) {
  std::lock_guard lk(mu_);
  forced_ = std::move(host);
}

void HostState::SetEmitter(Emitter fn) {
  std::lock_guard lk(mu_);
  emit_ = std::move(fn);
}

std::string HostState::ForcedHost() const {
  std::lock_guard lk(mu_);
  return forced_;
}

std::string HostState::CachedHost() const {
  std::lock_guard lk(mu_);
  return cached_;
}

Emitter HostState::GetEmitter() const {
  std::lock_guard lk(mu_);
  return emit_;
}

void HostState::Invalidate(const std::string& host) {
  std::lock_guard lk(mu_);
  if (cached_ == host) cached_.clear();
}

bool HostState::StoreDiscovered(const std::string& host) {
  std::lock_guard lk(mu_);
  cached_ = host;
  if (host == "127.0.0.1" || logged_) return false;
  logged_ = true;
  return true;
}

bool HostState::NoteLocalRefusal(Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (warned_) return false;
  refusals_.push_back(now);
  while (!refusals_.empty() && now - refusals_.front() > window_) refusals_.pop_front();
  if (refusals_.size() >= 3) {
    refusals_.clear();
    warned_ = true;
    return true;
  }
  return false;
}

void HostState::ClearLocalRefusals() {
  std::lock_guard lk(mu_);
  refusals_.clear();
  warned_ = false;
}

std::shared_ptr<HostState> HostStates::Get(const std::string& tunnel_key) {
  std::lock_guard lk(mu_);
  auto& s = states_[tunnel_key];
  if (!s) s = std::make_shared<HostState>(window_);
  return s;
}

std::vector<std::string> LocalDialCandidates(
    const std::string& lan_ipv4, const Result<std::vector<platform::NetInterface>>& interfaces) {
  std::vector<std::string> out{"127.0.0.1", "::1"};
  auto add = [&](const std::string& h) {
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  };
  add(lan_ipv4);
  if (!interfaces) return out;
  for (const auto& itf : *interfaces) {
    if (!itf.up || itf.loopback) continue;
    for (const auto& a : itf.addrs) {
      boost::system::error_code ec;
      auto addr = ip::make_address(a.ip, ec);
      if (ec) continue;
      auto v4 = net::AsV4(addr);
      if (!v4) continue;
      auto b = v4->to_bytes();
      if (v4->is_loopback() || v4->is_unspecified() || v4->is_multicast() ||
          (b[0] == 169 && b[1] == 254)) {
        continue;
      }
      add(v4->to_string());
    }
  }
  return out;
}

}  // namespace kv::tunnel
