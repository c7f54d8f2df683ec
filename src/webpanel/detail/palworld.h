// A Palworld server's worlds: the worlds the game saved on this PC, importing one into the
// server, and the co-op host character fix (palworld.cpp). Owner only, Palworld servers only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"

namespace kv::webpanel::detail {

class RouteTable;

class PalworldRoutes {
 public:
  explicit PalworldRoutes(host::Host& host);
  void Register(RouteTable& t);

 private:
  struct Target {
    std::int64_t id = 0;
    std::string folder;  // the server folder
  };
  // The caller's server as a Palworld server; any other: the reply is written.
  std::optional<Target> palworldTarget(const Caller& caller, net::ResponseWriter& w);

  void handlePalworldWorlds(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePalworldImport(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePalworldHostFixGet(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePalworldHostFixApply(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
};

}  // namespace kv::webpanel::detail
