// Waiting in tests for something another thread or process does: a condition polled every
// 10 ms until it holds or the limit passes, generous enough for slow, busy machines.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kv::testing {

inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kv::testing
