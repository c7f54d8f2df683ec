#include "webpanel/service.h"

#include "base/embed.h"
#include "netdiag/lan.h"
#include "service/control.h"
#include "session/store.h"

namespace kv::base {
const EmbeddedFS& Embedded_wwwroot();
}

namespace kv::webpanel {

namespace {

std::mutex g_current_mu;
Service* g_current = nullptr;

net::HttpServer::Options serverOptions() {
  net::HttpServer::Options o;
  o.header_timeout = std::chrono::seconds(10);
  o.body_timeout = std::chrono::seconds(60);
  o.keep_alive_timeout = std::chrono::seconds(15);
  o.idle_timeout = std::chrono::seconds(120);
  o.max_header_bytes = 1 << 20;
  // Routes that take uploads set their own cap.
  o.max_body_bytes = 1 << 20;
  o.max_ws_message_bytes = 64 * 1024;
  o.ws_write_timeout = std::chrono::seconds(10);
  // A console browser may fall this far behind a burst of output before it is dropped.
  o.max_ws_queued_bytes = 8 << 20;
  o.max_connections = 512;
  o.max_connections_per_address = 128;
  o.io_threads = 2;
  o.max_workers = 64;
  return o;
}

}  // namespace

PanelPerms PanelPerms::All() {
  return {.owner = true,
          .power = true,
          .command = true,
          .files = true,
          .schedules = true,
          .plugins = true,
          .database = true,
          .users = true,
          .backups = true};
}

bool PanelPerms::Any() const {
  return owner || power || command || files || schedules || plugins || database || users || backups;
}

base::OrderedJson PanelPerms::ToJson() const {
  return {{"owner", owner},       {"power", power},         {"command", command},
          {"files", files},       {"schedules", schedules}, {"plugins", plugins},
          {"database", database}, {"users", users},         {"backups", backups}};
}

Service::Service(std::shared_ptr<api::Client> client, std::shared_ptr<local::Manager> manager,
                 int port)
    : client_(std::move(client)),
      mgr_(std::move(manager)),
      static_fs_(base::Embedded_wwwroot()),
      port_(port <= 0 ? kDefaultPort : port),
      lifetime_(Context::Background()) {
  if (mgr_) mgr_->SetAccountClient(client_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  lifetime_ = ctx;
  stop_lifetime_ = std::move(cancel);
  std::lock_guard lk(g_current_mu);
  g_current = this;
}

Service::~Service() {
  Stop();
  stopped_srv_.reset();  // waits for handlers that outlived the stop
  stop_lifetime_();
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
  std::lock_guard lk(g_current_mu);
  if (g_current == this) g_current = nullptr;
}

Service* Service::Current() {
  std::lock_guard lk(g_current_mu);
  return g_current;
}

void Service::spawn(std::function<void(const Context&)> fn) {
  std::lock_guard lk(tasks_mu_);
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([fn = std::move(fn), done, ctx = lifetime_] {
                      fn(ctx);
                      done->store(true);
                    }),
                    done});
}

void Service::SetExternalHost() { external_host_.store(true); }

void Service::EnableHostSessionSync() { watch_host_session_.store(true); }

void Service::SetClockForTesting(std::function<SystemClock::time_point()> now) {
  std::lock_guard lk(mu_);
  clock_ = std::move(now);
}

Service::SystemClock::time_point Service::now() const {
  std::function<SystemClock::time_point()> clock;
  {
    std::lock_guard lk(mu_);
    clock = clock_;
  }
  return clock ? clock() : SystemClock::now();
}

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
  loadSessions();
  {
    std::lock_guard lk(mu_);
    if (running_) return Ok();
  }
  net::Router router = routes();
  int port;
  {
    std::lock_guard lk(mu_);
    port = port_;
  }
  if (!prepared) {
    auto l = net::Listener::Listen("", port);
    if (!l) return Fail(l.error());
    prepared = std::move(*l);
  }
  int bound = prepared->Port();
  auto srv = std::make_unique<net::HttpServer>(std::move(router), serverOptions());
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
  {
    std::lock_guard lk(service_tunnel_mu_);
    service_tunnel_stopped_ = false;
  }
  startScheduler();
  auto [ctx, cancel] = WithCancel(lifetime_);
  boot_cancel_ = std::move(cancel);
  boot_worker_ = std::jthread([this, ctx = ctx] { publishReachability(ctx); });
}

void Service::stopBackground() {
  cancelFarwireLink();
  boot_cancel_();
  stopScheduler();
}

void Service::stop() {
  cancelFarwireServiceJobs(true);
  if (external_host_.load()) return;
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
  if (boot_worker_.joinable()) boot_worker_.join();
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
  cancelFarwireServiceJobs(true);
  stopBackground();
  if (boot_worker_.joinable()) boot_worker_.join();
  loadSessions();
  Status moved = srv_ ? srv_->SwapListener(std::move(*l)) : Fail("web panel: not serving");
  if (moved) {
    std::lock_guard lk(mu_);
    port_ = bound;
  }
  startBackground();
  return moved;
}

bool Service::IsRunning() const {
  if (external_host_.load()) return daemonReady();
  std::lock_guard lk(mu_);
  return running_ && srv_ && srv_->Running();
}

std::string Service::LocalURL() const {
  std::string lan = netdiag::LanIPv4();
  return "http://" + (lan.empty() ? std::string("localhost") : lan) + ":" + std::to_string(Port());
}

std::string Service::BaseURL() const {
  std::string remote = RemoteURL();
  return remote.empty() ? LocalURL() : remote;
}

// --- Seams of the neighbouring parts ---

// The schedule runner fills these.
void Service::startScheduler() {}
void Service::stopScheduler() {}

void Service::cancelFarwireServiceJobs(bool stop) {
  // The service-tunnel jobs cancel themselves here once they exist; no job may begin while
  // the panel is stopped.
  std::lock_guard lk(service_tunnel_mu_);
  if (stop) service_tunnel_stopped_ = true;
}

// The tunnelling-account link fills this: stops its poller.
void Service::cancelFarwireLink() {}

bool Service::daemonReady() const { return service::Ready(); }

// The update check fills this: the current and latest versions.
std::optional<base::OrderedJson> Service::updateState(const Context&) const { return std::nullopt; }

// The cover images fill this: the panel address of the server's cover.
std::string Service::coverURL(std::int64_t) const { return ""; }

}  // namespace kv::webpanel
