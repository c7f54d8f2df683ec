#include "platform/detach.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/posix/exec_args.h"

namespace kv::platform {

namespace {

void detachCloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Runs in the grandchild: only async-signal-safe calls from here to exec.
[[noreturn]] void execDetached(const char* program, char* const* argv, char* const* envp,
                               const char* dir, int in_fd, int log_fd, int report_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  int err = 0;
  if (::dup2(in_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) err = errno;
  if (err == 0 && dir != nullptr && ::chdir(dir) != 0) err = errno;
  if (err == 0) {
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    err = errno;
  }
  ssize_t n = ::write(report_fd, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

// A process's state letter and session from /proc/<pid>/stat; nothing when it is gone.
std::optional<std::pair<char, long long>> detachedStateAndSession(int pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state, parent, group, session.
  auto fields = base::Split(std::string(base::TrimSpace(text->substr(close + 1))), ' ');
  if (fields.size() < 4 || fields[0].empty()) return std::nullopt;
  auto session = base::ParseInt(fields[3]);
  if (!session) return std::nullopt;
  return std::make_pair(fields[0][0], static_cast<long long>(*session));
}

// The program's children: each thread lists those it has (a child that came to the program as
// an orphan is listed under one of them).
std::set<int> detachedChildren() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto list = ReadFile(std::string("/proc/self/task/") + e->d_name + "/children");
    if (!list) continue;
    for (const auto& word : base::Split(std::string(base::TrimSpace(*list)), ' ')) {
      if (auto pid = base::ParseInt(word); pid && *pid > 0) out.insert(static_cast<int>(*pid));
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace

int CollectDetached() {
  const long long own_session = ::getsid(0);
  int running = 0;
  for (int pid : detachedChildren()) {
    auto st = detachedStateAndSession(pid);
    if (!st || st->second == own_session) continue;  // ours to wait for by whoever started it
    if (st->first == 'Z' || st->first == 'X') {
      int status;
      ::waitpid(pid, &status, WNOHANG);
    } else {
      ++running;
    }
  }
  return running;
}

Status StartDetached(const Command& cmd, const std::string& log_path) {
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0) return Fail(Error::FromErrno("open " + log_path, errno));
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2] = {-1, -1};
  if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    detachCloseFd(log_fd);
    detachCloseFd(null_fd);
    return Fail(Error::FromErrno("fork/exec " + cmd.program, err));
  }

  const detail::ExecArgs exec_args(cmd);
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();

  // Two forks: the middle process starts a new session and ends at once, so the program runs
  // as nobody's child here (the system collects it) and can never regain a terminal.
  pid_t mid = ::fork();
  if (mid == 0) {
    int err = 0;
    if (::setsid() < 0) err = errno;
    pid_t grand = err == 0 ? ::_Fork() : -1;
    if (grand == 0)
      execDetached(cmd.program.c_str(), exec_args.Argv(), exec_args.Envp(), dir, null_fd, log_fd,
                   report[1]);
    if (grand < 0 && err == 0) err = errno;
    if (err != 0) {
      ssize_t n = ::write(report[1], &err, sizeof err);
      (void)n;
    }
    ::_exit(err == 0 ? 0 : 127);
  }
  int fork_errno = mid < 0 ? errno : 0;
  detachCloseFd(report[1]);
  detachCloseFd(log_fd);
  detachCloseFd(null_fd);
  if (mid < 0) {
    detachCloseFd(report[0]);
    return Fail(Error::FromErrno("fork/exec " + cmd.program, fork_errno));
  }
  int status;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  detachCloseFd(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    return Fail(Error::FromErrno("fork/exec " + cmd.program, exec_errno));
  }
  return Ok();
}

// The tie is the parent-death signal that Spawn gives every child; setpriv clears it just
// before the program runs, so the process keeps its id and image.
Result<Command> UntiedCommand(const Command& cmd) {
  std::string setpriv = LookPath("setpriv");
  if (setpriv.empty()) return Fail("setpriv not found: cannot start a program without its job");
  Command out = cmd;
  out.program = setpriv;
  out.args = {"--pdeathsig", "clear", "--", cmd.program};
  out.args.insert(out.args.end(), cmd.args.begin(), cmd.args.end());
  return out;
}

}  // namespace kv::platform
