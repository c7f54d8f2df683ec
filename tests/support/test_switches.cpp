#include "support/test_switches.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "platform/detach.h"
#include "session/secrets.h"
#include "session/store.h"
#include "support/recording_scheduler.h"

namespace kv::testing {

namespace {

bool switchOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

void setFrom(std::string& field, const char* name) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') field = v;
}

// This PC's clocks, the wall clock moved by the milliseconds a file holds.
class OffsetWallClock final : public base::Clock {
 public:
  explicit OffsetWallClock(std::string file) : file_(std::move(file)) {}
  Steady::time_point Now() const override { return Steady::now(); }
  Wall::time_point WallNow() const override { return Wall::now() + offset(); }

 private:
  std::chrono::milliseconds offset() const {
    std::error_code ec;
    auto changed = std::filesystem::last_write_time(file_, ec);
    std::lock_guard lk(mu_);
    if (ec) return offset_;
    if (changed != read_at_) {
      read_at_ = changed;
      std::ifstream in(file_);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto ms = base::ParseInt(base::TrimSpace(text));
      offset_ = std::chrono::milliseconds(ms ? *ms : 0);
    }
    return offset_;
  }

  const std::string file_;
  mutable std::mutex mu_;
  mutable std::filesystem::file_time_type read_at_{};
  mutable std::chrono::milliseconds offset_{0};
};

}  // namespace

void ApplyTestSwitches(const cli::Args& /*args*/, cli::Environment& env) {
  if (const char* forced = std::getenv("KESTROVA_TEST_FORCE_PANIC"); forced && *forced) {
    throw std::runtime_error(forced);
  }
  if (switchOn("KV_TEST_CATALOGUE_HTTP")) env.catalogue.allow_loopback_http = true;
  if (switchOn("KV_TEST_UPDATE_HTTP")) env.update.allow_loopback_http = true;
  if (const char* file = std::getenv("KV_TEST_SCHEDULER"); file && *file) {
    env.background.scheduler = NewRecordingScheduler(file);
  }
  if (switchOn("KV_TEST_NO_SERVER_JOB")) env.untie_servers = platform::UntiedCommand;
  if (switchOn("KV_TEST_WEBHOOK_LOOPBACK")) {
    env.integrations.webhook_hosts.push_back("127.0.0.1");
    env.integrations.allow_loopback_http = true;
  }
  setFrom(env.integrations.tebex_url, "KV_TEST_TEBEX_URL");
  if (const char* file = std::getenv("KV_TEST_WALL_OFFSET_FILE"); file && *file) {
    env.clock = std::make_shared<OffsetWallClock>(file);
  }
  if (const char* tick = std::getenv("KV_TEST_SCHEDULE_TICK_MS"); tick && *tick) {
    if (auto ms = base::ParseInt(tick); ms && *ms > 0) {
      env.schedule_tick = std::chrono::milliseconds(*ms);
    }
  }
  // The stand-in cloud stores the token itself where it runs on the program's system; a
  // program of another (Windows under Wine) reads only what it protected itself.
  if (const char* token = std::getenv("KV_TEST_FARWIRE_TOKEN"); token && *token) {
    session::Store store;
    if (session::LoadFarwireToken(store) != token) (void)session::SaveFarwireToken(store, token);
  }
}

}  // namespace kv::testing
