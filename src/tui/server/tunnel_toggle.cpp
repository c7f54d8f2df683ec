#include "tui/server/tunnel_toggle.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "base/strings.h"
#include "games/catalogue.h"
#include "host/server_control.h"
#include "local/manager.h"
#include "local/process.h"
#include "tui/localization_ui.h"
#include "tui/server/scene.h"
#include "tui/style/text.h"
#include "tunnel/nethernet/properties.h"

namespace kv::tui {

namespace {

constexpr std::string_view kConnectorPending = "local connector pending: ";
constexpr int kNodeControlPort = 9000;
constexpr int kRuleWidth = 55;
// `n` box-drawing horizontal lines.
std::string diagRule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\u2500";
  return out;
}

std::string upperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string vpnVendor(const Locale& loc, const netdiag::VPNDetection& vpn) {
  std::string vendor(base::TrimSpace(vpn.vendor));
  return vendor.empty() ? uiText(loc, "a VPN") : vendor;
}

// The diagnosis speaks a fixed set of English verdicts and probe outcomes: they are shown in the
// user's language, and anything unknown as it came.
constexpr const char* kDiagnosisWords[] = {
    uiKey("connection works now"),
    uiKey("no internet connection"),
    uiKey("node is not accepting connections"),
    uiKey("tunnel port is being blocked"),
    uiKey("this network is blocking our node"),
    uiKey("inconclusive"),
    uiKey("reachable"),
    uiKey("refused (node reachable)"),
    uiKey("no response"),
    uiKey("error"),
};

std::string diagnosisText(const Locale& loc, std::string_view word) {
  for (const char* known : kDiagnosisWords) {
    if (word == known) return uiText(loc, word);
  }
  return std::string(word);
}

base::Json vpnPayload(const netdiag::VPNDetection& vpn, std::string_view trigger) {
  base::Json vendor = nullptr;
  if (!base::TrimSpace(vpn.vendor).empty()) vendor = vpn.vendor;
  return {{"active", vpn.found},
          {"confidence", std::string(netdiag::ConfidenceText(vpn.confidence))},
          {"vendor", vendor},
          {"method", vpn.reason},
          {"trigger", std::string(trigger)}};
}

ServerFarwireTunnelMsg toggleFailed(std::int64_t id, std::string text) {
  return {.server_id = id, .err = Error(std::move(text))};
}

void toggleSay(const TunnelToggleEnv& env, const std::string& line) {
  if (env.console) env.console(line);
}

ServerFarwireTunnelMsg disableTunnel(const TunnelToggleEnv& env, const Locale& loc) {
  const std::int64_t id = env.server.id.Int();
  toggleSay(env, uiText(loc, "Disabling tunnel for this server…"));
  auto reply = env.client->DeleteServerTunnel(env.ctx, id, "server");
  if (!reply) return toggleFailed(id, reply.error().What());
  if (!reply->OK()) return toggleFailed(id, reply->ErrText());
  if (env.control) env.control->StopFarwireTunnel(serverTunnelKey(id));
  toggleSay(env, uiText(loc, "Tunnel disabled."));
  return {.server_id = id,
          .text = uiText(loc, "farwire tunnel disabled for this server."),
          .cleared = true};
}

ServerFarwireTunnelMsg enableTunnel(const TunnelToggleEnv& env, const Locale& loc) {
  const api::Server& server = env.server;
  const std::int64_t id = server.id.Int();
  const int port = static_cast<int>(server.port.Int());
  std::string protocol(base::TrimSpace(server.game_protocol));
  if (protocol.empty()) protocol = "tcp";
  // A Bedrock server that uses NetherNet needs both transports on one tunnel.
  protocol = tunnel::nethernet::BedrockTunnelProtocol(server.path, server.game_slug, protocol);
  toggleSay(env, uiFormat(loc, "Creating tunnel on port {port} ({protocol})…",
                          {{"port", port}, {"protocol", protocol}}));
  auto created = env.client->CreateTunnel(env.ctx, id, protocol, port, "", "server", "auto");
  if (!created) return toggleFailed(id, created.error().What());
  if (!created->OK()) return toggleFailed(id, createTunnelErr(loc, &*created));

  auto record = waitServerTunnelReady(
      env.ctx, loc, *env.client, id, "server", created->tunnel, env.ready_limit,
      [&] {
        toggleSay(env,
                  "[waiting] " + uiText(loc, "Your tunnel is still being set up, please wait."));
      },
      env.clock);
  api::TunnelInfo* t = record ? &*record : nullptr;
  if (!farwireTunnelActive(t)) return toggleFailed(id, tunnelActivationErr(loc, "Tunnel", t));
  const std::string addr = tunnelInfoAddress(t);
  if (auto blocker = farwireTunnelStartBlocker(loc, t); !blocker.empty()) {
    return toggleFailed(id, blocker);
  }

  const auto vpn = env.detect_vpn ? env.detect_vpn() : netdiag::Detect();
  if (auto warning = vpnConsoleWarning(loc, vpn, env.track); !warning.empty())
    toggleSay(env, warning);
  toggleSay(env, uiText(loc, "Public address: ") + addr);

  std::string connector =
      env.control ? startFarwireConnector(loc, *env.control, serverTunnelKey(id), t, port, protocol,
                                          farwireServerRefresh(env.client, id, "server"))
                  : std::string(kConnectorPending) + "no tunnel registry";
  if (!connector.starts_with(kConnectorPending)) {
    toggleSay(env, connector);
    if (const int query_port =
            games::AnnouncedQueryPort(server.game_slug, port);
        query_port > 0) {
      toggleSay(env,
                uiFormat(loc,
                         "Heads up: Rust announces its query port ({port}/UDP) to the Steam master "
                         "server, and the tunnel publishes a different public port for it, so this "
                         "server will not show up in the in-game browser while the tunnel is on. "
                         "Joining by the address above works.",
                         {{"port", query_port}}));
    }
    return {.server_id = id,
            .text = uiFormat(loc, "farwire tunnel enabled: {value1} · {value2}",
                             {{"value1", addr}, {"value2", connector}}),
            .addr = addr};
  }
  emitConnectorDiagnostics(env.ctx, loc, env.console, farwireNodeHost(t), kNodeControlPort, vpn,
                           env.diagnose, env.track);
  return toggleFailed(id, connector.substr(kConnectorPending.size()));
}

}  // namespace

