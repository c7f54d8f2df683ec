#include "mysql/server_databases.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "mysql/sql.h"
#include "session/store.h"

namespace kv::mysql {

namespace {

base::Json loadServerDatabases(const session::Store& store,
                               const char* pref = kServerDatabasesPref) {
  auto text = store.GetPref(pref, "");
  if (!text || text->empty()) return base::Json::object();
  auto j = base::Json::parse(*text, nullptr, false);
  return j.is_object() ? j : base::Json::object();
}

Status saveServerDatabases(const session::Store& store, const base::Json& j,
                           const char* pref = kServerDatabasesPref) {
  return store.SetPrefs({{pref, j.dump()}});
}

bool sameDatabaseName(std::string_view a, std::string_view b) {
#ifdef _WIN32
  // MySQL on Windows folds database names to lower case.
  return base::EqualFold(a, b);
#else
  return a == b;
#endif
}

std::vector<std::string> namesOf(const base::Json& j, std::int64_t server_id) {
  std::vector<std::string> out;
  auto it = j.find(std::to_string(server_id));
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& name : *it) {
    if (name.is_string()) out.push_back(name.get<std::string>());
  }
  return out;
}

Status addName(const session::Store& store, const char* pref, std::int64_t server_id,
               const std::string& name) {
  if (server_id <= 0) return Fail("invalid server id");
  base::Json j = loadServerDatabases(store, pref);
  base::Json& list = j[std::to_string(server_id)];
  if (!list.is_array()) list = base::Json::array();
  for (const auto& n : list) {
    if (n.is_string() && n.get<std::string>() == name) return Ok();
  }
  list.push_back(name);
  return saveServerDatabases(store, j, pref);
}

}  // namespace

std::vector<std::string> ServerDatabases(const session::Store& store, std::int64_t server_id) {
  return namesOf(loadServerDatabases(store), server_id);
}

bool ServerHasDatabase(const session::Store& store, std::int64_t server_id, std::string_view name) {
  for (const auto& n : ServerDatabases(store, server_id)) {
    if (sameDatabaseName(n, name)) return true;
  }
  return false;
}

Status AddServerDatabase(const session::Store& store, std::int64_t server_id,
                         const std::string& name) {
  return addName(store, kServerDatabasesPref, server_id, name);
}

Status ForgetServerDatabase(const session::Store& store, const std::string& name) {
  base::Json j = loadServerDatabases(store);
  bool changed = false;
  for (auto& [id, list] : j.items()) {
    if (!list.is_array()) continue;
    auto before = list.size();
    list.erase(std::remove(list.begin(), list.end(), base::Json(name)), list.end());
    changed = changed || list.size() != before;
  }
  return changed ? saveServerDatabases(store, j) : Ok();
}

DatabaseReach ReachDatabase(const session::Store& store, std::int64_t server_id,
                            std::string_view name, bool owner, DatabaseUse use) {
  if (isSystemSchema(name) && (use != DatabaseUse::kRead || !owner)) {
    return DatabaseReach::kSystemSchema;
  }
  if (!owner && !ServerHasDatabase(store, server_id, name)) return DatabaseReach::kNotTheServers;
  return DatabaseReach::kGranted;
}

Status AllowScheduledDump(const session::Store& store, std::int64_t server_id,
                          const std::string& name) {
  return addName(store, kScheduledDumpsPref, server_id, name);
}

bool ScheduledDumpAllowed(const session::Store& store, std::int64_t server_id,
                          std::string_view name) {
  if (ReachDatabase(store, server_id, name, false, DatabaseUse::kCopyOut) ==
      DatabaseReach::kGranted) {
    return true;
  }
  if (isSystemSchema(name)) return false;
  for (const auto& n : namesOf(loadServerDatabases(store, kScheduledDumpsPref), server_id)) {
    if (sameDatabaseName(n, name)) return true;
  }
  return false;
}

}  // namespace kv::mysql
