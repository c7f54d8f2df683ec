#include "tunnel/factory.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/farwire.h"
#include "base/strings.h"
#include "netdiag/lan.h"
#include "platform/descriptors.h"
#include "platform/netif.h"

namespace kv::tunnel {

namespace {

std::int64_t serverIDOf(const std::string& key) {
  std::string parent = farwireParentKey(key);
  constexpr std::string_view prefix = "server:";
  if (!std::string_view(parent).starts_with(prefix)) return 0;
  return base::ParseInt(std::string_view(parent).substr(prefix.size())).value_or(0);
}

void stopAll(const std::vector<std::shared_ptr<Client>>& clients) {
  for (const auto& c : clients) c->Stop();
}

}  // namespace

IoRunner::IoRunner(std::shared_ptr<IoCore> io, int threads)
    : io_(std::move(io)), work_(io_->io.get_executor()) {
  for (int i = 0; i < std::max(threads, 1); ++i) {
    threads_.emplace_back([io = io_] { io->io.run(); });
  }
}

void IoRunner::Finish(std::chrono::milliseconds drain) {
  std::call_once(finished_, [&] {
    work_.reset();
    auto until = std::chrono::steady_clock::now() + drain;
    while (!io_->io.stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io_->io.stop();  // whatever still waits after the drain is abandoned
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  });
}

IoPool::IoPool(int contexts) {
  for (int i = 0; i < std::max(contexts, 1); ++i) {
    cores_.push_back(std::make_shared<IoCore>(1));
    runners_.push_back(std::make_unique<IoRunner>(cores_.back(), 1));
  }
}

std::shared_ptr<IoCore> IoPool::Next() { return cores_[next_++ % cores_.size()]; }

void IoPool::Finish(std::chrono::milliseconds drain) {
  for (auto& r : runners_) r->Finish(drain);
}

Result<std::string> FetchControlToken(const Context& ctx, const std::string& tunnel_id,
                                      std::shared_ptr<api::FarwireRouter> farwire) {
  auto client = api::NewDirectFarwireClientFromStore(std::move(farwire));
  if (!client) return Fail("farwire is not linked on this machine (no service token is stored)");
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(20));
  auto r = client->GetTunnel(c, tunnel_id);
  if (!r) return Fail(r.error());
  if (!r->tunnel || base::TrimSpace(r->tunnel->control_token).empty()) {
    if (!r->error.empty()) return Fail("farwire returned no control_token: " + r->error);
    return Fail("farwire returned no control_token");
  }
  return std::string(base::TrimSpace(r->tunnel->control_token));
}

std::vector<std::string> SystemDialCandidates() {
  return LocalDialCandidates(netdiag::SearchLanIPv4(), platform::ListInterfaces());
}

namespace {
ClientFactory::Options withTokenFetch(
    ClientFactory::Options o, const std::function<std::shared_ptr<api::FarwireRouter>()>& own) {
  if (!o.farwire) o.farwire = own();
  if (!o.fetch_token) {
    o.fetch_token = [farwire = o.farwire](const Context& ctx, const std::string& id) {
      return FetchControlToken(ctx, id, farwire);
    };
  }
  return o;
}
}  // namespace

ClientFactory::ClientFactory(Registry& r, std::shared_ptr<ActivityLog> log,
                             std::shared_ptr<DebugFile> debug, Options opts)
    : r_(r),
      log_(std::move(log)),
      debug_(std::move(debug)),
      opts_(withTokenFetch(std::move(opts), [&r] { return r.farwireRouter(); })),
      hosts_(opts_.refusal_window),
      budget_(std::make_shared<RelayBudget>(RelayBudget::ForDescriptorLimit(
          opts_.descriptor_limit > 0 ? opts_.descriptor_limit : platform::DescriptorLimit()))),
      io_(opts_.io_threads) {}

ClientFactory::~ClientFactory() {
  closing_.store(true);
  std::vector<std::shared_ptr<Client>> live;
  {
    std::lock_guard lk(mu_);
    for (auto& w : made_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    made_.clear();
  }
  stopAll(live);
  live.clear();
  std::vector<std::shared_ptr<NetherNetOwner>> adapters;
  {
    std::lock_guard lk(mu_);
    for (auto& w : adapters_) {
      if (auto a = w.lock()) adapters.push_back(std::move(a));
    }
    adapters_.clear();
  }
  // Before the I/O threads end: an adapter runs on them.
  for (const auto& a : adapters) a->Close();
  blocking_.Close();
  io_.Finish();
}

std::shared_ptr<Client> ClientFactory::makeClient(const Context& ctx, LinkTarget target,
                                                  ActivityScope scope) {
  std::string parent = farwireParentKey(target.key);
  ClientEnv env;
  env.io = io_.Next();
  env.parent = ctx;
  env.activity = std::move(scope);
  env.host_state = hosts_.Get(parent);
  env.candidates = opts_.candidates;
  env.budget = budget_;
  env.run_blocking = [this](std::function<void()> fn) {
    return blocking_.Spawn([fn = std::move(fn)](const Context&) { fn(); });
  };
  auto client = Client::Make(std::move(target), std::move(env), opts_.client);
  std::weak_ptr<Client> weak = client;
  // Registered in the constructor's env would make a cycle; the callback finds the client.
  client->SetGaveUp([this, weak, parent] {
    if (closing_.load()) return;
    if (auto c = weak.lock()) r_.forgetFarwireConnector(parent, c.get());
  });
  std::lock_guard lk(mu_);
  std::erase_if(made_, [](const auto& w) { return w.expired(); });
  made_.push_back(client);
  return client;
}

Result<std::vector<std::shared_ptr<FarwireConnector>>> ClientFactory::StartTunnel(
    const Context& ctx, const FarwireTunnelStart& start) {
  const auto& record = start.record;
  ActivityScope scope{.log = log_,
                      .debug = debug_,
                      .owner = CaptureActivityOwnerAsking(r_, ctx),
                      .server_id = serverIDOf(start.key),
                      .tunnel_id = start.tunnel_id};

  std::string local_host;
  if (auto n = normalizeFarwireLocalHost(record.local_host)) {
    local_host = *n;
  } else {
    scope.Debugf(
        fmt::format("{}: invalid local_host {} from API (loopback/RFC1918/RFC6598 IPs "
                    "only) — using auto discovery",
                    start.key, base::Quote(record.local_host)));
  }
  auto host_state = hosts_.Get(start.key);
  host_state->SetForced(local_host);
  host_state->SetEmitter(r_.farwireEmitter(start.key));

  std::string token = record.control_token;
  if (base::TrimSpace(token).empty()) {
    auto fetched = opts_.fetch_token(ctx, start.tunnel_id);
    if (!fetched) {
      return Fail(Error::Wrapping("no control token for this tunnel: " + fetched.error().What(),
                                  fetched.error()));
    }
    token = *fetched;
  }

  auto targets = farwireTunnelLinks(start.key, start.local_port, start.protocol, local_host,
                                    record.extra_ports);
  if (!targets) return Fail(targets.error());
  std::shared_ptr<NetherNetOwner> nether;
  FarwireRefresh refresh = start.refresh;
  if (netherNetTunnelRequested(record)) {
    if (start.protocol != "both" && start.protocol != "tcp/udp") {
      return Fail("NetherNet single-port mode requires a Both tunnel");
    }
    auto made = startNetherNet(ctx, start, local_host, scope);
    if (!made) return Fail(made.error());
    nether = std::move(*made);
    if (refresh) {
      refresh = [inner = std::move(refresh), weak = std::weak_ptr(nether)](const Context& c) {
        FarwireRefreshResult r = inner(c);
        if (r.ok && !r.connection_host.empty() && r.remote_port > 0) {
          if (auto n = weak.lock()) n->SetPublic(r.connection_host, r.remote_port);
        }
        return r;
      };
    }
    // Ports of an older NetherNet setup; the Bedrock start retires them.
    std::erase_if(*targets, [&](const FarwireTunnelLink& t) {
      if (t.extra_port_id.empty()) return false;
      return std::any_of(record.extra_ports.begin(), record.extra_ports.end(), [&](const auto& p) {
        return base::TrimSpace(p.id) == t.extra_port_id && p.label == "Kestrova NetherNet";
      });
    });
  }
  // The factory's own hold on the adapter ends with this start, whatever its outcome.
  struct ReleaseAtEnd {
    std::shared_ptr<NetherNetOwner> owner;
    ~ReleaseAtEnd() {
      if (owner) owner->Release();
    }
  } release_at_end{nether};

  std::vector<std::shared_ptr<FarwireConnector>> out;
  for (const auto& target : *targets) {
    bool via_adapter = nether && target.required;
    LinkTarget link{.key = target.key,
                    .tunnel_id = start.tunnel_id,
                    .control_host = start.control_host,
                    .control_token = token,
                    .local_port = target.local_port,
                    .local_host = target.local_host,
                    .protocol = target.protocol,
                    .remote_port = target.remote_port,
                    .extra_port_id = target.extra_port_id,
                    .refresh = refresh};
    if (via_adapter) {
      link.nethernet = true;
      link.local_host = "127.0.0.1";
      link.local_port =
          target.protocol == "tcp" ? nether->Adapter().TCPPort() : nether->Adapter().UDPPort();
    }
    auto client = makeClient(ctx, std::move(link), scope);
    std::shared_ptr<FarwireConnector> connector = client;
    if (via_adapter) {
      auto wrapped =
          std::make_shared<NetherNetLink>(client, nether, target.local_port, target.local_host);
      // The registry knows the wrapper; a client that gives up must be found by it.
      std::weak_ptr<NetherNetLink> weak = wrapped;
      client->SetGaveUp([this, weak, parent = start.key] {
        if (closing_.load()) return;
        if (auto w = weak.lock()) r_.forgetFarwireConnector(parent, w.get());
      });
      connector = std::move(wrapped);
    }
    if (auto st = client->Start(); !st) {
      connector->Stop();
      if (!target.required) continue;  // an extra port that does not come up is left out
      for (const auto& c : out) c->Stop();
      if (auto t = r_.farwireTelemetry(); t.start_failed) {
        t.start_failed(start.key, "connect_failed_" + target.protocol);
      }
      return Fail(st.error());
    }
    out.push_back(std::move(connector));
  }
  return out;
}

ActivityScope ClientFactory::inheritScope(const std::string& parent_key,
                                          const std::string& tunnel_id) const {
  ActivityScope out;
  r_.WithFarwireTunnels([&](FarwireTunnels& all) {
    auto it = all.find(parent_key);
    if (it == all.end()) return;
    for (const auto& c : it->second) {
      auto* client = dynamic_cast<const Client*>(c.get());
      if (auto* link = dynamic_cast<const NetherNetLink*>(c.get())) client = &link->client();
      if (!client || client->Info().tunnel_id != tunnel_id) continue;
      const auto& s = client->activity();
      if (s.owner.registry != &r_ || s.owner.id.empty()) continue;
      out = s;
      return;
    }
  });
  return out;
}

Result<std::shared_ptr<FarwireConnector>> ClientFactory::StartRelay(
    const Context& ctx, const FarwireRelayStart& relay) {
  std::string parent = farwireParentKey(relay.link_key);
  ActivityScope scope = inheritScope(parent, relay.tunnel_id);
  scope.log = log_;
  scope.debug = debug_;
  auto client = makeClient(ctx,
                           LinkTarget{.key = relay.link_key,
                                      .tunnel_id = relay.tunnel_id,
                                      .control_host = relay.control_host,
                                      .control_token = relay.control_token,
                                      .local_port = relay.local_port,
                                      .local_host = hosts_.Get(parent)->ForcedHost(),
                                      .protocol = relay.protocol,
                                      .remote_port = relay.remote_port,
                                      .extra_port_id = relay.extra_port_id},
                           std::move(scope));
  if (auto st = client->Start(); !st) {
    client->Stop();
    return Fail(st.error());
  }
  return std::shared_ptr<FarwireConnector>(client);
}

}  // namespace kv::tunnel