std::string serverTunnelKey(std::int64_t id) { return "server:" + std::to_string(id); }

ServerFarwireTunnelMsg runServerTunnelToggle(const TunnelToggleEnv& env) {
  const std::int64_t id = env.server.id.Int();
  if (!env.client || !env.locale) return toggleFailed(id, "not signed in");
  const Locale& loc = *env.locale;

  auto status = env.client->FarwireStatus(env.ctx);
  if (!status) return toggleFailed(id, status.error().What());
  if (!status->OK()) return toggleFailed(id, farwireStatusErr(loc, &*status));
  if (!status->connected) {
    return toggleFailed(id, uiText(loc, "Connect farwire in global settings first."));
  }

  // Only a reply that says so takes the enable path: a read that failed while the tunnel
  // exists must not create a second one.
  auto current = env.client->GetServerTunnel(env.ctx, id, "server");
  if (!current) return toggleFailed(id, current.error().What());
  if (!current->OK()) return toggleFailed(id, current->ErrText());
  if (!current->tunnel_id.empty()) return disableTunnel(env, loc);
  const std::string why(base::TrimSpace(current->error));
  if (!base::EqualFold(why, "No tunnel found for this server.")) {
    return toggleFailed(
        id, why.empty() ? uiText(loc, "tunnel status did not include an allocation") : why);
  }
  return enableTunnel(env, loc);
}

tunnel::FarwireRefresh farwireServerRefresh(std::shared_ptr<api::Client> client,
                                            std::int64_t server_id, std::string type) {
  return [client = std::move(client), server_id, type = std::move(type)](const Context& ctx) {
    tunnel::FarwireRefreshResult out;
    if (!client) return out;
    auto reply = client->GetServerTunnel(ctx, server_id, type);
    if (!reply || !reply->OK()) return out;
    auto t = serverTunnelRespInfo(&*reply);
    const std::string status = tunnelStatus(&*t);
    if (farwireTunnelStatusTerminal(status)) {
      out.stop = true;
      out.stop_reason = status;
      return out;
    }
    out.host = farwireNodeHost(&*t);
    out.token = std::string(base::TrimSpace(t->control_token));
    out.ok = !out.host.empty();
    return out;
  };
}

std::string farwireNodeHost(const api::TunnelInfo* t) {
  if (t == nullptr) return "";
  std::string host(base::TrimSpace(t->control_host));
  return host.empty() ? std::string(base::TrimSpace(t->ip)) : host;
}

std::string vpnConsoleWarning(const Locale& loc, const netdiag::VPNDetection& vpn,
                              const TrackFn& track) {
  if (vpn.confidence != netdiag::Confidence::kHigh) return "";
  if (track) track("vpn_detected", vpnPayload(vpn, "pre_flight"));
  return uiFormat(loc,
                  "VPN detected: {vendor} is routing all traffic from this machine. Tunnels may "
                  "fail while it is on.",
                  {{"vendor", vpnVendor(loc, vpn)}});
}

