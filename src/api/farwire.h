// The Farwire agent API client: tunnel details, a tunnel's extra public ports, and telemetry
// batches, authenticated with the stored Farwire service token.
//
// The service runs on two hosts. The process's router keeps a failing host in back-off so that
// every client of the process prefers the one that works, and a call that failed on one host is
// repeated on the other when that is safe. A router made with a pinned host (the program takes
// it from FARWIRE_API_BASE_URL) turns all of that off. A client holds no state beyond its token and
// the router; any thread may use it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "api/telemetry_hook.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"
#include "session/store.h"

namespace kv::api {

// The service no longer accepts the token; the stored one has been blanked.
inline constexpr ErrorKind ErrFarwireTokenInvalid{
    "farwire token is no longer valid; reconnect farwire"};
// The tunnel or the extra port is unknown to the service.
inline constexpr ErrorKind ErrFarwireNotFound{"tunnel or port not found on farwire"};

inline constexpr std::string_view kFarwirePrimaryURL = "https://agent.farwire.net";
inline constexpr std::string_view kFarwireSecondaryURL = "https://agent-b.farwire.net";

enum class FarwireHost { kPrimary = 0, kSecondary = 1 };
inline FarwireHost OtherHost(FarwireHost h) {
  return h == FarwireHost::kPrimary ? FarwireHost::kSecondary : FarwireHost::kPrimary;
}
// "primary" or "secondary", as the notices name them.
std::string_view FarwireHostName(FarwireHost h);

// The agent API's two hosts as every client of the process sees them: which one is current,
// which is in back-off and until when, the connections the clients share, and where their
// notices go. One per process: the run mode makes it and hands it to whoever builds clients.
// Thread-safe; the lock is held only inside each method, never during a request.
class FarwireRouter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::string primary = std::string(kFarwirePrimaryURL);
    std::string secondary = std::string(kFarwireSecondaryURL);
    // Limit of one attempt on one host.
    std::chrono::milliseconds attempt_timeout{12'000};
    // Where failed calls and host switches are reported; null: nowhere.
    std::shared_ptr<TelemetryHook> hook;
    // The clock of the back-off periods.
    std::shared_ptr<const base::Clock> clock = base::SystemClock();
    // When not blank, the only host any call goes to, without failover or back-off (the
    // program takes it from FARWIRE_API_BASE_URL; tests aim it at a stand-in).
    std::string pinned;
    // Where the service token is kept; the run mode hands its own.
    session::SharedStore store;
  };

  // Both hosts healthy, the primary current. Trailing slashes of the hosts are dropped.
  explicit FarwireRouter(Options opts);
  FarwireRouter(const FarwireRouter&) = delete;
  FarwireRouter& operator=(const FarwireRouter&) = delete;

  const std::string& Base(FarwireHost h) const;
  // The pinned host, trimmed and without trailing slashes; "" when none is.
  const std::string& Pinned() const { return pinned_; }
  std::chrono::milliseconds AttemptTimeout() const { return opts_.attempt_timeout; }
  // 5 s to connect (TLS included), TCP keep-alive every 30 s, at most 4 idle connections per
  // host, never through a proxy; no overall limit, as every attempt carries its own.
  const net::HttpClient& Transport() const { return http_; }
  TelemetryHook* Hook() const { return opts_.hook.get(); }
  // The store of the service token the clients use and blank; never null.
  const std::shared_ptr<session::Store>& Store() const { return opts_.store; }

  // The primary unless it is in back-off; the secondary unless it is too; with both in
  // back-off the one that comes back first (the secondary on a tie).
  FarwireHost Pick() const;
  // Doubles the host's back-off (60 s first, at most 300 s) and keeps it down for that long.
  void MarkFailure(FarwireHost h);
  // Clears the host's back-off and makes it current; a change of the current host is noticed
  // as "api_endpoint_switch".
  void MarkSuccess(FarwireHost h);

  Clock::duration Backoff(FarwireHost h) const;
  Clock::time_point DownUntil(FarwireHost h) const;
  FarwireHost Current() const;

 private:
  Clock::time_point now() const;

  const Options opts_;
  const std::string pinned_;
  const std::array<std::string, 2> bases_;
  const net::HttpClient http_;
  mutable std::mutex mu_;  // guards the fields below
  std::array<Clock::time_point, 2> down_until_{};
  std::array<Clock::duration, 2> backoff_{};
  FarwireHost current_ = FarwireHost::kPrimary;
};

