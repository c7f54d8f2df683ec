// The tunnel client as the tunnel registry sees it: the connector factory that the run modes
// install on the registry. It turns a checked tunnel start into one running client per link
// (main protocols first, then the extra ports), owns the I/O threads every client shares, the
// per-tunnel host states, the budget of relays and UDP sessions that every client draws on, and
// the worker threads that run refresh callbacks. Thread-safe.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/farwire.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "tunnel/activity.h"
#include "tunnel/client.h"
#include "tunnel/factory_nethernet.h"
#include "tunnel/host_state.h"
#include "tunnel/registry.h"

namespace kv::tunnel {

// Runs an I/O context on a few threads. Finish (or destruction) lets the work that is still
// under way end, for at most `drain`, then stops and joins the threads.
class IoRunner {
 public:
  IoRunner(std::shared_ptr<IoCore> io, int threads);
  ~IoRunner() { Finish(); }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;
  void Finish(std::chrono::milliseconds drain = std::chrono::seconds(5));

 private:
  std::shared_ptr<IoCore> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
  std::once_flag finished_;
};

// A few I/O contexts with one thread each, handed out in turn: every client runs on one of
// them, so a client's handlers never pass from one thread to another (a hand-over costs a
// wake-up of the other thread), while several clients use several cores.
class IoPool {
 public:
  explicit IoPool(int contexts);
  ~IoPool() { Finish(); }
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  std::shared_ptr<IoCore> Next();
  // As IoRunner::Finish, for every context.
  void Finish(std::chrono::milliseconds drain = std::chrono::seconds(5));

 private:
  std::vector<std::shared_ptr<IoCore>> cores_;
  std::vector<std::unique_ptr<IoRunner>> runners_;
  std::atomic<std::size_t> next_{0};
};

// The control token of a tunnel whose record carries none, from the Farwire agent API with the
// stored service token (20 s), sent through `farwire`.
Result<std::string> FetchControlToken(const Context& ctx, const std::string& tunnel_id,
                                      std::shared_ptr<api::FarwireRouter> farwire);

// The hosts probing tries on this PC.
std::vector<std::string> SystemDialCandidates();

class ClientFactory final : public FarwireConnectorFactory {
 public:
  struct Options {
    int io_threads = 2;  // I/O contexts of one thread each
    ClientOptions client;
    std::chrono::milliseconds refusal_window{60'000};
    // Which Farwire host the default token fetch uses; null: the registry's.
    std::shared_ptr<api::FarwireRouter> farwire;
    // Empty: FetchControlToken through `farwire`.
    std::function<Result<std::string>(const Context&, const std::string&)> fetch_token;
    std::function<std::vector<std::string>()> candidates = SystemDialCandidates;
    // The descriptors the process may hold, from which the caps on relays and UDP sessions
    // follow; 0: the process's limit as it is now.
    std::uint64_t descriptor_limit = 0;
  };

  // `r` is the registry this factory is installed on; it must outlive the factory (the
  // registry owns it).
  ClientFactory(Registry& r, std::shared_ptr<ActivityLog> log, std::shared_ptr<DebugFile> debug,
                Options opts);
  ClientFactory(Registry& r, std::shared_ptr<ActivityLog> log, std::shared_ptr<DebugFile> debug)
      : ClientFactory(r, std::move(log), std::move(debug), Options{}) {}
  // Stops every client it made, then the threads.
  ~ClientFactory() override;

  Result<std::vector<std::shared_ptr<FarwireConnector>>> StartTunnel(
      const Context& ctx, const FarwireTunnelStart& start) override;
  Result<std::shared_ptr<FarwireConnector>> StartRelay(const Context& ctx,
                                                       const FarwireRelayStart& relay) override;

  HostStates& Hosts() { return hosts_; }
  // Shared by every client of this factory.
  const std::shared_ptr<RelayBudget>& Budget() const { return budget_; }
  const std::shared_ptr<ActivityLog>& Log() const { return log_; }

 private:
  std::shared_ptr<Client> makeClient(const Context& ctx, LinkTarget target, ActivityScope scope);
  ActivityScope inheritScope(const std::string& parent_key, const std::string& tunnel_id) const;
  // The NetherNet adapter of a single-port start (factory_nethernet.cpp).
  Result<std::shared_ptr<NetherNetOwner>> startNetherNet(const Context& ctx,
                                                         const FarwireTunnelStart& start,
                                                         const std::string& local_host,
                                                         const ActivityScope& scope);

  Registry& r_;
  const std::shared_ptr<ActivityLog> log_;
  const std::shared_ptr<DebugFile> debug_;
  const Options opts_;
  HostStates hosts_;
  std::shared_ptr<RelayBudget> budget_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<Client>> made_;
  std::vector<std::weak_ptr<NetherNetOwner>> adapters_;
  base::TaskGroup blocking_;  // refresh callbacks
  IoPool io_;                 // last: its threads end before anything they use goes away
};

}  // namespace kv::tunnel
