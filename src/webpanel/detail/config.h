// The configuration editor's routes: a server's editable game files, their values, saving them
// and the FXServer txAdmin switch (config.cpp).
#pragma once

#include "base/task_group.h"
#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"

namespace kv::webpanel::detail {

class RouteTable;

class ConfigRoutes {
 public:
  explicit ConfigRoutes(host::Host& host);
  void Register(RouteTable& t);

 private:
  void handleConfigGet(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleConfigSave(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleConfigTxAdmin(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
  base::TaskGroup tasks_;  // the account pushes of a saved port; last, joined first
};

}  // namespace kv::webpanel::detail
