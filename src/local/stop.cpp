// Stop, restart, kill, the update guard and console commands of a Process.
#include <string_view>

#include "base/strings.h"
#include "local/games.h"
#include "local/manager.h"
#include "local/process.h"
#include "local/process_run.h"
#include "local/rcon.h"
#include "platform/process.h"

namespace kv::local {

Status Process::Stop() {
  if (auto st = ownedHere(); !st) return st;
  return stopLocal();
}

Status Process::stopLocal() {
  if (!IsRunning()) {
    EmitSystem("Server is not running.");
    return Ok();
  }
  std::shared_ptr<Run> run;
  int pid;
  std::string token;
  bool adopted;
  {
    std::lock_guard lk(mu_);
    user_stop_ = true;
    run = run_;
    pid = recovered_pid_;
    token = recovered_ ? recovered_token_ : launch_token_;
    adopted = recovered_ && !run_;
  }
  EmitSystem("Stopping server…");
  // The input of a run adopted from an earlier program run is out of reach.
  if (adopted) {
    killTree();
    return Ok();
  }
  const GameRules& rules = gameRules(GameSlug());
  if (rules.stop_command == nullptr) {
    killTree();
    return Ok();
  }
  if (routeCommand(rules.stop_command, false) && rules.close_stdin_after_stop) closeStdin();
  auto grace = stopGracePeriod();
  goBackground([this, run, pid, token, grace](const Context& ctx) {
    finishStopAfter(ctx, run, pid, token, grace);
  });
  return Ok();
}

void Process::finishStopAfter(const Context& ctx, std::shared_ptr<Run> run, int pid,
                              std::string token, std::chrono::milliseconds grace) {
  if (!SleepFor(ctx, grace)) return;
  std::lock_guard life(lifecycle_mu_);
  bool same;
  {
    std::lock_guard lk(mu_);
    same = run_ == run && recovered_pid_ == pid &&
           (recovered_ ? recovered_token_ : launch_token_) == token;
  }
  // A newer run (restarted within the grace period) is not this stop's business.
  if (same && IsRunning()) killTree();
}

Status Process::Restart() {
  if (auto st = ownedHere(); !st) return st;
  std::lock_guard life(lifecycle_mu_);
  markRestarting();
  if (IsRunning()) {
    (void)stopLocal();
    if (waitWhileRunning(stopGracePeriod() + std::chrono::seconds(2),
                         std::chrono::milliseconds(250))) {
      killTree();
      if (waitWhileRunning(std::chrono::seconds(5), std::chrono::milliseconds(100))) {
        return Fail("server process did not exit after force kill");
      }
    }
  }
  return startLocked();
}

Status Process::Kill() {
  if (auto st = ownedHere(); !st) return st;
  {
    std::lock_guard lk(mu_);
    user_stop_ = true;
  }
  killTree();
  EmitSystem("Force kill requested.");
  return Ok();
}

void Process::killTree() {
  std::shared_ptr<Run> run;
  int pid = 0;
  std::string token;
  {
    std::lock_guard lk(mu_);
    if (run_) {
      run = run_;
    } else if (recovered_) {
      pid = recovered_pid_;
      token = recovered_token_;
    }
  }
  if (run) {
    // Our own child keeps its id until its waiter collects it, so it cannot be a stranger.
    run->child->KillTree();
    return;
  }
  // An adopted process is killed only when it is provably the recorded one.
  if (pid > 0 && !token.empty() && platform::PIDMatchesIdentity(pid, "", token)) {
    platform::KillProcessTree(pid);
  }
}

Status Process::WithStopped(const std::function<Status()>& fn) {
  std::unique_lock life(lifecycle_mu_, std::try_to_lock);
  if (!life.owns_lock()) return Fail("server lifecycle operation in progress; please wait");
  if (deleted_ || IsRunning()) return Fail("stop the server before updating it");
  return fn();
}

Status Process::SendCommand(const std::string& text) {
  if (auto st = ownedHere(); !st) return st;
  return routeCommand(text, true);
}

Status Process::routeCommand(const std::string& text, bool echo) {
  switch (gameRules(GameSlug()).commands) {
    case CommandRoute::kSourceRcon:
      return sendSourceRconCommand(*this, text, echo);
    case CommandRoute::kGoldSrcRcon:
      if (IsRunning()) return sendGoldSrcCommand(*this, text, echo);
      break;  // standard input is gone too: "not running"
    case CommandRoute::kStandardInput:
      break;
  }
  std::shared_ptr<platform::PipeWriter> in;
  bool own;
  bool adopted_alive;
  {
    std::lock_guard lk(mu_);
    in = stdin_;
    own = run_ != nullptr;
    adopted_alive = !own && recoveredAliveLocked();
  }
  if (own && in) {
    if (auto st = in->Write(text + "\n"); !st) {
      EmitSystem("Command failed: " + st.error().What());
      return st;
    }
    if (echo) emit("> " + text);
    return Ok();
  }
  if (adopted_alive) {
    EmitSystem(
        "Commands are unavailable for this recovered server. Restart it from here to regain "
        "console input.");
    return Fail("commands unavailable for recovered server");
  }
  EmitSystem("Server is not running.");
  return Fail("server not running");
}

void Process::closeStdin() {
  std::shared_ptr<platform::PipeWriter> in;
  {
    std::lock_guard lk(mu_);
    in = std::move(stdin_);
  }
  if (in) in->Close();
}

}  // namespace kv::local
