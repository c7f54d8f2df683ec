/*
 * Adapts a ServerControl to the callbacks through which the tunnel registry's extra-port
 * operations act. Each callback holds its own shared pointer, so the control lives at least as
 * long as any of them.
 */
#include "host/server_control.h"

namespace kv::host {

tunnel::TunnelActions TunnelActionsOf(std::shared_ptr<ServerControl> control) {
  return {
      .has_tunnel =
          [control](const std::string& key) { return control && control->HasFarwireTunnel(key); },
      .start_relay = [control](const std::string& parent_key, const std::string& tunnel_id,
                               const std::string& control_host, const std::string& control_token,
                               const api::FarwireExtraPort& port) -> Status {
        // A start has to report a missing control, or the caller would take the relay as running;
        // the stops have nothing to undo then.
        if (!control) return Fail("the Farwire tunnel client is not running");
        return control->StartExtraPortRelay(parent_key, tunnel_id, control_host, control_token,
                                            port);
      },
      .stop_relay =
          [control](const std::string& parent_key, const api::FarwireExtraPort& port) {
            if (control) control->StopExtraPortRelay(parent_key, port);
          },
      .stop_tunnel =
          [control](const std::string& key) {
            if (control) control->StopFarwireTunnel(key);
          }};
}

}  // namespace kv::host
