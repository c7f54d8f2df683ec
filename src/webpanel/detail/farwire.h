// The owner's tunnelling account with the host's own service tunnels (web panel, MySQL), and a
// server's tunnel activity log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"

namespace kv::webpanel::detail {

class RouteTable;

// The account link and the two host services (farwire.cpp).
class FarwireServiceRoutes {
 public:
  explicit FarwireServiceRoutes(host::Host& host);
  void Register(RouteTable& t);

 private:
  void handleFarwireAccount(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleFarwireService(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
};

// The tunnel's current allocation of a server, as the account reports it.
struct ActivityAllocation {
  std::string tunnel_id;
  bool active = false;
};

// A server's tunnel activity and its clear (farwire_activity.cpp).
class FarwireActivityRoutes {
 public:
  explicit FarwireActivityRoutes(host::Host& host);
  void Register(RouteTable& t);

 private:
  void handleFarwireActivity(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleClearFarwireActivity(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  ActivityAllocation farwireActivityAllocation(const Context& ctx, std::int64_t server_id);

  host::Host& host_;
};

}  // namespace kv::webpanel::detail
