// The fake account API's schedules, server shares and backup uploads.
#include <ctime>

#include "base/strings.h"
#include "platform/timezone.h"
#include "support/fake_account_api.h"

namespace kv::testing {

namespace {

base::Json schedulesBody(const net::Request& req) {
  auto j = base::ParseJson(req.body);
  return j && j->is_object() ? *j : base::Json::object();
}

FakeResponse schedulesUnauthorized() {
  return FakeResponse::Json({{"error", "Unauthorized"}, {"error_code", "unauthorized"}}, 401);
}

std::string schedulesNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm = platform::LocalTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool schedulesOwns(const FakeAccount& a, const base::Json& server_id) {
  for (const auto& s : a.servers) {
    if (s.contains("id") && s["id"] == server_id) return true;
  }
  return false;
}

constexpr const char* kShareFlags[] = {"can_power_actions", "can_send_commands", "can_file_access",
                                       "can_schedules",     "can_plugins",       "can_database",
                                       "can_backups"};

}  // namespace

void FakeAccountAPI::SetBackupStorage(std::string storage_url) {
  std::lock_guard lk(mu_);
  storage_url_ = std::move(storage_url);
}

base::Json FakeAccountAPI::Shares(std::int64_t server_id) const {
  std::lock_guard lk(mu_);
  auto it = shares_.find(server_id);
  return it == shares_.end() ? base::Json::array() : it->second;
}

void FakeAccountAPI::addScheduleRoutes() {
  route("GET", "/api/v1/schedules", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return schedulesUnauthorized();
    std::string server = req.Query("server_id");
    base::Json out = base::Json::array();
    for (const auto& s : a->schedules) {
      if (server.empty() || base::DumpJson(s["server_id"]) == server) out.push_back(s);
    }
    return FakeResponse::Json({{"schedules", out}});
  });

