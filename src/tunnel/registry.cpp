// The tunnel registry: which Farwire connectors run under which tunnel key, their start,
// replacement and stop, and the relays of extra ports beside them. The connectors themselves
// come from the tunnel client through the connector factory.
#include "tunnel/registry.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "base/strings.h"
#include "local/manager.h"
#include "local/process.h"
#include "net/ip.h"
#include "tunnel/nethernet/preflight.h"

namespace kv::tunnel {

namespace {

constexpr std::string_view kShuttingDown = "Kestrova is shutting down";
constexpr std::string_view kNoTunnelClient = "the Farwire tunnel client is not running";
constexpr std::string_view kBedrockMismatch =
    "restart Bedrock to verify and apply the current NetherNet tunnel mappings";
constexpr std::string_view kNetherNetPresetID = "d93e3e08-7d17-4ad5-9ac8-c9986e306e44";
constexpr std::string_view kNetherNetPresetSlug = "minecraft-bedrock-nethernet";

std::string firstNonBlank(std::initializer_list<const std::string*> texts) {
  for (const std::string* t : texts) {
    if (!base::TrimSpace(*t).empty()) return *t;
  }
  return "";
}

std::string controlHostOf(const std::string& control_host, const std::string& ip) {
  std::string host(base::TrimSpace(control_host));
  return host.empty() ? std::string(base::TrimSpace(ip)) : host;
}

// A port number as the registry passes it on; anything outside 1..65535 reads as 0.
int portOf(std::int64_t v) { return v >= 1 && v <= 65535 ? static_cast<int>(v) : 0; }

void stopConnectors(const std::vector<std::shared_ptr<FarwireConnector>>& list) {
  for (const auto& c : list) {
    if (c) c->Stop();
  }
}

// The server id of a "server:<n>" key; nothing for other keys.
std::optional<std::int64_t> serverOfKey(std::string_view key) {
  constexpr std::string_view prefix = "server:";
  if (!key.starts_with(prefix)) return std::nullopt;
  auto id = base::ParseInt(key.substr(prefix.size()));
  if (!id || *id < 1) return std::nullopt;
  return *id;
}

// Whether the running links of a Bedrock tunnel already carry what is asked now.
bool runningMatches(const std::vector<std::shared_ptr<FarwireConnector>>& running,
                    const std::string& tunnel_id, int local_port, const std::string& protocol,
                    const api::TunnelInfo& record) {
  if (running.empty()) return false;
  std::string asked = firstNonBlank({&record.protocol, &protocol});
  auto protocols = expandFarwireProtocols(asked);
  if (!protocols) return false;
  std::string host = controlHostOf(record.control_host, record.ip);
  std::optional<std::string> local_host;
  if (!base::TrimSpace(record.local_host).empty()) {
    local_host = normalizeFarwireLocalHost(record.local_host);
    if (!local_host) return false;
  }
  std::set<std::string> covered;
  for (const auto& c : running) {
    if (!c) return false;
    FarwireConnectorInfo info = c->Info();
    if (!info.alive || info.tunnel_id != tunnel_id || info.control_host != host) return false;
    bool main = info.extra_port_id.empty() && info.remote_port == 0;
    if (main) {
      if (info.local_port != local_port) return false;
      if (std::find(protocols->begin(), protocols->end(), info.protocol) == protocols->end()) {
        return false;
      }
      covered.insert(info.protocol);
    }
    if (local_host && info.local_host != *local_host) return false;
  }
  return covered.size() >= protocols->size();
}

}  // namespace

std::string farwireParentKey(std::string_view link_key) {
  if (auto pos = link_key.find(":extra:"); pos != std::string_view::npos) {
    return std::string(link_key.substr(0, pos));
  }
  if (link_key.ends_with(":tcp")) link_key.remove_suffix(4);
  if (link_key.ends_with(":udp")) link_key.remove_suffix(4);
  return std::string(link_key);
}

std::optional<std::string> normalizeFarwireLocalHost(std::string_view text) {
  namespace ip = boost::asio::ip;
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::string();
  if (base::EqualFold(t, "localhost")) return std::string("127.0.0.1");
  // Strictly an address: Windows' own parser also takes "192.168.1.5:25565".
  if (!base::IPAddress::Parse(t)) return std::nullopt;
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(t), ec);
  if (ec) return std::nullopt;
  if (auto v4 = net::AsV4(addr)) {
    auto b = v4->to_bytes();
    bool ok = b[0] == 127 || b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
              (b[0] == 192 && b[1] == 168) || (b[0] == 100 && b[1] >= 64 && b[1] <= 127);
    if (!ok) return std::nullopt;
    return v4->to_string();
  }
  if (addr.to_v6().is_loopback()) return std::string("::1");
  return std::nullopt;
}

