// The web panel's HTTP service as the command line drives it: start, stop, port moves.
// The panel's pages and API come with the panel itself; this service serves its front page.
#pragma once

#include <memory>
#include <mutex>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "local/manager.h"
#include "net/http_server.h"

namespace kv::webpanel {

inline constexpr int kDefaultPort = 8090;

class Service {
 public:
  // A port of 0 or less becomes 8090. Gives the manager the account client. Starts nothing.
  Service(std::shared_ptr<api::Client> client, std::shared_ptr<local::Manager> manager, int port);
  ~Service();

  // Marks this object as the front of a daemon's panel: it then serves nothing itself.
  void SetExternalHost();
  void EnableHostSessionSync();

  // Serves on every interface at Port(); nothing when already running.
  Status Start();
  // Graceful shutdown with a 3-second limit.
  void Stop();
  int Port() const;
  // Moves a running panel without a gap: the new port is opened before the old one closes.
  Status SetPort(int port);
  bool IsRunning() const;

  // Reloads the stored session into the account client.
  Status SyncHostSession();
  // Restores the account's service tunnels now and every 20 s until `ctx` ends.
  void RestoreDaemonTunnels(const Context& ctx);
  // The handler of the daemon's control channel.
  net::Handler DaemonHandler();

 private:
  net::Router routes() const;

  std::shared_ptr<api::Client> client_;
  std::shared_ptr<local::Manager> manager_;
  mutable std::mutex mu_;
  int port_;
  bool external_ = false;
  bool host_session_sync_ = false;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace kv::webpanel
