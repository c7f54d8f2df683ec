// The owner's tunnelling account and the host's own service tunnels. Every change is scoped to
// the signed-in account and this device: both are noted at the start and compared again before
// anything is written, so that a sign-out or an account switch in the middle never writes to the
// wrong account.
#include "webpanel/detail/farwire.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "api/client.h"
#include "base/strings.h"
#include "host/service_jobs.h"
#include "session/store.h"
#include "tunnel/registry.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr std::string_view kAccountChanged = "Account changed. Please retry.";
constexpr std::string_view kBadBody =
    "Provide enabled and an optional MySQL localPort between 1 and 65535; recreate must be a "
    "boolean.";
constexpr std::string_view kSaveFailed = "Could not save service access settings.";
constexpr std::size_t kMaxServiceBody = 1024;

struct ServiceBody {
  bool enabled = false;
  std::optional<int> local_port;
  bool recreate = false;
};

// The toggle's body: one JSON object with "enabled" (boolean), for MySQL an optional
// "localPort" (1..65535) and, only beside it, an optional "recreate" (boolean); nothing else.
std::optional<ServiceBody> parseServiceBody(std::string_view body, std::string_view kind) {
  if (body.size() > kMaxServiceBody) return std::nullopt;
  auto j = base::ParseJsonBounded(body);
  if (!j || !j->is_object()) return std::nullopt;
  ServiceBody out;
  bool has_enabled = false, has_recreate = false;
  for (const auto& [key, v] : j->items()) {
    if (key == "enabled") {
      if (!v.is_boolean()) return std::nullopt;
      out.enabled = v.get<bool>();
      has_enabled = true;
    } else if (key == "localPort") {
      if (kind != "mysql_server" || !v.is_number_integer()) return std::nullopt;
      auto port = v.get<std::int64_t>();
      if (port < 1 || port > 65535) return std::nullopt;
      out.local_port = static_cast<int>(port);
    } else if (key == "recreate") {
      if (!v.is_boolean()) return std::nullopt;
      out.recreate = v.get<bool>();
      has_recreate = true;
    } else {
      return std::nullopt;
    }
  }
  if (!has_enabled || (has_recreate && !out.local_port)) return std::nullopt;
  return out;
}

bool isServiceKind(std::string_view kind) {
  for (auto k : host::kHostServiceKinds) {
    if (k == kind) return true;
  }
  return false;
}

// The stored switch of a kind: "true" or "false"; absent counts as on when this device has a
// tunnel of the kind.
bool serviceEnabled(const session::Store& store, std::int64_t user_id, const std::string& device,
                    std::string_view kind, bool has_tunnel) {
  std::string v = store.GetPref(host::ServicePreferenceKey(user_id, device, kind), "").value_or("");
  if (v.empty()) return has_tunnel;
  return v == "true";
}

}  // namespace

FarwireServiceRoutes::FarwireServiceRoutes(host::Host& host) : host_(host) {}

void FarwireServiceRoutes::Register(RouteTable& t) {
  t.Add("GET /api/farwire/account", RouteGate::HostOwner(),
        [this](auto& req, auto& w, auto& caller) { handleFarwireAccount(req, w, caller); });
  t.Add("POST /api/farwire/services/{type}", RouteGate::HostOwner(),
        [this](auto& req, auto& w, auto& caller) { handleFarwireService(req, w, caller); });
}

