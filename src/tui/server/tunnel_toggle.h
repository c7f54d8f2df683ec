// Switching a server's public tunnel on or off from its screen: the account's record decides
// (a tunnel there is deleted and its connector stopped; none is created, waited for until active,
// and given a local connector), progress goes into the server's console, and the screen gets
// one result. Also what a server connector asks before each reconnect, the VPN warning and the
// diagnostics written when the connector cannot reach its node. Everything here blocks: run it
// off the UI loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/json.h"
#include "netdiag/diagnose.h"
#include "netdiag/vpn.h"
#include "tui/server/messages.h"
#include "tui/services.h"
#include "tui/tunnel_status.h"
#include "tunnel/registry.h"

namespace kv::host {
class ServerControl;
}

namespace kv::tui {

// Sends one telemetry event; null when telemetry is off, so that nothing (a VPN vendor's name
// above all) leaves this PC then.
using TrackFn = std::function<void(const std::string& event, base::Json payload)>;
// Writes one line into the server's console, after its "[farwire] " tag.
using ConsoleFn = std::function<void(const std::string& line)>;
using DiagnoseFn =
    std::function<netdiag::Diagnosis(const Context& ctx, const std::string& host, int port)>;

struct TunnelToggleEnv {
  Context ctx = Context::Background();
  std::shared_ptr<api::Client> client;
  std::shared_ptr<host::ServerControl> control;
  std::shared_ptr<Locale> locale;
  api::Server server;
  ConsoleFn console;  // null: the lines go nowhere
  TrackFn track;
  std::function<netdiag::VPNDetection()> detect_vpn;  // null: this PC's (netdiag::Detect)
  DiagnoseFn diagnose;                                // null: netdiag::Run
  std::chrono::milliseconds ready_limit{std::chrono::minutes(5)};
  WaitClock clock;
};

// The tunnel key of a server: "server:<id>".
std::string serverTunnelKey(std::int64_t id);

// One toggle, start to end; the result's err holds every failure's text.
ServerFarwireTunnelMsg runServerTunnelToggle(const TunnelToggleEnv& env);

// Asked by the server's connector before each reconnect: the account's current control host and
// token, or the end of the connector when the tunnel will not come back.
tunnel::FarwireRefresh farwireServerRefresh(std::shared_ptr<api::Client> client,
                                            std::int64_t server_id, std::string type);

// The trimmed control host, else the trimmed ip; "" for no record.
std::string farwireNodeHost(const api::TunnelInfo* t);

// The console's warning when a VPN carries all of this PC's traffic ("" otherwise); reports
// "vpn_detected" through `track` when it warns.
std::string vpnConsoleWarning(const Locale& loc, const netdiag::VPNDetection& vpn,
                              const TrackFn& track);

// The advice line for a diagnosis verdict; "" when there is none.
std::string connectorAdvice(const Locale& loc, std::string_view verdict);

// Writes why the connector could not reach `host`:`port` into the console: the verdict with its
// advice (or the VPN's when one carries all traffic), the three probes and the VPN.
void emitConnectorDiagnostics(const Context& ctx, const Locale& loc, const ConsoleFn& console,
                              const std::string& host, int port, const netdiag::VPNDetection& vpn,
                              const DiagnoseFn& diagnose, const TrackFn& track);

}  // namespace kv::tui
