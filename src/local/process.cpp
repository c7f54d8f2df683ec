#include "local/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "games/catalogue.h"
#include "local/crash.h"
#include "local/games.h"
#include "local/gmod.h"
#include "local/java.h"
#include "local/java_mitigation.h"
#include "local/manager.h"
#include "local/pidstore.h"
#include "local/power.h"
#include "local/process_run.h"
#include "local/server_env.h"
#include "local/server_settings.h"
#include "local/startscript.h"
#include "platform/detach.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/script.h"
#include "platform/server_command.h"

namespace kv::local {

namespace fs = std::filesystem;

namespace {

// The clock of the manager that runs a server; the system's for a record on its own.
std::shared_ptr<const base::Clock> clockOf(const Manager* m) {
  return m != nullptr ? m->Clock() : base::SystemClock();
}

std::string missingScript(const std::string& folder) {
  return fmt::format("start script (start.bat / start.sh) missing in {}. Reinstall this server",
                     folder);
}

// The first "NAME=" entry of an environment list, or end.
std::vector<std::string>::iterator findVar(std::vector<std::string>& env,
                                           std::initializer_list<std::string_view> names) {
  return std::find_if(env.begin(), env.end(), [&](const std::string& e) {
    for (auto n : names) {
      if (e.size() > n.size() && e.compare(0, n.size(), n) == 0 && e[n.size()] == '=') return true;
    }
    return false;
  });
}

}  // namespace

Process::Process(std::int64_t server_id, std::string folder, std::string game_slug, int port)
    : server_id_(server_id),
      path_(std::move(folder)),
      game_slug_(games::CanonicalSlug(game_slug)),
      port_(port) {}

Process::~Process() { shutdown(); }

void Process::setManager(Manager* m) {
  if (m != nullptr) running_ = m->running_;
  manager_.store(m);
}

std::string Process::Path() const {
  std::lock_guard lk(mu_);
  return path_;
}

std::string Process::GameSlug() const {
  std::lock_guard lk(mu_);
  return game_slug_;
}

int Process::Port() const {
  std::lock_guard lk(mu_);
  return port_;
}

void Process::updateFields(const std::string& folder, const std::string& game_slug, int port) {
  std::lock_guard lk(mu_);
  path_ = folder;
  game_slug_ = games::CanonicalSlug(game_slug);
  port_ = port;
}

// --- Console ---

void Process::pushLineLocked(const std::string& line) {
  if (ring_.size() < kConsoleLines) {
    ring_.push_back(line);
    return;
  }
  ring_[ring_start_] = line;  // reuses the slot's storage
  ring_start_ = (ring_start_ + 1) % kConsoleLines;
}

void Process::emitLines(std::vector<std::string>&& lines, const std::function<void()>& also) {
  std::lock_guard order(emit_mu_);
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lk(mu_);
    if (also) also();
    if (lines.empty()) return;
    for (const auto& l : lines) pushLineLocked(l);
    if (platform::File* f = log_.get()) {
      // One write for the batch: a stream locks itself for every call.
      std::string batch;
      for (const auto& l : lines) {
        batch += l;
        batch += '\n';
      }
      // Unbuffered: readers of the log (recovery, client mode) see whole batches.
      (void)f->WriteAll(batch);
    }
    for (const auto& s : subs_) {
      if (!s->Cancelled()) subs.push_back(s);
    }
  }
  if (subs.empty()) return;
  auto batch = std::make_shared<const std::vector<std::string>>(std::move(lines));
  for (const auto& s : subs) s->Push(batch);
}

void Process::emit(const std::string& line) { emitLines(std::vector<std::string>{line}); }

void Process::EmitSystem(const std::string& text) { emit("[kestrova] " + text); }

void Process::EmitFarwire(const std::string& text) { emit("[farwire] " + text); }

void Process::forgetRun() {
  if (auto st = running_->Remove(server_id_); !st) {
    EmitSystem("note: running.json not written (" + st.error().What() +
               ") — it still names this server's last run.");
  }
}

