// The state of a running HttpServer: I/O threads, worker pool, listeners and the connections
// with their caps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/detail/beast.h"
#include "net/detail/worker_pool.h"
#include "net/http_server.h"

namespace kv::net::detail {

class Connection;

class ServerCore {
 public:
  ServerCore(Router router, HttpServer::Options opts);
  // Shutdown with no grace; then waits until every handler has returned and every connection
  // is gone, and stops the I/O threads.
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  Status Start(Listener& l);
  Status Swap(Listener& l);
  void Shutdown(std::chrono::milliseconds grace);
  bool Running() const { return running_; }
  int Port() const { return port_; }

  // For the connections.
  const Router& router() const { return router_; }
  const HttpServer::Options& opts() const { return opts_; }
  bool Stopping() const { return stopping_; }
  // The context every request's Ctx derives from; cancelled when the grace of a shutdown ends.
  Context ServerContext() const;
  WorkerPool& pool() { return pool_; }
  // The connection is over; it leaves the registry and its caps.
  void Remove(std::uint64_t id);
  // Request body bytes about to be held in memory; false when that would pass max_body_memory.
  bool ReserveBodyMemory(std::size_t n);
  void ReleaseBodyMemory(std::size_t n);

 private:
  struct Acceptor {
    explicit Acceptor(asio::io_context& ioc)
        : acceptor(asio::make_strand(ioc)), retry(acceptor.get_executor()) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::chrono::milliseconds backoff{0};
  };

  Result<std::shared_ptr<Acceptor>> adopt(Listener& l, int* port);
  void startIo();
  void acceptNext(const std::shared_ptr<Acceptor>& a);
  void onAccepted(const std::shared_ptr<Acceptor>& a, ErrorCode ec, tcp::socket socket);
  void addConnection(tcp::socket socket);
  void outOfDescriptors();
  // While running, every memory_check_every (or less often after hand-backs that brought little
  // back): has the allocator hand back what it keeps free once the resident size has grown
  // (on the timer's strand).
  void armMemoryCheck();
  std::shared_ptr<Connection> victimLocked(const std::string* address) const;
  void closeAcceptor(const std::shared_ptr<Acceptor>& a);
  std::vector<std::shared_ptr<Connection>> connectionsLocked() const;

  const Router router_;
  const HttpServer::Options opts_;
  std::shared_ptr<asio::io_context> io_;  // made by the first Start
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::jthread> io_threads_;
  WorkerPool pool_;

  std::mutex lifecycle_mu_;  // serialises Start, Swap and Shutdown
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> port_{0};

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  Context server_ctx_ = Context::Background();
  CancelFunc cancel_server_;
  std::vector<std::shared_ptr<Acceptor>> acceptors_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> conns_;
  std::map<std::string, size_t, std::less<>> per_address_;
  std::uint64_t next_id_ = 1;
  // The cap in force: max_connections, or lower for a while after descriptors ran out.
  size_t ceiling_;
  Clock::time_point ceiling_until_{};
  int io_running_ = 0;
  std::atomic<std::size_t> body_memory_{0};
  std::atomic<bool> releasing_{false};                 // a hand-back runs
  std::atomic<std::size_t> rss_floor_{0};              // the lowest resident size after one
  std::atomic<int> check_backoff_{0};                  // the wait's doublings
  std::size_t rss_last_check_ = 0;                     // the timer's strand
  std::unique_ptr<asio::steady_timer> release_timer_;  // made by the first Start
};

}  // namespace kv::net::detail