Result<std::vector<FarwireTunnelLink>> farwireTunnelLinks(
    const std::string& key, int local_port, const std::string& protocol,
    const std::string& local_host, const std::vector<api::FarwireExtraPort>& extra_ports) {
  auto protocols = expandFarwireProtocols(protocol);
  if (!protocols) return Fail(protocols.error());
  std::vector<FarwireTunnelLink> out;
  for (const auto& p : *protocols) {
    out.push_back({.key = key + ":" + p,
                   .local_port = local_port,
                   .local_host = local_host,
                   .protocol = p,
                   .required = true});
  }
  for (const auto& port : extra_ports) {
    int local = portOf(port.local_port.Int());
    int remote = portOf(port.remote_port.Int());
    if (local == 0 || remote == 0) continue;
    for (const auto& key_and_p : extraPortLinkKeys(key, port)) {
      std::string p = key_and_p.substr(key_and_p.rfind(':') + 1);
      out.push_back({.key = key_and_p,
                     .local_port = local,
                     .local_host = local_host,
                     .protocol = p,
                     .remote_port = remote,
                     .extra_port_id = std::string(base::TrimSpace(port.id))});
    }
  }
  return out;
}

bool netherNetTunnelRequested(const api::TunnelInfo& record) {
  if (record.nethernet_single_port) return *record.nethernet_single_port;
  if (base::EqualFold(base::TrimSpace(record.game_preset_id), kNetherNetPresetID)) return true;
  if (!record.game_preset) return false;
  return base::EqualFold(record.game_preset->id, kNetherNetPresetID) ||
         base::EqualFold(base::TrimSpace(record.game_preset->slug), kNetherNetPresetSlug);
}

std::string FarwireServiceKey(std::string_view service) {
  return "service:" + base::ToLower(base::TrimSpace(service));
}

Result<std::vector<std::string>> expandFarwireProtocols(std::string_view protocol) {
  std::string p = base::ToLower(base::TrimSpace(protocol));
  if (p.empty() || p == "tcp") return std::vector<std::string>{"tcp"};
  if (p == "udp") return std::vector<std::string>{"udp"};
  if (p == "both" || p == "tcp/udp" || p == "udp/tcp") {
    return std::vector<std::string>{"tcp", "udp"};
  }
  return Fail("unsupported farwire protocol: " + std::string(protocol));
}

std::string extraPortLinkKey(const std::string& parent_key, std::int64_t public_port,
                             const std::string& protocol, const std::string& port_id) {
  std::string id(base::TrimSpace(port_id));
  if (id.empty()) id = std::to_string(public_port);
  return parent_key + ":extra:" + id + ":" + protocol;
}

std::vector<std::string> extraPortLinkKeys(const std::string& parent_key,
                                           const api::FarwireExtraPort& port) {
  auto protocols = expandFarwireProtocols(port.protocol);
  std::vector<std::string> keys;
  for (const auto& p : protocols ? *protocols : std::vector<std::string>{"tcp"}) {
    keys.push_back(extraPortLinkKey(parent_key, port.remote_port.Int(), p, port.id));
  }
  return keys;
}

