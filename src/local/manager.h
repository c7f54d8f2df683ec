// The registry of the game servers this program supervises on this PC: one Process per
// server id, made on demand; the ids of servers deleted during this run, which never come back;
// the account client and the Farwire tunnel connectors; and, in client mode, the delegates that
// forward every action to the daemon. One Manager exists per program run. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "local/process.h"

namespace kv::api {
class Client;
struct FarwireExtraPort;
}  // namespace kv::api

namespace kv::local {

// One running Farwire tunnel connection, as the tunnel code makes them.
class FarwireConnector {
 public:
  virtual ~FarwireConnector() = default;
  virtual void Stop() = 0;
};
// The tunnel key of a service tunnel: "service:" + the name, trimmed and lower-cased. Server
// tunnels use "server:" + the server id.
std::string FarwireServiceKey(std::string_view service);

// Tunnel key ("server:<id>", "service:<type>") to its running connectors.
using FarwireTunnels = std::map<std::string, std::vector<std::shared_ptr<FarwireConnector>>>;

class Manager {
 public:
  // Forwards an action ("start", "stop", "restart", "kill", "command", "tunnel-...") to the
  // daemon in client mode: server id, action, argument.
  using ActionDelegate = std::function<Status(int, const std::string&, const std::string&)>;
  struct DeleteOutcome {
    bool files_removed = false;
    std::optional<Error> warning;
  };
  // Forwards a server deletion to the daemon in client mode.
  using DeleteDelegate = std::function<Result<DeleteOutcome>(const Context&, int)>;
  // Sends one power report of a server ("online"/"offline", reason "crash", "restart" or "").
  // Called on the Manager's report thread, one report at a time.
  using PowerReporter =
      std::function<void(int server_id, const std::string& status, const std::string& reason)>;

  struct Options {
    // Replaces every game's stop grace period (tests).
    std::optional<std::chrono::milliseconds> stop_grace;
  };

  Manager();
  explicit Manager(Options opts);
  // Kills whatever still runs and ends every background task.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetAccountClient(std::shared_ptr<api::Client> client);
  std::shared_ptr<api::Client> AccountClient() const;
  void SetActionDelegate(ActionDelegate fn);
  void SetDeleteDelegate(DeleteDelegate fn);
  void SetPowerReporter(PowerReporter fn);
  void SetExternallyOwned(bool owned) { externally_owned_.store(owned); }
  bool ExternallyOwned() const { return externally_owned_.load(); }

  // The record of a server, made when it has none; folder, game and port replace the known
  // ones. A deleted server's record is returned unchanged. Never null.
  std::shared_ptr<Process> GetOrCreate(int server_id, const std::string& folder,
                                       const std::string& game_slug, int port);
  // The live record of a server; null for an unknown or deleted id.
  std::shared_ptr<Process> Get(int server_id) const;
  int Count() const;
  // Ids above 0 of the servers that run now, ascending.
  std::vector<int> SessionServerIDs() const;

  // Stops every server at program exit: graceful stop, then a kill after the longest grace
  // period plus 2 s. From then on no server starts. Does nothing in client mode.
  void KillAll();
  // Adopts the servers an earlier run left running whose recorded process is provably still
  // the same; returns their ids.
  std::vector<int> Reconcile();

  // Client mode: mirrors the daemon's servers at once and then every 500 ms until `ctx` ends.
  void ObserveExternal(const Context& ctx);

  // Stops and forgets the tunnel connectors under `key`; in client mode forwards "tunnel-stop".
  void StopFarwireTunnel(const std::string& key);
  // Stops every tunnel connector; in client mode forwards "tunnel-stop-all".
  void StopFarwireTunnels();
  // Runs `fn` on the tunnel registry under the manager lock (tunnel code only).
  void WithFarwireTunnels(const std::function<void(FarwireTunnels&)>& fn);

  // --- Runtime internals ---

  bool closing() const { return closing_.load(); }
  ActionDelegate actionDelegate() const;
  DeleteDelegate deleteDelegate() const;
  // Moves a record into the deleted set (server deletion, after marking it deleted).
  void forgetDeleted(int server_id, std::shared_ptr<Process> p);
  // Queues a power report for the reporter.
  void reportPower(int server_id, const std::string& status, const std::string& reason);
  std::optional<std::chrono::milliseconds> stopGraceOverride() const { return opts_.stop_grace; }
  // One client-mode mirror pass: which of the daemon's servers run (running.json) and the new
  // lines of their console logs. Passes never overlap.
  void syncExternal();
  // Runs `fn` on a thread of the Manager with a context that ends when the Manager goes away.
  void goBackground(std::function<void(const Context&)> fn);
  // Hands an extra-port relay action of a tunnel ("tunnel-extra-start", "tunnel-extra-stop")
  // to the daemon; "daemon control is unavailable" without an action delegate.
  Status delegateExtraPort(const std::string& parent_key, const std::string& action,
                           const api::FarwireExtraPort& port);

 private:
  void reportLoop(std::stop_token st);

  const Options opts_;
  Context ctx_;
  CancelFunc cancel_;

  std::mutex external_mu_;  // one mirror pass at a time; taken before everything else

  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<Process>> ps_;
  std::optional<std::map<int, std::shared_ptr<Process>>> removed_;
  FarwireTunnels farwire_tunnels_;
  std::shared_ptr<api::Client> account_client_;
  ActionDelegate action_delegate_;
  DeleteDelegate delete_delegate_;
  std::atomic<bool> externally_owned_{false};
  std::atomic<bool> closing_{false};

  struct Report {
    int server_id;
    std::string status, reason;
  };
  std::mutex report_mu_;
  std::condition_variable_any report_cv_;
  std::deque<Report> reports_;
  PowerReporter reporter_;
  std::mutex background_mu_;
  std::vector<std::jthread> background_;  // joined by the destructor after cancelling ctx_
  std::jthread report_thread_;  // last: stops before what it uses goes away
};

}  // namespace kv::local
