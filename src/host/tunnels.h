// This PC's service tunnels: the restore loop that keeps the account's active service tunnels
// of this device connected, the start of one service-tunnel connector, and the tunnel actions
// a terminal UI in client mode hands over the control channel. Every method may be called from
// any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "local/manager.h"

namespace kv::host {

class Host;

class TunnelRestorer {
 public:
  explicit TunnelRestorer(Host& host);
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

 private:
  // Starts the connector of the service tunnel under `key` ("service:<type>"). With a runner,
  // the start step is handed to it and its result returned.
  using StartRunner = std::function<Status(const std::function<Status()>& start)>;
  Status restoreServiceTunnelScoped(const Context& ctx, const std::string& key, bool scoped,
                                    const StartRunner& runner);
  // One pass of the restore loop.
  void restoreDaemonTunnelsOnce(const Context& ctx);
  // What the tunnel client asks before each reconnect of the service connector under `key`.
  local::FarwireRefresh serviceTunnelRefresh(const std::string& key, bool scoped) const;
  // The host's own service ports by type: "mysql_server" and "webpanel".
  Result<std::map<std::string, int>> farwireHostPorts(const Context& ctx);
  // Tests drive single restore passes and scoped starts.
  friend class DaemonTunnelsTest;

  Host& host_;
  std::mutex mu_;
  bool jobs_stopped_ = false;  // mu_
};

}  // namespace kv::host
