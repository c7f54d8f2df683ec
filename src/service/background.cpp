#include "service/background.h"

#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "base/strings.h"
#include "platform/detach.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/self_install.h"
#include "service/control.h"
#include "service/daemon_lock.h"
#include "session/store.h"

namespace kv::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Scheduler = std::shared_ptr<platform::TaskScheduler>;

namespace {

// An error's text, or "<nil>" when there is none.
std::string orNil(const std::optional<Error>& e) { return e ? e->What() : "<nil>"; }
std::string orNil(const Status& st) { return st ? "<nil>" : st.error().What(); }

}  // namespace

Scheduler BackgroundService::scheduler() const {
  if (opts_.scheduler) return opts_.scheduler;
  return platform::NewTaskScheduler();
}

Result<std::string> BackgroundService::binPath() const {
  if (!opts_.program.empty()) return opts_.program;
  return platform::ExecutablePath();
}

Status BackgroundService::platformInstall(platform::TaskScheduler& s) const {
  auto exe = binPath();
  if (!exe) return Fail(exe.error());
  if (auto st = s.Create(*exe, {"daemon"}); !st) return st;
  if (auto st = s.Run(); !st)
    return Fail(Wrap(st.error(), "task registered, but starting it failed"));
  return Ok();
}

namespace {

Status platformUninstall(platform::TaskScheduler& s) {
  if (!s.Query()) return Ok();
  (void)s.End();
  return s.Delete();
}

Status platformEnable(platform::TaskScheduler& s) {
  if (!s.Query()) return Fail("service is not installed — run `kestrova service install` first");
  if (auto st = s.SetEnabled(true); !st) return st;
  (void)s.Run();
  return Ok();
}

Status platformDisable(platform::TaskScheduler& s) {
  if (!s.Query()) return Fail("service is not installed");
  (void)s.End();
  return s.SetEnabled(false);
}

std::string platformStatus(platform::TaskScheduler& s) {
  auto out = s.Query();
  if (!out) return "not installed";
  std::string installed = "installed (" + s.TaskName() + ")";
  for (const auto& raw : base::Split(*out, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (base::StartsWithFold(line, "status:")) {
      return installed + " — " + std::string(base::TrimSpace(line.substr(7)));
    }
  }
  return installed;
}

bool daemonPresent() { return Ready() || DaemonRunning(); }

Status setBackgroundEnabled(const session::Store& store, bool on) {
  return store.SetPrefs({{"background_enabled", on ? "true" : "false"}});
}

}  // namespace

bool BackgroundService::waitReady() const {
  auto end = std::chrono::steady_clock::now() + opts_.ready_wait;
  while (std::chrono::steady_clock::now() < end) {
    if (Ready()) return true;
    (void)Context::Background().WaitFor(100ms);
  }
  return false;
}

Status BackgroundService::startDetached() const {
  auto exe = binPath();
  if (!exe) return Fail(exe.error());
  auto dir = session::Dir();
  if (!dir) return Fail(dir.error());
  if (auto st = platform::MkdirAll(*dir, platform::kPrivateDirMode); !st) return st;
  return platform::StartDetached({.program = *exe, .args = {"daemon"}},
                                 (platform::PathFromUTF8(*dir) / "daemon.log").string());
}

// Runs the platform step, then makes sure no daemon is left: one that still runs is asked to
// shut down and given its servers' save time.
Status BackgroundService::stopBackground(
    platform::TaskScheduler& s, const std::function<Status(platform::TaskScheduler&)>& step) const {
  Status st = step(s);
  if (!daemonPresent()) return st;
  if (auto down = ControlShutdown(); !down) {
    return Fail(Error::Wrapping("could not stop the running daemon: " + down.error().What() +
                                    " (service: " + orNil(st) + ")",
                                down.error()));
  }
  auto deadline = std::chrono::steady_clock::now() + opts_.stop_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!DaemonRunning() && !Ready()) {
      // A detached daemon without a task is stopped, whatever the task step said.
      if (platformStatus(s) == "not installed") return Ok();
      return st;
    }
    (void)Context::Background().WaitFor(100ms);
  }
  return Fail("daemon did not stop within its server-save timeout");
}

Status BackgroundService::Install() {
  auto s = scheduler();
  if (auto st = setBackgroundEnabled(*store_, true); !st) return st;
  if (daemonPresent()) {
    if (auto st = stopBackground(*s, platformDisable); !st) return st;
  }
  return platformInstall(*s);
}

