// A Palworld server's worlds: the worlds the game saved on this PC, importing one into the
// server, and the co-op host character fix (palworld.cpp). Owner only, Palworld servers only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/sessions.h"

namespace kv::webpanel::detail {

class RouteTable;

class PalworldRoutes {
 public:
  PalworldRoutes(host::Host& host, SessionStore& sessions);
  void Register(RouteTable& t);

 private:
  struct Target {
    std::int64_t id = 0;
    std::string folder;  // the server folder
  };
  // authorize, the owner, a Palworld server; on refusal the reply is written.
  std::optional<Target> authorizePalworld(net::Request& req, net::ResponseWriter& w);

  void handlePalworldWorlds(net::Request& req, net::ResponseWriter& w);
  void handlePalworldImport(net::Request& req, net::ResponseWriter& w);
  void handlePalworldHostFixGet(net::Request& req, net::ResponseWriter& w);
  void handlePalworldHostFixApply(net::Request& req, net::ResponseWriter& w);

  host::Host& host_;
  SessionStore& sessions_;
};

}  // namespace kv::webpanel::detail
