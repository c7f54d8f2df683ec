// Kill-on-close jobs for server programs: closing a job ends every process still in it.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "platform/process_id.h"

namespace kv::platform {

class Job {
 public:
  Job() = default;
  Job(Job&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Job& operator=(Job&& o) noexcept;
  ~Job() { Close(); }

  bool Valid() const { return id_ != 0; }
  // Kills every process still in the job and, when the program is the reaper of its orphans,
  // collects those that ended as its orphans. The process the job was made for is left to its
  // owner, who must not have collected it yet (its id holds the job together). Idempotent.
  void Close();

 private:
  friend Result<Job> AssignProcessJob(ProcessId pid);
  explicit Job(std::intptr_t id) : id_(id) {}
  // The process group on POSIX, the job object's handle on Windows.
  std::intptr_t id_ = 0;
};

// A new kill-on-close job holding the process `pid` (a child started by Spawn) and every
// process it starts.
Result<Job> AssignProcessJob(ProcessId pid);

}  // namespace kv::platform
