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

}  // namespace kv::mysql
