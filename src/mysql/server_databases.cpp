#include "mysql/server_databases.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "session/store.h"

namespace kv::mysql {

namespace {

base::Json loadServerDatabases(const session::Store& store) {
  auto text = store.GetPref(kServerDatabasesPref, "");
  if (!text || text->empty()) return base::Json::object();
  auto j = base::Json::parse(*text, nullptr, false);
  return j.is_object() ? j : base::Json::object();
}

Status saveServerDatabases(const session::Store& store, const base::Json& j) {
  return store.SetPrefs({{kServerDatabasesPref, j.dump()}});
}

}  // namespace

std::vector<std::string> ServerDatabases(const session::Store& store, std::int64_t server_id) {
  std::vector<std::string> out;
  base::Json j = loadServerDatabases(store);
  auto it = j.find(std::to_string(server_id));
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& name : *it) {
    if (name.is_string()) out.push_back(name.get<std::string>());
  }
  return out;
}

bool ServerHasDatabase(const session::Store& store, std::int64_t server_id, std::string_view name) {
  for (const auto& n : ServerDatabases(store, server_id)) {
#ifdef _WIN32
    // MySQL on Windows folds database names to lower case.
    if (base::EqualFold(n, name)) return true;
#else
    if (n == name) return true;
#endif
  }
  return false;
}

Status AddServerDatabase(const session::Store& store, std::int64_t server_id,
                         const std::string& name) {
  if (server_id <= 0) return Fail("invalid server id");
  base::Json j = loadServerDatabases(store);
  base::Json& list = j[std::to_string(server_id)];
  if (!list.is_array()) list = base::Json::array();
  for (const auto& n : list) {
    if (n.is_string() && n.get<std::string>() == name) return Ok();
  }
  list.push_back(name);
  return saveServerDatabases(store, j);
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

}  // namespace kv::mysql
