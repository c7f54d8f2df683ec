#include "webpanel/service.h"

#include "service/control.h"
#include "session/store.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel {

namespace {

net::HttpServer::Options serverOptions() {
  net::HttpServer::Options o;
  o.header_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(120);
  o.max_header_bytes = 1 << 20;
  // Routes that take uploads set their own cap.
  o.max_body_bytes = 1 << 20;
  o.max_ws_message_bytes = 64 * 1024;
  o.ws_write_timeout = std::chrono::seconds(10);
  o.io_threads = 2;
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
  host_.SetPanelPort(nullptr);
}

void Service::SetExternalHost() { external_host_.store(true); }

Status Service::Start() {
  std::lock_guard life(lifecycle_mu_);
  return start(std::nullopt);
}

Status Service::StartWithListener(net::Listener listener) {
  std::lock_guard life(lifecycle_mu_);
  return start(std::move(listener));
}

void Service::Stop() {
  std::lock_guard life(lifecycle_mu_);
  stop();
}

Status Service::start(std::optional<net::Listener> prepared) {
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
  host_.Tunnels().AllowJobs();
  // The schedule runner starts here once it exists.
  boot_ = std::make_unique<base::TaskGroup>();
  (void)boot_->Spawn([this](const Context& ctx) { host_.Reachability().Publish(ctx); });
  return Ok();
}

void Service::stop() {
  host_.Tunnels().CancelJobs(true);
  if (external_host_.load()) return;
  // The tunnelling-account link's poller and the schedule runner stop here once they exist.
  if (boot_) boot_->Cancel();
  std::unique_ptr<net::HttpServer> srv;
  {
    std::lock_guard lk(mu_);
    srv = std::move(srv_);
    running_ = false;
  }
  if (srv) srv->Shutdown(std::chrono::seconds(3));
  boot_.reset();  // joins the start-up publish
}

int Service::Port() const {
  std::lock_guard lk(mu_);
  if (external_host_.load()) return session::GetPrefInt("webpanel_port", port_).value_or(port_);
  return port_;
}

Status Service::SetPort(int port) {
  std::lock_guard life(lifecycle_mu_);
  if (port < 1 || port > 65535) return Fail("invalid web panel port");
  if (external_host_.load()) return session::SetPrefs({{"webpanel_port", std::to_string(port)}});
  int old_port;
  bool was_running;
  {
    std::lock_guard lk(mu_);
    old_port = port_;
    was_running = running_;
  }
  if (port == old_port) return Ok();
  std::optional<net::Listener> next;
  if (was_running) {
    auto l = net::Listener::Listen("", port);
    if (!l) return Fail(l.error());
    next = std::move(*l);
    stop();
  }
  {
    std::lock_guard lk(mu_);
    port_ = port;
  }
  if (!was_running) return Ok();
  if (auto st = start(std::move(next)); !st) {
    {
      std::lock_guard lk(mu_);
      port_ = old_port;
    }
    (void)start(std::nullopt);
    return st;
  }
  return Ok();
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
