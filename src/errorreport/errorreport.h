// Error reporting: a crash of the program and the diagnostic test event go to an error
// collector that speaks the Sentry protocol. The program reads the settings from the GLITCHTIP_*
// environment variables and hands them to Init; every event is tagged with the program and
// platform, carries this PC's device id and the signed-in e-mail, and has its secrets scrubbed
// before it leaves the process.
//
// Process-wide; every function may be called from any thread.
#pragma once

#include <exception>
#include <map>
#include <string>

#include "base/json.h"

namespace kv::errorreport {

struct Config {
  std::string dsn;                   // GLITCHTIP_DSN; no collector is built in, so "" by default
  std::string environment;           // GLITCHTIP_ENVIRONMENT, default "production"
  std::string release;               // GLITCHTIP_RELEASE, default "kestrova-cli@<version>"
  std::string app_kind;              // GLITCHTIP_APP_KIND, default "cli"
  std::string server_name;           // GLITCHTIP_SERVER_NAME
  double sample_rate = 1.0;          // GLITCHTIP_SAMPLE_RATE
  double traces_sample_rate = 0.05;  // GLITCHTIP_TRACES_SAMPLE_RATE
  bool enabled = false;              // a DSN is set and GLITCHTIP_ENABLED (default "true") says yes
};


// Starts error reporting for a run mode ("tui", "daemon", "service", "uninstall", "diag",
// "cli"). Only the first call counts. A collector that cannot be used prints
// "kestrova: error reporting disabled: <why>" and leaves reporting off.
void Init(const std::string& mode, const Config& config);
// Whether events are being sent.
bool IsActive();
// The settings Init loaded (all zero before Init).
Config Current();
// Identity attached to every later event; ignored while reporting is off.
void SetDeviceID(const std::string& id);
// An empty e-mail clears the user.
void SetUser(const std::string& email);
// Keeps a trail entry that later events carry (the last 50).
void AddBreadcrumb(const std::string& category, const std::string& message,
                   const std::map<std::string, base::Json>& data = {});
// Sends a test event tagged "test_event" and `mode`; true when the collector took it within
// 5 s.
bool SendTestEvent(const std::string& mode = "diag");
// Waits up to 5 s for pending events; true when they were delivered (or nothing was pending).
bool Close();

// The tags every event of `mode` carries.
std::map<std::string, std::string> BuildTags(const std::string& mode);

// Makes an uncaught exception or a call of std::terminate end the program the way Recover
// does. Call once at the top of main; the stack is still that of the throw when it runs.
void InstallCrashHandler();
// The crash handler of the main task, for a catch block: with an exception under way it reports
// it (waiting up to 5 s), prints "panic: <what>", an empty line and the stack to standard error,
// and ends the process with exit code 2. Without one it returns.
void Recover();

}  // namespace kv::errorreport
