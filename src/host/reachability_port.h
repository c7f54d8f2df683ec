// Whether players can reach a server's game port from the internet: the public address of its
// running tunnel, else the account service's outside check of the port, else (when neither
// confirms it) this PC's firewall; and the firewall rule that lets the port in. Verdicts are
// kept 60 s per server and situation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "platform/firewall.h"

namespace kv::host {

class Host;

// The firewall's protocol names for a game protocol text: ["TCP", "UDP"] for "both" or a text
// naming tcp and udp, ["UDP"] for one naming udp, else ["TCP"].
std::vector<std::string> gamePortProtocols(std::string_view protocol);
// PowerShell's -EncodedCommand form of `script`: its UTF-16 code units (surrogate pairs beyond
// the basic plane, U+FFFD for each byte that is no valid UTF-8), low byte first, in base64.
std::string encodedPowerShell(std::string_view script);
// The firewall probe with its inputs: the port, the protocol names and no executable.
std::string firewallProbeScript(int port, const std::vector<std::string>& protocols);
// The elevated script that replaces the rules "Kestrova-Game-<id>-<protocol>", and the script
// that starts it through the consent prompt and exits with its code.
std::string firewallRuleScript(std::int64_t server_id, int port,
                               const std::vector<std::string>& protocols);
std::string firewallElevationScript(std::string_view inner_script);

// "allowed", "missing_allow", "blocked", "disabled" or "unknown" (also for a port outside
// 1..65535, a failed or slow probe and any other output).
std::string gamePortFirewall(platform::FirewallProbe& probe, std::int64_t port,
                             std::string_view protocol);
// Makes the allow rules of the port; true when the elevated script succeeded.
bool allowGamePort(platform::FirewallProbe& probe, std::int64_t server_id, std::int64_t port,
                   std::string_view protocol);

inline constexpr std::chrono::seconds kPortAccessFresh{60};
inline constexpr std::chrono::seconds kPortCheckTimeout{12};
inline constexpr std::chrono::seconds kFirewallProbeTimeout{15};

// The cached verdicts of one panel. Every method may be called from any thread; a refresh of
// one key holds that key's lock (so its callers wait for the fresh verdict), never another's.
class PortAccess {
 public:
  PortAccess(Host& host, std::shared_ptr<platform::FirewallProbe> probe);

  // The verdict of the server (never fails; outside failures become its status and reason).
  api::GamePortCheck Check(const Context& ctx, std::int64_t id);
  // Forgets every verdict of the server.
  void Invalidate(std::int64_t id);
  platform::FirewallProbe& Probe() { return *probe_; }

 private:
  struct Entry {
    std::mutex mu;
    std::chrono::steady_clock::time_point until{};  // mu
    api::GamePortCheck result;                      // mu
  };
  std::shared_ptr<Entry> entry(const std::string& key);
  api::GamePortCheck refresh(const Context& ctx, const api::Server& s, api::GamePortCheck out,
                             bool connector);

  Host& host_;
  const std::shared_ptr<platform::FirewallProbe> probe_;
  std::mutex mu_;  // guards entries_
  // "<server id>/<port>/<protocol>/<public ip>/<connector running>"
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace kv::host
