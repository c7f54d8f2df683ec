// RunCaptured on every system: Spawn, one reader, and DrainAndStop at the limit.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/spawn.h"

namespace kv::platform {

Result<std::string> RunCaptured(const Command& cmd, std::chrono::milliseconds limit) {
  auto child = Spawn(cmd, {.out = true, .err_to_out = true});
  if (!child) return Fail(child.error());
  auto out = (*child)->TakeStdout();
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::mutex m;
  std::condition_variable cv;
  bool read_all = false;
  std::thread stopper([&] {
    std::unique_lock lk(m);
    cv.wait_until(lk, deadline, [&] { return read_all; });
    out->DrainAndStop();
  });
  char buf[4096];
  for (;;) {
    auto n = out->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  {
    std::lock_guard lk(m);
    read_all = true;
  }
  cv.notify_all();
  stopper.join();
  (*child)->KillTree();
  (*child)->WaitExit();
  (*child)->Release();
  return text;
}

}  // namespace kv::platform
