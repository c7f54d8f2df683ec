/*
 * Brings this device's service tunnels up in the background and reads the account data and
 * preferences that go with them. A job's worker polls the account's rows until its service is
 * active, starts the tunnel through the host's registry and leaves the outcome in `jobs_` for
 * JobLocked. A job belongs to one client generation and has a time limit; when either runs out, it
 * fails. `mu_` guards the job table, the stop flag and the worker count, and the methods ending in
 * Locked expect the caller to hold it.
 */
#include "host/service_jobs.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "host/host.h"
#include "tunnel/registry.h"

namespace kv::host {

namespace {

// The slash keeps pairs apart: user 1 with device "2x" hashes "1/2x", user 12 with device "x"
// hashes "12/x".
std::string scopeHash(std::int64_t user_id, const std::string& device_id) {
  return base::HexLower(base::Sha256(std::to_string(user_id) + "/" + device_id));
}

bool onTheWay(std::string_view status) {
  std::string s = base::ToLower(status);
  return s == "pending" || s == "creating" || s == "starting" || s == "provisioning";
}

}  // namespace

std::string ServicePreferenceKey(std::int64_t user_id, const std::string& device_id,
                                 std::string_view kind) {
  return fmt::format("farwire_service_enabled_{}_{}", scopeHash(user_id, device_id), kind);
}

std::string MysqlTunnelPortPreference(std::int64_t user_id, const std::string& device_id) {
  return "fw_mysql_local_port_" + scopeHash(user_id, device_id);
}

std::int64_t ConfiguredMysqlTunnelPort(const session::Store& store, std::int64_t user_id,
                                       const std::string& device_id, std::int64_t def) {
  if (user_id <= 0) return def;
  std::string stored =
      store.GetPref(MysqlTunnelPortPreference(user_id, device_id), "").value_or("");
  auto v = base::ParseInt(base::TrimSpace(stored));
  // A stored "25565" is used; "70000", an empty value or text that is no number gives `def`.
  if (v && *v >= 1 && *v <= 65535) return *v;
  return def;
}

bool CountsAsKind(std::string_view type, std::string_view kind) {
  if (kind == "mysql_server") return type == "mysql" || type == "mysql_server";
  return kind == "webpanel" && type == "webpanel";
}

std::optional<api::ServiceTunnelInfo> FindHostService(
    const std::vector<api::ServiceTunnelInfo>& tunnels, std::string_view kind,
    const std::string& device_id) {
  for (const auto& t : tunnels) {
    if (!CountsAsKind(t.type, kind)) continue;
    // A row without a device id is skipped, since nothing shows that it belongs to this device.
    if (t.device_id.empty() || !base::EqualFold(t.device_id, device_id)) continue;
    return t;
  }
  return std::nullopt;
}

// Takes the first complete address that is not blank, else builds one from host and port with `ip`
// and `port` as fallbacks. An IPv6 host gets brackets so that its colons stay apart from the
// port's: "2001:db8::5" and 25565 give "[2001:db8::5]:25565".
std::string ServicePublicAddress(const std::optional<api::ServiceTunnelInfo>& tunnel) {
  if (!tunnel) return "";
  for (const std::string* a : {&tunnel->connection_address, &tunnel->address}) {
    std::string v(base::TrimSpace(*a));
    if (!v.empty()) return v;
  }
  std::string host(base::TrimSpace(tunnel->connection_host));
  if (host.empty()) host = base::TrimSpace(tunnel->ip);
  std::int64_t port = tunnel->remote_port.Int();
  if (port <= 0) port = tunnel->port.Int();
  if (host.empty() || port <= 0) return "";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}:{}", host, port);
}

Result<std::vector<api::ServiceTunnelInfo>> ServiceRows(api::Client& client, const Context& ctx) {
  auto list = client.GetServiceTunnels(ctx);
  if (!list || !list->success || !list->tunnels_present) {
    return Fail("Could not load service tunnels. Please retry.");
  }
  return std::move(list->tunnels);
}

