// A server folder as a hostile shared user or a careless game leaves it: links that lead
// outside, named pipes where files are expected, odd names, files whose modes matter and
// folders nobody may read. The pipe helper never lets a faulty reader hang the test program: a
// reader still waiting at the limit is released (a writer opens and closes the pipe) and the
// check fails instead.
// Named pipes, modes and capabilities are POSIX's: on Windows the tests that plant them skip.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/wait.h"

namespace kv::testing {

#ifndef _WIN32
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

// Runs `fn` on a thread of its own whose effective capabilities lack those that override file
// permissions, so that a folder with mode 0 is unreadable there even when the tests run as
// root. Linux keeps capabilities per thread: the rest of the program keeps its own.
inline void WithoutFileAccessOverride(const std::function<void()>& fn) {
  std::jthread worker([&] {
    __user_cap_header_struct head{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &head, data) == 0) {
      for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
      }
      (void)::syscall(SYS_capset, &head, data);
    }
    fn();
  });
}

// The permission bits of `path`, links not followed.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}
#endif

}  // namespace kv::testing