std::vector<std::string> Process::tailLocked(int n) const {
  size_t size = ring_.size();
  size_t count = (n > 0 && static_cast<size_t>(n) < size) ? static_cast<size_t>(n) : size;
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = size - count; i < size; ++i) out.push_back(ring_[(ring_start_ + i) % size]);
  return out;
}

std::vector<std::string> Process::Tail(int n) const {
  std::lock_guard lk(mu_);
  return tailLocked(n);
}

std::function<void()> Process::subscribeLocked(const std::shared_ptr<Subscription>& sub,
                                               std::vector<std::shared_ptr<Subscription>>& gone) {
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->Finished() && !(*it)->OnOwnThread()) {
      gone.push_back(std::move(*it));
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
  subs_.push_back(sub);
  return [weak = std::weak_ptr<Subscription>(sub)] {
    if (auto s = weak.lock()) s->Cancel();
  };
}

std::function<void()> Process::OnLine(LineFunc fn) {
  auto sub = std::make_shared<Subscription>(std::move(fn));
  std::vector<std::shared_ptr<Subscription>> gone;
  std::lock_guard lk(mu_);
  return subscribeLocked(sub, gone);
}

std::function<void()> Process::Follow(int n,
                                      const std::function<void(std::vector<std::string>)>& backlog,
                                      LineFunc fn) {
  auto sub = std::make_shared<Subscription>(std::move(fn));
  std::vector<std::shared_ptr<Subscription>> gone;
  std::function<void()> unsubscribe;
  std::vector<std::string> lines;
  // Taken under one hold of the state lock, the backlog ends exactly where the subscription
  // begins; the subscription holds its lines back until the backlog is out.
  sub->Hold();
  {
    std::lock_guard lk(mu_);
    lines = tailLocked(n);
    unsubscribe = subscribeLocked(sub, gone);
  }
  struct Release {
    Subscription& s;
    ~Release() { s.Release(); }
  } release{*sub};
  if (backlog) backlog(std::move(lines));
  return unsubscribe;
}

// --- State ---

bool Process::IsRunning() {
  std::lock_guard lk(mu_);
  if (run_) return true;
  return recoveredAliveLocked();
}

long long Process::UptimeSeconds() {
  std::lock_guard lk(mu_);
  if (started_at_ == std::chrono::system_clock::time_point{}) return -1;
  if (!run_ && !recoveredAliveLocked()) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(clockOf(manager())->WallNow() -
                                                          started_at_)
      .count();
}

std::chrono::milliseconds Process::stopGracePeriod() const {
  if (Manager* m = manager()) {
    if (auto g = m->stopGraceOverride()) return *g;
  }
  return gameRules(GameSlug()).stop_grace;
}

void Process::recordCrash(int exit_code, const std::vector<std::string>& lines) {
  auto path = writeCrashReportWithTail(Path(), server_id_, GameSlug(), exit_code, lines);
  emit(crashNotice(exit_code, path ? platform::PathFromUTF8(*path).filename().string() : ""));
}

std::optional<std::string> Process::findStartScript() const { return ChooseStartScript(Path()); }

// --- Power ---

void Process::markRestarting() {
  std::lock_guard lk(mu_);
  restart_at_ = clockOf(manager())->Now();
}

void Process::clearRestart() {
  std::lock_guard lk(mu_);
  restart_at_.reset();
}

std::string Process::powerReason(const std::string& fallback) {
  std::lock_guard lk(mu_);
  if (restart_at_ && clockOf(manager())->Now() - *restart_at_ < std::chrono::seconds(120)) {
    return "restart";
  }
  return fallback;
}

void Process::reportPower(const std::string& status, const std::string& reason) {
  if (server_id_ <= 0) return;
  if (Manager* m = manager()) m->reportPower(server_id_, status, reason);
}

Status Process::ownedHere() const {
  Manager* m = manager();
  if (m != nullptr && m->ExternallyOwned()) return Fail("the background service runs this server");
  return Ok();
}

// --- Background tasks ---

void Process::goBackground(std::function<void(const Context&)> fn) {
  (void)tasks_.Spawn(std::move(fn));  // refused once the record shuts down
}

