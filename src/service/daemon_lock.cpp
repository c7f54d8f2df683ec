#include "service/daemon_lock.h"

#include <filesystem>
#include <optional>

#include "base/strings.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "session/store.h"

namespace kv::service {

namespace fs = std::filesystem;

namespace {

Result<std::string> daemonPIDPath() {
  auto dir = session::Dir();
  if (!dir) return dir;
  return (platform::PathFromUTF8(*dir) / "daemon.pid").string();
}

std::optional<int> readDaemonPID() {
  auto path = daemonPIDPath();
  if (!path) return std::nullopt;
  auto text = platform::ReadFile(*path);
  if (!text) return std::nullopt;
  auto v = base::ParseInt(base::TrimSpace(*text));
  if (!v || *v <= 0 || *v > INT32_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

Result<DaemonLock> WriteDaemonPID() {
  auto path = daemonPIDPath();
  if (!path) return Fail(path.error());
  auto lock = platform::FileLock::TryAcquire(*path + ".lock");
  if (!lock) return Fail(Wrap(lock.error(), "another kestrova daemon is already running"));
  if (auto st = platform::AtomicWrite(*path, std::to_string(platform::CurrentPID()),
                                      {.mode = platform::kPrivateFileMode});
      !st) {
    return Fail(st.error());
  }
  return DaemonLock(std::move(*lock), *path);
}

DaemonLock& DaemonLock::operator=(DaemonLock&& o) noexcept {
  if (this != &o) {
    Remove();
    lock_ = std::exchange(o.lock_, std::nullopt);
    pid_path_ = std::move(o.pid_path_);
  }
  return *this;
}

void DaemonLock::Remove() {
  if (!lock_) return;
  if (auto pid = readDaemonPID(); pid && *pid != platform::CurrentPID()) return;
  std::error_code ec;
  fs::remove(platform::PathFromUTF8(pid_path_), ec);
  lock_.reset();
}

bool DaemonRunning() {
  auto pid = readDaemonPID();
  if (!pid || *pid == platform::CurrentPID()) return false;
  // A daemon that runs holds its lock until it ends. The recorded id proves nothing: once its
  // daemon is gone it may belong to any process, even one whose program path says kestrova.
  auto path = daemonPIDPath();
  return path && platform::FileLock::HeldElsewhere(*path + ".lock");
}

}  // namespace kv::service
