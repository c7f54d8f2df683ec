#include "errorreport/errorreport.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/strings.h"

namespace kv::errorreport {

namespace {

std::mutex g_mu;
std::optional<Config> g_config;
std::string g_mode, g_device_id, g_user;

std::string envText(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  if (!v) return def;
  auto t = base::TrimSpace(v);
  return t.empty() ? def : std::string(t);
}

double envNumber(const char* name, double def) {
  const char* v = std::getenv(name);
  if (!v) return def;
  auto n = base::ParseDouble(base::TrimSpace(v));
  return n ? *n : def;
}

}  // namespace

Config LoadConfig() {
  Config c;
  // The collector address is a deployment setting; a build without one reports nothing.
  c.dsn = envText("GLITCHTIP_DSN", "");
  c.environment = envText("GLITCHTIP_ENVIRONMENT", "production");
  c.release = envText("GLITCHTIP_RELEASE", "kestrova-cli@3.37.8.0");
  c.app_kind = envText("GLITCHTIP_APP_KIND", "cli");
  c.server_name = envText("GLITCHTIP_SERVER_NAME", "");
  c.sample_rate = envNumber("GLITCHTIP_SAMPLE_RATE", 1.0);
  c.traces_sample_rate = envNumber("GLITCHTIP_TRACES_SAMPLE_RATE", 0.05);
  auto on = base::ToLower(envText("GLITCHTIP_ENABLED", "true"));
  c.enabled = !c.dsn.empty() && (on == "1" || on == "yes" || on == "true");
  return c;
}

void Init(const std::string& mode) {
  std::lock_guard lk(g_mu);
  if (g_config) return;
  g_config = LoadConfig();
  g_mode = mode;
}

Config Current() {
  std::lock_guard lk(g_mu);
  if (!g_config) g_config = LoadConfig();
  return *g_config;
}

void SetDeviceID(const std::string& id) {
  std::lock_guard lk(g_mu);
  g_device_id = id;
}

void SetUser(const std::string& email) {
  std::lock_guard lk(g_mu);
  g_user = email;
}

bool SendTestEvent() { return false; }

void Close() {}

}  // namespace kv::errorreport
