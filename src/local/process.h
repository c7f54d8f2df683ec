// One game server's supervised process: its folder and game, the server program started from
// its start script, its console (the last 1000 lines, the console log and subscribers), and
// what happens when the program ends. Made by the Manager and kept by it for the whole run;
// front-ends share it. Every method may be called from any thread.
//
// Locks: the lifecycle lock serialises the long operations (Start, Restart, the late kill
// check of a stop, WithStopped, KillAll's stop, deletion); the state lock guards the fields and
// is held only briefly, never while a subscriber, delegate, report or child wait runs.
// Order: the Manager lock before the state lock; the lifecycle lock before the state lock; the
// running-record lock never together with the state lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "local/console.h"
#include "local/delete.h"
#include "local/pidstore.h"
#include "platform/job.h"
#include "platform/spawn.h"

namespace kv::api {
class Client;
struct Server;
}  // namespace kv::api

namespace kv::local {

class Manager;
struct GameRules;
namespace testing {
struct RuntimeAccess;
}  // namespace testing

class Process {
 public:
  // A new idle record (NewProcess). The Manager makes the records of servers and sets itself
  // as their owner; a record without one stands alone (its console works, nothing is reported).
  Process(std::int64_t server_id, std::string folder, std::string game_slug, int port);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::int64_t ServerID() const { return server_id_; }
  std::string Path() const;
  std::string GameSlug() const;
  int Port() const;

  // Starts the server from its start script; success when it already runs.
  Status Start();
  // Asks the server to stop with its game's stop command; its tree is killed after the grace
  // period, at once for games without one. Success when nothing runs.
  Status Stop();
  // Stops the server if it runs, waits for it, and starts it again.
  Status Restart();
  // Kills the server's process tree at once.
  Status Kill();
  // Runs `fn` only while the server is stopped and no lifecycle operation is under way.
  Status WithStopped(const std::function<Status()>& fn);
  // Sends one console command, echoed into the console as "> <text>".
  Status SendCommand(const std::string& text);
  bool IsRunning();
  // Whole seconds since the current run started; -1 when nothing runs.
  long long UptimeSeconds();

  // The newest n console lines (all of them for n <= 0 or n >= the count).
  std::vector<std::string> Tail(int n) const;
  // Calls `fn` with every line emitted from now on, on a thread of its own. The returned
  // function unsubscribes (idempotent); after it returns `fn` is not called again, unless it
  // was called from inside `fn`.
  std::function<void()> OnLine(LineFunc fn);
  // Tail(n) and OnLine(fn) as one step: `backlog` gets the newest n lines on the calling thread,
  // `fn` every line emitted after them, none missed or repeated in between. Lines emitted while
  // `backlog` runs reach `fn` after it has returned.
  std::function<void()> Follow(int n, const std::function<void(std::vector<std::string>)>& backlog,
                               LineFunc fn);
  // Appends a line to the console: buffer, log of the current run, subscribers.
  void emit(const std::string& line);
  // emit of "[kestrova] " + text.
  void EmitSystem(const std::string& text);
  // emit of "[farwire] " + text.
  void EmitFarwire(const std::string& text);

 private:
  // The Manager makes and keeps the records; deletion and the tests reach a few internals.
  friend class Manager;
  friend Result<ServerDeletion> DeleteServer(Manager& manager, const api::Server& server, bool here,
                                             const AccountDeletion& account);
  friend struct testing::RuntimeAccess;

  // Sets the owner; its running records become the record's too. Called before the record is
  // shared, and with null when the owner goes (the records stay).
  void setManager(Manager* m);
  Manager* manager() const { return manager_.load(); }
  // Replaces folder, game and port (GetOrCreate).
  void updateFields(const std::string& folder, const std::string& game_slug, int port);
  // The start itself; the caller holds the lifecycle lock.
  Status startLocked();
  std::unique_lock<std::mutex> lifecycleLock() { return std::unique_lock(lifecycle_mu_); }
  // Deletion marks the record while holding the lifecycle lock; it is final.
  void markDeletedLocked() { deleted_ = true; }
  bool deletedLocked() const { return deleted_; }
  // Ends every process of the server before its folder is deleted: the own or adopted run,
  // the recorded process, everything whose program lies in `folder` ("" for none) and all their
  // descendants. The caller holds the lifecycle lock.
  Status stopForDeletion(const std::string& folder);
  // How long a stop waits before the tree kill: 120 s for Minecraft, else 60 s.
  std::chrono::milliseconds stopGracePeriod() const;
  // The routing of a command without the forwarding to a daemon.
  Status routeCommand(const std::string& text, bool echo);
  void closeStdin();
  // Kills the current run's tree (own or adopted) after an identity check.
  void killTree();
  // The start script a start would run, or nothing.
  std::optional<std::string> findStartScript() const;

  // Power reports: the restart marker makes reports within 120 s carry "restart".
  void markRestarting();
  void clearRestart();
  std::string powerReason(const std::string& fallback);
  void reportPower(const std::string& status, const std::string& reason);

