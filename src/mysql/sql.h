// Checks and quoting for every name and value that goes into a statement built from request
// data, and the fixed name tables of the database manager. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::mysql {

// Schemas that no listing shows and that are never dropped (compared lower-cased).
inline constexpr std::array<std::string_view, 4> systemSchemas = {"information_schema", "mysql",
                                                                  "performance_schema", "sys"};
// The privileges a grant accepts, in upper case.
inline constexpr std::array<std::string_view, 9> grantablePrivileges = {
    "ALL PRIVILEGES", "SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "INDEX"};
// Accounts that the account list hides and that are never dropped (compared lower-cased):
// MySQL's and MariaDB's own ("mariadb.sys" owns system views, "PUBLIC" is MariaDB's role of
// every account) and the distribution's maintenance account.
inline constexpr std::array<std::string_view, 7> protectedUsers = {
    "root",         "mysql.sys",        "mysql.session", "mysql.infoschema",
    "mariadb.sys", "debian-sys-maint", "public"};

bool isSystemSchema(std::string_view name);
// `privilege` as the request gave it: surrounding blanks and letter case do not matter.
bool isGrantablePrivilege(std::string_view privilege);
bool isProtectedUser(std::string_view name);

// A database, table, column or account name: 1 to 64 bytes of A-Z, a-z, 0-9, _ and $.
bool isValidIdent(std::string_view s);
// The host part of an account: 1 to 64 bytes of A-Z, a-z, 0-9, _, ., % and -.
bool isValidDbHost(std::string_view s);

// `s` escaped for use between single quotes: backslash, NUL and the single quote. Relies on
// backslash escapes, which kSessionSqlMode guarantees for the statement's session.
std::string sqlEsc(std::string_view s);
// NULL for no value; otherwise the value's text (a string, a number's digits as written, true
// or false) as a quoted string literal.
std::string sqlLiteral(const std::optional<std::string>& value);

// The trimmed text as an optionally signed decimal 64-bit integer; `def` for anything else.
std::int64_t atoiDefault(std::string_view text, std::int64_t def);

// Sent ahead of every statement built here: a server or account configured with
// NO_BACKSLASH_ESCAPES would otherwise read sqlEsc's escapes as plain backslashes. On the
// statement's own line, so that the client's error messages keep their line numbers.
inline constexpr std::string_view kSessionSqlMode =
    "SET SESSION sql_mode = REPLACE(REPLACE(REPLACE(@@SESSION.sql_mode, "
    "'NO_BACKSLASH_ESCAPES,', ''), ',NO_BACKSLASH_ESCAPES', ''), 'NO_BACKSLASH_ESCAPES', ''); ";

}  // namespace kv::mysql
