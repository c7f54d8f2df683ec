// A server's Farwire tunnel as its settings page shows it: the tunnel's state and public
// address, the switch that turns it on (create or resume the account's tunnel, then bring
// the local connector up in the background) or off (delete it and stop the connector), and the
// tunnel's extra public ports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"

namespace kv::webpanel::detail {

class RouteTable;

// The tunnel operations running, one per server and signed-in account ("<generation>:<id>").
class TunnelJobs {
 public:
  static std::string Key(std::uint64_t generation, std::int64_t id);
  // False when the key was taken already.
  bool Add(const std::string& key);
  void Remove(const std::string& key);
  bool Contains(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

class TunnelRoutes {
 public:
  explicit TunnelRoutes(host::Host& host);
  void Register(RouteTable& t);
  // Told the server's id whenever the switch turned its tunnel on or off. Set before serving.
  void OnTunnelChanged(std::function<void(std::int64_t)> fn) { tunnel_changed_ = std::move(fn); }

 private:
  void handleIntegrations(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleFarwireToggle(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleExtraPorts(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleAddExtraPort(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleRemoveExtraPort(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
  // Shared with the bring-ups, which may end after the panel's routes are gone.
  const std::shared_ptr<TunnelJobs> jobs_ = std::make_shared<TunnelJobs>();
  std::function<void(std::int64_t)> tunnel_changed_;
};

}  // namespace kv::webpanel::detail