Result<api::FarwireStatusResp> FarwireAccountStatus(api::Client& client, const Context& ctx,
                                                    bool fresh) {
  constexpr std::string_view kUnreadable = "Could not load Port Forward account. Please retry.";
  auto me = fresh ? client.GetMeFresh(ctx) : client.GetMe(ctx);
  if (!me || !me->success || !me->user) return Fail(std::string(kUnreadable));
  auto status = client.FarwireStatus(ctx);
  // An unknown connection is an error rather than "not connected": a job retries after an error
  // but gives up on an account that is not connected.
  if (!status || !status->success || !status->connection_known) {
    return Fail(std::string(kUnreadable));
  }
  return std::move(*status);
}

ServiceTunnelJobs::ServiceTunnelJobs(Host& host, ServiceJobTiming timing)
    : host_(host), timing_(timing) {}

ServiceTunnelJobs::~ServiceTunnelJobs() {
  Cancel(true);
  tasks_.Close();
}

std::optional<ServiceTunnelJobs::JobView> ServiceTunnelJobs::JobLocked(
    const std::string& kind) const {
  auto it = jobs_.find(kind);
  if (it == jobs_.end()) return std::nullopt;
  return JobView{it->second->generation, it->second->done, it->second->failed};
}

void ServiceTunnelJobs::RemoveJobLocked(const std::string& kind) {
  auto it = jobs_.find(kind);
  if (it == jobs_.end()) return;
  it->second->cancel();
  jobs_.erase(it);
}

// Counts the worker before it is spawned, so a stopping Cancel cannot miss it; a refused spawn
// takes the count back.
void ServiceTunnelJobs::spawnLocked(std::function<void(const Context&)> fn) {
  ++workers_;
  bool started = tasks_.Spawn([this, fn = std::move(fn)](const Context& ctx) {
    fn(ctx);
    std::lock_guard lk(mu_);
    if (--workers_ == 0) workers_cv_.notify_all();
  });
  if (!started && --workers_ == 0) workers_cv_.notify_all();
}

void ServiceTunnelJobs::BeginServiceJobLocked(const std::string& kind, std::uint64_t generation,
                                              const std::string& device_id,
                                              const std::string& pref_key, bool previous_enabled) {
  auto job = std::make_shared<Job>();
  auto [ctx, cancel] = WithTimeout(Context::Background(), timing_.limit);
  job->ctx = ctx;
  job->cancel = std::move(cancel);
  job->generation = generation;
  job->pref_key = pref_key;
  job->previous_enabled = previous_enabled;
  // The replaced job's worker keeps its own reference and may still be running. It finds itself no
  // longer in `jobs_`, so it neither starts a tunnel nor writes its old preference over the new
  // job's.
  if (auto it = jobs_.find(kind); it != jobs_.end()) it->second->cancel();
  jobs_[kind] = job;
  spawnLocked(
      [this, job, kind, device_id](const Context&) { runServiceJob(job, kind, device_id); });
}

void ServiceTunnelJobs::runServiceJob(const std::shared_ptr<Job>& job, const std::string& kind,
                                      const std::string& device_id) {
  Outcome outcome = Outcome::kWait;
  while (true) {
    outcome = serviceJobStep(job, kind, device_id);
    if (outcome != Outcome::kWait) break;
    // True means that the time limit passed or the job was cancelled.
    if (job->ctx.WaitFor(timing_.poll)) {
      outcome = Outcome::kFailed;
      break;
    }
  }
  finishServiceJob(job, kind, outcome == Outcome::kFailed);
}