Status BackgroundService::Uninstall() {
  auto s = scheduler();
  if (auto st = setBackgroundEnabled(*store_, false); !st) return st;
  return stopBackground(*s, platformUninstall);
}

Status BackgroundService::Enable() {
  auto s = scheduler();
  if (auto st = setBackgroundEnabled(*store_, true); !st) return st;
  return platformEnable(*s);
}

Status BackgroundService::Disable() {
  auto s = scheduler();
  if (auto st = setBackgroundEnabled(*store_, false); !st) return st;
  return stopBackground(*s, platformDisable);
}

Status BackgroundService::Restart() {
  auto s = scheduler();
  if (auto st = stopBackground(*s, platformDisable); !st) return st;
  if (auto st = setBackgroundEnabled(*store_, true); !st) return st;
  auto r = EnsureRunning();
  if (r.error) return Fail(*r.error);
  if (!r.ready) return Fail("daemon did not start");
  return Ok();
}

std::string BackgroundService::StatusText() { return platformStatus(*scheduler()); }

EnsureResult BackgroundService::EnsureRunning() {
  if (Ready()) return {.ready = true};
  if (DaemonRunning()) {
    if (waitReady()) return {.ready = true};
    return {.error = Error("a daemon is already running but its control channel is unavailable; "
                           "restart the background service before opening the CLI")};
  }
  if (opts_.no_service) return {};
  // A store another program holds says nothing about the choice: nothing is started on a guess.
  auto wanted = store_->GetPref("background_enabled", "true");
  if (!wanted) {
    return {.error = Wrap(wanted.error(), "not started, the preferences could not be read")};
  }
  if (*wanted == "false") return {};

  auto s = scheduler();
  std::optional<Error> install_err;
  if (auto st = platformInstall(*s); !st) install_err = st.error();
  // Where the system has no scheduler nothing was started, so there is nothing to wait for.
  bool started = !install_err || !Is(*install_err, platform::ErrSchedulerUnavailable);
  if (started && waitReady()) return {.ready = true, .error = install_err};
  if (DaemonRunning()) {
    return {.error = Error("daemon is starting but is not ready; see the daemon log or service "
                           "journal")};
  }
  if (auto st = startDetached(); !st) {
    return {.error = Error::Wrapping("background service: " + orNil(install_err) +
                                         "; detached daemon: " + st.error().What(),
                                     st.error())};
  }
  if (waitReady()) return {.ready = true, .error = install_err};
  return {.error = Error("daemon did not become ready; check daemon.log in the Kestrova config "
                         "directory (service setup: " +
                         orNil(install_err) + ")")};
}

UninstallResult BackgroundService::UninstallApp(const std::function<void()>& stop_servers) {
  UninstallResult r;
  auto home = platform::HomeDir();
  r.kept_folder = home.empty() ? "Kestrova Servers (in your home folder)"
                               : (platform::PathFromUTF8(home) / "Kestrova Servers").string();
  // The daemon first: it stops its servers with their stop commands and save time, where
  // stopping them from here could only kill them.
  if (auto st = Uninstall(); !st) r.notes.push_back("service: " + st.error().What());
  if (stop_servers) stop_servers();
  if (auto dir = session::Dir()) {
    // The local backups are the user's data like the server files: they stay, and the notes
    // say where.
    fs::path backups = platform::PathFromUTF8(*dir) / "backups";
    std::error_code ec;
    bool keep_backups = fs::is_directory(backups, ec) && !fs::is_empty(backups, ec);
    if (!keep_backups) {
      fs::remove_all(platform::PathFromUTF8(*dir), ec);
      if (ec) r.notes.push_back("config: " + Error::FromErrno("remove " + *dir, ec.value()).What());
    } else {
      std::vector<fs::path> entries;
      for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != "backups") entries.push_back(it->path());
      }
      for (const auto& e : entries) {
        std::error_code rm;
        fs::remove_all(e, rm);
        if (rm && !ec) ec = rm;
      }
      if (ec) r.notes.push_back("config: " + Error::FromErrno("remove " + *dir, ec.value()).What());
      r.notes.push_back("your local backups were kept in: " + backups.string());
    }
  }
  // The program's own file: removed now, or where the system keeps a running program's file,
  // once the program has ended.
  if (auto exe = binPath(); !exe) {
    r.notes.push_back("binary: " + exe.error().What());
  } else if (auto st = platform::RemoveProgramFile(*exe); !st) {
    r.notes.push_back("binary: " + st.error().What());
  }
  return r;
}

}  // namespace kv::service
