// Host metrics: processor, memory, network and disk load of this PC for the console page.
#include "webpanel/detail/general_settings.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

MetricsRoutes::MetricsRoutes(host::Host& host) : host_(host), sampler_(MetricsSources::System()) {}

void MetricsRoutes::Register(RouteTable& t) {
  t.Add("GET /api/metrics", RouteGate::SignedIn(),
        [this](auto& req, auto& w, auto& caller) { handleMetrics(req, w, caller); });
}

// Every signed-in panel user may watch the host's load; the figures are not per server.
void MetricsRoutes::handleMetrics(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  sampler_.ensureStarted();
  MetricsSnapshot snap = sampler_.snapshot();
  const session::Store& prefs = *host_.Store();
  snap.stats = {.cpu = generalBoolean(prefs, caller.session, "console_stat_cpu"),
                .ram = generalBoolean(prefs, caller.session, "console_stat_ram"),
                .network = generalBoolean(prefs, caller.session, "console_stat_network"),
                .disk = generalBoolean(prefs, caller.session, "console_stat_disk")};
  writeJSON(w, 200, snap.ToJson());
}

}  // namespace kv::webpanel::detail
