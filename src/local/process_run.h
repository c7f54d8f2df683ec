// One run of a server program: the child, its pipes and the threads that serve it. Internal to
// Process; a run is kept in Process::runs_ until its threads have been joined.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "local/console.h"
#include "local/process.h"
#include "platform/spawn.h"

namespace kv::local {

struct Process::Run {
  std::unique_ptr<platform::ChildProcess> child;
  std::unique_ptr<platform::PipeReader> out, err;
  std::unique_ptr<CrossStreamDuplicateFilter> dup;  // Rust only
  std::string token;                                // identity token of the child
  bool bedrock = false, fx = false, gmod = false;
  std::int64_t gmod_log_offset = 0;            // size of console.log just before the launch
  Context follow_ctx = Context::Background();  // ends the Garry's Mod console.log follower
  CancelFunc stop_follow;
  std::atomic<bool> fatal_kill{false};
  std::atomic<bool> finished{false};
  // Threads last: they stop before what they use goes away.
  std::jthread readers[2];
  std::jthread gmod_follower;
  std::jthread waiter;

  void join() {
    for (std::jthread* t : {&waiter, &readers[0], &readers[1], &gmod_follower}) {
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    }
  }
};

}  // namespace kv::local
