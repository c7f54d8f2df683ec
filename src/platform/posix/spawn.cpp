#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/job.h"
#include "platform/posix/exec_args.h"
#include "platform/posix/fd.h"
#include "platform/process.h"
#include "platform/script.h"

extern char** environ;

namespace kv::platform {

using posix::FdOf;

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps a pipe end away from 0, 1 and 2, so that setting up the child's standard streams
// can never overwrite one end with another.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Status makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  fds[0] = aboveStdio(fds[0]);
  fds[1] = aboveStdio(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    int err = errno;
    closeFd(fds[0]);
    closeFd(fds[1]);
    return Fail(Error::FromErrno("pipe", err));
  }
  return Ok();
}

// The parent-death signal goes to the child when the thread that started it ends, not the
// process; so every child is started by this one thread, which lives as long as the program.
class Forker {
 public:
  static Forker& Get() {
    static Forker f;
    return f;
  }

  void Run(std::function<void()> fn) {
    std::packaged_task<void()> task(std::move(fn));
    auto done = task.get_future();
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.wait();
  }

 private:
  Forker() {
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }

  void loop(std::stop_token st) {
    // With every signal blocked here, no handler of the program can run in a fresh child
    // before it has reset signal handling.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::packaged_task<void()>> queue_;
  std::jthread thread_;  // last: stops before the queue goes away
};

struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: keep
  int in_fd, out_fd, err_fd;
  int report_fd;  // receives errno when exec fails
  int parent_pid;
};

