// The database manager's routes: the host's MySQL databases, tables, rows and accounts through
// the MySQL client (database.cpp).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "net/http_server.h"
#include "session/store.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"

namespace kv::webpanel::detail {

class RouteTable;

class DatabaseRoutes {
 public:
  explicit DatabaseRoutes(host::Host& host);
  void Register(RouteTable& t);

 private:
  // Beyond every route's gate (the database permission): the owner for the host-wide
  // operations, and a MySQL server that answers. On refusal the reply is written.
  bool databaseReady(const Caller& caller, net::ResponseWriter& w, bool owner_only);
  // Whether the caller may look into (or, with `write`, change) the database `db`: never a
  // system schema for a shared user, nor for anyone's cell edit; a shared user only the
  // databases given to the server. On refusal the reply is written with `invalid` as the
  // sentence for a system schema.
  bool databaseReachable(const host::Access& access, const std::string& db, bool write,
                         const char* invalid, net::ResponseWriter& w);

  void handleDbDatabases(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDbTables(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDbRows(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDbQuery(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDbUpdate(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDbSchema(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDbCreateDatabase(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDbDropDatabase(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDbUsers(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDbCreateUser(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDbDropUser(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDbGrantUser(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
  // The MySQL settings and the record of the servers' databases (the Host's store).
  const session::Store& prefs_;
  // Changes of the record of which server owns which database, one at a time.
  std::mutex owned_mu_;
};

}  // namespace kv::webpanel::detail
