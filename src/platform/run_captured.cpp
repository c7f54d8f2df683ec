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
  std::jthread stopper([&](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_until(lk, st, deadline, [] { return false; });
    out->DrainAndStop();
  });
  char buf[4096];
  for (;;) {
    auto n = out->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  stopper.request_stop();
  stopper.join();
  (*child)->KillTree();
  (*child)->WaitExit();
  (*child)->Release();
  return text;
}

}  // namespace kv::platform
