// The general settings of the panel: what the browser's settings dialog reads and changes.
#include "webpanel/detail/panel.h"
#include "webpanel/service.h"

namespace kv::webpanel {

void Service::handleGeneralSettings(net::Request& req, net::ResponseWriter& w) {
  if (!resolveSession(req)) return detail::writeError(w, 401, "Not authenticated.");
  detail::writeError(w, 501, "This part of the web panel is not available in this version yet.");
}

void Service::handleGeneralSettingsPatch(net::Request& req, net::ResponseWriter& w) {
  handleGeneralSettings(req, w);
}

bool Service::generalBoolean(const PanelSession&, const std::string&) const { return false; }

}  // namespace kv::webpanel
