// The route gates: the request's session, and for the server routes its server id, handed to
// the Host's gates, whose refusals become the panel's JSON errors.
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

std::optional<host::Access> answer(host::Gate gate, net::ResponseWriter& w) {
  if (gate) return std::move(*gate);
  writeError(w, gate.error().status, gate.error().text);
  return std::nullopt;
}

// The Host's gates with the request's session and server id.
std::optional<host::Access> authorizeRequest(host::Host& host, SessionStore& sessions,
                                             net::Request& req, net::ResponseWriter& w) {
  return answer(host.Authorize(w.Ctx(), sessions.Resolve(w.Ctx(), req), req.Param("id")), w);
}

std::optional<host::Access> authorizeAccountRequest(host::Host& host, SessionStore& sessions,
                                                    net::Request& req, net::ResponseWriter& w) {
  return answer(host.AuthorizeAccountServer(w.Ctx(), sessions.Resolve(w.Ctx(), req), req.Param("id")), w);
}

}  // namespace

std::optional<Caller> admitCaller(host::Host& host, SessionStore& sessions, const RouteGate& gate,
                                  net::Request& req, net::ResponseWriter& w) {
  using Scope = RouteGate::Scope;
  const auto& client = host.Client();
  const std::uint64_t generation = client ? client->Generation() : 0;
  std::optional<host::Access> caller;
  switch (gate.scope) {
    case Scope::kSignedIn:
    case Scope::kHostOwner: {
      auto session = sessions.Resolve(w.Ctx(), req);
      if (!session) {
        writeError(w, 401, "Not authenticated.");
        return std::nullopt;
      }
      if (gate.scope == Scope::kHostOwner && !session->is_owner) {
        writeError(w, 403, "Owner only.");
        return std::nullopt;
      }
      caller = host::Access{.session = std::move(*session)};
      break;
    }
    case Scope::kAccountServer:
      caller = authorizeAccountRequest(host, sessions, req, w);
      break;
    case Scope::kServer:
      caller = authorizeRequest(host, sessions, req, w);
      break;
  }
  if (!caller) return std::nullopt;
  if (gate.perm != nullptr && !(caller->perms.*gate.perm)) {
    writeError(w, 403, gate.refusal);
    return std::nullopt;
  }
  Caller admitted{std::move(*caller)};
  admitted.account_generation = generation;
  return admitted;
}

}  // namespace kv::webpanel::detail
