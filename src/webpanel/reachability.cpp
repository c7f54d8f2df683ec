// Reachability publishing: where the panel can be reached from outside, written into each of
// this PC's server records of the account.
#include "webpanel/service.h"

namespace kv::webpanel {

std::string Service::RemoteURL() const {
  bool tunnel = webpanelTunnelActive();
  std::lock_guard lk(mu_);
  return !tunnel_url_.empty() && tunnel ? tunnel_url_ : public_url_;
}

void Service::PublishReachability() { publishReachability(Context::Background()); }

void Service::publishReachability(const Context&) {}

std::string Service::resolveWebpanelTunnelURL(const Context&) { return ""; }

bool Service::webpanelTunnelActive() const { return false; }

}  // namespace kv::webpanel
