// The server control of this process: power actions and commands on the runtime's records,
// deletion, and the tunnel registry.
#include "api/client.h"
#include "host/deletion.h"
#include "host/server_control.h"
#include "local/manager.h"
#include "local/process.h"

namespace kv::host {

namespace {

constexpr std::string_view kLocalNotRegistered = "the server is not registered on this PC";
constexpr std::string_view kLocalNoTunnelClient = "the Farwire tunnel client is not running";

}  // namespace

LocalControl::LocalControl(std::shared_ptr<local::Manager> manager,
                           std::shared_ptr<tunnel::Registry> tunnels,
                           std::shared_ptr<api::Client> client)
    : manager_(std::move(manager)), tunnels_(std::move(tunnels)), client_(std::move(client)) {}

Status LocalControl::Power(std::int64_t id, PowerAction action) {
  auto p = manager_ ? manager_->Get(id) : nullptr;
  if (!p) return Fail(std::string(kLocalNotRegistered));
  return RunPowerAction(*p, action);
}

Status LocalControl::SendCommand(std::int64_t id, const std::string& text) {
  auto p = manager_ ? manager_->Get(id) : nullptr;
  if (!p) return Fail(std::string(kLocalNotRegistered));
  return p->SendCommand(text);
}

Result<local::ServerDeletion> LocalControl::Delete(const Context& ctx, const api::Server& server) {
  if (!manager_) return Fail("the server manager is not running");
  if (!client_) return Fail("not signed in");
  return DeleteServer(ctx, *client_, *manager_, server);
}

bool LocalControl::HasFarwireTunnel(const std::string& key) {
  return tunnels_ && tunnels_->HasFarwireTunnel(key);
}

Status LocalControl::StartFarwireTunnel(const std::string& key, int local_port,
                                        const std::string& protocol, tunnel::FarwireRefresh refresh,
                                        const api::TunnelInfo& record) {
  if (!tunnels_) return Fail(std::string(kLocalNoTunnelClient));
  return tunnels_->StartFarwireTunnel(key, local_port, protocol, std::move(refresh), record);
}

void LocalControl::StopFarwireTunnel(const std::string& key) {
  if (tunnels_) tunnels_->StopFarwireTunnel(key);
}

void LocalControl::StopFarwireTunnels() {
  if (tunnels_) tunnels_->StopFarwireTunnels();
}

Status LocalControl::StartExtraPortRelay(const std::string& parent_key,
                                         const std::string& tunnel_id,
                                         const std::string& control_host,
                                         const std::string& control_token,
                                         const api::FarwireExtraPort& port) {
  if (!tunnels_) return Fail(std::string(kLocalNoTunnelClient));
  return tunnels_->StartExtraPortRelay(parent_key, tunnel_id, control_host, control_token, port);
}

void LocalControl::StopExtraPortRelay(const std::string& parent_key,
                                      const api::FarwireExtraPort& port) {
  if (tunnels_) tunnels_->StopExtraPortRelay(parent_key, port);
}

}  // namespace kv::host
