// The database manager: the host's one MySQL server through its command-line client. Every name
// from a request passes the identifier or host rule and every value is escaped before it joins
// a statement; only the owner's free SQL runs as written.
#include "webpanel/detail/database.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/strings.h"
#include "mysql/client.h"
#include "mysql/server_databases.h"
#include "mysql/sql.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

using mysql::QueryResult;

// A request body read as the editor sends it, with every number kept as the digits written
// (a float or an integer beyond 64 bits turns into its text), so that a DECIMAL key or value
// reaches SQL exactly. Anything that is not a JSON object reads as an empty object.
base::Json rawBody(const net::Request& req) {
  auto j = base::ParseJsonBounded(req.body, {.fractions_as_text = true});
  return j && j->is_object() ? std::move(*j) : base::Json::object();
}

std::string text(const base::Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON value as SQL sees it: no value for null, else its text (containers as their JSON).
std::optional<std::string> valueText(const base::Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

base::OrderedJson columnsJson(const QueryResult& r) {
  return r.columns ? base::OrderedJson(*r.columns) : base::OrderedJson(nullptr);
}

base::OrderedJson rowsJson(const QueryResult& r) {
  if (!r.rows) return nullptr;
  base::OrderedJson rows = base::OrderedJson::array();
  for (const auto& row : *r.rows) {
    base::OrderedJson cells = base::OrderedJson::array();
    for (const auto& cell : row) {
      cells.push_back(cell ? base::OrderedJson(*cell) : base::OrderedJson(nullptr));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The first cell of every row that has one.
std::vector<std::string> firstCells(const QueryResult& r) {
  std::vector<std::string> out;
  if (!r.rows) return out;
  for (const auto& row : *r.rows) {
    if (!row.empty() && row[0]) out.push_back(*row[0]);
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string backticked(std::string_view name) { return "`" + std::string(name) + "`"; }

std::string tableRef(std::string_view db, std::string_view table) {
  return backticked(db) + "." + backticked(table);
}

std::vector<std::string> primaryKey(const Context& ctx, const session::Store& prefs,
                                    const std::string& db, const std::string& table) {
  auto r = mysql::runMysqlQuery(
      ctx, prefs, "SHOW KEYS FROM " + tableRef(db, table) + " WHERE Key_name = 'PRIMARY'");
  std::vector<std::string> out;
  if (!r || !r->columns || !r->rows) return out;
  std::size_t col = r->columns->size();
  for (std::size_t i = 0; i < r->columns->size(); ++i) {
    if (base::EqualFold((*r->columns)[i], "Column_name")) {
      col = i;
      break;
    }
  }
  if (col == r->columns->size()) return out;
  for (const auto& row : *r->rows) {
    if (col < row.size() && row[col]) out.push_back(*row[col]);
  }
  return out;
}

}  // namespace

DatabaseRoutes::DatabaseRoutes(host::Host& host) : host_(host), prefs_(*host.Store()) {}

void DatabaseRoutes::Register(RouteTable& t) {
  auto add = [&](const char* pattern,
                 void (DatabaseRoutes::*h)(net::Request&, net::ResponseWriter&, const Caller&)) {
    t.Add(pattern, RouteGate::Server(&host::PanelPerms::database, "No database permission."),
          [this, h](net::Request& req, net::ResponseWriter& w, const Caller& caller) {
            (this->*h)(req, w, caller);
          });
  };
  add("GET /api/server/{id}/db/databases", &DatabaseRoutes::handleDbDatabases);
  add("GET /api/server/{id}/db/tables", &DatabaseRoutes::handleDbTables);
  add("GET /api/server/{id}/db/rows", &DatabaseRoutes::handleDbRows);
  add("POST /api/server/{id}/db/query", &DatabaseRoutes::handleDbQuery);
  add("POST /api/server/{id}/db/update", &DatabaseRoutes::handleDbUpdate);
  add("GET /api/server/{id}/db/schema", &DatabaseRoutes::handleDbSchema);
  add("POST /api/server/{id}/db/databases", &DatabaseRoutes::handleDbCreateDatabase);
  add("POST /api/server/{id}/db/databases/drop", &DatabaseRoutes::handleDbDropDatabase);
  add("GET /api/server/{id}/db/users", &DatabaseRoutes::handleDbUsers);
  add("POST /api/server/{id}/db/users", &DatabaseRoutes::handleDbCreateUser);
  add("POST /api/server/{id}/db/users/drop", &DatabaseRoutes::handleDbDropUser);
  add("POST /api/server/{id}/db/users/grant", &DatabaseRoutes::handleDbGrantUser);
}

bool DatabaseRoutes::databaseReady(const Caller& caller, net::ResponseWriter& w, bool owner_only) {
  // Every server of the host reaches the same MySQL server: what goes beyond browsing rows
  // (accounts, whole databases, any statement) stays with the owner.
  if (owner_only && !caller.perms.owner) {
    writeError(w, 403, kOwnerOnly);
    return false;
  }
  if (mysql::runMysqlQuery(w.Ctx(), prefs_, "SELECT 1")) return true;
  std::string client = mysql::mysqlClientPath();
  bool found = client.find_first_of("/\\") != std::string::npos;
  if (found) {
    writeJSON(w, 409,
              {{"error", "MySQL is not running on this machine."}, {"availability", "offline"}});
  } else {
    writeJSON(w, 409,
              {{"error", "The MySQL client is not installed on this machine."},
               {"availability", "client_missing"}});
  }
  return false;
}

bool DatabaseRoutes::databaseReachable(const host::Access& access, const std::string& db,
                                       bool write, const char* invalid, net::ResponseWriter& w) {
  // The system schemas hold every account's password hash and privileges: a shared user never
  // sees them, and nobody edits them cell by cell (a changed privilege takes effect at the next
  // FLUSH PRIVILEGES of any account action).
  switch (mysql::ReachDatabase(prefs_, access.id, db, access.perms.owner,
                               write ? mysql::DatabaseUse::kChange : mysql::DatabaseUse::kRead)) {
    case mysql::DatabaseReach::kGranted:
      return true;
    case mysql::DatabaseReach::kSystemSchema:
      writeError(w, 400, invalid);
      return false;
    case mysql::DatabaseReach::kNotTheServers:
      break;
  }
  writeError(w, 403, "This database does not belong to this server.");
  return false;
}

void DatabaseRoutes::handleDbDatabases(net::Request&, net::ResponseWriter& w,
                                       const Caller& caller) {
  if (!databaseReady(caller, w, false)) return;
  // A shared user learns of the server's own databases only.
  auto shown = [&](const std::string& name) {
    return caller.perms.owner ||
           (!mysql::isSystemSchema(name) && mysql::ServerHasDatabase(prefs_, caller.id, name));
  };
  auto dbs = mysql::runMysqlQuery(w.Ctx(), prefs_, "SHOW DATABASES");
  if (!dbs) return writeError(w, 500, dbs.error().What());
  base::OrderedJson names = base::OrderedJson::array();
  for (const auto& name : firstCells(*dbs)) {
    if (!mysql::isSystemSchema(name) && shown(name)) names.push_back(name);
  }
  base::OrderedJson counts = base::OrderedJson::object();
  auto tables = mysql::runMysqlQuery(
      w.Ctx(), prefs_,
      "SELECT table_schema, COUNT(*) FROM information_schema.tables GROUP BY table_schema");
  if (tables && tables->rows) {
    for (const auto& row : *tables->rows) {
      if (row.size() < 2 || !row[0] || !row[1] || !shown(*row[0])) continue;
      if (auto n = base::ParseInt(*row[1])) counts[*row[0]] = *n;
    }
  }
  writeJSON(w, 200, {{"databases", names}, {"tables", counts}});
}

void DatabaseRoutes::handleDbTables(net::Request& req, net::ResponseWriter& w,
                                    const Caller& caller) {
  if (!databaseReady(caller, w, false)) return;
  std::string db = req.Query("db");
  if (!mysql::isValidIdent(db)) return writeError(w, 400, "Invalid database name.");
  if (!databaseReachable(caller, db, false, "Invalid database name.", w)) return;
  auto r = mysql::runMysqlQuery(w.Ctx(), prefs_, "SHOW TABLES FROM " + backticked(db));
  if (!r) return writeError(w, 500, r.error().What());
  writeJSON(w, 200, {{"tables", base::OrderedJson(firstCells(*r))}});
}

void DatabaseRoutes::handleDbRows(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  if (!databaseReady(caller, w, false)) return;
  std::string db = req.Query("db");
  std::string table = req.Query("table");
  if (!mysql::isValidIdent(db) || !mysql::isValidIdent(table)) {
    return writeError(w, 400, "Invalid identifier.");
  }
  if (!databaseReachable(caller, db, false, "Invalid identifier.", w)) return;
  std::int64_t limit =
      std::clamp<std::int64_t>(mysql::atoiDefault(req.Query("limit"), 100), 1, 500);
  std::int64_t offset = std::max<std::int64_t>(mysql::atoiDefault(req.Query("offset"), 0), 0);
  std::string order;
  if (std::string by = req.Query("orderBy"); mysql::isValidIdent(by)) {
    order = " ORDER BY " + backticked(by) +
            (base::EqualFold(req.Query("dir"), "desc") ? " DESC" : " ASC");
  }
  const Context& ctx = w.Ctx();
  auto page = mysql::runMysqlQuery(ctx, prefs_,
                                   "SELECT * FROM " + tableRef(db, table) + order + " LIMIT " +
                                       std::to_string(limit) + " OFFSET " + std::to_string(offset));
  if (!page) return writeError(w, 500, page.error().What());
  std::int64_t total = -1;
  if (auto count = mysql::runMysqlQuery(ctx, prefs_, "SELECT COUNT(*) FROM " + tableRef(db, table));
      count && count->rows && !count->rows->empty() && !(*count->rows)[0].empty() &&
      (*count->rows)[0][0]) {
    total = base::ParseInt(*(*count->rows)[0][0]).value_or(-1);
  }
  writeJSON(w, 200,
            {{"columns", columnsJson(*page)},
             {"rows", rowsJson(*page)},
             {"limit", limit},
             {"offset", offset},
             {"total", total},
             {"pk", base::OrderedJson(primaryKey(ctx, prefs_, db, table))}});
}

void DatabaseRoutes::handleDbQuery(net::Request& req, net::ResponseWriter& w,
                                   const Caller& caller) {
  if (!databaseReady(caller, w, true)) return;
  const auto body = rawBody(req);
  std::string sql = text(body, "sql");
  if (base::TrimSpace(sql).empty()) return writeError(w, 400, "Empty query.");
  // The database chosen in the page, for statements that name their tables alone.
  const std::string db = text(body, "db");
  if (!db.empty()) {
    if (!mysql::isValidIdent(db)) return writeError(w, 400, "Invalid database name.");
    sql = "USE `" + db + "`;\n" + sql;
  }
  auto r = mysql::runMysqlQuery(w.Ctx(), prefs_, sql, mysql::Sql::kAsWritten);
  if (!r) return writeError(w, 400, r.error().What());
  writeJSON(w, 200, {{"columns", columnsJson(*r)}, {"rows", rowsJson(*r)}});
}

void DatabaseRoutes::handleDbUpdate(net::Request& req, net::ResponseWriter& w,
                                    const Caller& caller) {
  if (!databaseReady(caller, w, false)) return;
  base::Json body = rawBody(req);
  std::string db = text(body, "db"), table = text(body, "table"), column = text(body, "column");
  if (!mysql::isValidIdent(db) || !mysql::isValidIdent(table) || !mysql::isValidIdent(column)) {
    return writeError(w, 400, "Invalid identifier.");
  }
  if (!databaseReachable(caller, db, true, "Invalid identifier.", w)) return;
  auto key = body.find("key");
  if (key == body.end() || !key->is_object() || key->empty()) {
    return writeError(w, 400, "This table has no primary key, so rows can't be edited safely.");
  }
  std::string where;
  for (const auto& [name, v] : key->items()) {
    if (!mysql::isValidIdent(name)) return writeError(w, 400, "Invalid key column.");
    if (!where.empty()) where += " AND ";
    where +=
        backticked(name) + (v.is_null() ? " IS NULL" : " = " + mysql::sqlLiteral(valueText(v)));
  }
  std::optional<std::string> value;
  if (auto it = body.find("value"); it != body.end()) value = valueText(*it);
  // The client does not report matched rows, and a cell set to its own value changes none:
  // a row counts as found when it changed or still matches the key.
  std::string ref = tableRef(db, table);
  std::string sql = "UPDATE " + ref + " SET " + backticked(column) + " = " +
                    mysql::sqlLiteral(value) + " WHERE " + where +
                    " LIMIT 1; SELECT ROW_COUNT() > 0 OR EXISTS(SELECT 1 FROM " + ref + " WHERE " +
                    where + ") AS found";
  auto r = mysql::runMysqlQuery(w.Ctx(), prefs_, sql);
  if (!r) return writeError(w, 400, r.error().What());
  bool found = r->rows && !r->rows->empty() && !(*r->rows)[0].empty() && (*r->rows)[0][0] &&
               *(*r->rows)[0][0] == "1";
  if (!found)
    return writeError(w, 404, "No row matches this key; it may have been changed or deleted.");
  writeOK(w);
}

void DatabaseRoutes::handleDbSchema(net::Request& req, net::ResponseWriter& w,
                                    const Caller& caller) {
  if (!databaseReady(caller, w, false)) return;
  std::string db = req.Query("db");
  if (!mysql::isValidIdent(db)) return writeError(w, 400, "Invalid database name.");
  if (!databaseReachable(caller, db, false, "Invalid database name.", w)) return;
  base::OrderedJson schema = base::OrderedJson::object();
  auto r = mysql::runMysqlQuery(w.Ctx(), prefs_,
                                "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS "
                                "WHERE TABLE_SCHEMA = '" +
                                    mysql::sqlEsc(db) + "' ORDER BY TABLE_NAME, ORDINAL_POSITION");
  if (r && r->columns && r->columns->size() >= 2 && r->rows) {
    for (const auto& row : *r->rows) {
      if (row.size() < 2 || !row[0] || !row[1]) continue;
      auto& cols = schema[*row[0]];
      if (cols.is_null()) cols = base::OrderedJson::array();
      cols.push_back(*row[1]);
    }
  }
  writeJSON(w, 200, {{"schema", std::move(schema)}});
}

void DatabaseRoutes::handleDbCreateDatabase(net::Request& req, net::ResponseWriter& w,
                                            const Caller& caller) {
  if (!databaseReady(caller, w, true)) return;
  std::string name(base::TrimSpace(text(rawBody(req), "name")));
  if (!mysql::isValidIdent(name)) return writeError(w, 400, "Invalid database name.");
  auto r = mysql::runMysqlExec(w.Ctx(), prefs_, "CREATE DATABASE " + backticked(name));
  if (!r) return writeError(w, 400, r.error().What());
  // Made from this server's page: the server's shared users may now reach it.
  std::lock_guard owned(owned_mu_);
  if (auto st = mysql::AddServerDatabase(prefs_, caller.id, name); !st) {
    return writeError(
        w, 500,
        "The database was created, but could not be given to this server: " + st.error().What());
  }
  writeOK(w);
}

void DatabaseRoutes::handleDbDropDatabase(net::Request& req, net::ResponseWriter& w,
                                          const Caller& caller) {
  if (!databaseReady(caller, w, true)) return;
  std::string name(base::TrimSpace(text(rawBody(req), "name")));
  if (!mysql::isValidIdent(name) || mysql::isSystemSchema(name)) {
    return writeError(w, 400, "Invalid database name.");
  }
  auto r = mysql::runMysqlExec(w.Ctx(), prefs_, "DROP DATABASE " + backticked(name));
  if (!r) return writeError(w, 400, r.error().What());
  // A later database of the same name is not the old one's server's.
  std::lock_guard owned(owned_mu_);
  (void)mysql::ForgetServerDatabase(prefs_, name);
  writeOK(w);
}

void DatabaseRoutes::handleDbUsers(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  if (!databaseReady(caller, w, true)) return;
  auto r = mysql::runMysqlQuery(w.Ctx(), prefs_, "SELECT User, Host FROM mysql.user");
  if (!r) return writeError(w, 500, r.error().What());
  base::OrderedJson users = base::OrderedJson::array();
  if (r->rows) {
    for (const auto& row : *r->rows) {
      if (row.size() < 2 || !row[0] || !row[1] || mysql::isProtectedUser(*row[0])) continue;
      users.push_back({{"user", *row[0]}, {"host", *row[1]}});
    }
  }
  writeJSON(w, 200, {{"users", std::move(users)}});
}

void DatabaseRoutes::handleDbCreateUser(net::Request& req, net::ResponseWriter& w,
                                        const Caller& caller) {
  if (!databaseReady(caller, w, true)) return;
  base::Json body = rawBody(req);
  std::string user(base::TrimSpace(text(body, "user")));
  std::string password = text(body, "password");
  if (!mysql::isValidIdent(user)) return writeError(w, 400, "Invalid username.");
  if (password.empty()) return writeError(w, 400, "Password is required.");
  auto r = mysql::runMysqlExec(w.Ctx(), prefs_,
                               "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" +
                                   mysql::sqlEsc(password) + "'; FLUSH PRIVILEGES;");
  if (!r) return writeError(w, 400, r.error().What());
  writeOK(w);
}

void DatabaseRoutes::handleDbDropUser(net::Request& req, net::ResponseWriter& w,
                                      const Caller& caller) {
  if (!databaseReady(caller, w, true)) return;
  base::Json body = rawBody(req);
  std::string user(base::TrimSpace(text(body, "user")));
  std::string host(base::TrimSpace(text(body, "host")));
  if (host.empty()) host = "%";
  if (!mysql::isValidIdent(user) || mysql::isProtectedUser(user) || !mysql::isValidDbHost(host)) {
    return writeError(w, 400, "Invalid user.");
  }
  auto r = mysql::runMysqlExec(w.Ctx(), prefs_,
                               "DROP USER '" + user + "'@'" + host + "'; FLUSH PRIVILEGES;");
  if (!r) return writeError(w, 400, r.error().What());
  writeOK(w);
}

void DatabaseRoutes::handleDbGrantUser(net::Request& req, net::ResponseWriter& w,
                                       const Caller& caller) {
  if (!databaseReady(caller, w, true)) return;
  base::Json body = rawBody(req);
  std::string db(base::TrimSpace(text(body, "db")));
  std::string user(base::TrimSpace(text(body, "user")));
  std::string host(base::TrimSpace(text(body, "host")));
  if (host.empty()) host = "%";
  if (!mysql::isValidIdent(db) || !mysql::isValidIdent(user) || !mysql::isValidDbHost(host)) {
    return writeError(w, 400, "Invalid identifier.");
  }
  std::string privileges;
  if (auto it = body.find("privileges"); it != body.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_string() || !mysql::isGrantablePrivilege(p.get<std::string>())) continue;
      if (!privileges.empty()) privileges += ", ";
      privileges += upper(base::TrimSpace(p.get<std::string>()));
    }
  }
  if (privileges.empty()) return writeError(w, 400, "Select at least one privilege.");
  auto r = mysql::runMysqlExec(w.Ctx(), prefs_,
                               "GRANT " + privileges + " ON " + backticked(db) + ".* TO '" + user +
                                   "'@'" + host + "'; FLUSH PRIVILEGES;");
  if (!r) return writeError(w, 400, r.error().What());
  writeOK(w);
}

}  // namespace kv::webpanel::detail
