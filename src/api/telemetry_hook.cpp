#include "api/telemetry_hook.h"

#include "base/strings.h"

namespace kv::api {

namespace {

constexpr auto kDedupWindow = std::chrono::minutes(5);
constexpr size_t kMaxErrorText = 200;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string firstBytes(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

bool mentionsTelemetry(std::string_view endpoint) {
  return base::ToLower(endpoint).find("telemetry") != std::string::npos;
}

}  // namespace

std::string SanitizeEndpointForTelemetry(std::string_view path) {
  path = path.substr(0, path.find('?'));
  auto parts = base::Split(path, '/');
  for (auto& p : parts) {
    if (!p.empty() && (isUUID(p) || isDigits(p))) p = "{id}";
  }
  return base::Join(parts, "/");
}

TelemetryHook::TelemetryHook(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}

void TelemetryHook::SetAPIErrorReporter(APIErrorReporter reporter) {
  std::lock_guard lk(mu_);
  error_reporter_ = std::move(reporter);
}

void TelemetryHook::SetAPIEventReporter(APIEventReporter reporter) {
  std::lock_guard lk(mu_);
  event_reporter_ = std::move(reporter);
}

bool TelemetryHook::allowTelemetryKey(const std::string& key) {
  auto now = clock_->Now();
  std::lock_guard lk(mu_);
  auto it = last_sent_.find(key);
  if (it != last_sent_.end() && now - it->second < kDedupWindow) return false;
  last_sent_[key] = now;
  return true;
}

void TelemetryHook::NotifyAPIError(std::string_view method, std::string_view path, int status,
                                   std::string_view body) {
  APIErrorReporter reporter;
  {
    std::lock_guard lk(mu_);
    reporter = error_reporter_;
  }
  if (!reporter) return;
  std::string endpoint = SanitizeEndpointForTelemetry(path);
  if (mentionsTelemetry(endpoint)) return;
  std::string key = std::string(method) + " " + endpoint + " " + std::to_string(status);
  if (!allowTelemetryKey(key)) return;

  std::string error_text;
  std::string error_code;
  if (status == 0) {
    error_text = "network_exception";
  } else if (!body.empty()) {
    auto j = base::ParseJsonBounded(body);
    if (j && j->is_object()) {
      auto text = [&](const char* k) -> std::string {
        auto it = j->find(k);
        return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      error_text = text("error");
      if (error_text.empty()) error_text = text("message");
      error_code = text("error_code");
    }
  }
  error_text = firstBytes(error_text, kMaxErrorText);

  base::Json payload = {
      {"endpoint", endpoint}, {"method", std::string(method)}, {"status", status}};
  if (!error_text.empty()) payload["error"] = error_text;
  if (!error_code.empty()) payload["error_code"] = error_code;
  try {
    reporter(std::move(payload));
  } catch (...) {
    // A faulty reporter must never break the call that produced the notice.
  }
}

void TelemetryHook::NotifyFarwireFailover(std::string_view from, std::string_view to,
                                          std::string_view method, std::string_view path,
                                          int status, std::string_view reason) {
  APIEventReporter reporter;
  {
    std::lock_guard lk(mu_);
    reporter = event_reporter_;
  }
  if (!reporter) return;
  std::string endpoint = SanitizeEndpointForTelemetry(path);
  if (mentionsTelemetry(endpoint)) return;
  if (!allowTelemetryKey("failover " + std::string(method) + " " + endpoint)) return;
  base::Json payload = {{"endpoint", endpoint},
                        {"method", std::string(method)},
                        {"from", std::string(from)},
                        {"to", std::string(to)},
                        {"reason", firstBytes(reason, kMaxErrorText)},
                        {"status", status}};
  try {
    reporter("api_failover", std::move(payload));
  } catch (...) {
  }
}

void TelemetryHook::NotifyFarwireEndpointSwitch(std::string_view from, std::string_view to) {
  APIEventReporter reporter;
  {
    std::lock_guard lk(mu_);
    reporter = event_reporter_;
  }
  if (!reporter) return;
  if (!allowTelemetryKey("endpoint_switch " + std::string(from) + "->" + std::string(to))) return;
  try {
    reporter("api_endpoint_switch",
             base::Json{{"from", std::string(from)}, {"to", std::string(to)}});
  } catch (...) {
  }
}

}  // namespace kv::api
