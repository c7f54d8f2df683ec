// The event loop: runs one model on a console. Init, then one message at a time Update, and
// View for the renderer (at most one frame per `frame` interval, only when something changed).
// Commands run on a small worker pool, long waits on a pool of their own, so that waits never
// hold up the quick commands; the wait pool grows when every one of its workers is held, so a
// wait that does not end (a daemon that does not answer) never keeps another from its turn;
// timers and the loop's own messages are handled on the loop. An
// idle loop sleeps in the console's wait without a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tui/runtime/msg.h"
#include "tui/term/input.h"
#include "tui/term/renderer.h"
#include "tui/term/terminal.h"

namespace kv::tui {

// What a program runs. Every call comes from the loop's thread; Update must never block.
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
  // Asked after each Update: whether View may now draw something else. A model that cannot
  // tell says yes; one that can says no to a message that changed nothing shown (a timer, a
  // read that found what is shown already), and the loop then neither lays out nor draws.
  virtual bool Changed() const { return true; }
};

struct ProgramOptions {
  int workers = 4;       // for quick commands
  int wait_workers = 4;  // for waits (Cmd::Wait), started at once
  // The most wait workers: a wait that finds every one held gets a new one up to this many
  // (the scenes start one wait per row or action at a time, which keeps them far fewer); only
  // past it do waits queue. Grown workers stay until the loop ends.
  int max_wait_workers = 64;
  // The shortest time between two frames (60 a second).
  std::chrono::steady_clock::duration frame = std::chrono::microseconds(16'667);
  // How long a lone ESC waits for the rest of a sequence: a terminal sends a sequence in one
  // write, and the Esc key must still answer within a frame or two.
  std::chrono::steady_clock::duration esc_wait = std::chrono::milliseconds(25);
};

// Run on one thread; Send from any. The model and the console must outlive the program.
class Program {
 public:
  Program(Model& model, Console& console, ProgramOptions opts = {});
  // Waits for the commands still running; what they yield is dropped.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until a Quit command, the end of the input or a termination request.
  Status Run();
  // Posts a message to the loop; dropped once the loop has ended.
  void Send(Msg msg);

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point at;
    std::uint64_t seq;
    std::function<Msg(Clock::time_point)> fire;
  };

  void handle(const Msg& msg);
  void exec(const Cmd& cmd);
  void submit(std::function<void()> job, bool waits);
  void render(Clock::time_point now);
  void resize();
  void workerLoop(bool waits);
  void addWorker(bool waits);  // with mu_ held
  void close();

  Model& model_;
  Console& console_;
  const ProgramOptions opts_;
  InputDecoder decoder_;
  Renderer renderer_;

  // Loop thread only.
  bool quit_ = false;
  bool dirty_ = true;
  std::optional<Clock::time_point> last_frame_;  // none before the first frame
  Clock::time_point last_input_{};
  std::vector<Timer> timers_;  // a min-heap on (at, seq)
  std::uint64_t timer_seq_ = 0;

  std::mutex mu_;  // guards the fields below
  std::deque<Msg> queue_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> waits_;
  bool closed_ = false;
  int wait_workers_ = 0;  // started
  int idle_waits_ = 0;    // wait workers with nothing to do
  // Plain condition variables, woken by `closed_`: in the Windows build's libstdc++ a wait on
  // a stop token now and then misses its wake-up, and the join at the end then waits for ever.
  std::condition_variable jobs_cv_;
  std::condition_variable waits_cv_;

  std::vector<std::thread> workers_;  // guarded by mu_; last: they stop before the rest goes away
};

}  // namespace kv::tui