void FarwireServiceRoutes::handleFarwireAccount(net::Request&, net::ResponseWriter& w,
                                                const Caller& caller) {
  const auto& client = host_.Client();
  if (!client) return writeError(w, 502, "Could not load Port Forward account. Please retry.");
  const std::uint64_t gen = client->Generation();
  const std::string device = client->DeviceID();
  const Context& ctx = w.Ctx();

  auto status = host::FarwireAccountStatus(*client, ctx, false);
  if (!status) return writeError(w, 502, status.error().What());
  auto ports = host_.Tunnels().FarwireHostPorts(ctx);
  if (!ports) return writeError(w, 502, ports.error().What());
  const bool linked = status->connected;
  std::vector<api::ServiceTunnelInfo> tunnels;
  if (linked) {
    auto rows = host::ServiceRows(*client, ctx);
    if (!rows) return writeError(w, 502, rows.error().What());
    tunnels = std::move(*rows);
  }
  if (client->Generation() != gen) return writeError(w, 409, kAccountChanged);

  base::OrderedJson services = base::OrderedJson::array();
  for (std::string_view kind_view : host::kHostServiceKinds) {
    const std::string kind(kind_view);
    auto tunnel = host::FindHostService(tunnels, kind, device);
    const int host_port = (*ports)[kind];
    const bool enabled =
        serviceEnabled(*host_.Store(), caller.session.user_id, device, kind, tunnel.has_value());
    std::string row_status = enabled ? "unavailable" : "inactive";
    std::string address;
    bool connector = false;
    if (enabled && tunnel && linked) {
      std::string s = base::ToLower(tunnel->status);
      if (s == "active") {
        std::string public_address = host::ServicePublicAddress(tunnel);
        std::int64_t lp = tunnel->local_port.Int();
        if (host_.Control()->HasFarwireTunnel(tunnel::FarwireServiceKey(tunnel->type)) &&
            !public_address.empty() && (lp <= 0 || lp == host_port)) {
          row_status = "active";
          address = public_address;
          connector = true;
        }
      } else if (s == "pending" || s == "creating" || s == "starting" || s == "provisioning") {
        row_status = "starting";
      }
    }
    {
      auto& jobs = host_.ServiceJobs();
      auto lk = jobs.Lock();
      auto job = jobs.JobLocked(kind);
      if (job && job->generation == gen && linked) {
        if (!job->done) {
          row_status = "starting";
        } else if (job->failed && enabled) {
          row_status = "unavailable";
          address.clear();
          connector = false;
        }
      }
    }
    services.push_back({{"type", kind},
                        {"enabled", enabled},
                        {"status", row_status},
                        {"address", address},
                        {"localPort", host_port},
                        {"connectorActive", connector},
                        {"canEditLocalPort", kind == "mysql_server"},
                        {"hasTunnel", tunnel.has_value()}});
  }
  writeJSON(w, 200,
            {{"connected", linked},
             {"email", status->farwire_email},
             {"services", std::move(services)},
             {"debugAvailable", false},
             {"unsupported", false}});
}

