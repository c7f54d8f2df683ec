// Whether players reach a server's game port from the internet, for the owner's panel, and the
// Windows Firewall rule that lets the port in, made through the system's consent prompt.
#include "webpanel/detail/reachability.h"

#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

base::OrderedJson portCheckJson(const api::GamePortCheck& c) {
  base::OrderedJson out = base::OrderedJson::object();
  if (!c.address.empty()) out["address"] = c.address;
  out["status"] = c.status;
  out["reason"] = c.reason;
  out["firewall"] = c.firewall;
  out["protocol"] = c.protocol;
  out["port"] = c.port;
  return out;
}

PortAccessRoutes::PortAccessRoutes(host::Host& host, SessionStore& sessions,
                                   std::shared_ptr<platform::FirewallProbe> probe)
    : host_(host), sessions_(sessions), access_(host, std::move(probe)) {}

void PortAccessRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/port-access",
        [this](auto& req, auto& w) { handlePortAccess(req, w); });
  t.Add("POST /api/server/{id}/port-access/firewall",
        [this](auto& req, auto& w) { handlePortFirewall(req, w); });
}

void PortAccessRoutes::handlePortAccess(net::Request& req, net::ResponseWriter& w) {
  auto access = authorizeOwnerRequest(host_, sessions_, req, w);
  if (!access) return;
  writeJSON(w, 200, portCheckJson(access_.Check(w.Ctx(), access->id)));
}

void PortAccessRoutes::handlePortFirewall(net::Request& req, net::ResponseWriter& w) {
  auto access = authorizeOwnerRequest(host_, sessions_, req, w);
  if (!access) return;
  // The rule is made only for what a fresh probe finds missing on the running server.
  access_.Invalidate(access->id);
  auto check = access_.Check(w.Ctx(), access->id);
  if (host_.IsRunning(access->id) && check.firewall == "missing_allow") {
    if (host::allowGamePort(access_.Probe(), access->id, check.port, check.protocol)) {
      access_.Invalidate(access->id);
      return writeOK(w);
    }
    return writeError(w, 409, "The firewall rule was not created. UAC may have been cancelled.");
  }
  writeError(w, 409, "No missing Windows Firewall allow rule was confirmed.");
}

}  // namespace kv::webpanel::detail
