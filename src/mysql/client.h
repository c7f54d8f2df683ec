// Runs of the host's MySQL command-line client, the program's only way to MySQL.
//
// Every run starts one client process, hands it the SQL on standard input and waits for it.
// The password reaches the client through an option file readable only by this user, made for
// the run and removed after it, never through the command line or the environment. Runs read
// the connection settings afresh, share nothing, and may be made from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mysql/output.h"
#include "session/store.h"

namespace kv::mysql {

// Preferences of the connection, read from the store on every run.
inline constexpr std::string_view kUserPref = "mysql_manager_user";  // default "root"
// The password is the protected secret "mysql_manager_password": session::SaveMySQLPassword.
inline constexpr std::string_view kTimeoutPref = "mysql_client_timeout";  // seconds, default 60
// Where the server is: its socket (or, on Windows, named pipe) when one is set, else the host
// (the client's default host when empty) and port.
inline constexpr std::string_view kSocketPref = "mysql_manager_socket";  // default ""
inline constexpr std::string_view kHostPref = "mysql_manager_host";      // default ""
inline constexpr std::string_view kPortPref = "mysql_manager_port";      // default 3306

inline constexpr int kDefaultPort = 3306;
// A run whose output (standard output and error together) passes this is stopped.
inline constexpr std::size_t kOutputCap = std::size_t{64} << 20;

struct ClientSettings {
  std::string user = "root";
  std::string password;  // "" gives the client no password at all
  std::chrono::seconds timeout{60};
  std::string socket;  // the server's socket; when set the client connects through it alone
  std::string host;    // "" is the client's own default host
  int port = kDefaultPort;

  // The stored settings; an error only when the preference file cannot be read.
  static Result<ClientSettings> Load(const session::Store& store);
  // The client's connection arguments: "-u" and the user, then "--protocol=SOCKET" and
  // "--socket=<socket>" when a socket is set; else "--host=<host>" when one is set and
  // "--port=<port>".
  std::vector<std::string> ConnectionArgs() const;
};

// The checks of the settings form: a user name of 1 to 80 characters without control
// characters; a socket that is empty or an absolute path; a host that is empty or made of
// letters, digits, ".", "-", "_" and ":" (at most 255); a port from 1 to 65535. Each gives a
// sentence for the user when it fails.
Status ValidateConnection(const ClientSettings& s);

// A run past its time-out, or whose output passed kOutputCap, was stopped with one of these.
inline constexpr ErrorKind ErrClientTimeout{"MySQL client timed out"};
inline constexpr ErrorKind ErrClientOutputCap{"MySQL client output too large"};

// What a statement is: one put together by this program from checked names and escaped
// values, which the run gives the session settings it relies on (kSessionSqlMode); or SQL as
// the user wrote it, which runs unchanged.
enum class Sql { kBuilt, kAsWritten };

// The query form: the client's XML output read into columns and rows. On failure the error's
// text is the client's standard error, trimmed, word for word (or, when that is empty, why the
// run failed: the start failure, the exit status, the time-out or the output cap).
Result<QueryResult> runMysqlQuery(const Context& ctx, const session::Store& store,
                                  std::string_view sql, Sql kind = Sql::kBuilt);
// The execute form: the client's standard output, trimmed. Failures as in runMysqlQuery.
Result<std::string> runMysqlExec(const Context& ctx, const session::Store& store,
                                 std::string_view sql, Sql kind = Sql::kBuilt);

// The host's databases without the system schemas, in the server's order; empty when the
// server or the client cannot be reached. Never fails.
std::vector<std::string> ListDatabases(const Context& ctx, const session::Store& store);

// The client to run: on Windows mysql.exe of the installation findWindowsMySQLDir finds; here
// `mariadb` or `mysql` found on PATH. With none found, the bare name, whose start then fails.
std::string mysqlClientPath();

// What findWindowsMySQLDir looks at, so that it can be tried on any folder tree.
struct WindowsFolders {
  struct Entry {
    std::string name;
    bool is_dir = false;
  };
  // An environment variable, or nothing when unset.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // A folder's entries in any order, or nothing when it cannot be listed.
  std::function<std::optional<std::vector<Entry>>(const std::string&)> list;
  // Whether anything exists at the path.
  std::function<bool(const std::string&)> exists;
};
// The real environment and file system.
WindowsFolders systemWindowsFolders();
// The MySQL Server installation under %ProgramFiles%\MySQL, else %ProgramFiles(x86)%\MySQL:
// the first folder in byte order whose name begins with "MySQL Server" and whose bin folder
// holds mysql.exe. "" when there is none.
std::string findWindowsMySQLDir(const WindowsFolders& folders);

// The dump program: on Windows mysqldump.exe of the installation findWindowsMySQLDir finds;
// here `mariadb-dump` or `mysqldump` found on PATH (the bare name when neither is).
std::string mysqlDumpPath();
// Dumps `database` (a name isValidIdent accepts, else "invalid database name") with its
// routines and triggers, in one transaction, into `out_path` (created or truncated, owner-only),
// under the login of the MySQL manager (user preference, password through an option file).
// On failure the dump program's standard error, trimmed, else why its run failed.
Status DumpDatabase(const Context& ctx, const session::Store& store, std::string_view database,
                    const std::string& out_path);

}  // namespace kv::mysql