Registry::Registry(std::shared_ptr<local::Manager> manager, Options opts)
    : opts_(std::move(opts)),
      manager_(std::move(manager)),
      attachment_(std::make_shared<Attachment>()),
      ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  attachment_->registry = this;
  bedrock_ = std::make_unique<nethernet::BedrockPreflight>(*this);
  if (!manager_) return;
  // The hooks reach the registry only while it lives; one that runs while it goes away is
  // waited for.
  auto with = [a = attachment_](auto&& fn) {
    std::shared_lock lk(a->mu);
    if (a->registry != nullptr) fn(*a->registry);
  };
  manager_->SetTunnelHooks(
      {.address =
           [with](std::int64_t id) {
             std::string out;
             with([&](Registry& r) { out = r.FXTunnelAddress(id); });
             return out;
           },
       .release =
           [with](std::int64_t id) {
             with([&](Registry& r) { r.StopFarwireTunnel(serverTunnelKey(id)); });
           },
       .close = [with] { with([](Registry& r) { r.Close(); }); },
       .prepare_bedrock =
           [with](local::Process& p) {
             Status out = Ok();
             with([&](Registry& r) { out = r.Bedrock().prepareBedrock(p); });
             return out;
           },
       .connect_existing_bedrock =
           [with](local::Process& p) {
             with([&](Registry& r) { r.Bedrock().connectExistingBedrock(p); });
           }});
}

Registry::~Registry() {
  {
    std::unique_lock lk(attachment_->mu);
    attachment_->registry = nullptr;
  }
  cancel_();
}

void Registry::SetAccountClient(std::shared_ptr<api::Client> client) {
  std::lock_guard lk(mu_);
  account_client_ = std::move(client);
}

std::shared_ptr<api::Client> Registry::AccountClient() const {
  std::lock_guard lk(mu_);
  return account_client_;
}

void Registry::SetFarwireConnectorFactory(std::shared_ptr<FarwireConnectorFactory> factory) {
  std::lock_guard lk(mu_);
  farwire_factory_ = std::move(factory);
}

void Registry::WithFarwireTunnels(const std::function<void(FarwireTunnels&)>& fn) {
  std::lock_guard lk(mu_);
  fn(farwire_tunnels_);
}

void Registry::SetFarwireTelemetry(FarwireTelemetry telemetry) {
  std::lock_guard lk(mu_);
  farwire_telemetry_ = std::move(telemetry);
}

FarwireTelemetry Registry::farwireTelemetry() const {
  std::lock_guard lk(mu_);
  return farwire_telemetry_;
}

void Registry::SetBedrockAttempted(std::int64_t server_id, bool attempted) {
  std::lock_guard lk(mu_);
  if (attempted) {
    bedrock_attempted_.insert(server_id);
  } else {
    bedrock_attempted_.erase(server_id);
  }
}

void Registry::SetFXTunnelAddress(std::int64_t server_id, const std::string& address) {
  std::string a(base::TrimSpace(address));
  std::lock_guard lk(mu_);
  if (a.empty()) {
    fx_tunnel_addresses_.erase(server_id);
  } else {
    fx_tunnel_addresses_[server_id] = std::move(a);
  }
}

std::string Registry::FXTunnelAddress(std::int64_t server_id) const {
  std::lock_guard lk(mu_);
  auto it = fx_tunnel_addresses_.find(server_id);
  return it == fx_tunnel_addresses_.end() ? "" : it->second;
}

std::function<void(const std::string&)> Registry::farwireEmitter(const std::string& key) const {
  auto id = serverOfKey(key);
  if (!id) return {};
  if (!manager_) return {};
  // The manager outlives the registry, whose connectors are stopped when it goes away.
  return [m = manager_.get(), id = *id](const std::string& text) {
    if (auto p = m->Get(id)) p->EmitFarwire(text);
  };
}

void Registry::forgetFarwireConnector(const std::string& key, const FarwireConnector* connector) {
  bool emptied = false;
  {
    std::lock_guard lk(mu_);
    auto it = farwire_tunnels_.find(key);
    if (it == farwire_tunnels_.end()) return;
    auto& list = it->second;
    auto before = list.size();
    std::erase_if(list, [&](const auto& c) { return c.get() == connector; });
    if (list.size() == before) return;
    if (list.empty()) {
      farwire_tunnels_.erase(it);
      emptied = true;
    }
  }
  if (emptied) {
    if (auto t = farwireTelemetry(); t.session_end) t.session_end(key, "reconnect_gave_up");
  }
}