bool Process::waitWhileRunning(std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  // A wait on the real process: the system's time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (IsRunning()) {
    if (std::chrono::steady_clock::now() >= deadline) return true;
    if (tasks_.Ctx().WaitFor(every)) return IsRunning();
  }
  return false;
}

void Process::shutdown() {
  if (shut_down_.exchange(true)) return;
  tasks_.Cancel();
  CancelFunc tail;
  std::shared_ptr<Run> live;
  std::vector<std::shared_ptr<Run>> runs;
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lk(mu_);
    tail = std::move(tail_cancel_);
    live = run_;
    runs = runs_;
    subs = subs_;
  }
  tail();
  if (live) live->child->KillTree();
  for (auto& r : runs) r->join();
  tasks_.Close();
  for (auto& s : subs) s->Cancel();
}

// --- Start ---

Status Process::Start() {
  if (auto st = ownedHere(); !st) return st;
  std::lock_guard lk(lifecycle_mu_);
  return startLocked();
}

Result<platform::Command> Process::buildScriptCommand(const std::string& script,
                                                      const std::string& folder) {
  std::error_code ec;
  auto abs_script = fs::absolute(platform::PathFromUTF8(script), ec);
  if (ec) return Fail(Error("absolute path of " + script + ": " + ec.message()));
  auto abs_folder = fs::absolute(platform::PathFromUTF8(folder), ec);
  if (ec) return Fail(Error("absolute path of " + folder + ": " + ec.message()));
  return platform::ScriptCommand(abs_script.lexically_normal().string(),
                                 abs_folder.lexically_normal().string());
}

Status Process::mitigateJavaLaunch(platform::Command& cmd, const std::string& java) {
  auto msg = applyJavaBase64Mitigation(cmd, java);
  if (!msg) return Fail(msg.error());
  if (!msg->empty()) emit(*msg);
  return Ok();
}

Status Process::injectJavaEnv(platform::Command& cmd, const std::string& script,
                              const GameRules& rules) {
  if (rules.java_minimum == 0) return Ok();
  bool checks = rules.java_launch_checks;
  if (checks) {
    if (auto own = explicitJavaExecutable(script, cmd.dir); !own.empty()) {
      return mitigateJavaLaunch(cmd, own);
    }
  }
  Manager* m = manager();
  std::shared_ptr<JavaRuntimes> runtimes = m ? m->javaRuntimes() : nullptr;
  if (!runtimes) runtimes = std::make_shared<JavaRuntimes>();
  auto java = runtimes->EnsureJava(Context::Background(), rules.java_minimum, 0,
                                   [this](const std::string& l) { emit(l); });
  if (!java) {
    EmitSystem("Java auto-resolve failed: " + java.error().What() +
               ". Falling back to system PATH java.");
    if (checks) {
      if (auto exe = javaOnPath(cmd); !exe.empty()) return mitigateJavaLaunch(cmd, exe);
    }
    return Ok();
  }
  fs::path bin = platform::PathFromUTF8(java->executable_path).parent_path();
  std::string home = bin.parent_path().string();
  std::vector<std::string> env = cmd.env ? *cmd.env : platform::CurrentEnvironment();
  if (auto it = findVar(env, {"JAVA_HOME"}); it != env.end()) {
    *it = "JAVA_HOME=" + home;
  } else {
    env.push_back("JAVA_HOME=" + home);
  }
  if (auto it = findVar(env, {"PATH", "Path"}); it != env.end()) {
    auto eq = it->find('=');
    *it = it->substr(0, eq + 1) + bin.string() + platform::PathListSeparator() + it->substr(eq + 1);
  } else {
    env.push_back("PATH=" + bin.string());
  }
  cmd.env = std::move(env);
  if (checks) return mitigateJavaLaunch(cmd, java->executable_path);
  return Ok();
}

