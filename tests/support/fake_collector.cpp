/*
 * Records each envelope posted to the project's route and answers with the currently set status.
 * The handler splits the body into lines, stores the result under mu_ and wakes WaitFor(), so
 * tests can wait for a count and then read copies through Envelopes().
 */
#include "support/fake_collector.h"

#include <string_view>

#include "base/strings.h"

namespace kv::testing {

namespace {

// A line that does not parse becomes a null value, so a malformed envelope is still recorded.
base::Json parseLine(std::string_view line) {
  auto j = base::ParseJson(line);
  return j ? *j : base::Json();
}

}  // namespace

FakeCollector::FakeCollector() {
  http_.Route(std::string("POST /api/") + kProject + "/envelope/", [this](net::Request& req) {
    ReceivedEnvelope e;
    e.auth = req.Header("X-Sentry-Auth");
    e.raw = req.body;
    auto lines = base::Split(req.body, '\n');
    if (lines.size() > 0) e.header = parseLine(lines[0]);
    if (lines.size() > 1) e.item_header = parseLine(lines[1]);
    if (lines.size() > 2) e.event = parseLine(lines[2]);
    int status;
    {
      std::lock_guard lk(mu_);
      envelopes_.push_back(std::move(e));
      // Read under the same lock as the append, so a SetStatus() made after an envelope is visible
      // affects only later ones.
      status = status_;
    }
    cv_.notify_all();
    return FakeResponse::Json({{"id", "ok"}}, status);
  });
}

std::string FakeCollector::DSN() const {
  return "http://" + std::string(kPublicKey) + "@127.0.0.1:" + std::to_string(http_.Port()) + "/" +
         kProject;
}

void FakeCollector::SetStatus(int status) {
  std::lock_guard lk(mu_);
  status_ = status;
}

std::vector<ReceivedEnvelope> FakeCollector::Envelopes() const {
  std::lock_guard lk(mu_);
  return envelopes_;
}

bool FakeCollector::WaitFor(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return envelopes_.size() >= n; });
}

}  // namespace kv::testing
