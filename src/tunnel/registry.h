// The tunnel registry of this PC: which Farwire connectors run under which tunnel key ("server:
// <id>", "service:<type>"), their start, replacement and stop, the relays of extra ports beside
// them, the extra ports themselves through the agent API, and the tunnel state of the servers
// it serves (an FXServer's public address, a Bedrock server's NetherNet choice). The connectors
// come from the tunnel client through the connector factory. One Registry exists per program
// run, beside the server runtime it serves; the run mode creates it and hands it down.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"

namespace kv::api {
class Client;
class FarwireRouter;
struct ServerTunnelResp;
}  // namespace kv::api

namespace kv::local {
class Manager;
}  // namespace kv::local

namespace kv::tunnel {

class ClientFactory;
namespace nethernet {
class BedrockPreflight;
}  // namespace nethernet
namespace testing {
struct RegistryAccess;
}  // namespace testing

// What a running connector relays, to compare a running tunnel with a new request for it.
struct FarwireConnectorInfo {
  bool alive = false;  // connected now and not stopped
  std::string tunnel_id;
  std::string control_host;
  std::string protocol;       // "tcp" or "udp"
  int local_port = 0;         // the local port it stands for
  std::string local_host;     // normalised; "" while it discovers the host
  int remote_port = 0;        // an extra port's public port; 0 for a main link
  std::string extra_port_id;  // "" for a main link
  bool nether_net = false;    // feeds a NetherNet adapter (local port and host as logical ones)
};

// One running Farwire tunnel connection, as the tunnel code makes them.
class FarwireConnector {
 public:
  virtual ~FarwireConnector() = default;
  // Idempotent; returns within about 2 s.
  virtual void Stop() = 0;
  // Which link it carries: "<tunnel key>:<protocol>" for a tunnel's main port,
  // "<tunnel key>:extra:<port id>:<protocol>" for an extra port's relay.
  virtual std::string LinkKey() const { return ""; }
  virtual FarwireConnectorInfo Info() const { return {}; }
};
// The tunnel key of a service tunnel: "service:" + the name, trimmed and lower-cased. Server
// tunnels use "server:" + the server id.
std::string FarwireServiceKey(std::string_view service);
// The tunnel key a link key belongs to: the text before ":extra:", else the key without a
// trailing ":tcp" and then without a trailing ":udp".
std::string farwireParentKey(std::string_view link_key);
// A local host named by a tunnel record: blank gives "" (discover it), "localhost" gives
// 127.0.0.1, an IP literal that is loopback, private (RFC 1918), shared (100.64.0.0/10) or ::1
// gives its canonical text. Anything else, host names included, gives nothing.
std::optional<std::string> normalizeFarwireLocalHost(std::string_view text);

// The registry's telemetry; each function may be empty. Called without any registry lock.
struct FarwireTelemetry {
  // A tunnel key came up ("tunnel_session_start").
  std::function<void(const std::string& key, const std::string& protocol)> session_start;
  // A tunnel key went away ("tunnel_session_end").
  std::function<void(const std::string& key, const std::string& reason)> session_end;
  // A required link of a tunnel did not come up; error "connect_failed_<protocol>".
  std::function<void(const std::string& key, const std::string& error)> start_failed;
};

// Tunnel key ("server:<id>", "service:<type>") to its running connectors.
using FarwireTunnels = std::map<std::string, std::vector<std::shared_ptr<FarwireConnector>>>;

// What a connector's owner answers before each reconnect.
struct FarwireRefreshResult {
  std::string connection_host;  // new public host; "" keeps the present one
  int remote_port = 0;          // new public port; 0 keeps the present one
  std::string host;             // new control host
  std::string token;            // new control token
  bool ok = false;              // use host and token
  bool stop = false;            // give the connector up
  std::string stop_reason;
};
// Asked by the tunnel client before each reconnect, with the client's own context.
using FarwireRefresh = std::function<FarwireRefreshResult(const Context&)>;

// "tcp", "udp", "both", "tcp/udp" and "udp/tcp" (any case, blank meaning "tcp") as the list of
// protocols they carry, tcp first.
Result<std::vector<std::string>> expandFarwireProtocols(std::string_view protocol);
// The link key (LinkKey) of an extra port's relay: the parent key, ":extra:", the trimmed port id
// (the public port when the id is blank), ":" and the protocol.
std::string extraPortLinkKey(const std::string& parent_key, std::int64_t public_port,
                             const std::string& protocol, const std::string& port_id);
// The link keys of every protocol of one extra port ("tcp" alone for a protocol not known).
std::vector<std::string> extraPortLinkKeys(const std::string& parent_key,
                                           const api::FarwireExtraPort& port);

// One tunnel start as the registry hands it to the tunnel client, after its own checks.
struct FarwireTunnelStart {
  std::string key;
  std::string tunnel_id;     // the first non-blank of the record's tunnel_id, farwire_id, id
  std::string control_host;  // the record's control_host, else its ip; trimmed, not blank
  int local_port = 0;        // 1..65535
  std::string protocol;      // trimmed and lower-cased; never blank
  FarwireRefresh refresh;    // may be empty
  api::TunnelInfo record;
};

// One relay link of an extra port.
struct FarwireRelayStart {
  std::string link_key;
  std::string tunnel_id;
  std::string control_host;  // trimmed
  std::string control_token;
  int local_port = 0;
  std::string protocol;  // "tcp" or "udp"
  int remote_port = 0;
  std::string extra_port_id;  // trimmed
};

// One link to start for a tunnel.
struct FarwireTunnelLink {
  std::string key;  // the link key
  int local_port = 0;
  std::string local_host;     // "" for discovery
  std::string protocol;       // "tcp" or "udp"
  int remote_port = 0;        // extra ports only
  std::string extra_port_id;  // extra ports only, trimmed
  bool required = false;      // a main link: its failure fails the start
};
// The links of a tunnel: one per protocol of the main port (tcp first), then one per protocol
// of each extra port with both ports set ("tcp" alone for a protocol not known).
Result<std::vector<FarwireTunnelLink>> farwireTunnelLinks(
    const std::string& key, int local_port, const std::string& protocol,
    const std::string& local_host, const std::vector<api::FarwireExtraPort>& extra_ports);
// Whether the record asks for the Bedrock single-port (NetherNet) mode.
bool netherNetTunnelRequested(const api::TunnelInfo& record);

// The extra ports of a server's tunnel as the Farwire service lists them.
struct FwExtraPortsState {
  bool ok = false;
  std::vector<api::FarwireExtraPort> ports;  // in the service's order
  std::int64_t limit = 0;
  // The service's count when it is 1 or more, else the number of listed ports.
  std::int64_t count = 0;
  std::string error;  // for the user, when !ok
  bool needs_reconnect = false;
  bool needs_tunnel = false;
  bool tunnel_was_stale = false;
};

// Where the extra-port operations look for a running tunnel, start and stop a port's relay and
// take a stale server tunnel down. Unset: the registry itself. A front end in front of a daemon
// hands them to the daemon, which runs the tunnels. Every function must be set.
struct TunnelActions {
  std::function<bool(const std::string& key)> has_tunnel;
  std::function<Status(const std::string& parent_key, const std::string& tunnel_id,
                       const std::string& control_host, const std::string& control_token,
                       const api::FarwireExtraPort& port)>
      start_relay;
  std::function<void(const std::string& parent_key, const api::FarwireExtraPort& port)> stop_relay;
  std::function<void(const std::string& key)> stop_tunnel;
};

// The outcome of adding or removing an extra port; `message` is empty when ok.
struct ExtraPortChange {
  bool ok = false;
  std::string message;
  bool needs_reconnect = false;
  std::optional<api::FarwireExtraPort> port;  // the port an add created
};

// The tunnel id the account records for a server ("" when none) and the account's reply.
std::pair<std::string, Result<api::ServerTunnelResp>> storedServerTunnelID(const Context& ctx,
                                                                           api::Client& client,
                                                                           std::int64_t server_id);
// The node a server tunnel's connectors dial: its control host, else its ip (trimmed).
std::string controlHostFromServerTunnel(const api::ServerTunnelResp* reply);
// "server:" + the id.
std::string serverTunnelKey(std::int64_t server_id);

// Makes the connectors that really carry traffic; the tunnel client provides it. Called
// without any registry lock held, possibly from several threads at once.
class FarwireConnectorFactory {
 public:
  virtual ~FarwireConnectorFactory() = default;
  // Every connector of a tunnel, connected. On an error nothing started is left running.
  virtual Result<std::vector<std::shared_ptr<FarwireConnector>>> StartTunnel(
      const Context& ctx, const FarwireTunnelStart& start) = 0;
  // One connected relay link; on an error nothing is left running.
  virtual Result<std::shared_ptr<FarwireConnector>> StartRelay(const Context& ctx,
                                                               const FarwireRelayStart& relay) = 0;
};

class Registry {
 public:
  struct Options {
    // The agent API's hosts for the extra-port operations; null: a router of its own.
    std::shared_ptr<api::FarwireRouter> farwire;
  };

