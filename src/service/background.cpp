#include "service/background.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/folders.h"
#include "service/daemon_lock.h"
#include "session/store.h"

namespace kv::service {

namespace fs = std::filesystem;

namespace {

// No scheduler backend exists on this system yet, so every task operation answers this.
Error notAvailable() { return Error("the background service is not available on this system"); }

// Whether a daemon answers on its control channel. The channel does not exist yet, so no
// daemon ever answers.
bool ready() { return false; }

bool waitReady(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

Status Install() { return Fail(notAvailable()); }
Status Uninstall() { return Fail(notAvailable()); }
Status Enable() { return Fail(notAvailable()); }
Status Disable() { return Fail(notAvailable()); }
Status Restart() { return Fail(notAvailable()); }
std::string StatusText() { return "not installed"; }

EnsureResult EnsureRunning() {
  if (ready()) return {.ready = true};
  if (DaemonRunning()) {
    if (waitReady(std::chrono::seconds(5))) return {.ready = true};
    return {.error = Error("a daemon is already running but its control channel is unavailable; "
                           "restart the background service before opening the CLI")};
  }
  // Starting a daemon needs the scheduler backend and the control channel; until they exist
  // the terminal UI runs alone.
  return {};
}

UninstallResult UninstallApp(const std::function<void()>& stop_servers) {
  UninstallResult r;
  auto home = platform::HomeDir();
  r.kept_folder = home.empty() ? "Kestrova Servers (in your home folder)"
                               : (fs::path(home) / "Kestrova Servers").string();
  if (stop_servers) stop_servers();
  if (auto st = Uninstall(); !st) r.notes.push_back("service: " + st.error().What());
  if (auto dir = session::Dir()) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) r.notes.push_back("config: " + Error::FromErrno("remove " + *dir, ec.value()).What());
  }
  // A running program may unlink its own file here; the file goes when the process ends.
  if (auto exe = platform::ExecutablePath(); !exe) {
    r.notes.push_back("binary: " + exe.error().What());
  } else if (std::error_code ec; !fs::remove(*exe, ec) || ec) {
    r.notes.push_back("binary: " + Error::FromErrno("remove " + *exe, ec ? ec.value() : ENOENT).What());
  }
  return r;
}

}  // namespace kv::service
