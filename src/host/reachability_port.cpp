#include "host/reachability_port.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/strings.h"
#include "host/host.h"
#include "host/tunnels.h"

namespace kv::host {

namespace {

constexpr const char* kStartFirst = "Start the server before checking its public port.";
constexpr const char* kNotSynchronized =
    "The account port is still being synchronized. External reachability has not been "
    "confirmed for the local game port.";
constexpr const char* kNoSourceIP = "The API cannot see a public source IP for this host.";
constexpr const char* kNoSourceIPExplained =
    "Public port access could not be checked because the API could not identify this host's "
    "public IP. This does not mean the port is closed.";

std::string portCheckFailure(int status) {
  switch (status) {
    case 0:
      return "The external port-check service could not be reached. Check your Internet "
             "connection and try again.";
    case 401:
    case 403:
      return "The account could not authorize this port check. Check your connection and sign "
             "in again.";
    case 404:
    case 405:
      return "The external port-check service is not available on this API yet. The port has "
             "not been confirmed open or closed.";
    case 429:
      return "The port-check service is busy. Wait a moment before checking again.";
    default:
      return "The external port-check service could not complete the check. The port has not "
             "been confirmed open or closed. Try again later.";
  }
}

// The next code point of valid UTF-8 at `i` and its length; nothing for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> nextUTF8(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return std::pair<char32_t, std::size_t>{c, 1};
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return std::nullopt;
  char32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair<char32_t, std::size_t>{cp, n};
}

std::string quotedList(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  for (const auto& i : items) q.push_back("'" + i + "'");
  return "@(" + base::Join(q, ",") + ")";
}

// The probe's body; its inputs ($Port, $Protocols, $ExePath) are set on the line before it.
// Every error ends in "unknown".
constexpr std::string_view kFirewallProbe = R"PS($ErrorActionPreference = 'Stop'
try {
  $exes = @{}
  foreach ($proto in $Protocols) {
    if ($proto -eq 'TCP') {
      $listeners = @(Get-NetTCPConnection -State Listen -LocalPort $Port -ErrorAction SilentlyContinue)
    } else {
      $listeners = @(Get-NetUDPEndpoint -LocalPort $Port -ErrorAction SilentlyContinue)
    }
    $owners = @()
    foreach ($l in $listeners) {
      $ip = $null
      if (-not [System.Net.IPAddress]::TryParse([string]$l.LocalAddress, [ref]$ip)) { continue }
      if ($ip.IsIPv4MappedToIPv6) { $ip = $ip.MapToIPv4() }
      if ([System.Net.IPAddress]::IsLoopback($ip)) { continue }
      $owners += [int]$l.OwningProcess
    }
    # A service bound only to loopback, or not listening, is not helped by an allow rule.
    if ($owners.Count -eq 0) { Write-Output 'unknown'; exit 0 }
    foreach ($owner in ($owners | Sort-Object -Unique)) {
      $p = Get-Process -Id $owner -ErrorAction SilentlyContinue
      if ($p -and $p.Path) { $exes[$p.Path.ToLowerInvariant()] = $p.Path }
    }
  }
  if (-not $ExePath) {
    if ($exes.Count -gt 1) { Write-Output 'unknown'; exit 0 }
    if ($exes.Count -eq 1) { $ExePath = @($exes.Values)[0] }
  }
  $categories = @(Get-NetConnectionProfile | ForEach-Object {
    $c = [string]$_.NetworkCategory
    if ($c -eq 'DomainAuthenticated') { 'Domain' } else { $c }
  } | Sort-Object -Unique)
  if ($categories.Count -eq 0) { Write-Output 'unknown'; exit 0 }
  $profiles = @(Get-NetFirewallProfile -PolicyStore ActiveStore | Where-Object {
    ($categories -contains [string]$_.Name) -and ([string]$_.Enabled -eq 'True')
  })
  if ($profiles.Count -eq 0) { Write-Output 'disabled'; exit 0 }
  $rules = @(Get-NetFirewallRule -PolicyStore ActiveStore -Direction Inbound -Enabled True)
  $anyOrEmpty = { param($v) $s = [string]$v; ($s -eq '') -or ($s -eq 'Any') }
  $missing = $false
  foreach ($proto in $Protocols) {
    $number = if ($proto -eq 'TCP') { '6' } else { '17' }
    foreach ($prof in $profiles) {
      if ([string]$prof.AllowInboundRules -eq 'False') { Write-Output 'blocked'; exit 0 }
      if ([string]$prof.AllowLocalFirewallRules -eq 'False') { Write-Output 'unknown'; exit 0 }
      $allowed = ([string]$prof.DefaultInboundAction -eq 'Allow')
      $uncertain = $false
      foreach ($rule in $rules) {
        $names = @(([string]$rule.Profile) -split ',\s*')
        if (-not (($names -contains 'Any') -or ($names -contains [string]$prof.Name))) { continue }
        $ports = $rule | Get-NetFirewallPortFilter
        $rp = [string]$ports.Protocol
        if (-not (($rp -eq 'Any') -or ($rp -eq $proto) -or ($rp -eq $number))) { continue }
        $hit = $false
        foreach ($entry in @($ports.LocalPort)) {
          $e = [string]$entry
          if (($e -eq 'Any') -or ($e -eq [string]$Port)) { $hit = $true; break }
          if (($e -match '^(\d+)-(\d+)$') -and ([int]$Matches[1] -le $Port) -and ($Port -le [int]$Matches[2])) { $hit = $true; break }
        }
        if (-not $hit) { continue }
        $app = $rule | Get-NetFirewallApplicationFilter
        if (([string]$app.Program -ne 'Any') -and ([string]$app.Program -ne $ExePath)) {
          if (-not $ExePath) { $uncertain = $true }
          continue
        }
        $addr = $rule | Get-NetFirewallAddressFilter
        if (([string]$addr.RemoteAddress -ne 'Any') -or ([string]$addr.LocalAddress -ne 'Any') -or ([string]$ports.RemotePort -ne 'Any')) { $uncertain = $true; continue }
        $if = $rule | Get-NetFirewallInterfaceFilter
        $ift = $rule | Get-NetFirewallInterfaceTypeFilter
        if (([string]$if.InterfaceAlias -ne 'Any') -or ([string]$ift.InterfaceType -ne 'Any')) { $uncertain = $true; continue }
        $sec = $rule | Get-NetFirewallSecurityFilter
        $auth = [string]$sec.Authentication
        $enc = [string]$sec.Encryption
        if (-not ((($auth -eq '') -or ($auth -eq 'NotRequired')) -and (($enc -eq '') -or ($enc -eq 'NotRequired')) -and
            (& $anyOrEmpty $sec.LocalUser) -and (& $anyOrEmpty $sec.RemoteUser) -and
            (& $anyOrEmpty $sec.RemoteMachine) -and (& $anyOrEmpty $app.Package))) { $uncertain = $true; continue }
        $svc = $rule | Get-NetFirewallServiceFilter
        if ([string]$svc.Service -ne 'Any') { $uncertain = $true; continue }
        if ([string]$rule.Action -eq 'Block') { Write-Output 'blocked'; exit 0 }
        if ([string]$rule.Action -eq 'Allow') { $allowed = $true }
      }
      if ($uncertain) { Write-Output 'unknown'; exit 0 }
      if (-not $allowed) { $missing = $true }
    }
  }
  if ($missing) { Write-Output 'missing_allow' } else { Write-Output 'allowed' }
} catch {
  Write-Output 'unknown'
}
)PS";

