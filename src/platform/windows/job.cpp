// Kill-on-close job objects: one for the program (EnsureRootJob), one for each child Spawn
// starts (made while the child is still suspended, so nothing it starts escapes).
#include "platform/job.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/process.h"
#include "platform/windows/start.h"

namespace kv::platform {

namespace {

std::mutex g_jobs_mu;
std::map<DWORD, HANDLE>& childJobs() {
  static std::map<DWORD, HANDLE> jobs;
  return jobs;
}

bool setLimits(HANDLE job, DWORD flags) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = flags;
  return ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) != 0;
}

// The children of a child may leave its job only when they ask to (the detached daemon).
constexpr DWORD kChildJobFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;

std::atomic<HANDLE> g_root_job{nullptr};

}  // namespace

namespace win {

void MakeChildJob(DWORD pid, HANDLE process) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return;
  setLimits(job, kChildJobFlags);
  if (!::AssignProcessToJobObject(job, process)) {
    ::CloseHandle(job);
    return;
  }
  std::lock_guard lk(g_jobs_mu);
  auto& jobs = childJobs();
  if (auto it = jobs.find(pid); it != jobs.end()) ::CloseHandle(it->second);
  jobs[pid] = job;
}

void ForgetChildJob(DWORD pid) {
  std::lock_guard lk(g_jobs_mu);
  auto& jobs = childJobs();
  if (auto it = jobs.find(pid); it != jobs.end()) {
    ::CloseHandle(it->second);
    jobs.erase(it);
  }
}

}  // namespace win

Job& Job::operator=(Job&& o) noexcept {
  if (this != &o) {
    Close();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Job::Close() {
  if (id_ == 0) return;
  HANDLE job = reinterpret_cast<HANDLE>(id_);
  id_ = 0;
  ::TerminateJobObject(job, 1);
  ::CloseHandle(job);
}

Result<Job> AssignProcessJob(ProcessId pid) {
  if (pid <= 0) return Fail("no process " + std::to_string(pid));
  HANDLE job = nullptr;
  {
    std::lock_guard lk(g_jobs_mu);
    auto& jobs = childJobs();
    if (auto it = jobs.find(static_cast<DWORD>(pid)); it != jobs.end()) {
      ::DuplicateHandle(::GetCurrentProcess(), it->second, ::GetCurrentProcess(), &job, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    }
  }
  if (job == nullptr) {
    // Not started by Spawn: a job of its own, which holds what it starts from now on.
    HANDLE process = ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE,
                                   static_cast<DWORD>(pid));
    if (process == nullptr) return Fail(win::LastError("process " + std::to_string(pid)));
    NativeHandle owned = win::Own(process);
    job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return Fail(win::LastError("job for process " + std::to_string(pid)));
    if (!::AssignProcessToJobObject(job, process)) {
      auto err = win::LastError("job for process " + std::to_string(pid));
      ::CloseHandle(job);
      return Fail(err);
    }
  }
  // From now on closing the job ends everything in it, even when the program dies first.
  if (!setLimits(job, kChildJobFlags | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) {
    auto err = win::LastError("job for process " + std::to_string(pid));
    ::CloseHandle(job);
    return Fail(err);
  }
  return Job(reinterpret_cast<std::intptr_t>(job));
}

Status EnsureRootJob() {
  if (g_root_job.load() != nullptr) return Ok();
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return Fail(win::LastError("root job"));
  // Breakaway stays possible for the detached daemon, which must outlive the program.
  if (!setLimits(job, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK) ||
      !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
    auto err = win::LastError("root job");
    ::CloseHandle(job);
    return Fail(err);
  }
  // Held until the program ends; the system's closing of it then ends every child.
  HANDLE expected = nullptr;
  if (!g_root_job.compare_exchange_strong(expected, job)) ::CloseHandle(job);
  return Ok();
}

bool InRootJob() { return g_root_job.load() != nullptr; }

void PrepareChildForRootJob(ProcessId) {}

}  // namespace kv::platform