Status Process::startLocked() {
  Manager* m = manager();
  if (shut_down_.load() || (m != nullptr && m->closing())) return Fail("Kestrova is shutting down");
  if (deleted_) return Fail("this server has been deleted");
  if (IsRunning()) {
    EmitSystem("Already running.");
    return Ok();
  }
  detachRecovered();

  std::string folder = Path();
  std::string slug = GameSlug();
  int port = Port();
  if (folder.empty()) return Fail("server has no local path");
  std::error_code ec;
  if (!fs::exists(platform::PathFromUTF8(folder), ec))
    return Fail("server folder not found on this device: " + folder);

  const GameRules& rules = gameRules(slug);
  std::optional<std::string> script = findStartScript();
  const StartStep step{.process = *this, .manager = m, .script = script.value_or("")};
  bool direct = rules.wants_direct_launch != nullptr && rules.wants_direct_launch(step);
  if (!script && !direct) return Fail(missingScript(folder));

  bool launched = false;
  struct UndoUnlessLaunched {
    const StartStep& step;
    const GameRules& rules;
    const bool& launched;
    ~UndoUnlessLaunched() {
      if (!launched && rules.after_failed_start != nullptr) rules.after_failed_start(step);
    }
  } undo{step, rules, launched};
  if (rules.prepare != nullptr) rules.prepare(step);

  std::string proc_name = platform::ScriptProcessName();
  std::optional<platform::Command> cmd;
  if (direct) {
    if (auto launch = rules.direct_launch(*this)) {
      cmd = std::move(launch->command);
      proc_name = std::move(launch->process_name);
    }
  }
  if (!cmd) {
    if (!script) return Fail(missingScript(folder));
    auto built = buildScriptCommand(*script, folder);
    if (!built) return Fail(built.error());
    cmd = std::move(*built);
  }

  if (auto st = injectJavaEnv(*cmd, script.value_or(""), rules); !st) return st;
  if (rules.before_launch != nullptr) rules.before_launch(step);

  cmd->env = ServerEnvironment(cmd->env ? std::move(*cmd->env) : platform::CurrentEnvironment());
  // A server survives a supervisor that ends abruptly, so that the next one can adopt it.
  cmd = platform::ServerCommand(*cmd);
  const Manager* owner = manager();
  const bool untied = owner != nullptr && owner->untieServers() != nullptr;
  if (untied) {
    auto u = owner->untieServers()(*cmd);
    if (!u) return Fail(Wrap(u.error(), "failed to start"));
    cmd = std::move(*u);
  }
  // Only what the game writes to its own log from now on is this run's.
  std::int64_t log_offset = rules.follows_console_log ? gmodLogOffset(folder) : 0;
  auto child = platform::Spawn(*cmd, {.in = true, .out = true, .err = true});
  if (!child) return Fail(Wrap(child.error(), "failed to start"));
  launched = true;

  int pid = (*child)->Pid();
  std::optional<platform::Job> job;
  auto j = untied ? Result<platform::Job>(Fail("left untied for the tests"))
                  : platform::AssignProcessJob(pid);
  if (j) {
    job = std::move(*j);
  } else {
    EmitSystem("note: job object unavailable (" + j.error().What() +
               ") — orphan cleanup degraded.");
  }

  auto run = std::make_shared<Run>();
  run->child = std::move(*child);
  run->out = run->child->TakeStdout();
  run->err = run->child->TakeStderr();
  run->token = platform::PIDIdentityToken(pid);
  run->rules = &rules;
  run->console_log_offset = log_offset;
  if (rules.drop_cross_stream_repeats) run->dup = std::make_unique<CrossStreamDuplicateFilter>();
  std::shared_ptr<platform::PipeWriter> in(run->child->TakeStdin());
  auto started = clockOf(owner)->WallNow();

  std::vector<std::shared_ptr<Run>> joined;
  {
    std::lock_guard lk(mu_);
    run_ = run;
    stdin_ = in;
    job_ = std::move(job);
    log_ = openConsoleLog(folder);
    user_stop_ = false;
    started_at_ = started;
    launch_token_ = run->token;
    for (auto it = runs_.begin(); it != runs_.end();) {
      if ((*it)->finished.load()) {
        joined.push_back(std::move(*it));
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
    runs_.push_back(run);
  }
  for (auto& r : joined) r->join();
  joined.clear();

  if (auto st = running_->Record({.server_id = server_id_,
                                   .pid = pid,
                                   .proc_name = proc_name,
                                   .start_token = run->token,
                                   .script = script.value_or(""),
                                   .game_slug = slug,
                                   .port = port,
                                   .started_at = started});
      !st) {
    EmitSystem("note: running.json not written (" + st.error().What() +
               ") — Kestrova started again will not find this server running.");
  }

  Run* r = run.get();
  r->readers[0] = std::jthread([this, r] { pump(r, r->out.get(), 0); });
  r->readers[1] = std::jthread([this, r] { pump(r, r->err.get(), 1); });
  if (rules.follows_console_log) {
    auto [fctx, stop] = WithCancel(tasks_.Ctx());
    r->follow_ctx = fctx;
    r->stop_follow = std::move(stop);
    r->log_follower = std::jthread([this, r, folder] {
      tailGmodLog(folder, r->console_log_offset, r->follow_ctx,
                  [this](const std::string& line) { emit(line); });
    });
  }
  r->waiter = std::jthread([this, r] { waitRun(r); });

  EmitSystem("Server started.");
  std::string reason = powerReason("");
  clearRestart();
  reportPower("online", reason);
  if (int cores = LoadServerConfig(folder).CPUCores; cores > 0) {
    goBackground([this, pid, cores](const Context& ctx) {
      applyAffinityAttempts(*this, ctx, pid, cores, std::chrono::milliseconds(1500),
                            std::chrono::milliseconds(3000));
    });
  }
  return Ok();
}

// --- Output and the end of a run ---

void Process::pump(Run* run, platform::PipeReader* in, int stream) {
  if (in == nullptr) return;
  pumpLines(*in, [&](std::vector<std::string>& lines) { handleLines(run, stream, lines); });
}

void Process::handleLines(Run* run, int stream, std::vector<std::string>& lines) {
  bool fatal = false;
  if (auto observe = run->rules->observe_line) {
    for (const auto& l : lines) fatal = observe(*this, l) || fatal;
  }
  if (run->dup) {
    std::erase_if(lines, [&](const std::string& l) { return !run->dup->shouldEmit(stream, l); });
  }
  emitLines(std::move(lines));
  if (fatal && !run->fatal_kill.exchange(true)) {
    goBackground([pid = run->child->Pid(), token = run->token](const Context&) {
      if (!token.empty() && platform::PIDMatchesIdentity(pid, "", token)) {
        platform::KillProcessTree(pid);
      }
    });
  }
}

void Process::waitRun(Run* run) {
  int code = run->child->WaitExit();
  run->stop_follow();
  // A program the script left behind may still hold the pipes; take what is there and end.
  if (run->out) run->out->DrainAndStop();
  if (run->err) run->err->DrainAndStop();
  for (std::jthread* t : {&run->readers[0], &run->readers[1], &run->log_follower}) {
    if (t->joinable()) t->join();
  }
  forgetRun();

  bool user_stop;
  std::shared_ptr<platform::PipeWriter> in;
  LogFile log;
  std::optional<platform::Job> job;
  std::vector<std::string> lines;
  {
    std::lock_guard lk(mu_);
    user_stop = user_stop_;
    started_at_ = {};
    in = std::move(stdin_);
    log = std::move(log_);
    job = std::move(job_);
  }
  lines = Tail(0);
  std::string fallback;
  if (!user_stop) {
    recordCrash(code, lines);
    fallback = "crash";
  }
  reportPower("offline", powerReason(fallback));
  // The record turns idle together with its last line: whoever reads "Server stopped." can start
  // the server again at once. A newer run may already have replaced this one.
  std::vector<std::string> last;
  if (user_stop) last.push_back("[kestrova] Server stopped.");
  emitLines(std::move(last), [&] {
    if (run_.get() == run) run_.reset();
  });

  log.reset();
  // The ended child still holds its id, so the job's process group cannot be a stranger's.
  if (job) job->Close();
  if (in) in->Close();
  run->child->Release();
  run->finished.store(true);
}

}  // namespace kv::local
