#include "service/control.h"

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "session/store.h"

namespace kv::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kErrorBodyLimit = 4096;

// What the guard and the stop function share.
struct Channel {
  std::string secret;
  std::function<void()> shutdown;
  std::mutex mu;
  std::vector<std::jthread> shutdowns;  // one per /shutdown request, joined at the stop
  std::unique_ptr<net::HttpServer> server;
};

void guard(Channel& ch, const net::Handler& handler, net::Request& r, net::ResponseWriter& w) {
  if (!r.Header("Origin").empty()) return ReplyControlError(w, 403, "Forbidden");
  // Compared in constant time, so the secret cannot be guessed byte by byte from timings.
  if (!base::ConstantTimeEqual(r.Header("Authorization"), "Bearer " + ch.secret)) {
    return ReplyControlError(w, 403, "Forbidden");
  }
  if (r.method == "POST" && r.path == "/shutdown" && ch.shutdown) {
    w.WriteHeader(204);
    w.Flush();
    std::lock_guard lk(ch.mu);
    ch.shutdowns.emplace_back([fn = ch.shutdown] { fn(); });
    return;
  }
  // A body past the limit is refused whole: cut short, an action padded with blanks would
  // still decode and be carried out.
  if (r.body.size() > kControlBodyLimit) return ReplyControlError(w, 400, "Invalid action");
  handler(r, w);
}

Result<ControlAddress> readAddress() {
  auto path = controlPath();
  if (!path) return Fail(Wrap(path.error(), "daemon is not ready"));
  auto text = platform::ReadFile(*path);
  if (!text) return Fail(Wrap(text.error(), "daemon is not ready"));
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return Fail("invalid daemon address");
  ControlAddress a;
  try {
    if (auto it = j->find("url"); it != j->end() && !it->is_null()) a.url = it->get<std::string>();
    if (auto it = j->find("secret"); it != j->end() && !it->is_null()) {
      a.secret = it->get<std::string>();
    }
    if (auto it = j->find("pid"); it != j->end() && !it->is_null()) a.pid = it->get<int>();
  } catch (const base::Json::exception&) {
    return Fail("invalid daemon address");
  }
  if (a.secret.empty()) return Fail("invalid daemon address");
  return a;
}

// Only "http://127.0.0.1:<port>" is accepted: the secret must never leave this machine.
bool isLoopbackURL(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (host != "127.0.0.1" || port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  auto n = base::ParseInt(port);
  return n && *n >= 1 && *n <= 65535;
}

}  // namespace

Result<std::string> controlPath() {
  auto dir = session::Dir();
  if (!dir) return Fail(dir.error());
  return (platform::PathFromUTF8(*dir) / "daemon-control.json").string();
}

void ReplyControlError(net::ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Reply(status, std::string(text) + "\n", "text/plain; charset=utf-8");
}

Result<ControlStop> StartControl(net::Handler handler, std::function<void()> shutdown) {
  auto path = controlPath();
  if (!path) return Fail(path.error());
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  if (!listener) return Fail(listener.error());

  auto ch = std::make_shared<Channel>();
  ch->secret = base::NewUUID();
  ch->shutdown = std::move(shutdown);
  base::OrderedJson addr;
  addr["url"] = "http://127.0.0.1:" + std::to_string(listener->Port());
  addr["secret"] = ch->secret;
  addr["pid"] = platform::CurrentPID();

  net::Router router;
  (void)router.Handle(
      "/", [ch = ch.get(), handler = std::move(handler)](net::Request& r, net::ResponseWriter& w) {
        guard(*ch, handler, r, w);
      });
  net::HttpServer::Options opts;
  opts.header_timeout = 5s;
  // Bodies a little over the limit still reach the guard, which refuses them in its own words.
  opts.max_body_bytes = 1 << 20;
  ch->server = std::make_unique<net::HttpServer>(std::move(router), opts);

  if (auto st = platform::MkdirAll(platform::PathFromUTF8(*path).parent_path().string(),
                                   platform::kPrivateDirMode);
      !st) {
    return Fail(st.error());
  }
  if (auto st =
          platform::AtomicWrite(*path, base::DumpJson(addr), {.mode = platform::kPrivateFileMode});
      !st) {
    return Fail(st.error());
  }
  if (auto st = ch->server->Start(std::move(*listener)); !st) {
    std::error_code ec;
    fs::remove(platform::PathFromUTF8(*path), ec);
    return Fail(st.error());
  }

  return ControlStop([ch, path = *path]() -> Status {
    if (ch->server) ch->server->Shutdown(0ms);
    std::vector<std::jthread> pending;
    {
      std::lock_guard lk(ch->mu);
      pending.swap(ch->shutdowns);
    }
    pending.clear();  // joins
    std::error_code ec;
    if (!fs::remove(platform::PathFromUTF8(path), ec) || ec) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return Fail(Error::FromErrno("remove " + path, ec.value()));
    }
    return Ok();
  });
}

