// Host metrics: processor, memory, network and disk load of this PC for the console page.
#include "webpanel/detail/panel.h"
#include "webpanel/service.h"

namespace kv::webpanel {

void Service::handleMetrics(net::Request& req, net::ResponseWriter& w) {
  if (!resolveSession(req)) return detail::writeError(w, 401, "Not authenticated.");
  detail::writeError(w, 501, "This part of the web panel is not available in this version yet.");
}

}  // namespace kv::webpanel