bool Registry::serverRunning(std::int64_t server_id) const {
  if (!manager_) return false;
  auto p = manager_->Get(server_id);
  return p && p->IsRunning();
}

bool Registry::HasFarwireTunnel(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = farwire_tunnels_.find(key);
  return it != farwire_tunnels_.end() && !it->second.empty();
}

Status Registry::StartFarwireTunnel(const std::string& key, int local_port,
                                    const std::string& protocol, FarwireRefresh refresh,
                                    const api::TunnelInfo& record) {
  if (closing()) return Fail(std::string(kShuttingDown));
  FarwireTunnelStart start;
  start.key = key;
  start.tunnel_id = firstNonBlank({&record.tunnel_id, &record.farwire_id, &record.id});
  if (start.tunnel_id.empty()) return Fail("missing tunnel id");
  // A Bedrock server that runs with the NetherNet transport keeps its links until a restart.
  if (auto id = serverOfKey(key)) {
    bool attempted;
    std::vector<std::shared_ptr<FarwireConnector>> running;
    {
      std::lock_guard lk(mu_);
      attempted = bedrock_attempted_.contains(*id);
      if (auto it = farwire_tunnels_.find(key); it != farwire_tunnels_.end()) running = it->second;
    }
    if (attempted && serverRunning(*id)) {
      if (runningMatches(running, start.tunnel_id, local_port, protocol, record)) return Ok();
      return Fail(std::string(kBedrockMismatch));
    }
  }
  start.control_host = controlHostOf(record.control_host, record.ip);
  if (start.control_host.empty()) return Fail("control host is not ready yet");
  if (local_port < 1 || local_port > 65535) return Fail("invalid local port");
  start.local_port = local_port;
  start.protocol = base::ToLower(base::TrimSpace(protocol));
  if (start.protocol.empty()) start.protocol = base::ToLower(base::TrimSpace(record.protocol));
  if (start.protocol.empty()) start.protocol = "tcp";
  start.refresh = std::move(refresh);
  start.record = record;

  std::shared_ptr<FarwireConnectorFactory> factory;
  {
    std::lock_guard lk(mu_);
    factory = farwire_factory_;
  }
  if (!factory) return Fail(std::string(kNoTunnelClient));
  auto started = factory->StartTunnel(ctx_, start);
  if (!started) return Fail(started.error());

  // Make before break: the previous connectors relay until the new ones are registered.
  std::vector<std::shared_ptr<FarwireConnector>> previous;
  bool registered = false;
  {
    std::lock_guard lk(mu_);
    if (!closing()) {
      auto& slot = farwire_tunnels_[key];
      previous.swap(slot);
      slot = std::move(*started);
      registered = true;
    }
  }
  if (!registered) {
    stopConnectors(*started);
    return Fail(std::string(kShuttingDown));
  }
  stopConnectors(previous);
  if (auto t = farwireTelemetry(); t.session_start) t.session_start(key, start.protocol);
  return Ok();
}

void Registry::StopFarwireTunnel(const std::string& key) {
  std::vector<std::shared_ptr<FarwireConnector>> stopping;
  {
    std::lock_guard lk(mu_);
    auto it = farwire_tunnels_.find(key);
    if (it == farwire_tunnels_.end()) return;
    stopping = std::move(it->second);
    farwire_tunnels_.erase(it);
  }
  if (!stopping.empty()) {
    if (auto t = farwireTelemetry(); t.session_end) t.session_end(key, "user_stop");
  }
  stopConnectors(stopping);
}

void Registry::StopFarwireTunnels() {
  FarwireTunnels all;
  {
    std::lock_guard lk(mu_);
    all.swap(farwire_tunnels_);
  }
  auto telemetry = farwireTelemetry();
  for (const auto& [key, list] : all) {
    if (!list.empty() && telemetry.session_end) telemetry.session_end(key, "user_stop");
  }
  for (const auto& [key, list] : all) stopConnectors(list);
}

