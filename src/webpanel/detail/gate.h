// The gates of the panel's routes: who may call a route, declared where it is registered.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "host/access.h"
#include "net/http_server.h"

namespace kv::webpanel::detail {

// Who may call a route. It is declared where the route is registered; the table checks it
// before the handler runs and answers a refusal itself, so the handler never sees a caller
// that may not call it: 401 "Not authenticated." without a session, "Owner only." for the host
// account's own routes, the Host's refusal for a server the session may not reach, and 403
// with the gate's sentence without the route's permission.
struct RouteGate {
  enum class Scope {
    kSignedIn,       // any panel session
    kHostOwner,      // the host account's session
    kAccountServer,  // a server of the host account the session may reach, wherever it runs
    kServer,         // such a server managed on this PC, with its folder present
  };
  Scope scope = Scope::kSignedIn;
  // The server routes' permission beyond access, and the sentence of its refusal.
  bool host::PanelPerms::*perm = nullptr;
  std::string_view refusal;

  static RouteGate SignedIn() { return {}; }
  static RouteGate HostOwner() { return {.scope = Scope::kHostOwner}; }
  static RouteGate AccountServer() { return {.scope = Scope::kAccountServer}; }
  static RouteGate Server(bool host::PanelPerms::*perm = nullptr, std::string_view refusal = "") {
    return {.scope = Scope::kServer, .perm = perm, .refusal = refusal};
  }
  static RouteGate ServerOwner() { return Server(&host::PanelPerms::owner, "Owner only."); }
  static RouteGate AccountServerOwner() {
    return {
        .scope = Scope::kAccountServer, .perm = &host::PanelPerms::owner, .refusal = "Owner only."};
  }
};

// What a passed gate hands the handler: the session, and for the server gates the server id
// and what the session may do on it. With them the account's generation from before the check,
// for a handler that must refuse once the host account changed while the caller was checked.
struct Caller : host::Access {
  std::uint64_t account_generation = 0;  // 0 without an account client
};
using GatedHandler = std::function<void(net::Request&, net::ResponseWriter&, const Caller& caller)>;

}  // namespace kv::webpanel::detail
