// The daemon's service tunnels: the restore loop, the start of one service-tunnel connector
// and the tunnel actions of the control channel.
#include "webpanel/service.h"

namespace kv::webpanel {

void Service::RestoreDaemonTunnels(const Context& ctx) { ctx.Wait(); }

Status Service::restoreServiceTunnelScoped(const Context&, const std::string&, bool,
                                           const TunnelStartRunner&) {
  return Fail("service tunnel is not registered to this host");
}

Status Service::daemonTunnelAction(const Context&, const std::string&, const std::string&) {
  return Fail("unknown tunnel action");
}

}  // namespace kv::webpanel
