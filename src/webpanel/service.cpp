#include "webpanel/service.h"

#include "session/store.h"

namespace kv::webpanel {

Service::Service(std::shared_ptr<api::Client> client, std::shared_ptr<local::Manager> manager,
                 int port)
    : client_(std::move(client)), manager_(std::move(manager)), port_(port <= 0 ? kDefaultPort : port) {
  if (manager_) manager_->SetAccountClient(client_);
}

Service::~Service() { Stop(); }

void Service::SetExternalHost() {
  std::lock_guard lk(mu_);
  external_ = true;
}

void Service::EnableHostSessionSync() {
  std::lock_guard lk(mu_);
  host_session_sync_ = true;
}

net::Router Service::routes() const {
  net::Router r;
  r.Handle("GET /", [](net::Request&, net::ResponseWriter& w) {
    w.Reply(200,
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kestrova</title></head>"
            "<body><h1>Kestrova web panel</h1></body></html>",
            "text/html; charset=utf-8");
  });
  return r;
}

Status Service::Start() {
  std::lock_guard lk(mu_);
  if (external_ || (server_ && server_->Running())) return Ok();
  auto l = net::Listener::Listen("", port_);
  if (!l) return Fail(l.error());
  auto server = std::make_unique<net::HttpServer>(routes());
  if (auto st = server->Start(std::move(*l)); !st) return st;
  server_ = std::move(server);
  return Ok();
}

void Service::Stop() {
  std::unique_ptr<net::HttpServer> server;
  {
    std::lock_guard lk(mu_);
    if (external_) return;
    server = std::move(server_);
  }
  if (server) server->Shutdown(std::chrono::seconds(3));
}

int Service::Port() const {
  std::lock_guard lk(mu_);
  if (external_) return session::GetPrefInt("webpanel_port", port_);
  return port_;
}

Status Service::SetPort(int port) {
  if (port < 1 || port > 65535) return Fail("invalid web panel port");
  std::lock_guard lk(mu_);
  if (external_) return session::SetPrefs({{"webpanel_port", std::to_string(port)}});
  if (port == port_) return Ok();
  if (server_ && server_->Running()) {
    auto l = net::Listener::Listen("", port);
    if (!l) return Fail(l.error());
    if (auto st = server_->SwapListener(std::move(*l)); !st) return st;
  }
  port_ = port;
  return Ok();
}

bool Service::IsRunning() const {
  std::lock_guard lk(mu_);
  return !external_ && server_ && server_->Running();
}

Status Service::SyncHostSession() {
  if (!client_) return Ok();
  auto changed = client_->ReloadSession();
  if (!changed) return Fail(changed.error());
  return Ok();
}

void Service::RestoreDaemonTunnels(const Context& ctx) {
  // Nothing to restore until the account's service tunnels can be read.
  ctx.Wait();
}

}  // namespace kv::webpanel