std::string connectorAdvice(const Locale& loc, std::string_view verdict) {
  if (verdict == "tunnel port is being blocked" || verdict == "this network is blocking our node") {
    return uiText(loc,
                  "Allow kestrova in your antivirus or firewall, or try another network to "
                  "confirm.");
  }
  if (verdict == "node is not accepting connections") {
    return uiText(loc,
                  "This one is on us: the node is not accepting connections. Try again shortly.");
  }
  if (verdict == "no internet connection") {
    return uiText(loc, "This machine has no working internet connection right now.");
  }
  return "";
}

void emitConnectorDiagnostics(const Context& ctx, const Locale& loc, const ConsoleFn& console,
                              const std::string& host, int port, const netdiag::VPNDetection& vpn,
                              const DiagnoseFn& diagnose, const TrackFn& track) {
  if (!console || base::TrimSpace(host).empty()) return;
  // The diagnostics only explain a failure already reported: nothing in them may end the
  // program.
  try {
    const auto d = diagnose ? diagnose(ctx, host, port) : netdiag::Run(ctx, host, port);
    const std::string masked = netdiag::MaskHost(host);
    // The heading is as wide as the closing line: "── title ───…".
    const std::string title = uiText(loc, "connection diagnostics");
    const int title_cells = Width(title);
    console(diagRule(2) + " " + title + " " + diagRule(std::max(3, kRuleWidth - 4 - title_cells)));
    const bool blamed_on_vpn =
        vpn.confidence == netdiag::Confidence::kHigh &&
        (d.verdict == "this network is blocking our node" ||
         d.verdict == "tunnel port is being blocked" || d.verdict == "inconclusive");
    if (blamed_on_vpn) {
      if (track) track("vpn_detected", vpnPayload(vpn, "connect_failed"));
      console(uiFormat(loc,
                       "TURN OFF {vendor} — it is routing all traffic and our node cannot be "
                       "reached through it.",
                       {{"vendor", upperASCII(vpnVendor(loc, vpn))}}));
      console(uiText(loc,
                     "Disconnect it and enable the tunnel again, or switch it to DNS-only mode to "
                     "keep it running."));
    } else {
      console(uiFormat(loc, "verdict: {verdict}", {{"verdict", diagnosisText(loc, d.verdict)}}));
      if (auto advice = connectorAdvice(loc, d.verdict); !advice.empty()) console(advice);
    }
    console(
        uiFormat(loc, "  tunnel port {port} on {host}: {outcome}",
                 {{"port", port}, {"host", masked}, {"outcome", diagnosisText(loc, d.control)}}));
    console(uiFormat(loc, "  same node, port 443: {outcome}",
                     {{"outcome", diagnosisText(loc, d.reference)}}));
    console(uiFormat(loc, "  internet: {outcome}", {{"outcome", diagnosisText(loc, d.internet)}}));
    if (vpn.found) {
      console(uiFormat(loc, "  vpn: {vendor} ({confidence}, {method})",
                       {{"vendor", vpnVendor(loc, vpn)},
                        {"confidence", netdiag::ConfidenceText(vpn.confidence)},
                        {"method", vpn.reason}}));
    }
    console(diagRule(kRuleWidth));
  } catch (const std::exception&) {
  } catch (...) {
  }
}

Cmd ServerScene::toggleServerTunnel() {
  // One toggle at a time (a second would create or delete beside the first), and none over
  // another operation's mark, whose guard and result line it would take.
  if (!m_.busy.empty()) return {};
  m_.busy = "farwire";
  m_.busy_label = svc_->Text(m_.tunnel_active ? "disabling tunnel" : "connecting tunnel");
  std::shared_ptr<local::Process> process =
      svc_->procs->GetOrCreate(m_.server.id.Int(), m_.server.path, m_.server.game_slug,
                               static_cast<int>(m_.server.port.Int()));
  // Waits up to five minutes for the account: a wait of its own, one per screen.
  return Cmd::Wait([svc = svc_, server = m_.server, process] {
    TunnelToggleEnv env{.ctx = svc->ctx,
                        .client = svc->client,
                        .control = svc->control,
                        .locale = svc->locale,
                        .server = server};
    if (process) env.console = [process](const std::string& line) { process->EmitFarwire(line); };
    if (svc->prefs->Get("telemetry_enabled", "true") == "true") {
      env.track = [t = svc->telemetry](const std::string& event, base::Json payload) {
        t->Track(event, std::move(payload));
      };
    }
    return Msg(runServerTunnelToggle(env));
  });
}

}  // namespace kv::tui