void FarwireServiceRoutes::handleFarwireService(net::Request& req, net::ResponseWriter& w,
                                                const Caller& caller) {
  const std::string kind = req.Param("type");
  if (!isServiceKind(kind)) return writeError(w, 400, "Unknown service.");
  auto body = parseServiceBody(req.body, kind);
  if (!body) return writeError(w, 400, kBadBody);
  const auto& client = host_.Client();
  if (!client) return writeError(w, 502, "Could not load Port Forward account. Please retry.");
  const std::uint64_t gen = client->Generation();
  const std::string device = client->DeviceID();
  const Context* ctx = &w.Ctx();
  auto changed = [&] {
    return client->Generation() != gen || !base::EqualFold(client->DeviceID(), device);
  };

  auto status = host::FarwireAccountStatus(*client, *ctx, true);
  if (!status) return writeError(w, 502, status.error().What());
  if (!status->connected) return writeError(w, 409, "Connect Port Forward first.");
  auto ports = host_.Tunnels().FarwireHostPorts(*ctx);
  if (!ports) return writeError(w, 502, ports.error().What());
  int host_port = (*ports)[kind];
  if (host_port < 1 || host_port > 65535) {
    return writeError(w, 503, "The host service is not available.");
  }
  auto rows = host::ServiceRows(*client, *ctx);
  if (!rows) return writeError(w, 502, rows.error().What());
  if (client->Generation() != gen || ctx->Done()) return writeError(w, 409, kAccountChanged);
  auto tunnel = host::FindHostService(*rows, kind, device);
  for (const auto& t : *rows) {
    if (host::CountsAsKind(t.type, kind) && t.device_id.empty()) {
      return writeError(w, 409,
                        "This service has no verified host device. Reconnect it in the host "
                        "application.");
    }
  }

  auto& jobs = host_.ServiceJobs();
  auto lk = jobs.Lock();
  if (jobs.StoppedLocked()) return writeError(w, 503, "The host is shutting down.");
  if (changed() || ctx->Done()) return writeError(w, 409, kAccountChanged);
  if (auto job = jobs.JobLocked(kind); job && !job->done) {
    return writeError(w, 409, "A service tunnel operation is already in progress.");
  }

  const auto& control = host_.Control();
  bool recreation = false;
  if (body->local_port) {
    const int wanted = *body->local_port;
    std::int64_t recorded = tunnel ? tunnel->local_port.Int() : 0;
    bool change = wanted != host_port || (tunnel && recorded >= 1 && recorded != wanted);
    if (change) {
      if (tunnel && !body->recreate) {
        return writeError(w, 409,
                          "Changing the local port recreates this service tunnel and may change "
                          "its public address. Confirm recreation to continue.");
      }
      if (tunnel) {
        auto del = client->DeleteServiceTunnel(*ctx, tunnel->type);
        if (!del || !del->success) {
          return writeError(w, 502, "Could not delete the service tunnel. Please retry.");
        }
        if (changed()) return writeError(w, 409, kAccountChanged);
        // The tunnel is gone: the rest completes without the browser.
        ctx = &w.ServerCtx();
        recreation = true;
        tunnel.reset();
      }
      control->StopFarwireTunnel(tunnel::FarwireServiceKey(kind));
      control->StopFarwireTunnel(tunnel::FarwireServiceKey("mysql"));
      if (!host_.Store()->SetPrefs(
              {{host::MysqlTunnelPortPreference(caller.session.user_id, device),
                std::to_string(wanted)}})) {
        return writeError(w, 500, kSaveFailed);
      }
      host_port = wanted;
    }
  }
  jobs.RemoveJobLocked(kind);

  const std::string pref = host::ServicePreferenceKey(caller.session.user_id, device, kind);
  if (body->enabled) {
    if (tunnel && tunnel->local_port.Int() > 0 && tunnel->local_port.Int() != host_port) {
      return writeError(w, 409, "Disable and enable this service after changing its host port.");
    }
    if (!tunnel) {
      bool webpanel = kind == "webpanel";
      auto made = client->CreateServiceTunnel(*ctx, kind, webpanel ? "http" : "tcp", host_port,
                                              webpanel, "Kestrova " + kind, std::nullopt);
      if (!made || !made->success) {
        return writeError(w, 502, "Could not enable service access. Please retry.");
      }
    }
    if (changed() || (!recreation && ctx->Done())) return writeError(w, 409, kAccountChanged);
    bool previous = host_.Store()->GetPref(pref, "false").value_or("false") == "true";
    if (!host_.Store()->SetPrefs({{pref, "true"}})) return writeError(w, 500, kSaveFailed);
    jobs.BeginServiceJobLocked(kind, gen, device, pref, previous);
    return writeOK(w);
  }
  if (tunnel) {
    auto del = client->DeleteServiceTunnel(*ctx, tunnel->type);
    if (!del || !del->success) {
      return writeError(w, 502, "Could not disable service access. Please retry.");
    }
  }
  if (client->Generation() != gen) return writeError(w, 409, kAccountChanged);
  control->StopFarwireTunnel(tunnel::FarwireServiceKey(kind));
  if (kind == "mysql_server") control->StopFarwireTunnel(tunnel::FarwireServiceKey("mysql"));
  if (!host_.Store()->SetPrefs({{pref, "false"}})) return writeError(w, 500, kSaveFailed);
  if (kind == "webpanel") jobs.BeginReachabilityLocked(gen);
  writeOK(w);
}

}  // namespace kv::webpanel::detail