  // `manager` (may be null) runs the servers whose tunnels this registry keeps: a running
  // Bedrock server keeps its links, and a server tunnel's lines go to its console. The registry
  // answers the manager's tunnel questions from now on (its FX addresses, the tunnel of a server
  // that failed to start or was deleted, the program's exit) until it goes away.
  explicit Registry(std::shared_ptr<local::Manager> manager, Options opts);
  explicit Registry(std::shared_ptr<local::Manager> manager)
      : Registry(std::move(manager), Options{}) {}
  // Detaches from the manager; the connector factory, and with it every connector, goes first.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The account whose tunnels these are; the activity log's lines belong to it.
  void SetAccountClient(std::shared_ptr<api::Client> client);
  std::shared_ptr<api::Client> AccountClient() const;
  // The server runtime given at construction; may be null.
  const std::shared_ptr<local::Manager>& Manager() const { return manager_; }

  // The tunnel client; until one is set, StartFarwireTunnel and StartExtraPortRelay fail.
  void SetFarwireConnectorFactory(std::shared_ptr<FarwireConnectorFactory> factory);
  void SetFarwireTelemetry(FarwireTelemetry telemetry);

  // Connectors run under `key`.
  bool HasFarwireTunnel(const std::string& key) const;
  // Starts the connectors of a tunnel and registers them under `key`; those registered there
  // before are stopped once the new ones run. Any failure leaves the registry as it was.
  Status StartFarwireTunnel(const std::string& key, int local_port, const std::string& protocol,
                            FarwireRefresh refresh, const api::TunnelInfo& record);
  // Stops and forgets the tunnel connectors under `key`.
  void StopFarwireTunnel(const std::string& key);
  // Stops every tunnel connector.
  void StopFarwireTunnels();
  // Stops every tunnel connector; from now on none starts (program exit). Idempotent.
  void Close();
  // Starts the relay of one extra public port beside the tunnel under `parent_key`, replacing
  // a relay of that port that runs already.
  Status StartExtraPortRelay(const std::string& parent_key, const std::string& tunnel_id,
                             const std::string& control_host, const std::string& control_token,
                             const api::FarwireExtraPort& port);
  // Stops the relay of one extra port; the tunnel's other connectors keep running.
  void StopExtraPortRelay(const std::string& parent_key, const api::FarwireExtraPort& port);
  // The extra ports of a server's tunnel, through the agent API with the stored Farwire
  // token. Add and remove also start or stop the port's relay; list removes a stale tunnel.
  // The tunnels are acted on through `via` when given, else here.
  FwExtraPortsState ListExtraPortsForServer(const Context& ctx,
                                            const std::shared_ptr<api::Client>& client,
                                            std::int64_t server_id,
                                            const TunnelActions* via = nullptr);
  ExtraPortChange AddExtraPortForServer(const Context& ctx,
                                        const std::shared_ptr<api::Client>& client,
                                        std::int64_t server_id, std::int64_t local_port,
                                        const std::string& protocol, const std::string& label,
                                        const TunnelActions* via = nullptr);
  ExtraPortChange RemoveExtraPortForServer(const Context& ctx,
                                           const std::shared_ptr<api::Client>& client,
                                           std::int64_t server_id,
                                           const api::FarwireExtraPort& port,
                                           const TunnelActions* via = nullptr);
  // Removes the account's record and the connector of a server tunnel that the Farwire service
  // no longer knows; true when that happened. Looks a server up at most once per `interval`
  // (60 s for zero; every time for a negative one).
  bool VerifyStoredTunnel(const Context& ctx, const std::shared_ptr<api::Client>& client,
                          std::int64_t server_id, std::chrono::milliseconds interval,
                          const TunnelActions* via = nullptr);
  // Runs `fn` on the registered connectors under the registry lock (tunnel code and tests).
  void WithFarwireTunnels(const std::function<void(FarwireTunnels&)>& fn);
  // What a Bedrock start does for the NetherNet single-port mode, and the change notice of a
  // Bedrock server's tunnel; lives as long as the registry.
  nethernet::BedrockPreflight& Bedrock() { return *bedrock_; }
  // A running Bedrock server whose last preflight chose the NetherNet transport keeps its
  // tunnel links as they are until it restarts.
  void SetBedrockAttempted(std::int64_t server_id, bool attempted);
  // The public address of an FXServer's tunnel, which its start writes into server.cfg; a
  // blank address forgets it, and a start then leaves server.cfg as it is.
  void SetFXTunnelAddress(std::int64_t server_id, const std::string& address);
  std::string FXTunnelAddress(std::int64_t server_id) const;

