#include "support/test_switches.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace kv::testing {

namespace {

bool switchOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

void setFrom(std::string& field, const char* name) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') field = v;
}

}  // namespace

void ApplyTestSwitches(const cli::Args& /*args*/, cli::Environment& env) {
  if (const char* forced = std::getenv("KESTROVA_TEST_FORCE_PANIC"); forced && *forced) {
    throw std::runtime_error(forced);
  }
  if (switchOn("KV_TEST_CATALOGUE_HTTP")) env.catalogue.allow_loopback_http = true;
  if (switchOn("KV_TEST_UPDATE_HTTP")) env.update.allow_loopback_http = true;
  setFrom(env.background.recording_scheduler, "KV_TEST_SCHEDULER");
  if (switchOn("KV_TEST_NO_SERVER_JOB")) env.untied_servers = true;
  if (switchOn("KV_TEST_WEBHOOK_LOOPBACK")) {
    env.integrations.webhook_hosts.push_back("127.0.0.1");
    env.integrations.allow_loopback_http = true;
  }
  setFrom(env.integrations.tebex_url, "KV_TEST_TEBEX_URL");
}

}  // namespace kv::testing
