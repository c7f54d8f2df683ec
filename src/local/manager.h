// The registry of the game servers this program supervises on this PC: one Process per
// server id, made on demand, and the ids of servers deleted during this run, which never come
// back. In client mode the daemon runs the servers and the records here mirror them. One
// Manager exists per program run. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "local/delete.h"
#include "local/file_locks.h"
#include "local/process.h"
#include "platform/spawn.h"
#include "session/store.h"

namespace kv::api {
class Client;
struct Server;
}  // namespace kv::api

namespace kv::local {

class JavaRuntimes;
namespace testing {
struct RuntimeAccess;
}  // namespace testing

// What the runtime asks of the tunnels of this PC (the tunnel registry answers); each may be
// empty. Called without any Manager lock held.
struct TunnelHooks {
  // The public address of a server's tunnel; "" when it has none.
  std::function<std::string(std::int64_t server_id)> address;
  // Takes a server's tunnel down: its start failed, or it was deleted.
  std::function<void(std::int64_t server_id)> release;
  // Every tunnel stops and none starts again: the program ends.
  std::function<void()> close;
  // Before a Bedrock server starts: its NetherNet single-port mode for this run, and, when that
  // fails, its stored tunnel without it.
  std::function<Status(Process& p)> prepare_bedrock;
  std::function<void(Process& p)> connect_existing_bedrock;
};

class Manager {
 public:
  // Sends one power report of a server ("online"/"offline", reason "crash", "restart" or "").
  // Called on the Manager's report thread, one report at a time; `ctx` ends when the Manager
  // stops waiting for reports at exit.
  using PowerReporter = std::function<void(const Context& ctx, std::int64_t server_id,
                                           const std::string& status, const std::string& reason)>;
  // How long the Manager's destruction waits for the reports still queued, all together.
  static constexpr std::chrono::seconds kReportDrain{3};

  struct Options {
    // Replaces every game's stop grace period (tests).
    std::optional<std::chrono::milliseconds> stop_grace;
    // The Java runtimes servers start with; none: the defaults, without a shared download lock.
    std::shared_ptr<JavaRuntimes> java;
    // When set, servers are left untied from their supervisor, as a run whose kill-on-close
    // job could not be made would be: each server's command goes through it and no job is
    // made. Only the tests' own program sets it.
    std::function<Result<platform::Command>(const platform::Command&)> untie_servers;
    // The preferences a start reads (txAdmin); the run mode hands its own.
    session::SharedStore store;
    // The start stamps and uptimes of the servers, and how long a restart is said to be one.
    std::shared_ptr<const base::Clock> clock = base::SystemClock();
  };

  explicit Manager(Options opts);
  // Kills whatever still runs and ends every background task.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetPowerReporter(PowerReporter fn);
  void SetTunnelHooks(TunnelHooks hooks);
  // Client mode: the daemon runs the servers; the records only mirror them and refuse to act.
  void SetExternallyOwned(bool owned) { externally_owned_.store(owned); }
  bool ExternallyOwned() const { return externally_owned_.load(); }

  // The record of a server, made when it has none; folder, game and port replace the known
  // ones. A deleted server's record is returned unchanged. Never null.
  std::shared_ptr<Process> GetOrCreate(std::int64_t server_id, const std::string& folder,
                                       const std::string& game_slug, int port);
  // The live record of a server; null for an unknown or deleted id.
  std::shared_ptr<Process> Get(std::int64_t server_id) const;
  int Count() const;
  // Ids above 0 of the servers that run now, ascending.
  std::vector<std::int64_t> SessionServerIDs() const;

  // Stops every server at program exit: the tunnels first, then a graceful stop and a kill
  // after the longest grace period plus 2 s. From then on no server starts. Does nothing in
  // client mode.
  void KillAll();
  // Adopts the servers an earlier run left running whose recorded process is provably still
  // the same; returns their ids.
  std::vector<std::int64_t> Reconcile();

  // Client mode: mirrors the daemon's servers at once and then every 500 ms until `ctx` ends.
  void ObserveExternal(const Context& ctx);
  // One mirror pass: which of the daemon's servers run (running.json) and the new lines of
  // their console logs. Passes never overlap.
  void SyncExternal();

  // The tunnel hooks' answers (nothing without hooks): the public address of a server's tunnel
  // ("" for none), and taking a server's tunnel down.
  std::string TunnelAddress(std::int64_t server_id) const;
  void ReleaseTunnel(std::int64_t server_id);
  // The Bedrock hooks' answers; success and nothing without hooks.
  Status PrepareBedrock(Process& p);
  void ConnectExistingBedrock(Process& p);

  // The locks of the configuration files the runtime and the front ends rewrite (server.cfg).
  FileLocks& ConfigLocks() { return config_locks_; }
  // The preference store of the runtime; never null.
  const std::shared_ptr<session::Store>& Store() const { return opts_.store; }
  // The runtime's clock; never null.
  const std::shared_ptr<const base::Clock>& Clock() const { return opts_.clock; }

  // Runs `fn` on a thread of the Manager with a context that ends when the Manager goes away
  // (the account's heartbeat, say); refused once it is going.
  void RunInBackground(std::function<void(const Context&)> fn);

 private:
  // The records, deletion and the tests reach the internals below.
  friend class Process;
  friend Result<ServerDeletion> DeleteServer(Manager& manager, const api::Server& server, bool here,
                                             const AccountDeletion& account);
  friend struct testing::RuntimeAccess;

  bool closing() const { return closing_.load(); }
  TunnelHooks tunnelHooks() const;
  // Moves a record into the deleted set (server deletion, after marking it deleted).
  void forgetDeleted(std::int64_t server_id, std::shared_ptr<Process> p);
  // Queues a power report for the reporter.
  void reportPower(std::int64_t server_id, const std::string& status, const std::string& reason);
  std::optional<std::chrono::milliseconds> stopGraceOverride() const { return opts_.stop_grace; }
  const auto& untieServers() const { return opts_.untie_servers; }
  const std::shared_ptr<JavaRuntimes>& javaRuntimes() const { return opts_.java; }
  void reportLoop();

  const Options opts_;
  // running.json of this runtime, shared with its records.
  const std::shared_ptr<RunningRecords> running_ = std::make_shared<RunningRecords>();
  // Background work (the heartbeat loop, ...); the destructor ends it first. ctx_ is its context.
  base::TaskGroup tasks_;
  Context ctx_;

  std::mutex external_mu_;  // one mirror pass at a time; taken before everything else

  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<Process>> ps_;
  std::optional<std::map<std::int64_t, std::shared_ptr<Process>>> removed_;
  TunnelHooks tunnel_hooks_;
  FileLocks config_locks_;
  std::atomic<bool> externally_owned_{false};
  std::atomic<bool> closing_{false};

  struct Report {
    std::int64_t server_id;
    std::string status, reason;
  };
  std::mutex report_mu_;
  std::condition_variable report_cv_;
  std::condition_variable report_idle_cv_;  // the queue ran empty and nothing is being sent
  std::deque<Report> reports_;
  bool sending_ = false;
  bool report_stop_ = false;  // report_mu_
  PowerReporter reporter_;
  Context report_ctx_;
  CancelFunc report_cancel_;
  std::thread report_thread_;  // last: stops before what it uses goes away
};

}  // namespace kv::local
