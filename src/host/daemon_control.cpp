// Client mode's server control: every action travels over the daemon's control channel, and a
// server action is followed by a mirror pass, so that its effect shows at once.
#include "api/client.h"
#include "base/json.h"
#include "host/server_control.h"
#include "local/manager.h"
#include "service/control.h"

namespace kv::host {

DaemonChannel ControlChannelOf(std::shared_ptr<api::Client> client) {
  return {.act = [client](std::int64_t id, const std::string& action,
                          const std::string& argument) -> Status {
            return service::ControlAction(client ? client->Email() : "", id, action, argument);
          },
          .remove = [client](const Context& ctx, std::int64_t id) -> Result<local::ServerDeletion> {
            auto r = service::ControlDelete(ctx, client ? client->Email() : "", id);
            if (!r) return Fail(r.error());
            return local::ServerDeletion{.removed = r->files_removed, .folder_error = r->warning};
          }};
}

DaemonControl::DaemonControl(DaemonChannel channel, std::shared_ptr<local::Manager> mirror)
    : channel_(std::move(channel)), mirror_(std::move(mirror)) {}

Status DaemonControl::serverAction(std::int64_t id, const std::string& action,
                                   const std::string& argument) {
  Status st = channel_.act(id, action, argument);
  if (mirror_) mirror_->SyncExternal();
  return st;
}

Status DaemonControl::Power(std::int64_t id, PowerAction action) {
  return serverAction(id, std::string(PowerActionName(action)), "");
}

Status DaemonControl::SendCommand(std::int64_t id, const std::string& text) {
  return serverAction(id, "command", text);
}

Result<local::ServerDeletion> DaemonControl::Delete(const Context& ctx, const api::Server& server) {
  return channel_.remove(ctx, server.id.Int());
}

bool DaemonControl::HasFarwireTunnel(const std::string& key) {
  return channel_.act(0, "tunnel-status", key).has_value();
}

Status DaemonControl::StartFarwireTunnel(const std::string& key, int, const std::string&,
                                         tunnel::FarwireRefresh, const api::TunnelInfo&) {
  return channel_.act(0, "tunnel-start", key);
}

void DaemonControl::StopFarwireTunnel(const std::string& key) {
  (void)channel_.act(0, "tunnel-stop", key);
}

void DaemonControl::StopFarwireTunnels() { (void)channel_.act(0, "tunnel-stop-all", ""); }

Status DaemonControl::extraPortAction(const std::string& action, const std::string& parent_key,
                                      const api::FarwireExtraPort& port) {
  base::OrderedJson j;
  j["Key"] = parent_key;
  j["Port"] = api::ToJson(port);
  return channel_.act(0, action, base::DumpJson(j));
}

Status DaemonControl::StartExtraPortRelay(const std::string& parent_key, const std::string&,
                                          const std::string&, const std::string&,
                                          const api::FarwireExtraPort& port) {
  return extraPortAction("tunnel-extra-start", parent_key, port);
}

void DaemonControl::StopExtraPortRelay(const std::string& parent_key,
                                       const api::FarwireExtraPort& port) {
  (void)extraPortAction("tunnel-extra-stop", parent_key, port);
}

}  // namespace kv::host
