#include "support/fake_farwire_api.h"

namespace kv::testing {

FakeFarwireAPI::FakeFarwireAPI() {
  for (auto* host : {&primary_, &secondary_}) {
    host->Route("POST /api/agent/telemetry", [this](net::Request& req) { return takeBatch(req); });
  }
}

FakeResponse FakeFarwireAPI::takeBatch(const net::Request& req) {
  auto body = base::ParseJson(req.body);
  base::Json batch = body ? *body : base::Json();
  if (batch.is_object()) batch["_authorization"] = req.Header("Authorization");
  int status;
  {
    std::lock_guard lk(mu_);
    batches_.push_back(std::move(batch));
    status = telemetry_status_;
  }
  cv_.notify_all();
  return FakeResponse::Json({{"ok", status >= 200 && status <= 299}}, status);
}

void FakeFarwireAPI::SetTelemetryStatus(int status) {
  std::lock_guard lk(mu_);
  telemetry_status_ = status;
}

std::vector<base::Json> FakeFarwireAPI::Batches() const {
  std::lock_guard lk(mu_);
  return batches_;
}

bool FakeFarwireAPI::WaitForBatches(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return batches_.size() >= n; });
}

}  // namespace kv::testing