// One poll. kWait covers what may still change, such as a failed request, a row not there yet or a
// tunnel on its way; kFailed ends the job.
ServiceTunnelJobs::Outcome ServiceTunnelJobs::serviceJobStep(const std::shared_ptr<Job>& job,
                                                             const std::string& kind,
                                                             const std::string& device_id) {
  const auto& client = host_.Client();
  if (!client) return Outcome::kFailed;
  const Context& ctx = job->ctx;
  auto current = [&] {
    return !ctx.Done() && client->Generation() == job->generation &&
           base::EqualFold(client->DeviceID(), device_id);
  };
  if (!current()) return Outcome::kFailed;
  auto rows = ServiceRows(*client, ctx);
  if (!rows) return Outcome::kWait;
  auto tunnel = FindHostService(*rows, kind, device_id);
  if (!tunnel) return Outcome::kWait;
  if (base::EqualFold(tunnel->status, "active")) {
    auto status = FarwireAccountStatus(*client, ctx, true);
    if (!status) return Outcome::kWait;
    if (!status->connected) return Outcome::kFailed;
    const std::string key = tunnel::FarwireServiceKey(tunnel->type);
    bool refused = false;
    // Runs the registry's start under `mu_`, so that Cancel or a newer job cannot slip in between
    // the check and the start.
    auto scope = [&](const std::function<Status()>& start) -> Status {
      std::lock_guard lk(mu_);
      auto it = jobs_.find(kind);
      if (it == jobs_.end() || it->second != job || ctx.Done() ||
          client->Generation() != job->generation) {
        refused = true;
        return Fail(Error(ErrCanceled));
      }
      Status st = start();
      // The limit can pass or the generation change during the start without `mu_`, so a tunnel
      // started too late is stopped again.
      if (ctx.Done() || client->Generation() != job->generation) {
        host_.Control()->StopFarwireTunnel(key);
        refused = true;
        return Fail(Error(ErrCanceled));
      }
      return st;
    };
    Status st = host_.Tunnels().restoreServiceTunnelScoped(ctx, key, true, scope);
    // Tested before `st`, because a refused start must end the job rather than be retried.
    if (refused) return Outcome::kFailed;
    if (st) {
      if (kind == "webpanel") publishServiceReachability(ctx, job->generation);
      return Outcome::kSucceeded;
    }
    return ctx.Done() ? Outcome::kFailed : Outcome::kWait;
  }
  if (onTheWay(tunnel->status)) return Outcome::kWait;
  return Outcome::kFailed;
}

void ServiceTunnelJobs::finishServiceJob(const std::shared_ptr<Job>& job, const std::string& kind,
                                         bool failed) {
  const auto& client = host_.Client();
  {
    std::lock_guard lk(mu_);
    job->done = true;
    job->failed = failed;
    auto it = jobs_.find(kind);
    bool registered = it != jobs_.end() && it->second == job;
    // Puts the earlier setting back only for a failed job that is still the registered one in the
    // same generation; otherwise the preference may already belong to someone else's choice.
    if (failed && registered && client && client->Generation() == job->generation) {
      (void)host_.Store()->SetPrefs({{job->pref_key, job->previous_enabled ? "true" : "false"}});
    }
  }
  job->cancel();
}

// Replaces a running reachability job; it shares the table with the service jobs, so Cancel
// reaches it too.
void ServiceTunnelJobs::BeginReachabilityLocked(std::uint64_t generation) {
  if (stopped_) return;
  if (auto it = jobs_.find("reachability"); it != jobs_.end()) it->second->cancel();
  auto job = std::make_shared<Job>();
  auto [ctx, cancel] = WithTimeout(Context::Background(), timing_.reachability_limit);
  job->ctx = ctx;
  job->cancel = std::move(cancel);
  job->generation = generation;
  jobs_["reachability"] = job;
  spawnLocked([this, job](const Context&) {
    publishServiceReachability(job->ctx, job->generation);
    job->cancel();
    std::lock_guard lk(mu_);
    job->done = true;
  });
}

// Takes `mu_` only to read the flag and lets go before publishing, so the publishing does not hold
// up other callers.
void ServiceTunnelJobs::publishServiceReachability(const Context& ctx, std::uint64_t generation) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
  }
  const auto& client = host_.Client();
  if (!client || client->Generation() != generation || ctx.Done()) return;
  host_.Reachability().Publish(ctx);
}

// Emptying the table also keeps cancelled jobs from restoring their preferences. With `stop` it
// returns once the last worker has counted itself out; the wait releases `mu_`, which the workers
// need for that.
void ServiceTunnelJobs::Cancel(bool stop) {
  std::unique_lock lk(mu_);
  if (stop) stopped_ = true;
  for (auto& [kind, job] : jobs_) job->cancel();
  jobs_.clear();
  if (stop) workers_cv_.wait(lk, [&] { return workers_ == 0; });
}

// Lifts the flag set by a stopping Cancel, which otherwise keeps reachability from being
// published.
void ServiceTunnelJobs::Allow() {
  std::lock_guard lk(mu_);
  stopped_ = false;
}

}  // namespace kv::host
