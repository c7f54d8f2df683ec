// A local HTTP host that answers every request with the reply the current input holds: the
// stand-in for an outside service whose replies a target feeds to the decoder that reads them.
#pragma once

#include <mutex>
#include <string>

#include "support/fake_http_server.h"

namespace kv::fuzz {

class ReplyHost {
 public:
  ReplyHost() {
    server_.Route("/{rest...}", [this](net::Request&) {
      std::lock_guard lk(mu_);
      testing::FakeResponse r{.status = status_, .body = body_};
      r.headers.emplace("Content-Type", "application/json");
      return r;
    });
  }
  void Set(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string URL() const { return server_.URL(); }
  int Port() const { return server_.Port(); }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  testing::FakeHttpServer server_;  // last: stops before the reply goes away
};

}  // namespace kv::fuzz
