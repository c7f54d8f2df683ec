// A server folder as a hostile shared user or a careless game leaves it: links that lead
// outside, named pipes where files are expected, odd names and files whose modes matter. The
// pipe helper never lets a faulty reader hang the test program: a reader still waiting at the
// limit is released (a writer opens and closes the pipe) and the check fails instead.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/wait.h"

namespace kv::testing {

// A named pipe at `path`; false when it cannot be made.
inline bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

// Runs `fn` and tells whether it returned within `limit` while `fifo` stayed without a writer.
// A reader blocked on the pipe is released afterwards, so `fn` always ends before this returns.
inline bool ReturnsWithoutWriter(const std::string& fifo, const std::function<void()>& fn,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    fn();
    done = true;
  });
  bool in_time = WaitUntil([&] { return done.load(); }, limit);
  // A reader waiting for a writer gets one that leaves at once (its end of file); a writer
  // waiting for a reader gets one that takes whatever it writes, open until it is done, so that
  // it never meets a pipe without readers.
  int reader = -1;
  while (!done) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    if (reader < 0) reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char buf[4096];
    while (reader >= 0 && ::read(reader, buf, sizeof buf) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reader >= 0) ::close(reader);
  return in_time;
}

// The permission bits of `path`, links not followed.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace kv::testing
