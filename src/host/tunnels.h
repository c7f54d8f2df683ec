// This PC's service tunnels: the restore loop that keeps the account's active service tunnels
// of this device connected, the start of one service-tunnel connector, and the tunnel actions
// a terminal UI in client mode hands over the control channel. Every method may be called from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "tunnel/registry.h"

namespace kv::local {
class Process;
}

namespace kv::host {

class Host;

// How the bring-up of a server tunnel waits for the service to report it active.
struct ServerTunnelTiming {
  std::chrono::milliseconds poll{3000};             // between two reads of the record
  std::chrono::milliseconds waiting_notice{60000};  // the console is told to wait after this
  std::chrono::milliseconds timeout{300000};        // then the bring-up gives up
};

// The public address of an active tunnel: connection_address, else address, else
// connection_host:remote_port, ip:remote_port or ip:port (a port above 0); "" otherwise.
std::string TunnelRespAddress(const api::ServerTunnelResp& t);

class TunnelRestorer {
 public:
  explicit TunnelRestorer(Host& host, ServerTunnelTiming timing = {});
  ~TunnelRestorer();
  TunnelRestorer(const TunnelRestorer&) = delete;
  TunnelRestorer& operator=(const TunnelRestorer&) = delete;

  // Restores the account's service tunnels now and every 20 s until `ctx` ends; a pass does
  // nothing while the host is signed out or not online.
  void RestoreDaemonTunnels(const Context& ctx);
  // One tunnel action of the control channel ("tunnel-start", "tunnel-stop", "tunnel-status",
  // "tunnel-stop-all", "tunnel-extra-start", "tunnel-extra-stop") on a tunnel key.
  Status Action(const Context& ctx, const std::string& action, const std::string& argument);

  // The service-tunnel jobs end: for good (the panel stops; none may begin until AllowJobs),
  // or only those running (the host account changed).
  void CancelJobs(bool for_good);
  void AllowJobs();
  // The host's own service ports by type: "mysql_server" and "webpanel".
  Result<std::map<std::string, int>> FarwireHostPorts(const Context& ctx);

  // --- Server tunnels ("server:<id>") ---

  // Runs BringUpServerTunnel on a thread of the Host; `done` runs when it ends, however.
  void StartServerTunnelBringUp(std::int64_t id, api::Server record,
                                std::function<bool()> still_wanted,
                                std::function<void()> done = {});
  // Waits until the account reports the server's tunnel active, then starts its connector and
  // tells the server's console how it went. Ends quietly once the signed-in account changes or
  // `still_wanted` (may be empty) says no.
  void BringUpServerTunnel(const Context& ctx, std::int64_t id, const api::Server& record,
                           const std::function<bool()>& still_wanted);
  // The account's record of the tunnel once it is active; nothing when it failed, timed out
  // (both told on the console) or is no longer wanted.
  std::optional<api::ServerTunnelResp> WaitServerTunnelActive(
      const Context& ctx, std::int64_t id, local::Process& p,
      const std::function<bool()>& still_wanted);
  // Writes (or, for "", removes) the tunnel endpoint of a FiveM or RedM server's server.cfg,
  // restarting a running server once when it changed; `endpoint_note` (may be "") follows the
  // console's endpoint line then. Whether server.cfg changed.
  bool ApplyFXProxyConfig(std::int64_t id, const std::string& address, const api::Server& record,
                          const std::string& endpoint_note = "");
  // What the tunnel client asks before each reconnect of a server's connector.
  tunnel::FarwireRefresh FarwireServerRefresh(std::int64_t id) const;

 private:
  // Starts the connector of the service tunnel under `key` ("service:<type>"). With a runner,
  // the start step is handed to it and its result returned.
  using StartRunner = std::function<Status(const std::function<Status()>& start)>;
  Status restoreServiceTunnelScoped(const Context& ctx, const std::string& key, bool scoped,
                                    const StartRunner& runner);
  // One pass of the restore loop.
  void restoreDaemonTunnelsOnce(const Context& ctx);
  // What the tunnel client asks before each reconnect of the service connector under `key`.
  tunnel::FarwireRefresh serviceTunnelRefresh(const std::string& key, bool scoped) const;
  // Tests drive single restore passes and scoped starts.
  friend class DaemonTunnelsTest;
  // A service job starts its connector through a scoped start.
  friend class ServiceTunnelJobs;

  // The Host while it lives, for the refresh callbacks of connectors that may outlive it.
  struct Alive {
    std::mutex mu;
    Host* host = nullptr;  // mu
  };

  Host& host_;
  const ServerTunnelTiming timing_;
  const std::shared_ptr<Alive> alive_;
  std::mutex mu_;
  bool jobs_stopped_ = false;  // mu_
};

}  // namespace kv::host