bool knownVerdict(std::string_view v) {
  return v == "allowed" || v == "blocked" || v == "missing_allow" || v == "disabled";
}

}  // namespace

std::vector<std::string> gamePortProtocols(std::string_view protocol) {
  std::string p = base::ToLower(protocol);
  bool tcp = p.find("tcp") != std::string::npos;
  bool udp = p.find("udp") != std::string::npos;
  if (p == "both" || (tcp && udp)) return {"TCP", "UDP"};
  if (udp) return {"UDP"};
  return {"TCP"};
}

std::string encodedPowerShell(std::string_view script) {
  std::string bytes;
  bytes.reserve(script.size() * 2);
  auto unit = [&](char16_t u) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < script.size();) {
    auto next = nextUTF8(script, i);
    char32_t cp = next ? next->first : U'\uFFFD';
    i += next ? next->second : 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  return base::Base64Encode(bytes);
}

std::string firewallProbeScript(int port, const std::vector<std::string>& protocols) {
  return fmt::format("$Port = {}; $Protocols = {}; $ExePath = ''\n{}", port, quotedList(protocols),
                     kFirewallProbe);
}

std::string firewallRuleScript(std::int64_t server_id, int port,
                               const std::vector<std::string>& protocols) {
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  for (const auto& proto : protocols) {
    std::string name = fmt::format("Kestrova-Game-{}-{}", server_id, proto);
    s += fmt::format("Remove-NetFirewallRule -Name '{}' -ErrorAction SilentlyContinue\n", name);
    s += fmt::format(
        "New-NetFirewallRule -Name '{}' -DisplayName 'Kestrova game {} ({} {})' -Direction "
        "Inbound -Action Allow -Protocol {} -LocalPort {} -Profile Any | Out-Null\n",
        name, server_id, proto, port, proto, port);
  }
  return s;
}