 private:
  friend class ClientFactory;  // the connectors' telemetry, console and hand-back
  friend struct testing::RegistryAccess;
  friend class nethernet::BedrockPreflight;  // the agent API's hosts

  // The registry while it lives, for the manager's hooks (which may be called during its
  // destruction).
  struct Attachment {
    std::shared_mutex mu;
    Registry* registry = nullptr;  // mu
  };

  bool closing() const { return closing_.load(); }
  // Takes the relays of one extra port out of the registry; the caller holds mu_ and stops them.
  std::vector<std::shared_ptr<FarwireConnector>> detachExtraPortRelaysLocked(
      const std::string& parent_key, const api::FarwireExtraPort& port);
  FarwireTelemetry farwireTelemetry() const;
  // Stops and forgets a server tunnel the Farwire service reports as unknown; true once the
  // account's record of it is gone too.
  bool purgeGhostTunnel(const Context& ctx, const std::shared_ptr<api::Client>& client,
                        std::int64_t server_id, const std::string& tunnel_id,
                        const TunnelActions& via);
  // `via` when given, else this registry's own actions.
  TunnelActions actionsOr(const TunnelActions* via);
  std::shared_ptr<api::FarwireRouter> farwireRouter() const;
  // Writes "[farwire] " + text into the console of the server of a "server:<id>" key (nothing
  // once that server is gone); none for other keys.
  std::function<void(const std::string&)> farwireEmitter(const std::string& key) const;
  // Takes one connector that gave up out of the registry; the key goes when it was the last,
  // ending its telemetry session with "reconnect_gave_up".
  void forgetFarwireConnector(const std::string& key, const FarwireConnector* connector);
  // Whether the server runs now (a Bedrock server's links are kept while it does).
  bool serverRunning(std::int64_t server_id) const;

  const Options opts_;
  const std::shared_ptr<local::Manager> manager_;
  const std::shared_ptr<Attachment> attachment_;
  // Connector starts run under this context; it ends when the registry goes away.
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closing_{false};

  mutable std::mutex mu_;
  FarwireTunnels farwire_tunnels_;
  FarwireTelemetry farwire_telemetry_;
  std::set<std::int64_t> bedrock_attempted_;
  std::map<std::int64_t, std::string> fx_tunnel_addresses_;
  std::shared_ptr<api::Client> account_client_;
  mutable std::shared_ptr<api::FarwireRouter> own_router_;  // when the options give none; mu_

  std::unique_ptr<nethernet::BedrockPreflight> bedrock_;

  std::mutex verify_mu_;  // guards the map below only
  std::map<std::int64_t, std::chrono::steady_clock::time_point> tunnel_verified_at_;
  // After the registry: the factory goes first and stops what it made while the registry and
  // everything its connectors call back into still exist.
  std::shared_ptr<FarwireConnectorFactory> farwire_factory_;
};

}  // namespace kv::tunnel