  route("POST", "/api/v1/schedules", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return schedulesUnauthorized();
    auto body = schedulesBody(req);
    if (!body.contains("name") || !body["name"].is_string() || body["name"] == "") {
      return FakeResponse::Json({{"error", "Name is required."}}, 422);
    }
    std::lock_guard lk(mu_);
    base::Json s = body;
    s["id"] = next_schedule_++;
    s["user_id"] = who->id;
    s["created_at"] = schedulesNow();
    findLocked(who->email)->schedules.push_back(s);
    return FakeResponse::Json({{"success", true}, {"id", s["id"]}}, 201);
  });

  route("PUT", "/api/v1/schedules", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return schedulesUnauthorized();
    auto body = schedulesBody(req);
    std::lock_guard lk(mu_);
    for (auto& s : findLocked(who->email)->schedules) {
      if (!body.contains("id") || s["id"] != body["id"]) continue;
      for (const auto& [k, v] : body.items()) {
        if (k != "id") s[k] = v;
      }
      return FakeResponse::Json({{"success", true}});
    }
    return FakeResponse::Json({{"error", "Schedule not found."}}, 404);
  });

  route("DELETE", "/api/v1/schedules", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return schedulesUnauthorized();
    auto body = schedulesBody(req);
    std::lock_guard lk(mu_);
    auto& list = findLocked(who->email)->schedules;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!body.contains("id") || (*it)["id"] != body["id"]) continue;
      list.erase(it);
      return FakeResponse::Json({{"success", true}});
    }
    return FakeResponse::Json({{"error", "Schedule not found."}}, 404);
  });

  route("POST", "/api/v1/servers/share", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return schedulesUnauthorized();
    auto body = schedulesBody(req);
    std::lock_guard lk(mu_);
    if (!body.contains("server_id") || !schedulesOwns(*who, body["server_id"])) {
      return FakeResponse::Json({{"error", "Server not found."}}, 404);
    }
    std::string email = body.value("email", "");
    FakeAccount* target = findLocked(email);
    if (target == nullptr) return FakeResponse::Json({{"error", "User not found."}}, 404);
    if (target->id == who->id) {
      return FakeResponse::Json({{"error", "You cannot share a server with yourself."}}, 422);
    }
    std::int64_t server_id = body["server_id"].get<std::int64_t>();
    // user_id names the account the server is shared with, as shared_user_id does.
    base::Json share = {{"share_id", next_share_++},    {"user_id", target->id},
                        {"shared_user_id", target->id}, {"server_id", server_id},
                        {"email", target->email},       {"created_at", schedulesNow()}};
    for (const char* flag : kShareFlags) share[flag] = body.value(flag, 0);
    auto& list = shares_[server_id];
    if (!list.is_array()) list = base::Json::array();
    list.push_back(share);
    for (const auto& s : who->servers) {
      if (s["id"] != body["server_id"]) continue;
      base::Json shared = s;
      shared["role"] = "shared";
      target->shared_servers.push_back(shared);
    }
    return FakeResponse::Json({{"success", true}, {"share_id", share["share_id"]}});
  });

  route("PUT", "/api/v1/servers/share", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return schedulesUnauthorized();
    auto body = schedulesBody(req);
    std::lock_guard lk(mu_);
    for (auto& [server_id, list] : shares_) {
      for (auto& share : list) {
        if (!body.contains("share_id") || share["share_id"] != body["share_id"]) continue;
        if (!schedulesOwns(*who, server_id)) break;
        for (const char* flag : kShareFlags) share[flag] = body.value(flag, 0);
        return FakeResponse::Json({{"success", true}});
      }
    }
    return FakeResponse::Json({{"error", "Share not found."}}, 404);
  });

  route("POST", "/api/v1/servers/unshare", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return schedulesUnauthorized();
    auto body = schedulesBody(req);
    std::lock_guard lk(mu_);
    for (auto& [server_id, list] : shares_) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (!body.contains("share_id") || (*it)["share_id"] != body["share_id"]) continue;
        if (!schedulesOwns(*who, server_id)) break;
        if (FakeAccount* target = findByIDLocked((*it)["shared_user_id"].get<std::int64_t>())) {
          auto& shared = target->shared_servers;
          for (auto s = shared.begin(); s != shared.end(); ++s) {
            if ((*s)["id"] == server_id) {
              shared.erase(s);
              break;
            }
          }
        }
        list.erase(it);
        return FakeResponse::Json({{"success", true}});
      }
    }
    return FakeResponse::Json({{"error", "Share not found."}}, 404);
  });

  route("POST", "/api/v1/backups/uploads", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return schedulesUnauthorized();
    std::lock_guard lk(mu_);
    if (storage_url_.empty()) return FakeResponse::Json({{"error", "Storage unavailable."}}, 503);
    std::int64_t id = next_upload_++;
    auto body = schedulesBody(req);
    std::string server;
    if (body.contains("server_id")) server = base::DumpJson(body["server_id"]);
    uploads_[id] = {{"server_id", server},
                    {"file_name", body.value("file_name", "backup.zip")},
                    {"size_bytes", body.value("size_bytes", std::int64_t{0})},
                    {"email", who->email}};
    return FakeResponse::Json({{"success", true},
                               {"file_id", id},
                               {"upload_url", storage_url_ + "/upload/" + std::to_string(id)},
                               {"method", "PUT"},
                               {"headers", {{"Content-Type", "application/zip"}}}});
  });

  route("POST", "/api/v1/backups/uploads/{id}/complete", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return schedulesUnauthorized();
    auto id = base::ParseInt(req.Param("id"));
    std::lock_guard lk(mu_);
    FakeAccount* a = findLocked(who->email);
    a->completed_uploads.push_back(id.value_or(0));
    auto up = uploads_.find(id.value_or(0));
    if (up != uploads_.end() && up->second["email"] == who->email) {
      std::string now = schedulesNow();
      a->backup_files.push_back({{"id", up->first},
                                 {"server_id", up->second["server_id"]},
                                 {"file_name", up->second["file_name"]},
                                 {"size_bytes", up->second["size_bytes"]},
                                 {"status", "completed"},
                                 {"backup_type", "manual"},
                                 {"uploaded_at", now},
                                 {"created_at", now}});
      uploads_.erase(up);
    }
    return FakeResponse::Json({{"success", true}});
  });
}

std::string FakeAccountAPI::StoredBackup(std::int64_t file_id) const {
  std::lock_guard lk(mu_);
  auto it = stored_backups_.find(file_id);
  return it == stored_backups_.end() ? "" : it->second;
}

