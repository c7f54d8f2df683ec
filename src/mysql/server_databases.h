// Which databases of the host's one MySQL server belong to which game server: those the owner
// made from that server's database page. A shared user with the database permission reaches
// only these; the owner reaches them all. Kept in the preferences of this PC (never in the
// server folder, which users with file access can change).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session/store.h"

namespace kv::mysql {

// The preference holding {"<server id>": ["name", ...], ...}.
inline constexpr char kServerDatabasesPref[] = "mysql_server_databases";

// The databases given to the server, in the order they were made; empty when none or when the
// record cannot be read.
std::vector<std::string> ServerDatabases(const session::Store& store, std::int64_t server_id);
// Whether `name` is one of the server's databases, compared as MySQL compares database names
// on this system (exactly here; without letter case on Windows).
bool ServerHasDatabase(const session::Store& store, std::int64_t server_id, std::string_view name);
// Gives the database to the server. Callers serialise changes of the record.
Status AddServerDatabase(const session::Store& store, std::int64_t server_id,
                         const std::string& name);
// Takes a dropped database away from every server. Callers serialise changes of the record.
Status ForgetServerDatabase(const session::Store& store, const std::string& name);

// The preference holding {"<server id>": ["name", ...], ...}: the databases outside the
// server's own that its owner chose for the server's scheduled backups.
inline constexpr char kScheduledDumpsPref[] = "mysql_scheduled_dumps";

// How a server's page uses a database.
enum class DatabaseUse {
  kRead,     // browse rows and tables
  kChange,   // edit cells
  kCopyOut,  // dump the whole database into a file (a backup)
};

enum class DatabaseReach {
  kGranted,
  // One of MySQL's own schemas: they hold every account's password hash and privileges, so
  // only the owner reads them, and nobody changes or dumps them.
  kSystemSchema,
  // A shared user reaches the server's own databases only.
  kNotTheServers,
};

// The one rule for every route and run that reaches a database from a server's page.
DatabaseReach ReachDatabase(const session::Store& store, std::int64_t server_id,
                            std::string_view name, bool owner, DatabaseUse use);

// The owner chose `name` for the scheduled backups of the server: a scheduled run may dump it
// although it is not one of the server's own. Callers serialise changes of the record.
Status AllowScheduledDump(const session::Store& store, std::int64_t server_id,
                          const std::string& name);
// Whether a scheduled backup of the server may dump `name`, whoever wrote the schedule: one of
// the server's own databases, or one its owner chose (a schedule written by a shared user
// before this rule held names anything).
bool ScheduledDumpAllowed(const session::Store& store, std::int64_t server_id,
                          std::string_view name);

}  // namespace kv::mysql
