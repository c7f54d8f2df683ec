#include "install/child_output.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kv::install {

int RunToExit(const Context& ctx, platform::ChildProcess& proc,
              const std::function<void(std::string_view)>& sink) {
  auto out = proc.TakeStdout();
  std::atomic<bool> ended{false};
  // Ends when `ctx` does, or once the child has exited (released below).
  auto watch = WithCancel(ctx);
  const Context watch_ctx = watch.first;
  std::jthread watcher([&proc, &ended, watch_ctx] {
    watch_ctx.Wait();
    if (!ended) proc.KillTree();
  });
  std::mutex mu;
  std::condition_variable cv;
  bool drained = false;
  std::jthread pump([&] {
    char buf[8192];
    for (;;) {
      auto n = out->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      sink(std::string_view(buf, *n));
    }
    std::lock_guard lock(mu);
    drained = true;
    cv.notify_all();
  });
  const int code = proc.WaitExit();
  ended = true;
  watch.second();
  watcher.join();
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return drained; });
  }
  out->DrainAndStop();
  pump.join();
  proc.Release();
  return code;
}

}  // namespace kv::install
