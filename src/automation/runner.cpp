#include "automation/runner.h"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "automation/command.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "local/backup.h"
#include "platform/confined.h"
#include "platform/files.h"
#include "query/players.h"

namespace kv::automation {

namespace {

constexpr std::string_view kNotHere = "Server files are not available on this device";

// Games whose online players the runner can count.
bool runnerCountable(std::string_view slug) {
  return games::QueryOf(slug) != games::PlayerQuery::kNone;
}

RunResult runnerDone(std::string text, bool executed = false) {
  return {.done = true, .text = std::move(text), .executed = executed};
}
RunResult runnerNotDone(std::string text) { return {.done = false, .text = std::move(text)}; }

}  // namespace

std::optional<ScheduleFileLock> ScheduleFileLock::TryLock(const std::string& folder) {
  if (base::TrimSpace(folder).empty()) return std::nullopt;
  // The lock file is made only inside an existing server folder, never with its parents, and
  // a link planted under its name is not followed out of the folder.
  auto dir = platform::ConfinedDir::Open(folder);
  if (!dir) return std::nullopt;
  auto lock = dir->TryLock(local::kScheduleLockName);
  if (!lock) return std::nullopt;
  return ScheduleFileLock(std::make_shared<platform::FileLock>(std::move(*lock)));
}

ScheduleRunner::ScheduleRunner(RunnerEnv env) : env_(std::move(env)) {}

ScheduleRunner::~ScheduleRunner() {
  Stop();
  runs_.Cancel();
  runs_.Close();
}

TimePoint ScheduleRunner::now() const { return env_.clock->WallNow(); }

void ScheduleRunner::Start() {
  std::lock_guard lock(mu_);
  if (loop_) return;
  loop_ = std::make_unique<base::TaskGroup>();
  (void)loop_->Spawn([this](const Context& ctx) {
    for (;;) {
      Tick(ctx, now());
      if (!SleepFor(ctx, env_.tick)) return;
    }
  });
}

void ScheduleRunner::Stop() {
  std::unique_ptr<base::TaskGroup> loop;
  {
    std::lock_guard lock(mu_);
    loop = std::move(loop_);
  }
  if (!loop) return;
  loop->Cancel();
  loop.reset();  // joins the loop
  std::lock_guard lock(mu_);
  handled_.clear();
  retry_after_.clear();
  running_.clear();
}

bool ScheduleRunner::Running() const {
  std::lock_guard lock(mu_);
  return loop_ != nullptr;
}

std::size_t ScheduleRunner::RunsInProgress() const {
  std::lock_guard lock(mu_);
  return runs_in_progress_;
}

void ScheduleRunner::Tick(const Context& ctx, TimePoint at) {
  if (!env_.client) return;
  if (env_.refresh_catalogue) env_.refresh_catalogue(ctx);
  auto list = env_.client->GetSchedules(ctx, 0);
  if (!list || !list->OK()) return;
  std::set<std::int64_t> seen;
  for (const auto& s : list->schedules) {
    std::int64_t id = s.id.Int();
    seen.insert(id);
    if (id <= 0 || s.enabled.Int() != 1) continue;
    auto server = env_.server_by_id(s.server_id.Int());
    if (!server || !env_.available_here(*server)) continue;
    // Due while another action holds the server: claimed at the first tick after it ends.
    if (serverBusy(s.server_id.Int())) continue;
    auto occurrence = ScheduleOccurrence(at, s);
    if (!occurrence || !claim(id, *occurrence, at)) continue;
    {
      std::lock_guard lock(mu_);
      ++runs_in_progress_;
    }
    bool spawned = runs_.Spawn([this, occ = *occurrence, s](const Context& run_ctx) {
      executeScheduled(run_ctx, occ, s);
    });
    if (!spawned) {
      finish(id, RunResult{});
      std::lock_guard lock(mu_);
      --runs_in_progress_;
    }
  }
  prune(seen);
  runs_.Reap();
}

bool ScheduleRunner::claim(std::int64_t id, TimePoint occurrence, TimePoint at) {
  std::lock_guard lock(mu_);
  if (running_.contains(id)) return false;
  if (auto it = retry_after_.find(id); it != retry_after_.end() && at < it->second) return false;
  if (auto it = handled_.find(id); it != handled_.end() && !(it->second < occurrence)) {
    return false;
  }
  running_[id] = true;
  handled_[id] = occurrence;
  return true;
}

void ScheduleRunner::finish(std::int64_t id, const RunResult& r) {
  const bool done = r.done;
  const bool executed = r.executed;
  TimePoint retry = now() + env_.retry_delay;
  std::lock_guard lock(mu_);
  running_.erase(id);
  if (r.gate_busy && !done && !executed) {
    // Two schedules of one server due in the same tick: the loser is not made to wait the
    // retry delay behind a winner that may keep postponing.
    handled_.erase(id);
    retry_after_.erase(id);
  } else if (done) {
    retry_after_.erase(id);
  } else if (executed) {
    // The action ran but the account did not learn of it: never act on that occurrence again.
    retry_after_[id] = retry;
  } else {
    handled_.erase(id);
    retry_after_[id] = retry;
  }
}

void ScheduleRunner::prune(const std::set<std::int64_t>& seen) {
  std::lock_guard lock(mu_);
  std::erase_if(handled_, [&](const auto& e) { return !seen.contains(e.first); });
  std::erase_if(retry_after_, [&](const auto& e) { return !seen.contains(e.first); });
  std::erase_if(running_, [&](const auto& e) { return !seen.contains(e.first); });
}

bool ScheduleRunner::serverBusy(std::int64_t server_id) const {
  std::lock_guard lock(mu_);
  return busy_servers_.contains(server_id);
}

bool ScheduleRunner::tryServer(std::int64_t server_id) {
  std::lock_guard lock(mu_);
  return busy_servers_.insert(server_id).second;
}

void ScheduleRunner::releaseServer(std::int64_t server_id) {
  std::lock_guard lock(mu_);
  busy_servers_.erase(server_id);
}

RunResult ScheduleRunner::RunNow(const Context& ctx, const api::Schedule& schedule) {
  return execute(ctx, now(), false, schedule);
}

RunResult ScheduleRunner::execute(const Context& ctx, TimePoint occurrence, bool check_missed,
                                  const api::Schedule& s) {
  auto [policy, command] = ParseScheduleCommand(s.command_text);
  std::int64_t server_id = s.server_id.Int();
  auto server = env_.server_by_id(server_id);
  if (!server || !env_.available_here(*server)) return runnerNotDone(std::string(kNotHere));

  if (!tryServer(server_id)) {
    auto r = runnerNotDone("Another scheduled action is already running for this server");
    r.gate_busy = true;
    return r;
  }
  struct GateRelease {
    ScheduleRunner* r;
    std::int64_t id;
    ~GateRelease() { r->releaseServer(id); }
  } gate{this, server_id};

  auto file_lock = ScheduleFileLock::TryLock(server->path);
  if (!file_lock) return runnerNotDone("Another scheduler is already operating this server");

  if (check_missed && policy != kPolicyWaitForEmpty && now() - occurrence > env_.missed_window) {
    return runnerDone("Missed while the scheduler was offline");
  }

  auto p = env_.ensure_session ? env_.ensure_session(server_id) : nullptr;
  if (!p) return runnerNotDone("Could not open a local server session");

  if (!policy.empty()) {
    auto count = playerCount(ctx, p.get(), *server);
    const bool skip = policy == kPolicySkipIfPlayers;
    if (!count) {
      return skip ? runnerDone("Skipped: the online player count cannot be verified for this game")
                  : runnerNotDone("Waiting until the online player count can be verified");
    }
    if (*count > 0) {
      return skip ? runnerDone(fmt::format("Skipped because {} player(s) are online", *count))
                  : runnerNotDone(fmt::format("Postponed while {} player(s) are online", *count));
    }
  }
  return act(ctx, s, *server, *p, command);
}

RunResult ScheduleRunner::act(const Context& ctx, const api::Schedule& s, const api::Server& server,
                              local::Process& p, const std::string& command) {
  const std::string action = base::ToLower(base::TrimSpace(s.action));
  auto power = [&](std::string_view what, std::string_view failed) {
    if (!env_.power) return runnerNotDone(std::string(failed) + "no power control");
    if (auto st = env_.power(p, what); !st) {
      return runnerNotDone(std::string(failed) + st.error().What());
    }
    return runnerDone("Executed", true);
  };
  if (action == "start") {
    if (p.IsRunning()) return runnerDone("Skipped because the server is already running");
    return power("start", "Start failed: ");
  }
  if (action == "stop") {
    if (!p.IsRunning()) return runnerDone("Skipped because the server is already stopped");
    return power("stop", "Stop failed: ");
  }
  if (action == "restart") return power("restart", "Restart failed: ");
  if (action == "command") {
    if (auto marker = ParseBackupCommand(command); marker.is_backup) {
      BackupEnv backup{
          .client = env_.client.get(), .session = env_.ensure_session, .settings = env_.backup};
      auto [done, text] = RunScheduledBackup(ctx, backup, marker.cloud, server, s);
      return {.done = done, .text = std::move(text), .executed = done};
    }
    if (!p.IsRunning()) return runnerDone("Skipped because the server is stopped");
    if (base::TrimSpace(command).empty()) {
      return runnerDone("Skipped because no command was configured");
    }
    if (auto st = p.SendCommand(command); !st) {
      return runnerNotDone("Command failed: " + st.error().What());
    }
    return runnerDone("Executed", true);
  }
  return runnerDone("Skipped because the action is not supported");
}

std::optional<std::int64_t> ScheduleRunner::playerCount(const Context& ctx, local::Process* p,
                                                        const api::Server& server) {
  if (p == nullptr || !p->IsRunning()) return 0;
  std::string slug = base::ToLower(base::TrimSpace(server.game_slug));
  if (!runnerCountable(slug)) return std::nullopt;
  if (env_.player_count) return env_.player_count(ctx, slug, server.port.Int());
  auto list = query::QueryPlayers(ctx, slug, server.port.Int());
  if (!list) return std::nullopt;
  return list->online;
}

void ScheduleRunner::executeScheduled(const Context& ctx, TimePoint occurrence,
                                      const api::Schedule& s) {
  std::int64_t id = s.id.Int();
  RunResult r;
  bool returned = false;
  try {
    r = execute(ctx, occurrence, true, s);
    returned = true;
    if (r.done) {
      if (auto st = settle(s); !st) {
        r.done = false;
        r.text = "Failed to record execution: " + st.error().What();
      }
    }
    // A run queued behind the server's gate says nothing until it runs.
    if (!r.gate_busy) report(s, r);
  } catch (...) {
    // A crash in one run ends that run only; it is tried again like any failed run.
    r.done = false;
    if (!returned) r.executed = false;
  }
  finish(id, r);
  std::lock_guard lock(mu_);
  --runs_in_progress_;
}

Status ScheduleRunner::settle(const api::Schedule& s) {
  TimePoint t = now();
  api::Schedule after = s;
  after.last_run = FormatScheduleInstant(t);
  base::Json fields = {{"last_run", after.last_run}};
  // A one-off schedule has no next run (NextScheduleOccurrence gives none for it).
  auto next = NextScheduleOccurrence(t, after);
  fields["next_run"] = next ? base::Json(FormatScheduleInstant(*next)) : base::Json(nullptr);
  if (base::EqualFold(base::TrimSpace(s.schedule_type), "once")) fields["enabled"] = 0;
  // Not the run's context: once the action has happened, a stopping runner still records it.
  auto reply = env_.client->UpdateSchedule(Context::Background(), s.id.Int(), std::move(fields));
  if (!reply) return Fail(reply.error());
  if (!reply->OK()) return Fail("schedule API update failed");
  return Ok();
}

void ScheduleRunner::report(const api::Schedule& s, const RunResult& r) {
  auto p = env_.existing_session ? env_.existing_session(s.server_id.Int()) : nullptr;
  if (p) {
    p->EmitSystem(fmt::format("Schedule {}: {}", base::Quote(s.name), r.text));
    return;
  }
  if (r.done) return;
  std::string line = fmt::format("kestrova: schedule {}: {}", base::Quote(s.name), r.text);
  if (env_.log) {
    env_.log(line);
  } else {
    std::cerr << line << "\n";
  }
}

}  // namespace kv::automation