std::string firewallElevationScript(std::string_view inner_script) {
  return fmt::format(
      "$ErrorActionPreference = 'Stop'\n"
      "try {{\n"
      "  $p = Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -PassThru "
      "-WindowStyle Hidden -ArgumentList @('-NoProfile', '-EncodedCommand', '{}')\n"
      "  if ($null -eq $p) {{ exit 1 }}\n"
      "  exit $p.ExitCode\n"
      "}} catch {{\n"
      "  exit 1\n"
      "}}\n",
      encodedPowerShell(inner_script));
}

std::string gamePortFirewall(platform::FirewallProbe& probe, std::int64_t port,
                             std::string_view protocol) {
  if (port < 1 || port > 65535) return "unknown";
  auto script = firewallProbeScript(static_cast<int>(port), gamePortProtocols(protocol));
  auto out = probe.Probe(encodedPowerShell(script), kFirewallProbeTimeout);
  if (!out) return "unknown";
  std::string verdict(base::TrimSpace(*out));
  return knownVerdict(verdict) ? verdict : "unknown";
}

bool allowGamePort(platform::FirewallProbe& probe, std::int64_t server_id, std::int64_t port,
                   std::string_view protocol) {
  if (server_id < 1 || port < 1 || port > 65535) return false;
  auto inner = firewallRuleScript(server_id, static_cast<int>(port), gamePortProtocols(protocol));
  auto code = probe.Run(encodedPowerShell(firewallElevationScript(inner)));
  return code && *code == 0;
}

PortAccess::PortAccess(Host& host, std::shared_ptr<platform::FirewallProbe> probe)
    : host_(host), probe_(probe ? std::move(probe) : platform::NativeFirewallProbe()) {}

std::shared_ptr<PortAccess::Entry> PortAccess::entry(const std::string& key) {
  std::lock_guard lk(mu_);
  auto& e = entries_[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

void PortAccess::Invalidate(std::int64_t id) {
  const std::string prefix = std::to_string(id) + "/";
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

api::GamePortCheck PortAccess::Check(const Context& ctx, std::int64_t id) {
  api::GamePortCheck out;
  auto found = host_.ServerByID(id);
  if (!found) {
    out.status = "unknown";
    out.reason = "Server not found.";
    return out;
  }
  api::Server s = host_.ReconcileServerPort(*found);
  out.status = "unknown";
  out.reason = kStartFirst;
  out.firewall = "unknown";
  out.protocol = s.game_protocol;
  out.port = s.port.Int();
  if (!host_.IsRunning(id) || out.port <= 0) return out;

  const bool connector = host_.Control()->HasFarwireTunnel(fmt::format("server:{}", id));
  const std::string key = fmt::format("{}/{}/{}/{}/{}", id, out.port, s.game_protocol, s.public_ip,
                                      connector ? "true" : "false");
  auto e = entry(key);
  std::lock_guard lk(e->mu);
  const auto& clock = host_.Clock();
  if (clock->Now() < e->until) return e->result;
  e->result = refresh(ctx, s, std::move(out), connector);
  e->until = clock->Now() + kPortAccessFresh;
  return e->result;
}

api::GamePortCheck PortAccess::refresh(const Context& ctx, const api::Server& s,
                                       api::GamePortCheck out, bool connector) {
  const std::int64_t id = s.id.Int();
  auto [cctx, cancel] = WithTimeout(ctx, kPortCheckTimeout);
  const auto& client = host_.Client();
  std::optional<api::ServerTunnelResp> tunnel;
  if (client) {
    if (auto t = client->GetServerTunnel(cctx, id, "server")) tunnel = std::move(*t);
  }
  std::string address = tunnel && tunnel->OK() ? TunnelRespAddress(*tunnel) : "";
  if (connector && !address.empty()) {
    out.status = "tunnel";
    out.address = address;
    out.reason = "Using the active farwire address.";
    host_.Reachability().RememberGameTunnelAddress(id, address);
  } else {
    std::optional<api::GamePortCheck> check;
    int status = 0;
    if (client) {
      auto [got, st] = client->CheckGamePort(cctx, id);
      status = got.status_code;
      if (st && got.OK()) check = std::move(got);
    }
    if (check) {
      out.status = check->status;
      out.reason = check->reason;
      if (out.status == "open" &&
          (check->port != out.port ||
           gamePortProtocols(check->protocol) != gamePortProtocols(out.protocol))) {
        out.status = "unknown";
        out.reason = kNotSynchronized;
      }
    } else {
      out.reason = portCheckFailure(status);
    }
  }
  cancel();
  if (out.status != "open" && out.status != "tunnel") {
    out.firewall = gamePortFirewall(*probe_, out.port, out.protocol);
  }
  if (out.reason == kNoSourceIP) out.reason = kNoSourceIPExplained;
  return out;
}

}  // namespace kv::host
