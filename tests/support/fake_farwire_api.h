// A stand-in for the Farwire agent API: two FakeHttpServers on 127.0.0.1 playing the primary
// and the secondary host. Both take telemetry batches at POST /api/agent/telemetry, keep them
// and answer with a status a test chooses; tests add the tunnel routes they need on either
// host. Aim a router at it by pinning PrimaryURL() (one host; a program run: FARWIRE_API_BASE_URL)
// or by setting its endpoints to PrimaryURL() and SecondaryURL(). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_http_server.h"

namespace kv::testing {

class FakeFarwireAPI {
 public:
  FakeFarwireAPI();
  FakeFarwireAPI(const FakeFarwireAPI&) = delete;
  FakeFarwireAPI& operator=(const FakeFarwireAPI&) = delete;

  FakeHttpServer& Primary() { return primary_; }
  FakeHttpServer& Secondary() { return secondary_; }
  std::string PrimaryURL() const { return primary_.URL(); }
  std::string SecondaryURL() const { return secondary_.URL(); }

  // The status later telemetry batches are answered with, on both hosts (200 by default).
  void SetTelemetryStatus(int status);
  // Telemetry batches as they arrived on either host, with the Authorization header under
  // "_authorization".
  std::vector<base::Json> Batches() const;
  // Waits until at least `n` batches arrived; false after `timeout`.
  bool WaitForBatches(size_t n, std::chrono::milliseconds timeout) const;

 private:
  FakeResponse takeBatch(const net::Request& req);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<base::Json> batches_;
  int telemetry_status_ = 200;
  FakeHttpServer primary_;  // last: stop before the state their handlers use goes away
  FakeHttpServer secondary_;
};

}  // namespace kv::testing
