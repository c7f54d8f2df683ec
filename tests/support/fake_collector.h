// A stand-in for an error collector speaking the Sentry protocol, on 127.0.0.1. It takes
// envelopes at /api/<project>/envelope/, keeps what arrived and answers with a status a test
// chooses. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_http_server.h"

namespace kv::testing {

struct ReceivedEnvelope {
  std::string auth;        // the X-Sentry-Auth header
  std::string raw;         // the body as sent
  base::Json header;       // the envelope's first line
  base::Json item_header;  // the item's header line
  base::Json event;        // the item itself
};

class FakeCollector {
 public:
  FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  static constexpr const char* kPublicKey = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kProject = "6";

  // "http://<key>@127.0.0.1:PORT/6"
  std::string DSN() const;
  // The environment that aims a child program at this collector.
  std::map<std::string, std::string> Env() const { return {{"GLITCHTIP_DSN", DSN()}}; }
  // The status every later envelope is answered with (200 by default).
  void SetStatus(int status);

  std::vector<ReceivedEnvelope> Envelopes() const;
  // Waits until at least `n` envelopes arrived; false after `timeout`.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedEnvelope> envelopes_;
  int status_ = 200;
  FakeHttpServer http_;  // last: stops before the state its handlers use goes away
};

}  // namespace kv::testing
