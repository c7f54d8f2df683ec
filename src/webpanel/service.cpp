#include "webpanel/service.h"

#include "service/control.h"
#include "session/store.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel {

namespace {

net::HttpServer::Options serverOptions() {
  net::HttpServer::Options o;
  o.header_timeout = std::chrono::seconds(10);
  o.body_grace = std::chrono::seconds(20);
  o.min_body_rate = 16 * 1024;
  o.keep_alive_timeout = std::chrono::seconds(15);
  o.idle_timeout = std::chrono::seconds(120);
  // Every connection may hold this much while its headers arrive: 512 of them hold 16 MiB.
  // A browser's whole request head, cookies included, stays far below it.
  o.max_header_bytes = 32 * 1024;
  // Routes that take more (file saves, uploads, covers) set their own cap.
  o.max_body_bytes = 64 * 1024;
  o.max_body_memory = 48 << 20;
  o.max_ws_message_bytes = 64 * 1024;
  o.ws_write_timeout = std::chrono::seconds(10);
  // A console browser may fall this far behind a burst of output before it is dropped.
  o.max_ws_queued_bytes = 8 << 20;
  o.max_connections = 512;
  o.max_connections_per_address = 128;
  // Every console socket of a flooding server takes its copy of the output: with two threads
  // the sockets' writes fell behind the server's output and its lines waited in the queues.
  o.io_threads = 4;
  o.max_workers = 64;
  o.memory_check_every = std::chrono::seconds(2);
  o.refusals = detail::panelRefusals();
  return o;
}

}  // namespace

Service::Service(host::Host& host, int port, Options opts)
    : host_(host),
      panel_(std::make_unique<detail::Panel>(host, opts)),
      port_(port <= 0 ? kDefaultPort : port) {
  host_.SetPanelPort([this] { return Port(); });
}

Service::~Service() {
  Stop();
  stopped_srv_.reset();  // waits for handlers that outlived the stop
  host_.SetPanelPort(nullptr);
}

void Service::SetExternalHost() { external_host_.store(true); }

Status Service::Start() {
  std::lock_guard life(lifecycle_mu_);
  return startLocked(std::nullopt);
}

Status Service::StartWithListener(net::Listener listener) {
  std::lock_guard life(lifecycle_mu_);
  return startLocked(std::move(listener));
}

void Service::Stop() {
  std::lock_guard life(lifecycle_mu_);
  stopLocked();
}

Status Service::startLocked(std::optional<net::Listener> prepared) {
  if (external_host_.load()) return Ok();
  panel_->sessions.Load();
  int port;
  {
    std::lock_guard lk(mu_);
    if (running_) return Ok();
    port = port_;
  }
  if (!prepared) {
    auto l = net::Listener::Listen("", port);
    if (!l) return Fail(l.error());
    prepared = std::move(*l);
  }
  int bound = prepared->Port();
  auto srv = std::make_unique<net::HttpServer>(panel_->Routes(), serverOptions());
  if (auto st = srv->Start(std::move(*prepared)); !st) return st;
  {
    std::lock_guard lk(mu_);
    port_ = bound;
    srv_ = std::move(srv);
    running_ = true;
  }
  startBackground();
  return Ok();
}

void Service::startBackground() {
  host_.Tunnels().AllowJobs();
  panel_->schedules.Runner().Start();
  boot_ = std::make_unique<base::TaskGroup>();
  (void)boot_->Spawn([this](const Context& ctx) { host_.Reachability().Publish(ctx); });
}

void Service::stopBackground() {
  host_.Tunnels().CancelJobs(true);
  // The tunnelling-account link's poller stops here once it exists.
  panel_->schedules.Runner().Stop();
  if (boot_) boot_->Cancel();
}

void Service::stopLocked() {
  if (external_host_.load()) {
    host_.Tunnels().CancelJobs(true);
    return;
  }
  stopBackground();
  std::unique_ptr<net::HttpServer> srv;
  {
    std::lock_guard lk(mu_);
    srv = std::move(srv_);
    running_ = false;
  }
  if (srv) {
    // Returns within the 3 s also when a handler ignores the shutdown.
    srv->Shutdown(std::chrono::seconds(3));
    stopped_srv_ = std::move(srv);
  }
  boot_.reset();  // joins the start-up publish
}

int Service::Port() const {
  std::lock_guard lk(mu_);
  if (external_host_.load())
    return host_.Store()->GetPrefInt("webpanel_port", port_).value_or(port_);
  return port_;
}

Status Service::SetPort(int port) {
  std::lock_guard life(lifecycle_mu_);
  if (port < 1 || port > 65535) return Fail("invalid web panel port");
  if (external_host_.load())
    return host_.Store()->SetPrefs({{"webpanel_port", std::to_string(port)}});
  int old_port;
  bool was_running;
  {
    std::lock_guard lk(mu_);
    old_port = port_;
    was_running = running_;
  }
  if (port == old_port) return Ok();
  if (!was_running) {
    std::lock_guard lk(mu_);
    port_ = port;
    return Ok();
  }
  auto l = net::Listener::Listen("", port);
  if (!l) return Fail(l.error());
  int bound = l->Port();
  // The rest of the panel restarts as for a stop and a start, but the HTTP server only moves:
  // it accepts on the new port before it lets go of the old one, and requests in flight carry
  // on, so one of the two ports answers at every moment.
  stopBackground();
  boot_.reset();
  panel_->sessions.Load();
  Status moved = srv_ ? srv_->SwapListener(std::move(*l)) : Fail("web panel: not serving");
  if (moved) {
    std::lock_guard lk(mu_);
    port_ = bound;
  }
  startBackground();
  return moved;
}

bool Service::IsRunning() const {
  // In front of a daemon: its control channel answers only while its own panel listens.
  if (external_host_.load()) return service::Ready();
  std::lock_guard lk(mu_);
  return running_ && srv_ && srv_->Running();
}

std::string Service::LocalURL() const {
  std::string lan = host_.LanIPv4();
  return "http://" + (lan.empty() ? std::string("localhost") : lan) + ":" + std::to_string(Port());
}

std::string Service::BaseURL() const {
  std::string remote = host_.Reachability().RemoteURL();
  return remote.empty() ? LocalURL() : remote;
}

}  // namespace kv::webpanel
