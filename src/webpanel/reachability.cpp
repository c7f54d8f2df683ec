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

PortAccessRoutes::PortAccessRoutes(host::Host& host, std::shared_ptr<platform::FirewallProbe> probe)
    : host_(host), access_(host, std::move(probe)) {}

void PortAccessRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/port-access", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handlePortAccess(req, w, caller); });
  t.Add("POST /api/server/{id}/port-access/firewall", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handlePortFirewall(req, w, caller); });
}

void PortAccessRoutes::handlePortAccess(net::Request&, net::ResponseWriter& w,
                                        const Caller& caller) {
  writeJSON(w, 200, portCheckJson(access_.Check(w.Ctx(), caller.id)));
}

void PortAccessRoutes::handlePortFirewall(net::Request&, net::ResponseWriter& w,
                                          const Caller& caller) {
  // The rule is made only for what a fresh probe finds missing on the running server.
  access_.Invalidate(caller.id);
  auto check = access_.Check(w.Ctx(), caller.id);
  if (host_.IsRunning(caller.id) && check.firewall == "missing_allow") {
    if (host::allowGamePort(access_.Probe(), caller.id, check.port, check.protocol)) {
      access_.Invalidate(caller.id);
      return writeOK(w);
    }
    return writeError(w, 409, "The firewall rule was not created. UAC may have been cancelled.");
  }
  writeError(w, 409, "No missing Windows Firewall allow rule was confirmed.");
}

}  // namespace kv::webpanel::detail
