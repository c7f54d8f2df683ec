// A server's schedules, kept by the account service and carried out by this panel's schedule
// runner (schedules.cpp), and the owner's sharing of a server with other accounts
// (sharing.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/records.h"
#include "automation/runner.h"
#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"

namespace kv::webpanel::detail {

class RouteTable;

// The body of a schedule's create and edit, in the browser's keys.
struct ScheduleWrite {
  std::string name;
  std::string action;
  std::string type;
  std::string command;
  std::string run_at;
  std::string time_of_day;
  std::string days_of_week;
  std::int64_t interval_minutes = 0;
  std::optional<bool> enabled;
  std::string backup_scope;
  std::string backup_database;
  std::string player_policy;

  // Nothing for a body that is no JSON object or holds a value of the wrong type.
  static std::optional<ScheduleWrite> Decode(std::string_view body);
};

// Rewrites `w` into its normal form; "" when it is valid, else the first problem, as a sentence
// for the user. `now` decides whether a one-off time lies in the future.
std::string normalizeScheduleWrite(ScheduleWrite& w, automation::TimePoint now);

// The runner the panel serves with, filled from the Host.
automation::RunnerEnv scheduleRunnerEnv(host::Host& host);

class ScheduleRoutes {
 public:
  ScheduleRoutes(host::Host& host, std::chrono::milliseconds tick);
  void Register(RouteTable& t);
  automation::ScheduleRunner& Runner() { return runner_; }

 private:
  void handleSchedulesList(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleScheduleCreate(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleScheduleUpdate(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleScheduleRun(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleScheduleToggle(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleScheduleDelete(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  // The schedule of the route's server named by {sid}; on refusal the reply is written.
  std::optional<api::Schedule> scheduleForServer(const host::Access& access, net::Request& req,
                                                 net::ResponseWriter& w);

  host::Host& host_;
  automation::ScheduleRunner runner_;
};

class SharingRoutes {
 public:
  explicit SharingRoutes(host::Host& host);
  void Register(RouteTable& t);

 private:
  void handleUsersList(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleUserAdd(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleUserUpdate(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleUserRemove(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
};

}  // namespace kv::webpanel::detail