std::int64_t FakeAccountAPI::AddBackup(const std::string& email, const std::string& server_id,
                                       const std::string& file_name, std::string bytes) {
  std::lock_guard lk(mu_);
  std::int64_t id = next_upload_++;
  std::string now = schedulesNow();
  if (FakeAccount* a = findLocked(email)) {
    a->backup_files.push_back({{"id", id},
                               {"server_id", server_id},
                               {"file_name", file_name},
                               {"size_bytes", bytes.size()},
                               {"status", "completed"},
                               {"backup_type", "manual"},
                               {"uploaded_at", now},
                               {"created_at", now}});
  }
  stored_backups_[id] = std::move(bytes);
  return id;
}

void FakeAccountAPI::EnableBackupFiles() {
  {
    std::lock_guard lk(mu_);
    if (storage_url_.empty()) storage_url_ = URL() + "/storage";
  }
  http_.Route("PUT /storage/upload/{id}", [this](net::Request& req) {
    std::lock_guard lk(mu_);
    stored_backups_[base::ParseInt(req.Param("id")).value_or(0)] = req.body;
    return FakeResponse{.status = 200};
  });
  http_.Route("GET /storage/download/{id}", [this](net::Request& req) {
    std::lock_guard lk(mu_);
    auto it = stored_backups_.find(base::ParseInt(req.Param("id")).value_or(0));
    if (it == stored_backups_.end()) return FakeResponse{.status = 404, .body = "NoSuchKey"};
    return FakeResponse{200, it->second, {{"Content-Type", "application/zip"}}};
  });

  route("GET", "/api/v1/backups/files", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return schedulesUnauthorized();
    std::string server = req.Query("server_id");
    base::Json out = base::Json::array();
    for (const auto& f : who->backup_files) {
      std::string of = f.value("server_id", "");
      if (server.empty() || of.empty() || of == server) out.push_back(f);
    }
    return FakeResponse::Json({{"success", true}, {"files", out}});
  });

  route("GET", "/api/v1/backups/quota", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return schedulesUnauthorized();
    if (!who->backup_quota.is_null()) return FakeResponse::Json(who->backup_quota);
    constexpr std::int64_t kQuota = 5LL * 1024 * 1024 * 1024;
    std::int64_t used = 0;
    for (const auto& f : who->backup_files) used += f.value("size_bytes", std::int64_t{0});
    return FakeResponse::Json(
        {{"success", true},
         {"access", {{"can_read", true}, {"can_upload", true}, {"mode", "full"}}},
         {"quota",
          {{"configured", true},
           {"quota_gb", 5},
           {"quota_bytes", kQuota},
           {"used_bytes", used},
           {"remaining_bytes", kQuota - used},
           {"used_percent", 100.0 * static_cast<double>(used) / static_cast<double>(kQuota)}}}});
  });

  // The account's file of that id with its storage address, or the service's 404.
  auto fileReply = [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return schedulesUnauthorized();
    auto id = base::ParseInt(req.Param("id")).value_or(0);
    for (const auto& f : who->backup_files) {
      if (f.value("id", std::int64_t{-1}) != id) continue;
      std::lock_guard lk(mu_);
      return FakeResponse::Json(
          {{"success", true},
           {"file", f},
           {"download_url", storage_url_ + "/download/" + std::to_string(id)}});
    }
    return FakeResponse::Json({{"error", "Backup not found."}}, 404);
  };
  route("POST", "/api/v1/backups/files/{id}/restore", fileReply);
  route("GET", "/api/v1/backups/files/{id}/download", fileReply);

  route("DELETE", "/api/v1/backups/files/{id}", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return schedulesUnauthorized();
    auto id = base::ParseInt(req.Param("id")).value_or(0);
    std::lock_guard lk(mu_);
    auto& files = findLocked(who->email)->backup_files;
    for (auto it = files.begin(); it != files.end(); ++it) {
      if (it->value("id", std::int64_t{-1}) != id) continue;
      files.erase(it);
      stored_backups_.erase(id);
      return FakeResponse::Json({{"success", true}});
    }
    return FakeResponse::Json({{"error", "Backup not found."}}, 404);
  });
}

}  // namespace kv::testing
