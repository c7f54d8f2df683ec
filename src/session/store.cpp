#include "session/store.h"

#include <filesystem>
#include <optional>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace kv::session {

namespace fs = std::filesystem;

namespace {

Result<platform::FileLock> acquireFileLock(const std::string& lock_path,
                                           std::chrono::milliseconds timeout) {
  return platform::FileLock::Acquire(lock_path,
                                     {.timeout = timeout, .retry = std::chrono::milliseconds(10)});
}

Result<std::string> filePath() {
  auto dir = Dir();
  if (!dir) return dir;
  return (platform::PathFromUTF8(*dir) / "session.json").string();
}

Result<std::string> prefsPath() {
  auto dir = Dir();
  if (!dir) return dir;
  return (platform::PathFromUTF8(*dir) / "prefs.json").string();
}

Result<State> readState(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotFound)) return State{};
    return Fail(text.error());
  }
  auto j = base::ParseJson(*text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("invalid session file: not a JSON object");
  State s;
  for (auto [key, field] : {std::pair{"email", &s.email}, std::pair{"token", &s.token},
                            std::pair{"device_id", &s.device_id}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string())
      return Fail(std::string("invalid session file: ") + key + " is not a string");
    *field = it->get<std::string>();
  }
  return s;
}

Status writeState(const std::string& path, const State& s) {
  base::OrderedJson j = base::OrderedJson::object();
  base::SetIfNotEmpty(j, "email", s.email);
  base::SetIfNotEmpty(j, "token", s.token);
  base::SetIfNotEmpty(j, "device_id", s.device_id);
  return platform::AtomicWrite(
      path, base::DumpJson(j, 2),
      {.sync = true, .mode = platform::kPrivateFileMode, .temp_pattern = ".session-*.tmp"});
}

// Decoded preferences. A file that cannot be read is not the same as a broken one: its content
// is unknown, so it must be neither moved aside nor replaced.
struct Prefs {
  std::map<std::string, std::string> values;
  enum State { kOk, kMissing, kUndecodable, kUnreadable } state = kOk;
  std::optional<Error> read_error;
};

Prefs loadPrefs(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotFound)) return {.state = Prefs::kMissing};
    return {.state = Prefs::kUnreadable, .read_error = text.error()};
  }
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return {.state = Prefs::kUndecodable};
  Prefs p;
  for (auto& [k, v] : j->items()) {
    if (!v.is_string()) return {.state = Prefs::kUndecodable};
    p.values[k] = v.get<std::string>();
  }
  return p;
}

// Moves an undecodable prefs.json to the first free of "prefs.json.corrupt", ".corrupt.2", ...
// so that every broken file (it may hold saved secrets) is kept.
Status keepAside(const std::string& path) {
  for (int n = 1; n <= 999; ++n) {
    std::string to = path + ".corrupt" + (n == 1 ? "" : "." + std::to_string(n));
    auto st = platform::RenameNoReplace(path, to);
    if (st || !Is(st.error(), platform::ErrExists)) return st;
  }
  return Fail("keep " + path + " aside: every .corrupt name is taken");
}

// Takes `path`'s lock file. A file held past one whole wait is most likely held by a program
// that hangs: the daemon reads several preferences for one request, and re-reads the session
// for every request, one sync at a time; each waiting again (or a write waiting with prefs_mu_
// held) would keep every request for tens of seconds. Until the file is taken again, one
// attempt is made.
Result<platform::FileLock> lockOrTryOnce(const std::string& path, std::atomic<bool>& held_out,
                                         std::chrono::milliseconds timeout) {
  auto lock = held_out.load() ? platform::FileLock::TryAcquire(path + ".lock")
                              : acquireFileLock(path + ".lock", timeout);
  if (lock) {
    held_out.store(false);
  } else if (Is(lock.error(), ErrLockViolation)) {
    held_out.store(true);
  }
  return lock;
}

}  // namespace

Result<std::string> Dir() { return platform::ConfigDir(); }

Result<State> Store::Load() const {
  auto path = filePath();
  if (!path) return Fail(path.error());
  auto lock = lockOrTryOnce(*path, session_held_out_, opts_.lock_timeout);
  if (!lock) return Fail(lock.error());
  auto s = readState(*path);
  if (!s) return s;
  if (s->device_id.empty()) {
    s->device_id = base::NewUUID();
    if (auto st = writeState(*path, *s); !st) return Fail(st.error());
  }
  return s;
}

Status Store::Save(const State& s) const {
  auto path = filePath();
  if (!path) return Fail(path.error());
  auto lock = lockOrTryOnce(*path, session_held_out_, opts_.lock_timeout);
  if (!lock) return Fail(lock.error());
  return writeState(*path, s);
}

Result<bool> Store::SaveIfUnchanged(const State& next, const State& expected) const {
  auto path = filePath();
  if (!path) return Fail(path.error());
  auto lock = lockOrTryOnce(*path, session_held_out_, opts_.lock_timeout);
  if (!lock) return Fail(lock.error());
  auto stored = readState(*path);
  if (!stored) return Fail(stored.error());
  if (*stored != expected) return false;
  if (auto st = writeState(*path, next); !st) return Fail(st.error());
  return true;
}

Status Store::Clear(State& s) const {
  s.email.clear();
  s.token.clear();
  return Save(s);
}

Result<std::string> Store::GetPref(const std::string& key, const std::string& def) const {
  std::lock_guard mu(prefs_mu_);
  auto path = prefsPath();
  if (!path) return def;
  auto lock = lockOrTryOnce(*path, prefs_held_out_, opts_.lock_timeout);
  if (!lock) return Fail(lock.error());
  auto prefs = loadPrefs(*path);
  auto it = prefs.values.find(key);
  if (it == prefs.values.end() || it->second.empty()) return def;
  return it->second;
}

Result<int> Store::GetPrefInt(const std::string& key, int def) const {
  auto raw = GetPref(key, "");
  if (!raw) return Fail(raw.error());
  auto v = base::ParseInt(base::TrimSpace(*raw));
  if (!v || *v < 1 || *v > INT32_MAX) return def;
  return static_cast<int>(*v);
}

Status Store::SetPrefs(const std::map<std::string, std::string>& entries) const {
  for (const auto& [k, v] : entries) {
    if (base::TrimSpace(k).empty() || k.find('\0') != std::string::npos) {
      return Fail("invalid preference key");
    }
  }
  if (entries.empty()) return Ok();
  std::lock_guard mu(prefs_mu_);
  auto path = prefsPath();
  if (!path) return Fail(path.error());
  auto lock = lockOrTryOnce(*path, prefs_held_out_, opts_.lock_timeout);
  if (!lock) return Fail(lock.error());
  auto prefs = loadPrefs(*path);
  if (prefs.state == Prefs::kUnreadable) return Fail(*prefs.read_error);
  if (prefs.state == Prefs::kUndecodable) {
    if (auto st = keepAside(*path); !st) return st;
  }
  for (const auto& [k, v] : entries) prefs.values[k] = v;
  base::Json j(prefs.values);
  return platform::AtomicWrite(
      *path, base::DumpJson(j, 2),
      {.sync = true, .mode = platform::kPrivateFileMode, .temp_pattern = ".prefs-*.tmp"});
}

}  // namespace kv::session
