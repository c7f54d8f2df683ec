// A server's game-port reachability for its owner, and the firewall rule that lets the port in
// (reachability.cpp).
#pragma once

#include <memory>

#include "host/host.h"
#include "host/reachability_port.h"
#include "net/http_server.h"
#include "platform/firewall.h"
#include "webpanel/detail/gate.h"

namespace kv::webpanel::detail {

class RouteTable;

// {"address" (only when set), "status", "reason", "firewall", "protocol", "port"}.
base::OrderedJson portCheckJson(const api::GamePortCheck& c);

class PortAccessRoutes {
 public:
  // A null `probe`: this system's firewall.
  PortAccessRoutes(host::Host& host, std::shared_ptr<platform::FirewallProbe> probe);
  void Register(RouteTable& t);
  // Forgets the server's verdicts (its tunnel changed).
  void InvalidatePortAccess(std::int64_t id) { access_.Invalidate(id); }

 private:
  void handlePortAccess(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePortFirewall(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
  host::PortAccess access_;
};

}  // namespace kv::webpanel::detail
