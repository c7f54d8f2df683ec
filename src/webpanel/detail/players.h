// Who is online on a server, asked live over its game's query protocol (players.cpp).
#pragma once

#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"

namespace kv::webpanel::detail {

class RouteTable;

class PlayerRoutes {
 public:
  explicit PlayerRoutes(host::Host& host);
  void Register(RouteTable& t);

 private:
  void handlePlayers(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
};

}  // namespace kv::webpanel::detail
