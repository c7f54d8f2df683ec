// Host metrics: processor, memory, network and disk load of this PC for the console page.
#include "webpanel/detail/general_settings.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

MetricsRoutes::MetricsRoutes(SessionStore& sessions)
    : sessions_(sessions), sampler_(MetricsSources::System()) {}

void MetricsRoutes::Register(RouteTable& t) {
  t.Add("GET /api/metrics", [this](auto& req, auto& w) { handleMetrics(req, w); });
}

// Every signed-in panel user may watch the host's load; the figures are not per server.
void MetricsRoutes::handleMetrics(net::Request& req, net::ResponseWriter& w) {
  auto session = sessions_.Resolve(req);
  if (!session) return writeError(w, 401, "Not authenticated.");
  sampler_.ensureStarted();
  MetricsSnapshot snap = sampler_.snapshot();
  snap.stats = {.cpu = generalBoolean(*session, "console_stat_cpu"),
                .ram = generalBoolean(*session, "console_stat_ram"),
                .network = generalBoolean(*session, "console_stat_network"),
                .disk = generalBoolean(*session, "console_stat_disk")};
  writeJSON(w, 200, snap.ToJson());
}

}  // namespace kv::webpanel::detail