// Runs in the new child, which shares the parent's memory until it execs: only
// async-signal-safe calls from here to exec, and nothing written but its own stack. Not
// instrumented: the address sanitizer knows nothing of the child's stack.
[[noreturn]] __attribute__((no_sanitize("address"))) void execChild(const ChildSetup& s) {
  ::setpgid(0, 0);
  PrepareChildForRootJob(s.parent_pid);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  int err = 0;
  if (::dup2(s.in_fd, 0) < 0 || ::dup2(s.out_fd, 1) < 0 || ::dup2(s.err_fd, 2) < 0) err = errno;
  if (err == 0 && s.dir != nullptr && ::chdir(s.dir) != 0) err = errno;
  if (err == 0) {
    // Descriptors that some library opened without close-on-exec stay with us.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(s.program, s.argv, s.envp);
    err = errno;
  }
  ssize_t n = ::write(s.report_fd, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

__attribute__((no_sanitize("address"))) int childMain(void* setup) {
  execChild(*static_cast<const ChildSetup*>(setup));
}

// Starts the child as posix_spawn does, sharing the parent's memory and the parent waiting
// until it has exec'd or ended: a fork would copy the page tables of a large program (the
// daemon, a sanitized test) and make its every later write to a page fault once. The child
// runs on a stack of its own, which this one thread reuses for every child.
pid_t startChild(const ChildSetup& setup) {
  constexpr std::size_t kStack = 256 * 1024;
  static void* stack = [] {
    void* p = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }();
  if (stack == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return ::clone(childMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                 const_cast<ChildSetup*>(&setup));
}

}  // namespace

// --- PipeReader ---

PipeReader::PipeReader(NativeHandle handle) : handle_(std::move(handle)) {
  int fd = FdOf(handle_);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

PipeReader::~PipeReader() = default;

Result<size_t> PipeReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(FdOf(handle_), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(Error::FromErrno("read pipe", errno));
    if (stopping_) return 0;
    pollfd p[2] = {{FdOf(handle_), POLLIN, 0}, {FdOf(wake_), POLLIN, 0}};
    int nfds = wake_.Valid() ? 2 : 1;
    if (::poll(p, nfds, -1) < 0 && errno != EINTR)
      return Fail(Error::FromErrno("poll pipe", errno));
    if (nfds == 2 && (p[1].revents & POLLIN)) stopping_ = true;
  }
}

void PipeReader::DrainAndStop() {
  std::uint64_t one = 1;
  ssize_t n = ::write(FdOf(wake_), &one, sizeof one);
  (void)n;
}

// --- PipeWriter ---

PipeWriter::PipeWriter(NativeHandle handle) : handle_(std::move(handle)) {
  int fd = FdOf(handle_);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

PipeWriter::~PipeWriter() { Close(); }

void PipeWriter::Close() {
  std::lock_guard lk(mu_);
  handle_.Reset();
}

Status PipeWriter::Write(std::string_view data, std::chrono::milliseconds limit) {
  std::lock_guard lk(mu_);
  if (!handle_.Valid()) return Fail(Error::FromErrno("write pipe", EBADF));
  // A reader that has gone raises SIGPIPE; keep it pending on this thread and take it back.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  Status st = Ok();
  while (!data.empty()) {
    ssize_t n = ::write(FdOf(handle_), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      st = Fail(Error::FromErrno("write pipe", errno));
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      st = Fail(Error::FromErrno("write pipe", ETIMEDOUT));
      break;
    }
    pollfd p{FdOf(handle_), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  if (!was_pending) {
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return st;
}

// --- ChildProcess ---

ChildProcess::ChildProcess(ProcessId pid, NativeHandle in, NativeHandle out, NativeHandle err,
                           NativeHandle process)
    : pid_(pid), process_(std::move(process)) {
  if (in.Valid()) in_ = std::make_unique<PipeWriter>(std::move(in));
  if (out.Valid()) out_ = std::make_unique<PipeReader>(std::move(out));
  if (err.Valid()) err_ = std::make_unique<PipeReader>(std::move(err));
}

ChildProcess::~ChildProcess() {
  KillTree();
  std::lock_guard lk(mu_);
  if (released_) return;
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  released_ = true;
}

std::unique_ptr<PipeWriter> ChildProcess::TakeStdin() { return std::move(in_); }
std::unique_ptr<PipeReader> ChildProcess::TakeStdout() { return std::move(out_); }
std::unique_ptr<PipeReader> ChildProcess::TakeStderr() { return std::move(err_); }

int ChildProcess::WaitExit() {
  {
    std::lock_guard lk(mu_);
    if (exit_code_) return *exit_code_;
    if (released_) return -1;
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  int code = -1;
  if (rc == 0 && info.si_code == CLD_EXITED) code = info.si_status;
  std::lock_guard lk(mu_);
  exit_code_ = code;
  return code;
}

void ChildProcess::KillTree() {
  std::lock_guard lk(mu_);
  // Until it is collected the child's id cannot pass to another process.
  if (!released_) KillProcessTree(pid_);
}

void ChildProcess::Release() {
  std::lock_guard lk(mu_);
  if (released_) return;
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  released_ = true;
}

// --- Spawn ---

Result<std::unique_ptr<ChildProcess>> Spawn(const Command& cmd, const Stdio& stdio) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  int null_fd = -1;
  auto cleanup = [&] {
    for (int* fd :
         {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &report[0], &report[1], &null_fd}) {
      closeFd(*fd);
    }
  };
  Status st = Ok();
  if (st && stdio.in) st = makePipe(in);
  if (st && (stdio.out || stdio.err_to_out)) st = makePipe(out);
  if (st && stdio.err && !stdio.err_to_out) st = makePipe(err);
  if (st) st = makePipe(report);
  if (st) {
    null_fd = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd < 0) st = Fail(Error::FromErrno("open /dev/null", errno));
  }
  if (!st) {
    cleanup();
    return Fail(st.error());
  }

  const detail::ExecArgs exec_args(cmd);

  ChildSetup setup{
      .program = cmd.program.c_str(),
      .argv = exec_args.Argv(),
      .envp = exec_args.Envp(),
      .dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
      .in_fd = stdio.in ? in[0] : null_fd,
      .out_fd = (stdio.out || stdio.err_to_out) ? out[1] : null_fd,
      .err_fd = stdio.err_to_out ? out[1] : (stdio.err ? err[1] : null_fd),
      .report_fd = report[1],
      .parent_pid = CurrentPID(),
  };
  pid_t pid = -1;
  int fork_errno = 0;
  Forker::Get().Run([&] {
    pid = startChild(setup);
    if (pid < 0) fork_errno = errno;
  });
  if (pid < 0) {
    cleanup();
    return Fail(Error::FromErrno("fork/exec " + cmd.program, fork_errno));
  }
  for (int* fd : {&in[0], &out[1], &err[1], &report[1], &null_fd}) closeFd(*fd);

  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  closeFd(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    return Fail(Error::FromErrno("fork/exec " + cmd.program, exec_errno));
  }
  // Bigger output pipes let a chatty server run ahead of its reader.
  for (int fd : {out[0], err[0]}) {
    if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
  auto child = std::make_unique<ChildProcess>(pid, NativeHandle(in[1]), NativeHandle(out[0]),
                                              NativeHandle(err[0]));
  return child;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

char PathListSeparator() { return ':'; }

std::string LookPath(std::string_view name) {
  auto isExec = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos)
    return isExec(std::string(name)) ? std::string(name) : "";
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const auto& dir : base::Split(path, PathListSeparator())) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (isExec(candidate)) return candidate;
  }
  return "";
}

// --- Job ---

Job& Job::operator=(Job&& o) noexcept {
  if (this != &o) {
    Close();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

namespace {
// Members of process group `group` other than its leader that are this program's children,
// with whether each has ended.
std::vector<std::pair<int, bool>> orphansInGroup(int group) {
  std::vector<std::pair<int, bool>> out;
  int self = CurrentPID();
  for (int pid : ProcessTree(self)) {
    if (pid == self || pid == group || ::getpgid(pid) != group) continue;
    std::string stat;
    if (auto t = ReadFile("/proc/" + std::to_string(pid) + "/stat")) stat = *t;
    auto close = stat.rfind(')');
    bool ended = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    out.emplace_back(pid, ended);
  }
  return out;
}
}  // namespace

void Job::Close() {
  if (id_ <= 0) return;
  int group = static_cast<int>(id_);
  id_ = 0;
  if (group == ::getpgrp()) return;
  ::kill(-group, SIGKILL);
  if (!InRootJob()) return;
  // As the reaper of orphans, the killed grandchildren are ours to collect.
  for (int attempt = 0; attempt < 200; ++attempt) {
    bool any = false;
    for (const auto& [pid, ended] : orphansInGroup(group)) {
      any = true;
      if (ended) {
        int st;
        ::waitpid(pid, &st, WNOHANG);
      }
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<Job> AssignProcessJob(ProcessId pid) {
  if (pid <= 0) return Fail("no process " + std::to_string(pid));
  pid_t group = ::getpgid(pid);
  if (group < 0) return Fail(Error::FromErrno("process " + std::to_string(pid), errno));
  if (group != pid || group == ::getpgrp()) {
    return Fail("process " + std::to_string(pid) + " does not lead a process group of its own");
  }
  return Job(group);
}

// --- Start scripts ---

ScriptKind NativeScriptKind() { return ScriptKind::Shell; }

std::string ScriptInterpreter() { return "/bin/bash"; }

Result<Command> ScriptCommand(const std::string& script, const std::string& dir) {
  return Command{.program = ScriptInterpreter(), .args = {script}, .dir = dir, .env = std::nullopt};
}

std::string ScriptProcessName() { return "bash"; }

}  // namespace kv::platform
