// Deleting a server: for a server of this PC its processes and its folder, around the account's
// deletion, which the caller makes. The account deletion is the point of no return; before it
// every refusal leaves the server as it was (possibly stopped), after it failures are reported
// but undo nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kv::api {
struct Server;
}  // namespace kv::api

namespace kv::local {

class Manager;

struct ServerDeletion {
  bool removed = false;               // the server folder is gone
  std::optional<Error> folder_error;  // why the folder was not deleted
};

// The account's part of a deletion: for a server of this PC (`here`) it runs once the server
// is stopped, with its start, stop and restart held off. An error keeps the server.
using AccountDeletion = std::function<Status(bool here)>;

// Deletes the server; `here`: it is this PC's, so its processes stop first and its record and
// folder go once the account has let it go. An error means the account still has the server.
Result<ServerDeletion> DeleteServer(Manager& manager, const api::Server& server, bool here,
                                    const AccountDeletion& account);

// The cleaned absolute path, unless deleting it recursively could reach a drive, the home
// folder, the program's own folders or anything through a link.
Result<std::string> validateDeletePath(const std::string& path);
// Whether `path` is `root` or lies inside it (both absolute and clean).
bool deletePathContains(const std::string& root, const std::string& path);
// Whether the program may delete the (clean, absolute) server folder of server `server_id` and
// stop what runs from it: one whose .kestrova.json names this server; otherwise (no server named
// there) one inside the base folder of new servers, or one with a start script in a form the
// installers write. A folder that names another server, or holds a user's own scripts, is kept.
// A folder that is gone passes.
bool deletionConfined(const std::string& clean, std::int64_t server_id);
// Deletes a server folder, retrying while something still holds it.
Status DeleteServerFiles(const std::string& path);
// Deletes `path` depth first, giving the owner the rights it needs; links are removed, never
// followed.
Status removeServerTree(const std::string& path);

}  // namespace kv::local
