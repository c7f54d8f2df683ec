// Host metrics: processor, memory, network and disk load of this PC for the console page.
#include "webpanel/detail/metrics.h"

#include "webpanel/detail/panel.h"
#include "webpanel/service.h"

namespace kv::webpanel {

// Every signed-in panel user may watch the host's load; the figures are not per server.
void Service::handleMetrics(net::Request& req, net::ResponseWriter& w) {
  auto session = resolveSession(req);
  if (!session) return detail::writeError(w, 401, "Not authenticated.");
  auto& sampler = detail::metricsSampler();
  sampler.ensureStarted();
  detail::MetricsSnapshot snap = sampler.snapshot();
  snap.stats = {.cpu = generalBoolean(*session, "console_stat_cpu"),
                .ram = generalBoolean(*session, "console_stat_ram"),
                .network = generalBoolean(*session, "console_stat_network"),
                .disk = generalBoolean(*session, "console_stat_disk")};
  detail::writeJSON(w, 200, snap.ToJson());
}

}  // namespace kv::webpanel
