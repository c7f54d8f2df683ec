// What a front end does to the servers and tunnels of this PC, in one small interface with two
// implementations: LocalControl acts here, on this process's server runtime and tunnel
// registry; DaemonControl (the terminal UI's client mode) hands every action to the daemon
// that runs the servers, over its control channel, and then mirrors the outcome at once. Any
// method may block (a stop waits for the grace period, the daemon for its answer): call them
// off the UI loop. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "host/power.h"
#include "local/delete.h"
#include "tunnel/registry.h"

namespace kv::api {
class Client;
}
namespace kv::local {
class Manager;
}

namespace kv::host {

class ServerControl {
 public:
  virtual ~ServerControl() = default;

  // --- One server, by id ---

  virtual Status Power(std::int64_t id, PowerAction action) = 0;
  // One console command.
  virtual Status SendCommand(std::int64_t id, const std::string& text) = 0;
  // Deletes the server from the account and, for a server of this PC, its processes and its
  // folder. An error means the account still has the server.
  virtual Result<local::ServerDeletion> Delete(const Context& ctx, const api::Server& server) = 0;

  // --- Tunnels, by key ("server:<id>", "service:<type>"), as the tunnel registry has them ---

  virtual bool HasFarwireTunnel(const std::string& key) = 0;
  // Through the daemon only the key travels: it starts the tunnel from the account's record.
  virtual Status StartFarwireTunnel(const std::string& key, int local_port,
                                    const std::string& protocol, tunnel::FarwireRefresh refresh,
                                    const api::TunnelInfo& record) = 0;
  virtual void StopFarwireTunnel(const std::string& key) = 0;
  virtual void StopFarwireTunnels() = 0;
  // Through the daemon only the key and the port travel: it uses the tunnel id, control host
  // and token of its own account record.
  virtual Status StartExtraPortRelay(const std::string& parent_key, const std::string& tunnel_id,
                                     const std::string& control_host,
                                     const std::string& control_token,
                                     const api::FarwireExtraPort& port) = 0;
  virtual void StopExtraPortRelay(const std::string& parent_key,
                                  const api::FarwireExtraPort& port) = 0;
};

// The tunnel actions of `control` (may be null: no tunnel runs, and a relay does not start), for
// the tunnel registry's extra-port operations.
tunnel::TunnelActions TunnelActionsOf(std::shared_ptr<ServerControl> control);

// The servers and tunnels of this process. A power action or a command needs the server's
// runtime record to exist already (the front ends make it when they open a server).
class LocalControl final : public ServerControl {
 public:
  // Any pointer may be null; what needs a missing one fails.
  LocalControl(std::shared_ptr<local::Manager> manager, std::shared_ptr<tunnel::Registry> tunnels,
               std::shared_ptr<api::Client> client);

  Status Power(std::int64_t id, PowerAction action) override;
  Status SendCommand(std::int64_t id, const std::string& text) override;
  Result<local::ServerDeletion> Delete(const Context& ctx, const api::Server& server) override;
  bool HasFarwireTunnel(const std::string& key) override;
  Status StartFarwireTunnel(const std::string& key, int local_port, const std::string& protocol,
                            tunnel::FarwireRefresh refresh, const api::TunnelInfo& record) override;
  void StopFarwireTunnel(const std::string& key) override;
  void StopFarwireTunnels() override;
  Status StartExtraPortRelay(const std::string& parent_key, const std::string& tunnel_id,
                             const std::string& control_host, const std::string& control_token,
                             const api::FarwireExtraPort& port) override;
  void StopExtraPortRelay(const std::string& parent_key,
                          const api::FarwireExtraPort& port) override;

 private:
  const std::shared_ptr<local::Manager> manager_;
  const std::shared_ptr<tunnel::Registry> tunnels_;
  const std::shared_ptr<api::Client> client_;
};

// The daemon's side as a client sees it: the channel's two requests.
struct DaemonChannel {
  // One action on a server (id above 0) or on a tunnel (id 0): "start", "stop", "restart",
  // "kill", "command" (the argument is the command), "tunnel-...".
  std::function<Status(std::int64_t id, const std::string& action, const std::string& argument)>
      act;
  // The deletion of a server.
  std::function<Result<local::ServerDeletion>(const Context& ctx, std::int64_t id)> remove;
};
// The daemon's control channel, asked in the name of the account `client` is signed in with.
DaemonChannel ControlChannelOf(std::shared_ptr<api::Client> client);

class DaemonControl final : public ServerControl {
 public:
  // `mirror` (may be null) is the client-mode runtime that mirrors the daemon's servers; it is
  // brought up to date after every server action.
  DaemonControl(DaemonChannel channel, std::shared_ptr<local::Manager> mirror);

  Status Power(std::int64_t id, PowerAction action) override;
  Status SendCommand(std::int64_t id, const std::string& text) override;
  Result<local::ServerDeletion> Delete(const Context& ctx, const api::Server& server) override;
  // Whether the daemon answers "tunnel-status" for the key without an error.
  bool HasFarwireTunnel(const std::string& key) override;
  Status StartFarwireTunnel(const std::string& key, int local_port, const std::string& protocol,
                            tunnel::FarwireRefresh refresh, const api::TunnelInfo& record) override;
  void StopFarwireTunnel(const std::string& key) override;
  void StopFarwireTunnels() override;
  Status StartExtraPortRelay(const std::string& parent_key, const std::string& tunnel_id,
                             const std::string& control_host, const std::string& control_token,
                             const api::FarwireExtraPort& port) override;
  void StopExtraPortRelay(const std::string& parent_key,
                          const api::FarwireExtraPort& port) override;

 private:
  // A server action, then the mirror pass that shows its effect.
  Status serverAction(std::int64_t id, const std::string& action, const std::string& argument);
  // "tunnel-extra-start" or "tunnel-extra-stop" with {"Key": ..., "Port": {...}}.
  Status extraPortAction(const std::string& action, const std::string& parent_key,
                         const api::FarwireExtraPort& port);

  const DaemonChannel channel_;
  const std::shared_ptr<local::Manager> mirror_;
};

}  // namespace kv::host