  // Adopted runs of an earlier program run; `owner` is set before the log is followed.
  static std::shared_ptr<Process> newRecoveredProcess(const RunningEntry& entry, Manager* owner);
  bool isRecovered();
  void detachRecovered();
  // Fills the console from the end of a console log; returns the read position.
  std::int64_t seedFromLog(const std::string& path);
  // Emits the complete lines added to a log since `pos`; returns the new position.
  std::int64_t appendLogSince(const std::string& path, std::int64_t pos);

  // Client mode: takes the state of the daemon's run from its running.json entry (null: it does
  // not run) and returns how far the console log was read, or nothing before the first read.
  std::optional<std::int64_t> mirrorRun(const RunningEntry* live);
  void setMirrorOffset(std::int64_t pos);

  // Runs `fn` on a task of the record; its context ends when the record shuts down.
  void goBackground(std::function<void(const Context&)> fn);

  // Kills the current run and ends every background task of the record; the Manager calls it
  // when it goes away. Idempotent.
  void shutdown();

  struct Run;

  // In client mode the daemon runs the server and this record only mirrors it: every action
  // is refused here (the client's server control hands them to the daemon).
  Status ownedHere() const;
  Status stopLocal();
  Result<platform::Command> buildScriptCommand(const std::string& script,
                                               const std::string& folder);
  // The Java step of a start: the runtime the game needs first on the command's path, and the
  // launch checks of its Java.
  Status injectJavaEnv(platform::Command& cmd, const std::string& script, const GameRules& rules);
  // Writes a crash report of a run that ended by itself and its console notice.
  void recordCrash(int exit_code, const std::vector<std::string>& lines);
  Status mitigateJavaLaunch(platform::Command& cmd, const std::string& java);
  void pump(Run* run, platform::PipeReader* in, int stream);
  void handleLines(Run* run, int stream, std::vector<std::string>& lines);
  // Appends lines to the console; `also` runs under the state lock with them.
  void emitLines(std::vector<std::string>&& lines, const std::function<void()>& also = nullptr);
  void pushLineLocked(const std::string& line);
  std::vector<std::string> tailLocked(int n) const;
  // Registers a subscriber, dropping the finished ones; returns its unsubscribe function.
  std::function<void()> subscribeLocked(const std::shared_ptr<Subscription>& sub,
                                        std::vector<std::shared_ptr<Subscription>>& gone);
  void waitRun(Run* run);
  void finishStopAfter(const Context& ctx, std::shared_ptr<Run> run, int pid, std::string token,
                       std::chrono::milliseconds grace);
  bool recoveredAliveLocked();
  void tailRecoveredLog(const Context& ctx, std::string path, std::int64_t pos);
  void finishRecovered();
  // Drops this server's entry from running.json, saying so in the console when it cannot.
  void forgetRun();
  bool waitWhileRunning(std::chrono::milliseconds limit, std::chrono::milliseconds every);

  const std::int64_t server_id_;
  std::atomic<Manager*> manager_{nullptr};
  // running.json as the owner writes it; a record that stands alone has its own.
  std::shared_ptr<RunningRecords> running_ = std::make_shared<RunningRecords>();
  // Background work of the record: late stop checks, processor limits, the log follower of an
  // adopted run. shutdown() ends it, before any member goes away.
  base::TaskGroup tasks_;
  std::atomic<bool> shut_down_{false};

  std::mutex lifecycle_mu_;
  bool deleted_ = false;  // lifecycle lock

  // Held by each emit from its lines' place in the console buffer until every subscriber has
  // them, so that the streams' readers hand subscribers their lines in the buffer's order.
  std::mutex emit_mu_;
  mutable std::mutex mu_;  // the state lock: everything below
  std::string path_;
  std::string game_slug_;
  int port_ = 0;
  std::shared_ptr<Run> run_;  // the live run ("cmd")
  std::shared_ptr<platform::PipeWriter> stdin_;
  std::optional<platform::Job> job_;
  LogFile log_;
  std::vector<std::string> ring_;  // console buffer, oldest at ring_start_
  size_t ring_start_ = 0;
  std::vector<std::shared_ptr<Subscription>> subs_;
  bool user_stop_ = false;
  std::optional<std::chrono::steady_clock::time_point> restart_at_;
  std::chrono::system_clock::time_point started_at_{};
  std::string launch_token_;
  bool recovered_ = false;
  int recovered_pid_ = 0;
  std::string recovered_name_;
  std::string recovered_token_;
  CancelFunc tail_cancel_;
  bool alive_cache_ = false;
  std::int64_t external_log_offset_ = 0;
  bool external_log_seeded_ = false;
  std::optional<std::chrono::steady_clock::time_point> alive_checked_at_;
  std::vector<std::shared_ptr<Run>> runs_;  // kept until their threads are joined
};

}  // namespace kv::local
