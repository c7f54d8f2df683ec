// What a Bedrock start does for the single-port mode: when the server uses NetherNet and its
// single-port setting is on, its tunnel is started through the NetherNet adapter, everything it
// relied on is checked once more, and only then are its server-udp-ports lines commented out for
// this run; otherwise the managed lines are given back and, with the setting off, the stored
// tunnel is connected without the adapter. A start never fails because of it: the runtime
// writes the failure into the console and starts the server anyway. The change notice keeps the
// managed lines and the console in step when a Bedrock tunnel goes away or moves.
//
// One BedrockPreflight belongs to the tunnel registry. Every method may be called from any
// thread; no lock is held across a network call or a file write.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "api/farwire.h"
#include "base/context.h"
#include "base/error.h"

namespace kv::local {
class Process;
}  // namespace kv::local

namespace kv::tunnel {
class Registry;
}  // namespace kv::tunnel

namespace kv::tunnel::nethernet {

// Extra ports of an older NetherNet setup carry this label; a completed preparation retires them.
inline constexpr std::string_view kRetiredNetherNetLabel = "Kestrova NetherNet";

inline constexpr std::string_view kErrTunnelUnreadable =
    "could not read the selected farwire tunnel";
inline constexpr std::string_view kErrNotNativeLauncher =
    "NetherNet single-port mode requires a native BDS launcher on this machine";
inline constexpr std::string_view kErrLinkUnknown =
    "could not verify farwire connection; configuration was preserved";
inline constexpr std::string_view kErrLinkDown =
    "reconnect farwire; managed UDP restrictions were restored for this start";
inline constexpr std::string_view kErrNoServiceToken = "reconnect farwire before NetherNet setup";
inline constexpr std::string_view kErrAllocationUnavailable =
    "the current farwire tunnel allocation is unavailable or inactive";
inline constexpr std::string_view kErrNeedsBoth =
    "NetherNet single-port mode needs a Both tunnel to this machine's configured server-port";
inline constexpr std::string_view kErrAssignmentChanged =
    "NetherNet assignment changed during preparation";
inline constexpr std::string_view kErrAllocationChanged =
    "NetherNet allocation or account changed during preparation";
inline constexpr std::string_view kErrModeChanged =
    "NetherNet mode changed during preparation; retry the start";
inline constexpr std::string_view kErrTransportDown =
    "a NetherNet transport disconnected during preparation; retry the start";

// Console lines (after "[farwire] ").
inline constexpr std::string_view kLineReady =
    "Experimental NetherNet single-port adapter is ready. UDP restrictions were commented for "
    "this start; a Minecraft join is still unverified.";
inline constexpr std::string_view kLineExistingConnected =
    "Existing tunnel connected. The previous NetherNet configuration is in use; Minecraft "
    "connectivity is unverified.";
inline constexpr std::string_view kLineRetireFailed =
    "A retired NetherNet extra port could not be removed. Review extra ports.";
inline constexpr std::string_view kLineRestoreFailed =
    "Could not restore the managed NetherNet settings: ";
inline constexpr std::string_view kNoticeRestored =
    "Managed NetherNet settings were restored on disk. Restart Bedrock to use them.";
inline constexpr std::string_view kNoticeChanged =
    "The farwire tunnel changed. Restart Bedrock to verify and apply its NetherNet single-port "
    "mode.";
// How the runtime reports a preparation that failed: this, the error, then kUnavailableTail.
inline constexpr std::string_view kUnavailableHead = "NetherNet automatic setup is unavailable: ";
inline constexpr std::string_view kUnavailableTail = ". Minecraft connectivity is unverified.";

// Refresh stop reasons.
inline constexpr std::string_view kStopAccountChanged = "NetherNet account changed";
inline constexpr std::string_view kStopTunnelChanged = "NetherNet tunnel changed; restart Bedrock";
inline constexpr std::string_view kStopLocalChanged =
    "NetherNet local configuration changed; restart Bedrock";

// The NetherNet state of one server for this program run.
struct BedrockNetherNetState {
  bool attempted = false;  // the last preparation (or change notice) found NetherNet selected
  bool prepared = false;   // the last preparation completed the single-port mode for this run
  std::string address;     // the public address the completed preparation saw
  std::string notice;      // the last change notice; never written twice in a row
};

// The agent's record of `tunnel_id`, accepted only while it is that very tunnel and active.
Result<api::FwDirectTunnel> readBedrockTunnel(const Context& ctx,
                                              const api::DirectFarwireClient& agent,
                                              const std::string& tunnel_id);

class BedrockPreflight {
 public:
  struct Options {
    std::chrono::milliseconds limit{90'000};           // one preparation, all its calls
    std::chrono::milliseconds fallback_limit{25'000};  // connecting the stored tunnel
  };

  BedrockPreflight(Registry& registry, Options opts);
  explicit BedrockPreflight(Registry& registry) : BedrockPreflight(registry, Options{}) {}
  BedrockPreflight(const BedrockPreflight&) = delete;
  BedrockPreflight& operator=(const BedrockPreflight&) = delete;

  // Prepares the next start of a Bedrock server; see the file comment.
  Status prepareBedrock(local::Process& p);
  // With the server's single-port setting off, connects its stored tunnel without the adapter.
  // Silent except for the line of a successful start.
  void connectExistingBedrock(local::Process& p);
  // A Bedrock server's tunnel went away ("") or got the public address `address`.
  void NotifyBedrockTunnelChange(local::Process& p, const std::string& address);

  BedrockNetherNetState StateOf(std::int64_t server_id) const;

 private:
  void markAttempted(std::int64_t server_id, bool attempted);

  Registry& r_;
  const Options opts_;
  mutable std::mutex mu_;  // the states only
  std::map<std::int64_t, BedrockNetherNetState> states_;
};

}  // namespace kv::tunnel::nethernet
