// Shared pieces of the server runtime tests: server folders with a start script that runs the
// fake game server, bounded waits, and a recorder of power reports.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/manager.h"
#include "local/pidstore.h"
#include "local/process.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "session/store.h"
#include "support/build_paths.h"
#include "support/temp_config.h"
#include "support/wait.h"

namespace kv::local::testing {

using namespace std::chrono_literals;

using kv::testing::WaitUntil;

inline bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline bool ConsoleHas(Process& p, const std::string& line) { return HasLine(p.Tail(0), line); }

inline bool WaitForLine(Process& p, const std::string& line,
                        std::chrono::milliseconds limit = 10s) {
  return WaitUntil([&] { return ConsoleHas(p, line); }, limit);
}

// The first console line that starts with `prefix`, or "".
inline std::string LineStartingWith(Process& p, const std::string& prefix) {
  for (const auto& l : p.Tail(0)) {
    if (l.rfind(prefix, 0) == 0) return l;
  }
  return "";
}

// `path` with this system's separators, as the runtime spells the paths it builds.
inline std::string Native(const std::string& path) {
  return kv::platform::UTF8Of(kv::platform::PathFromUTF8(path).make_preferred());
}

// Sets the last change of the file or folder `path` to `t`.
inline void SetModTime(const std::string& path, std::chrono::system_clock::time_point t) {
  ASSERT_TRUE(kv::testing::SetFileTime(path, t)) << path;
}

// The same, `secs` seconds after the epoch.
inline void SetModTime(const std::string& path, std::int64_t secs) {
  SetModTime(path, std::chrono::system_clock::time_point(std::chrono::seconds(secs)));
}

// Writes this system's start script in `folder` (start.sh, or start.bat run through cmd.exe on
// Windows) that runs the fake game server with `args`.
inline std::string WriteStartScript(const std::string& folder, const std::string& args = "") {
  std::filesystem::create_directories(kv::platform::PathFromUTF8(folder));
#ifdef _WIN32
  std::string path = folder + "/start.bat";
  std::string program = kv::platform::UTF8Of(
      kv::platform::PathFromUTF8(kv::testing::FakeGameServerPath()).make_preferred());
  kv::testing::WriteAll(path, "@echo off\r\n\"" + program + "\" " + args + "\r\n");
#else
  std::string path = folder + "/start.sh";
  kv::testing::WriteAll(
      path, std::string("#!/bin/bash\n'") + kv::testing::FakeGameServerPath() + "' " + args + "\n");
  EXPECT_TRUE(kv::platform::SetMode(path, kv::platform::kExecutableMode));
#endif
  return path;
}

struct PowerReport {
  std::int64_t server_id;
  std::string status, reason;
  bool operator==(const PowerReport&) const = default;
};

// Records the power reports a Manager sends.
class ReportRecorder {
 public:
  void Attach(Manager& m) {
    m.SetPowerReporter([this](const Context&, std::int64_t id, const std::string& status,
                              const std::string& reason) {
      std::lock_guard lk(mu_);
      reports_.push_back({id, status, reason});
    });
  }
  std::vector<PowerReport> Reports() const {
    std::lock_guard lk(mu_);
    return reports_;
  }
  bool WaitFor(const PowerReport& r, std::chrono::milliseconds limit = 10s) const {
    return WaitUntil(
        [&] {
          auto all = Reports();
          return std::find(all.begin(), all.end(), r) != all.end();
        },
        limit);
  }

 private:
  mutable std::mutex mu_;
  std::vector<PowerReport> reports_;
};

// The few internals of the runtime that tests reach: the locks and marks of a deletion and the
// Manager's closing state.
struct RuntimeAccess {
  static std::unique_lock<std::mutex> LifecycleLock(Process& p) { return p.lifecycleLock(); }
  static void MarkDeleted(Process& p) { p.markDeletedLocked(); }
  static void ForgetDeleted(Manager& m, std::shared_ptr<Process> p) {
    m.forgetDeleted(p->ServerID(), p);
  }
  static bool Closing(const Manager& m) { return m.closing(); }
};

// A private configuration folder and a server folder inside it.
class RuntimeTest : public kv::testing::ConfigTest {
 protected:
  std::string ServerDir(const std::string& name = "server") {
    std::string dir = config_.Root() + "/servers/" + name;
    std::filesystem::create_directories(dir);
    return dir;
  }

  const session::Store store_;  // the preferences of the configuration folder
  RunningRecords running_;      // running.json of the configuration folder
};

}  // namespace kv::local::testing
