// Deleting a server: from the account, and for a server of this PC also its processes and its
// folder. The account deletion is the point of no return; before it every refusal leaves the
// server as it was (possibly stopped), after it failures are reported but undo nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kv::api {
class Client;
struct Server;
}  // namespace kv::api

namespace kv::local {

class Manager;

struct ServerDeletion {
  bool removed = false;               // the server folder is gone
  std::optional<Error> folder_error;  // why the folder was not deleted
};

// Deletes the server. In client mode the daemon does it (the manager's delete delegate). An
// error means the account still has the server.
Result<ServerDeletion> DeleteServer(const Context& ctx, api::Client& client, Manager& manager,
                                    const api::Server& server);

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