void Registry::Close() {
  closing_.store(true);
  StopFarwireTunnels();
  // Work still under way for a tunnel (a Bedrock start's preparation) gives up now.
  cancel_();
}

std::vector<std::shared_ptr<FarwireConnector>> Registry::detachExtraPortRelaysLocked(
    const std::string& parent_key, const api::FarwireExtraPort& port) {
  auto it = farwire_tunnels_.find(parent_key);
  if (it == farwire_tunnels_.end()) return {};
  auto keys = extraPortLinkKeys(parent_key, port);
  std::vector<std::shared_ptr<FarwireConnector>> taken, kept;
  for (auto& c : it->second) {
    bool relay = c && std::find(keys.begin(), keys.end(), c->LinkKey()) != keys.end();
    (relay ? taken : kept).push_back(std::move(c));
  }
  it->second = std::move(kept);
  return taken;
}

Status Registry::StartExtraPortRelay(const std::string& parent_key, const std::string& tunnel_id,
                                     const std::string& control_host,
                                     const std::string& control_token,
                                     const api::FarwireExtraPort& port) {
  if (closing()) return Fail(std::string(kShuttingDown));
  std::string host(base::TrimSpace(control_host));
  if (host.empty()) return Fail("control host is not ready yet");
  if (base::TrimSpace(tunnel_id).empty()) return Fail("missing tunnel id");
  int local = portOf(port.local_port.Int());
  int remote = portOf(port.remote_port.Int());
  if (local == 0 || remote == 0) return Fail("invalid extra port");
  auto protocols = expandFarwireProtocols(port.protocol);
  if (!protocols) protocols = std::vector<std::string>{"tcp"};

  std::shared_ptr<FarwireConnectorFactory> factory;
  {
    std::lock_guard lk(mu_);
    factory = farwire_factory_;
  }
  if (!factory) return Fail(std::string(kNoTunnelClient));
  std::vector<std::shared_ptr<FarwireConnector>> started;
  std::optional<std::string> failed;
  for (const auto& p : *protocols) {
    FarwireRelayStart relay{.link_key = extraPortLinkKey(parent_key, remote, p, port.id),
                            .tunnel_id = tunnel_id,
                            .control_host = host,
                            .control_token = control_token,
                            .local_port = local,
                            .protocol = p,
                            .remote_port = remote,
                            .extra_port_id = std::string(base::TrimSpace(port.id))};
    auto c = factory->StartRelay(ctx_, relay);
    if (c && *c) {
      started.push_back(std::move(*c));
    } else if (!failed) {
      failed = p + (c ? std::string() : ": " + c.error().What());
    }
  }
  if (started.empty()) return Fail("failed to start extra port relay");
  // Players of the other protocol would find the port dead, so half a relay is no success;
  // a relay that runs already stays as it was.
  if (failed) {
    stopConnectors(started);
    return Fail("failed to start extra port relay for " + *failed);
  }

  std::vector<std::shared_ptr<FarwireConnector>> detached;
  bool registered = false;
  {
    std::lock_guard lk(mu_);
    if (!closing()) {
      detached = detachExtraPortRelaysLocked(parent_key, port);
      auto& list = farwire_tunnels_[parent_key];
      list.insert(list.end(), started.begin(), started.end());
      registered = true;
    }
  }
  if (!registered) {
    stopConnectors(started);
    return Fail(std::string(kShuttingDown));
  }
  stopConnectors(detached);
  return Ok();
}

void Registry::StopExtraPortRelay(const std::string& parent_key,
                                  const api::FarwireExtraPort& port) {
  std::vector<std::shared_ptr<FarwireConnector>> detached;
  {
    std::lock_guard lk(mu_);
    detached = detachExtraPortRelaysLocked(parent_key, port);
  }
  stopConnectors(detached);
}

}  // namespace kv::tunnel