// A tunnel as the agent API describes it.
struct FwDirectTunnel {
  std::string id;                             // "id"
  std::string control_host;                   // "control_host": host[:port] of the node
  std::string control_token;                  // "control_token"
  std::string status;                         // "status"
  FlexInt local_port;                         // "local_port"
  FlexInt remote_port;                        // "remote_port"
  std::string protocol;                       // "protocol": "tcp", "udp", ...
  std::string local_host;                     // "local_host"
  std::string connection_address;             // "connection_address"
  FlexInt config_epoch;                       // "config_epoch"
  std::string connection_host;                // "connection_host"
  std::string game_preset_id;                 // "game_preset_id"
  std::optional<FwGamePreset> game_preset;    // "game_preset"
  std::vector<FarwireExtraPort> extra_ports;  // "extra_ports"
};

struct FwTunnelDetailResponse {
  bool success = false;                  // "success"
  std::string error;                     // "error", omit empty
  std::optional<FwDirectTunnel> tunnel;  // "tunnel"
};

// Every key omitted when empty.
struct FwExtraPortListResponse {
  std::vector<FarwireExtraPort> ports;  // "ports"
  std::int64_t limit = 0;               // "limit"
  std::int64_t count = 0;               // "count"
  std::string error;                    // "error"
};

struct FwAddExtraPortRequest {
  std::int64_t local_port = 0;  // "local_port"
  std::string protocol;         // "protocol", omit empty
  std::string label;            // "label", omit empty
};

// Every key omitted when empty.
struct FwAddExtraPortResponse {
  std::optional<FarwireExtraPort> port;  // "port"
  std::int64_t limit = 0;                // "limit"
  std::int64_t count = 0;                // "count"
  std::string error;                     // "error"
};

// Every key omitted when empty.
struct FwDeleteExtraPortResponse {
  std::string error;       // "error"
  std::int64_t count = 0;  // "count"
  std::int64_t limit = 0;  // "limit"
};

KV_API_DECLARE_RECORD(FwDirectTunnel)
KV_API_DECLARE_RECORD(FwTunnelDetailResponse)
KV_API_DECLARE_RECORD(FwExtraPortListResponse)
KV_API_DECLARE_RECORD(FwAddExtraPortRequest)
KV_API_DECLARE_RECORD(FwAddExtraPortResponse)
KV_API_DECLARE_RECORD(FwDeleteExtraPortResponse)

class DirectFarwireClient {
 public:
  // With a pinned host on the router it is the only base URL used and the router is left
  // alone. `router` must not be null.
  DirectFarwireClient(std::string token, std::shared_ptr<FarwireRouter> router);

  // "" unless the router pins the base URL.
  const std::string& PinnedBase() const { return pinned_base_; }

  // A 2xx reply is a success even when its record carries an `error` text; other statuses are
  // errors (401: ErrFarwireTokenInvalid, 404: wraps ErrFarwireNotFound).
  Result<FwTunnelDetailResponse> GetTunnel(const Context& ctx, std::string_view tunnel_id) const;
  Result<FwExtraPortListResponse> ListExtraPorts(const Context& ctx,
                                                 std::string_view tunnel_id) const;
  Result<FwAddExtraPortResponse> AddExtraPort(const Context& ctx, std::string_view tunnel_id,
                                              std::int64_t local_port, std::string protocol,
                                              std::string label) const;
  Result<FwDeleteExtraPortResponse> DeleteExtraPort(const Context& ctx, std::string_view tunnel_id,
                                                    std::string_view port_id) const;

  // POSTs one telemetry batch. Any HTTP reply gives its status (401 also blanks the stored
  // token); an error means no reply came. Never reported to the API error hook.
  Result<int> PostTelemetry(const Context& ctx, const base::OrderedJson& batch) const;

 private:
  // The outcome of one exchange with one host.
  struct Attempt {
    int status = 0;        // 0: no HTTP reply
    std::string body;      // response body
    std::string reason;    // why the host counts as failing; "" when it works
    bool reached = false;  // the request may have reached a server
  };

  Status send(const Context& ctx, std::string_view method, const std::string& path,
              const base::OrderedJson* body,
              const std::function<Status(std::string_view)>& decode) const;
  Attempt doWithFailover(const Context& ctx, std::string_view method, const std::string& path,
                         const std::string* body) const;
  Attempt attemptOnce(const Context& ctx, std::string_view method, const std::string& path,
                      const std::string& base, const std::string* body) const;

  std::shared_ptr<FarwireRouter> router_;
  std::string pinned_base_;
  std::string token_;
};

DirectFarwireClient NewDirectFarwireClient(std::string token,
                                           std::shared_ptr<FarwireRouter> router);
// A client for the stored service token; nothing when none is stored (no linked account).
std::optional<DirectFarwireClient> NewDirectFarwireClientFromStore(
    std::shared_ptr<FarwireRouter> router);

}  // namespace kv::api
