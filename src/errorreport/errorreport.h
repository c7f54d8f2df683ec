// Error-report settings and the calls the program makes into error reporting. Delivery to a
// collector is not wired yet: events are not sent, so SendTestEvent answers false.
#pragma once

#include <string>

namespace kv::errorreport {

struct Config {
  std::string dsn;          // GLITCHTIP_DSN
  std::string environment;  // GLITCHTIP_ENVIRONMENT, default "production"
  std::string release;      // GLITCHTIP_RELEASE, default "kestrova-cli@<version>"
  std::string app_kind;     // GLITCHTIP_APP_KIND, default "cli"
  std::string server_name;  // GLITCHTIP_SERVER_NAME
  double sample_rate = 1.0;          // GLITCHTIP_SAMPLE_RATE
  double traces_sample_rate = 0.05;  // GLITCHTIP_TRACES_SAMPLE_RATE
  bool enabled = false;     // a DSN is set and GLITCHTIP_ENABLED (default "true") says yes
};

// Reads the settings from the environment.
Config LoadConfig();

// Starts error reporting for a run mode ("tui", "daemon", "cli", ...). Safe to call once.
void Init(const std::string& mode);
// The settings in force (loaded on first use).
Config Current();
void SetDeviceID(const std::string& id);
void SetUser(const std::string& email);
// Sends a test event tagged "diag"; true when it was delivered.
bool SendTestEvent();
// Flushes pending reports, waiting at most a few seconds.
void Close();

}  // namespace kv::errorreport
