// Item completion for the console's command helper on Hytale servers (command_items.cpp).
#pragma once

#include "gameconfig/hytale_items.h"
#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"

namespace kv::webpanel::detail {

class RouteTable;

class CommandItemRoutes {
 public:
  explicit CommandItemRoutes(host::Host& host);
  void Register(RouteTable& t);

 private:
  void handleCommandItems(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
  gameconfig::HytaleItemCache cache_;
};

}  // namespace kv::webpanel::detail