Result<std::string> controlResponse(const Context& ctx, std::string_view path,
                                    const base::OrderedJson& body, std::string_view email) {
  auto addr = readAddress();
  if (!addr) return Fail(addr.error());
  if (!isLoopbackURL(addr->url)) return Fail("invalid daemon loopback address");

  net::HttpClient::Request req;
  req.method = path == "/ready" ? "GET" : "POST";
  req.url = addr->url + std::string(path);
  req.headers.emplace("Authorization", "Bearer " + addr->secret);
  req.headers.emplace(std::string(kAccountHeader), std::string(email));
  req.headers.emplace("Content-Type", "application/json");
  req.body = base::DumpJson(body);
  req.follow_redirects = false;
  req.max_body_bytes = 1 << 20;
  // A client of its own per request: nothing is kept between calls, so a restarted daemon
  // with a new port and secret is found by the next call.
  net::HttpClient client;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "daemon unavailable"));
  if (resp->status >= 200 && resp->status <= 299) {
    if (resp->body.size() > kControlBodyLimit) resp->body.resize(kControlBodyLimit);
    return std::move(resp->body);
  }
  std::string_view text = resp->body;
  if (text.size() > kErrorBodyLimit) text = text.substr(0, kErrorBodyLimit);
  return Fail("daemon: " + std::string(base::TrimSpace(text)));
}

bool Ready() {
  // The 300 ms are the daemon's: loading the HTTP library on a busy PC can take longer.
  net::PrepareTransfers();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  return controlResponse(ctx, "/ready", nullptr, "").has_value();
}

Status ControlAction(std::string_view email, std::int64_t server_id, std::string_view action,
                     std::string_view command) {
  base::OrderedJson body;
  body["serverId"] = server_id;
  body["action"] = action;
  body["command"] = command;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(5));
  auto r = controlResponse(ctx, "/action", body, email);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<ControlDeleteReply> ControlDelete(const Context& ctx, std::string_view email,
                                         std::int64_t server_id) {
  base::OrderedJson body;
  body["serverId"] = server_id;
  body["action"] = "delete";
  auto r = controlResponse(ctx, "/action", body, email);
  if (!r) return Fail(r.error());
  auto j = base::ParseJson(*r);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("daemon: unexpected delete reply");
  ControlDeleteReply out;
  for (const auto& [key, value] : j->items()) {
    if (base::EqualFold(key, "filesRemoved") && !value.is_null()) {
      if (!value.is_boolean()) return Fail("daemon: filesRemoved is not a boolean");
      out.files_removed = value.get<bool>();
    } else if (base::EqualFold(key, "warning") && !value.is_null()) {
      if (!value.is_string()) return Fail("daemon: warning is not a string");
      if (auto w = value.get<std::string>(); !w.empty()) out.warning = Error(w);
    }
  }
  return out;
}

Status ControlShutdown() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  auto r = controlResponse(ctx, "/shutdown", nullptr, "");
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace kv::service
