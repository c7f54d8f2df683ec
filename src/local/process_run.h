// One run of a server program: the child, its pipes and the threads that serve it. Internal to
// Process; a run is kept in Process::runs_ until its threads have been joined.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "local/console.h"
#include "local/games.h"
#include "local/process.h"
#include "platform/spawn.h"

namespace kv::local {

struct Process::Run {
  std::unique_ptr<platform::ChildProcess> child;
  std::unique_ptr<platform::PipeReader> out, err;
  std::unique_ptr<CrossStreamDuplicateFilter> dup;  // games that repeat lines on both streams
  std::string token;                                // identity token of the child
  const GameRules* rules = nullptr;                 // the game's rules, for the whole run
  std::int64_t console_log_offset = 0;  // size of the game's own console log just before launch
  Context follow_ctx = Context::Background();  // ends the follower of that log
  CancelFunc stop_follow;
  std::atomic<bool> fatal_kill{false};
  std::atomic<bool> finished{false};
  // Threads last: they stop before what they use goes away.
  std::jthread readers[2];
  std::jthread log_follower;
  std::jthread waiter;

  void join() {
    for (std::jthread* t : {&waiter, &readers[0], &readers[1], &log_follower}) {
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    }
  }
};

}  // namespace kv::local
