// The host's own services published through tunnels (the web panel and the host's MySQL
// server): the per-user, per-device preferences, the account reads the panel and the jobs share,
// and the background jobs that wait for a new cloud tunnel to become active and then start its
// local connector. Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "session/store.h"

namespace kv::host {

class Host;

// The two host services ("mysql_server" first).
inline constexpr std::string_view kHostServiceKinds[] = {"mysql_server", "webpanel"};

// "farwire_service_enabled_<hash>_<kind>": "true" or "false", whether the user wants the
// service on, where hash is the hex SHA-256 of "<user id>/<device id>".
std::string ServicePreferenceKey(std::int64_t user_id, const std::string& device_id,
                                 std::string_view kind);
// "fw_mysql_local_port_<hash>": the MySQL service's local port.
std::string MysqlTunnelPortPreference(std::int64_t user_id, const std::string& device_id);
// The stored MySQL port of the user on this device when it is 1..65535, else `def`.
std::int64_t ConfiguredMysqlTunnelPort(const session::Store& store, std::int64_t user_id,
                                       const std::string& device_id, std::int64_t def);

// A tunnel record of type `type` counts as this host service kind ("mysql" and "mysql_server"
// both count as "mysql_server").
bool CountsAsKind(std::string_view type, std::string_view kind);
// This device's first tunnel of the kind (a device id that is set and equal, ignoring case).
std::optional<api::ServiceTunnelInfo> FindHostService(
    const std::vector<api::ServiceTunnelInfo>& tunnels, std::string_view kind,
    const std::string& device_id);
// The public address of a tunnel record: its connection address or address, else host:port
// (the host in brackets when it holds a colon); "" when there is none.
std::string ServicePublicAddress(const std::optional<api::ServiceTunnelInfo>& tunnel);

// The account's service tunnels; failure: "Could not load service tunnels. Please retry."
Result<std::vector<api::ServiceTunnelInfo>> ServiceRows(api::Client& client, const Context& ctx);
// The tunnelling-account link status (after a profile read, fresh or cached); failure:
// "Could not load Port Forward account. Please retry."
Result<api::FarwireStatusResp> FarwireAccountStatus(api::Client& client, const Context& ctx,
                                                    bool fresh);

// How a service job waits.
struct ServiceJobTiming {
  std::chrono::milliseconds poll{3000};
  std::chrono::milliseconds limit{300000};
  std::chrono::milliseconds reachability_limit{30000};
};

// The jobs of the host services, one per kind plus one that publishes the panel's address.
// Lock order: the jobs' lock before the panel's own lock.
class ServiceTunnelJobs {
 public:
  ServiceTunnelJobs(Host& host, ServiceJobTiming timing = {});
  // Cancels every job and waits for them.
  ~ServiceTunnelJobs();
  ServiceTunnelJobs(const ServiceTunnelJobs&) = delete;
  ServiceTunnelJobs& operator=(const ServiceTunnelJobs&) = delete;

  // The jobs' lock: held by a toggle from its checks to its answer.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

  struct JobView {
    std::uint64_t generation = 0;
    bool done = false;
    bool failed = false;
  };
  // The registered job of a kind. The caller holds Lock().
  std::optional<JobView> JobLocked(const std::string& kind) const;
  // Ends and forgets the registered job of a kind. The caller holds Lock().
  void RemoveJobLocked(const std::string& kind);
  // The host is shutting down. The caller holds Lock().
  bool StoppedLocked() const { return stopped_; }

  // Starts the job that waits for this device's tunnel of `kind` to become active and then
  // brings its connector up; on failure the enable preference `pref_key` returns to
  // `previous_enabled`. Replaces a registered job. The caller holds Lock().
  void BeginServiceJobLocked(const std::string& kind, std::uint64_t generation,
                             const std::string& device_id, const std::string& pref_key,
                             bool previous_enabled);
  // Publishes the panel's address again in the background (at most 30 s). The caller holds
  // Lock().
  void BeginReachabilityLocked(std::uint64_t generation);
  // Ends every job; with `stop` no job may begin until Allow, and the call waits until every
  // job task has ended. A job ended this way leaves its preference as it is.
  void Cancel(bool stop);
  void Allow();

 private:
  struct Job {
    Context ctx = Context::Background();
    CancelFunc cancel;
    std::uint64_t generation = 0;
    bool done = false;
    bool failed = false;
    std::string pref_key;
    bool previous_enabled = false;
  };
  enum class Outcome { kWait, kSucceeded, kFailed };

  void runServiceJob(const std::shared_ptr<Job>& job, const std::string& kind,
                     const std::string& device_id);
  Outcome serviceJobStep(const std::shared_ptr<Job>& job, const std::string& kind,
                         const std::string& device_id);
  void finishServiceJob(const std::shared_ptr<Job>& job, const std::string& kind, bool failed);
  // Publishes when the panel runs, the generation is current and `ctx` has not ended.
  void publishServiceReachability(const Context& ctx, std::uint64_t generation);
  void spawnLocked(std::function<void(const Context&)> fn);

  Host& host_;
  const ServiceJobTiming timing_;
  mutable std::mutex mu_;  // serviceTunnelMu: guards the fields below
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  bool stopped_ = false;
  int workers_ = 0;
  std::condition_variable workers_cv_;
  base::TaskGroup tasks_;  // last: joined before the state above goes
};

}  // namespace kv::host
