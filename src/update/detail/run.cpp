#include "update/detail/run.h"

#include <thread>

namespace kv::update::detail {

Result<int> RunCopyingOutput(const platform::Command& cmd, std::ostream& out) {
  auto child = platform::Spawn(cmd, {.out = true, .err_to_out = true});
  if (!child) return Fail(child.error());
  auto& proc = **child;
  auto reader = proc.TakeStdout();
  std::jthread waiter([&] {
    proc.WaitExit();
    reader->DrainAndStop();
  });
  char buf[4096];
  for (;;) {
    auto n = reader->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.write(buf, static_cast<std::streamsize>(*n));
  }
  out.flush();
  waiter.join();
  int code = proc.WaitExit();
  proc.Release();
  return code;
}

}  // namespace kv::update::detail
