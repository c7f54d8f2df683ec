#include "platform/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <deque>
#include <map>
#include <set>

#include "base/strings.h"
#include "platform/windows/process_tree.h"
#include "platform/windows/win.h"

namespace kv::platform {

namespace {

using win::ProcessRecord;

std::vector<ProcessRecord> snapshot() {
  std::vector<ProcessRecord> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    out.push_back({e.th32ProcessID, e.th32ParentProcessID, win::ProcessCreationTime(e.th32ProcessID)});
  }
  ::CloseHandle(snap);
  return out;
}

std::vector<ProcessRecord> treeOf(DWORD root) {
  return win::TreeIn(snapshot(), root, win::ProcessCreationTime(root));
}

}  // namespace

namespace win {

std::vector<ProcessRecord> TreeIn(const std::vector<ProcessRecord>& all, std::uint32_t root,
                                  std::uint64_t root_created) {
  std::map<std::uint32_t, std::vector<const ProcessRecord*>> children;
  std::map<std::uint32_t, std::uint64_t> created;
  for (const auto& p : all) {
    children[p.ppid].push_back(&p);
    created[p.pid] = p.created;
  }
  created[root] = root_created;
  std::vector<ProcessRecord> out{{root, 0, root_created}};
  std::set<std::uint32_t> visited{root};
  std::deque<std::uint32_t> queue{root};
  while (!queue.empty()) {
    std::uint32_t cur = queue.front();
    queue.pop_front();
    auto it = children.find(cur);
    if (it == children.end()) continue;
    const std::uint64_t parent_started = created[cur];
    for (const ProcessRecord* c : it->second) {
      if (c->pid == 0 || !visited.insert(c->pid).second) continue;
      if (parent_started == 0 || c->created == 0 || c->created < parent_started) continue;
      out.push_back(*c);
      queue.push_back(c->pid);
    }
  }
  return out;
}

}  // namespace win

ProcessId CurrentPID() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

bool PIDAlive(ProcessId pid) {
  if (pid <= 0) return false;
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(pid));
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
}

std::string ProcessImagePath(ProcessId pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return "";
  wchar_t buf[32768];
  DWORD n = 32768;
  std::string out;
  if (::QueryFullProcessImageNameW(h, 0, buf, &n)) out = win::Narrow(std::wstring_view(buf, n));
  ::CloseHandle(h);
  return out;
}

bool PIDAliveWithName(ProcessId pid, std::string_view name) {
  if (!PIDAlive(pid)) return false;
  if (base::TrimSpace(name).empty()) return true;
  std::string path = ProcessImagePath(pid);
  if (path.empty()) return true;
  return base::ContainsFold(path, name);
}

// The creation time is wall-clock time to 100 ns, never the same for two processes of any
// boot; the "@" form is the one the records of every system share.
std::string PIDIdentityToken(ProcessId pid) {
  if (pid <= 0) return "";
  std::uint64_t created = win::ProcessCreationTime(static_cast<DWORD>(pid));
  if (created == 0) return "";
  return std::to_string(created) + "@windows";
}

std::string RenewedIdentityToken(ProcessId pid, std::string_view token,
                                 std::chrono::system_clock::time_point) {
  if (token.empty() || token.find('@') != std::string_view::npos) return std::string(token);
  std::string current = PIDIdentityToken(pid);
  if (current.substr(0, current.find('@')) != token) return "";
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
  for (const auto& p : treeOf(static_cast<DWORD>(pid))) out.push_back(static_cast<int>(p.pid));
  return out;
}

void KillProcessTree(ProcessId pid) {
  int self = CurrentPID();
  if (pid < 2 || pid == self) return;
  // The tree is taken before anything dies, and each process is ended only while it is still
  // the one the snapshot saw (same creation time): ids are reused.
  for (const auto& p : treeOf(static_cast<DWORD>(pid))) {
    if (p.pid < 2 || static_cast<int>(p.pid) == self) continue;
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid);
    if (h == nullptr) continue;
    FILETIME c{}, e{}, k{}, u{};
    if (::GetProcessTimes(h, &c, &e, &k, &u)) {
      std::uint64_t created = (static_cast<std::uint64_t>(c.dwHighDateTime) << 32) | c.dwLowDateTime;
      if (p.created != 0 && created == p.created) ::TerminateProcess(h, 1);
    }
    ::CloseHandle(h);
  }
}

}  // namespace kv::platform
