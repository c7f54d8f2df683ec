// Deleting a server from the account and, for a server of this PC, its processes and its folder.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "local/delete.h"

namespace kv::api {
class Client;
struct Server;
}  // namespace kv::api
namespace kv::local {
class Manager;
}

namespace kv::host {

// A server of this PC (no device, or this one) is stopped and marked offline with the account
// first; then the account deletes it, and the runtime forgets it and deletes its folder. An
// error means the account still has the server.
Result<local::ServerDeletion> DeleteServer(const Context& ctx, api::Client& client,
                                           local::Manager& manager, const api::Server& server);

}  // namespace kv::host
