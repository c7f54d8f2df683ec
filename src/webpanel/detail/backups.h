// A server's backups in the account's cloud storage (backups.cpp): the list, the quota, a new
// backup of the server folder, a download address, a restore into the stopped server and a
// delete. The archives pass through the system's temporary folder, each made there under a
// name of its own (never over an existing file), readable by this user alone, and removed when
// the request ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/cloud.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"

namespace kv::webpanel::detail {

class RouteTable;

// The name a new cloud backup is uploaded under: the server's name with every character other
// than ASCII letters, digits, "_" and "-" turned into one "_" ("server" when empty), "_", and
// `local` as YYYYMMDD_hhmmss, then ".zip".
std::string cloudBackupName(std::string_view server_name, const std::tm& local);

// {"id", "name", "size", "type", "status", "created" (created_at, else uploaded_at)}.
base::OrderedJson backupJson(const api::BackupFileInfo& f);

// Whether the listed backup is one the caller may act on from this server's page: it names this
// server, or names none and the caller is the owner (an unassigned backup may hold any of the
// owner's servers, so a user the server is shared with never reaches it).
bool backupBelongsHere(const api::BackupFileInfo& f, std::int64_t server_id, bool owner);

// GETs `url` into the file at `path`, which this user alone may read. Anything but 200 fails
// with "download failed: HTTP <status>"; the whole transfer may take `timeout`.
Status downloadBackupTo(const Context& ctx, const std::string& url, const std::string& path,
                        std::chrono::milliseconds timeout);

// One archive of a server's local backup folders: `folder` is "manual" (made by hand) or
// "scheduled"; `name` must be a single ".zip" file name in it.
struct LocalBackupRef {
  std::string folder;
  std::string name;
};
// The reference when both parts are acceptable (no separators, no "." or "..", a ".zip" name).
std::optional<LocalBackupRef> localBackupRef(std::string_view folder, std::string_view name);

class BackupRoutes {
 public:
  // `complete_retry_step`: the pause after a completion that found the upload not yet there,
  // times the attempts made so far.
  BackupRoutes(host::Host& host, std::chrono::milliseconds complete_retry_step);
  void Register(RouteTable& t);

 private:
  void handleBackupsList(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBackupsQuota(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBackupCreate(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBackupDownload(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBackupRestore(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBackupDelete(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  // The {fileId} of the request when that backup is the server's; else the reply is written.
  std::optional<std::int64_t> authorizeBackupFile(const host::Access& access, net::Request& req,
                                                  net::ResponseWriter& w);
  // The catalogue entry's folder, or nothing (with the 409 written).
  std::optional<api::Server> serverWithPath(std::int64_t id, net::ResponseWriter& w);

  // The backups kept on this PC (backups_local.cpp), in the server's own backup folders.
  void handleLocalList(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleLocalCreate(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleLocalDownload(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleLocalRestore(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleLocalDelete(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void registerLocal(RouteTable& t, const RouteGate& gate);

  host::Host& host_;
  const std::chrono::milliseconds complete_retry_step_;
  // Servers with a local backup being made: one at a time each, so that repeated clicks (or a
  // shared user) cannot start archive after archive on this PC's disk.
  std::mutex local_mu_;
  std::set<std::int64_t> local_making_;
};

}  // namespace kv::webpanel::detail
