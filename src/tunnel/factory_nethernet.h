// The single-port mode of a Bedrock tunnel as the connector factory builds it: one NetherNet
// adapter per tunnel start, shared by the tunnel's main TCP and UDP clients, which relay to the
// adapter's loopback ports instead of the server's own. The adapter closes when the last of its
// clients stops (or when no client came up at all).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "tunnel/client.h"
#include "tunnel/nethernet/adapter.h"
#include "tunnel/registry.h"

namespace kv::tunnel {

// The adapter of one tunnel start, the public address it advertises, and how many holders
// still need it.
class NetherNetOwner {
 public:
  NetherNetOwner(std::shared_ptr<IoCore> io, std::string public_host, int public_port)
      : io_(std::move(io)), host_(std::move(public_host)), port_(public_port) {}
  ~NetherNetOwner() { Close(); }

  std::shared_ptr<IoCore> io() const { return io_; }
  void SetAdapter(std::unique_ptr<nethernet::NetherNetAdapter> adapter) {
    adapter_ = std::move(adapter);
  }
  nethernet::NetherNetAdapter& Adapter() { return *adapter_; }
  std::pair<std::string, int> Public() const {
    std::shared_lock lk(mu_);
    return {host_, port_};
  }
  void SetPublic(std::string host, int port) {
    std::unique_lock lk(mu_);
    host_ = std::move(host);
    port_ = port;
  }
  void Retain() { refs_.fetch_add(1); }
  // The last release closes the adapter.
  void Release() {
    if (refs_.fetch_sub(1) == 1) Close();
  }
  void Close() {
    if (adapter_) adapter_->Close();
  }

 private:
  const std::shared_ptr<IoCore> io_;
  std::unique_ptr<nethernet::NetherNetAdapter> adapter_;  // set once, before any client
  mutable std::shared_mutex mu_;
  std::string host_;
  int port_;
  std::atomic<int> refs_{1};  // the factory's own, released when the start is over
};

// One main client of a single-port tunnel: it relays to the adapter, and reports the server's
// port and host (the logical ones) so that the registry compares what was asked for.
class NetherNetLink final : public FarwireConnector {
 public:
  NetherNetLink(std::shared_ptr<Client> client, std::shared_ptr<NetherNetOwner> owner,
                int logical_port, std::string logical_host)
      : client_(std::move(client)),
        owner_(std::move(owner)),
        logical_port_(logical_port),
        logical_host_(std::move(logical_host)) {
    owner_->Retain();
  }
  void Stop() override {
    client_->Stop();
    if (!released_.exchange(true)) owner_->Release();
  }
  std::string LinkKey() const override { return client_->LinkKey(); }
  FarwireConnectorInfo Info() const override {
    FarwireConnectorInfo info = client_->Info();
    info.local_port = logical_port_;
    info.local_host = logical_host_;
    info.nether_net = true;
    return info;
  }
  const Client& client() const { return *client_; }

 private:
  const std::shared_ptr<Client> client_;
  const std::shared_ptr<NetherNetOwner> owner_;
  const int logical_port_;
  const std::string logical_host_;
  std::atomic<bool> released_{false};
};

}  // namespace kv::tunnel
