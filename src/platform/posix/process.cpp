#include "platform/process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/strings.h"
#include "platform/files.h"

namespace kv::platform {

namespace {

// The fields of /proc/<pid>/stat that follow the command name, which may itself hold blanks
// and parentheses; fields[0] is the state, fields[1] the parent id, fields[19] the start time.
std::optional<std::vector<std::string>> statFields(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) fields.emplace_back(rest.substr(start, i - start));
  }
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

struct ProcInfo {
  int pid;
  int ppid;
  std::string started;  // start time in clock ticks since boot
};

// The id of this boot of the system; "" when the system does not tell it.
const std::string& bootID() {
  static const std::string id = [] {
    auto text = ReadFile("/proc/sys/kernel/random/boot_id");
    return text ? std::string(base::TrimSpace(*text)) : std::string();
  }();
  return id;
}

// When this boot began, by the wall clock.
std::optional<std::chrono::system_clock::time_point> bootTime() {
  auto text = ReadFile("/proc/stat");
  if (!text) return std::nullopt;
  for (const auto& line : base::Split(*text, '\n')) {
    if (!line.starts_with("btime ")) continue;
    auto secs = base::ParseInt(base::TrimSpace(std::string_view(line).substr(6)));
    if (!secs || *secs <= 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(*secs));
  }
  return std::nullopt;
}

// The start time of a process in clock ticks since boot, in decimal; "" when unreadable.
std::string startTicks(int pid) {
  auto f = statFields(pid);
  if (!f) return "";
  auto ticks = base::ParseInt((*f)[19]);
  if (!ticks || *ticks < 0) return "";
  return std::to_string(*ticks);
}

// Every process of the table in /proc order; empty when /proc cannot be listed.
std::vector<ProcInfo> snapshot() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    auto pid = base::ParseInt(e->d_name);
    if (!pid || *pid <= 0) continue;
    auto f = statFields(static_cast<int>(*pid));
    if (!f) continue;
    auto ppid = base::ParseInt((*f)[1]);
    out.push_back({static_cast<int>(*pid), ppid ? static_cast<int>(*ppid) : 0, (*f)[19]});
  }
  ::closedir(d);
  return out;
}

// The root first, then its descendants breadth first, each with its start time.
std::vector<ProcInfo> treeOf(int root) {
  auto all = snapshot();
  std::map<int, std::vector<const ProcInfo*>> children;
  std::string root_started;
  for (const auto& p : all) {
    children[p.ppid].push_back(&p);
    if (p.pid == root) root_started = p.started;
  }
  std::vector<ProcInfo> out{{root, 0, root_started}};
  std::set<int> visited{root};
  std::deque<int> queue{root};
  while (!queue.empty()) {
    int cur = queue.front();
    queue.pop_front();
    auto it = children.find(cur);
    if (it == children.end()) continue;
    for (const ProcInfo* c : it->second) {
      if (c->pid == 0 || !visited.insert(c->pid).second) continue;
      out.push_back(*c);
      queue.push_back(c->pid);
    }
  }
  return out;
}

}  // namespace

ProcessId CurrentPID() { return static_cast<int>(::getpid()); }

bool PIDAlive(ProcessId pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its exit status is waiting to be collected.
  auto f = statFields(pid);
  if (!f) return true;
  return (*f)[0] != "Z" && (*f)[0] != "X";
}

std::string ProcessImagePath(ProcessId pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : p.string();
}

bool PIDAliveWithName(ProcessId pid, std::string_view name) {
  if (!PIDAlive(pid)) return false;
  if (base::TrimSpace(name).empty()) return true;
  std::string path = ProcessImagePath(pid);
  // Another user's process hides its executable; the identity token still guards it.
  if (path.empty()) return true;
  return base::ContainsFold(path, name);
}

std::string PIDIdentityToken(ProcessId pid) {
  std::string started = startTicks(pid);
  // The start time counts from the boot: alone it would match a process of a later boot.
  if (started.empty() || bootID().empty()) return started;
  return started + "@" + bootID();
}

std::string RenewedIdentityToken(ProcessId pid, std::string_view token,
                                 std::chrono::system_clock::time_point recorded_at) {
  if (token.empty() || token.find('@') != std::string_view::npos) return std::string(token);
  std::string current = PIDIdentityToken(pid);
  if (current.substr(0, current.find('@')) != token) return "";
  // The same start time in an earlier boot is another process.
  auto boot = bootTime();
  if (!boot || recorded_at < *boot) return "";
  return current;
}

bool PIDMatchesIdentity(ProcessId pid, std::string_view name, std::string_view token) {
  if (!PIDAliveWithName(pid, name)) return false;
  if (token.empty()) return true;
  std::string now = PIDIdentityToken(pid);
  return !now.empty() && now == token;
}

std::vector<ProcessId> ProcessTree(ProcessId pid) {
  std::vector<int> out;
  for (const auto& p : treeOf(pid)) out.push_back(p.pid);
  return out;
}

void KillProcessTree(ProcessId pid) {
  int self = CurrentPID();
  if (pid < 2 || pid == self) return;
  // Take the tree before anything dies: once a parent ends, its children move to another
  // parent and can no longer be found below it.
  auto tree = treeOf(pid);
  pid_t group = ::getpgid(pid);
  if (group == pid && group != ::getpgrp()) ::kill(-group, SIGKILL);
  for (const auto& p : tree) {
    if (p.pid < 2 || p.pid == self) continue;
    // Only the process seen in the snapshot: its id may have been reused since.
    if (p.started.empty() || startTicks(p.pid) != p.started) continue;
    ::kill(p.pid, SIGKILL);
  }
}

namespace {
std::atomic<bool> g_root_job{false};
}

// The job on POSIX: the program becomes the reaper of its orphaned descendants, and every
// child it starts carries a parent-death signal (see PrepareChildForRootJob), so nothing it
// started outlives it.
Status EnsureRootJob() {
  if (g_root_job.load()) return Ok();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Fail(Error::FromErrno("root job", errno));
  g_root_job.store(true);
  return Ok();
}

bool InRootJob() { return g_root_job.load(); }

// Not instrumented: Spawn's child runs it on a stack the address sanitizer does not know.
__attribute__((no_sanitize("address"))) void PrepareChildForRootJob(ProcessId parent_pid) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died between its start and prctl; then no signal will ever come.
  if (::getppid() != parent_pid) ::_exit(127);
}

}  // namespace kv::platform
