// The database manager's routes: the host's MySQL databases, tables, rows and accounts through
// the MySQL client (database.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/sessions.h"

namespace kv::webpanel::detail {

class RouteTable;

class DatabaseRoutes {
 public:
  DatabaseRoutes(host::Host& host, SessionStore& sessions);
  void Register(RouteTable& t);

 private:
  // Every route's gate: the server's access, its database permission (and for the host-wide
  // operations its owner), and a MySQL server that answers. On refusal the reply is written.
  bool authorizeDb(net::Request& req, net::ResponseWriter& w, bool owner_only);

  void handleDbDatabases(net::Request& req, net::ResponseWriter& w);
  void handleDbTables(net::Request& req, net::ResponseWriter& w);
  void handleDbRows(net::Request& req, net::ResponseWriter& w);
  void handleDbQuery(net::Request& req, net::ResponseWriter& w);
  void handleDbUpdate(net::Request& req, net::ResponseWriter& w);
  void handleDbSchema(net::Request& req, net::ResponseWriter& w);
  void handleDbCreateDatabase(net::Request& req, net::ResponseWriter& w);
  void handleDbDropDatabase(net::Request& req, net::ResponseWriter& w);
  void handleDbUsers(net::Request& req, net::ResponseWriter& w);
  void handleDbCreateUser(net::Request& req, net::ResponseWriter& w);
  void handleDbDropUser(net::Request& req, net::ResponseWriter& w);
  void handleDbGrantUser(net::Request& req, net::ResponseWriter& w);

  host::Host& host_;
  SessionStore& sessions_;
};

}  // namespace kv::webpanel::detail
