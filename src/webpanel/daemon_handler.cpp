#include "webpanel/service.h"

namespace kv::webpanel {

net::Handler Service::DaemonHandler() {
  return [this](net::Request& r, net::ResponseWriter& w) {
    if (r.method == "GET" && r.path == "/ready") {
      if (IsRunning()) {
        w.WriteHeader(204);
      } else {
        w.Reply(503, "Web panel is not listening");
      }
      return;
    }
    w.Reply(404, "404 page not found\n");
  };
}

}  // namespace kv::webpanel
