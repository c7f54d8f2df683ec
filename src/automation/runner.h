// The schedule runner: carries out the account's schedules for the servers of this PC. Every
// 30 s (and once at start) it fetches all schedules of the signed-in account, claims each due
// occurrence of an enabled schedule whose server is here and runs it on a task of its own, then
// writes the run back to the account (last_run, next_run; a one-off schedule is disabled).
// Its only state is an in-memory claim table: the account's last_run decides what has run.
//
// One scheduled action per server at a time: within this process through a gate per server,
// across processes through the lock file ".kestrova-schedule.lock" in the server folder (gate
// first, then the lock file). A run that fails or waits is tried again 5 minutes later.
//
// Every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/records.h"
#include "automation/backup.h"
#include "automation/timing.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "local/process.h"

namespace kv::automation {

// What the runner needs of the program around it (the web panel fills it from the Host).
struct RunnerEnv {
  std::shared_ptr<api::Client> client;
  std::shared_ptr<const base::Clock> clock = base::SystemClock();  // its wall clock
  // Reloads the server catalogue (errors ignored).
  std::function<void(const Context&)> refresh_catalogue;
  std::function<std::optional<api::Server>(std::int64_t)> server_by_id;
  // On this PC, with its folder present.
  std::function<bool(const api::Server&)> available_here;
  // The server's runtime record, made when needed; null when it cannot be.
  std::function<std::shared_ptr<local::Process>(std::int64_t)> ensure_session;
  // The server's runtime record when one exists; never makes one.
  std::function<std::shared_ptr<local::Process>(std::int64_t)> existing_session;
  // The program's one power path for "start", "stop" and "restart".
  std::function<Status(local::Process&, std::string_view action)> power;
  // The online player count of a running server, nothing when it cannot be counted; null: the
  // game's own query on 127.0.0.1.
  std::function<std::optional<std::int64_t>(const Context&, const std::string& slug,
                                            std::int64_t port)>
      player_count;
  // A line about a failed run of a server without a runtime record; null: standard error.
  std::function<void(const std::string&)> log;
  BackupSettings backup;
  std::chrono::milliseconds tick = std::chrono::seconds(30);
  std::chrono::milliseconds retry_delay = std::chrono::minutes(5);
  std::chrono::milliseconds missed_window = std::chrono::hours(6);
};

// The outcome of one run: done (written back to the account), the sentence shown, and whether
// the action itself was carried out.
struct RunResult {
  bool done = false;
  std::string text;
  bool executed = false;
  // Another action of the same server held the gate: the run waits for the next tick after
  // the gate frees, not for the retry delay.
  bool gate_busy = false;
};

// Lock file of a server folder, held through its handle. Empty when not taken.
class ScheduleFileLock {
 public:
  // Takes the lock on the first byte of `folder`/.kestrova-schedule.lock without waiting;
  // nothing when the folder is blank or missing, the file cannot be opened, or another handle
  // (of this or another process) holds it.
  static std::optional<ScheduleFileLock> TryLock(const std::string& folder);

 private:
  explicit ScheduleFileLock(std::shared_ptr<void> held) : held_(std::move(held)) {}
  std::shared_ptr<void> held_;
};

class ScheduleRunner {
 public:
  explicit ScheduleRunner(RunnerEnv env);
  // Stops the loop and waits for every run in progress.
  ~ScheduleRunner();
  ScheduleRunner(const ScheduleRunner&) = delete;
  ScheduleRunner& operator=(const ScheduleRunner&) = delete;

  // Starts the loop (a tick at once, then one per tick interval); a second call while it runs
  // does nothing.
  void Start();
  // Ends the loop and waits for it, then forgets every claim; runs in progress go on.
  void Stop();
  bool Running() const;

  // One pass over the account's schedules at `now`; never waits for a run it starts.
  void Tick(const Context& ctx, TimePoint now);
  // Runs the schedule at once: no missed window, no claim, no write-back, no console line.
  RunResult RunNow(const Context& ctx, const api::Schedule& schedule);
  // Runs started by ticks that have not finished yet.
  std::size_t RunsInProgress() const;

 private:
  TimePoint now() const;
  bool claim(std::int64_t id, TimePoint occurrence, TimePoint now);
  void finish(std::int64_t id, const RunResult& r);
  bool serverBusy(std::int64_t server_id) const;
  void prune(const std::set<std::int64_t>& seen);
  bool tryServer(std::int64_t server_id);
  void releaseServer(std::int64_t server_id);
  RunResult execute(const Context& ctx, TimePoint occurrence, bool check_missed,
                    const api::Schedule& s);
  RunResult act(const Context& ctx, const api::Schedule& s, const api::Server& server,
                local::Process& p, const std::string& command);
  void executeScheduled(const Context& ctx, TimePoint occurrence, const api::Schedule& s);
  Status settle(const api::Schedule& s);
  std::optional<std::int64_t> playerCount(const Context& ctx, local::Process* p,
                                          const api::Server& server);
  void report(const api::Schedule& s, const RunResult& r);

  const RunnerEnv env_;

  mutable std::mutex mu_;  // guards the fields below; never held across an action or a call
  std::map<std::int64_t, bool> running_;
  std::map<std::int64_t, TimePoint> handled_;
  std::map<std::int64_t, TimePoint> retry_after_;
  std::set<std::int64_t> busy_servers_;  // the per-server gates
  std::size_t runs_in_progress_ = 0;
  std::unique_ptr<base::TaskGroup> loop_;

  base::TaskGroup runs_;  // last: joined before the state above goes
};

}  // namespace kv::automation
