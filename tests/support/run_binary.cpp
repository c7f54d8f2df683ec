#include "support/run_binary.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kv::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Never let a test program touch the machine's real background service.
  env["KV_NO_SERVICE"] = "1";
  env["KV_TEST_SCHEDULER"] = "/dev/null";
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int spawn(const std::vector<std::string>& args, const RunOptions& opts, int* in_fd, int* out_fd,
          int* err_fd) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  auto env = buildEnv(opts.env);
  std::vector<std::string> argv_s{opts.program.empty() ? KestrovaBinaryPath() : opts.program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setpgid(0, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  *in_fd = in[1];
  *out_fd = out[0];
  *err_fd = err[0];
  return pid;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

int decodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// Test programs that run kestrova link kv_test_binary, whose object replaces this one.
__attribute__((weak)) std::string KestrovaBinaryPath() {
  throw std::runtime_error("this test program runs kestrova but does not link kv_test_binary");
}

RunResult RunCommand(const std::vector<std::string>& argv, RunOptions opts) {
  if (argv.empty()) throw std::runtime_error("RunCommand: no program");
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (size_t i = 0; i <= dirs.size(); ++i) {
      if (i < dirs.size() && dirs[i] != ':') continue;
      std::string candidate = dirs.substr(start, i - start) + "/" + argv[0];
      start = i + 1;
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }
  opts.program = program;
  return RunProgram(std::vector<std::string>(argv.begin() + 1, argv.end()), opts);
}

RunResult RunProgram(const std::vector<std::string>& args, const RunOptions& opts) {
  Child c(args, opts);
  RunResult r;
  r.exit_code = c.Wait(opts.timeout);
  r.timed_out = r.exit_code == -1 && ::kill(c.Pid(), 0) == 0;
  r.out = c.Out();
  r.err = c.Err();
  return r;
}

Child::Child(const std::vector<std::string>& args, const RunOptions& opts) {
  int in_fd;
  pid_ = spawn(args, opts, &in_fd, &out_fd_, &err_fd_);
  signal(SIGPIPE, SIG_IGN);
  writeAll(in_fd, opts.stdin_text);
  ::close(in_fd);
}

Child::~Child() {
  if (exit_code_ == -2) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Child::Signal(int sig) { ::kill(pid_, sig); }

void Child::drain(int timeout_ms) {
  pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(p, 2, timeout_ms) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = ::read(p[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    if (n == 0) {
      // Closed: stop polling this end.
      ::close(p[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool Child::waitFor(bool from_out, const std::string& text, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if ((from_out ? out_ : err_).find(text) != std::string::npos) return true;
    if (out_fd_ < 0 && err_fd_ < 0) break;
    drain(20);
  }
  return (from_out ? out_ : err_).find(text) != std::string::npos;
}

bool Child::WaitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(true, text, timeout);
}
bool Child::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(false, text, timeout);
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (exit_code_ != -2) return exit_code_;
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    drain(10);
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exit_code_ = decodeStatus(st);
      // A grandchild may hold the pipes open; do not wait for it long.
      for (int i = 0; i < 20 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) drain(100);
      return exit_code_;
    }
  }
  return -1;
}

std::string Child::Out() {
  drain(0);
  return out_;
}
std::string Child::Err() {
  drain(0);
  return err_;
}

void StopDaemonIn(const std::string& config_dir, std::chrono::milliseconds grace) {
  std::string text;
  if (FILE* f = std::fopen((config_dir + "/daemon.pid").c_str(), "r")) {
    char buf[32] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    text.assign(buf, n);
    std::fclose(f);
  }
  int pid = std::atoi(text.c_str());
  if (pid <= 1) return;
  auto isDaemon = [pid] {
    char exe[4096] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    return n > 0 && std::string(exe, static_cast<size_t>(n)).find("kestrova") != std::string::npos;
  };
  if (!isDaemon()) return;
  ::kill(pid, SIGTERM);
  auto end = Clock::now() + grace;
  while (Clock::now() < end && ::kill(pid, 0) == 0 && isDaemon()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (::kill(pid, 0) == 0 && isDaemon()) ::kill(pid, SIGKILL);
}

namespace {

bool bindsOnEveryAddress(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  // 20000 to 31999 lies below the usual ephemeral range (32768 and up).
  // A port given out before is not given again: its caller may not have listened on it yet.
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}());
  static std::set<int> given;
  std::lock_guard lk(mu);
  for (int attempt = 0; attempt < 500; ++attempt) {
    int port = 20000 + static_cast<int>(pick() % 12000);
    if (given.contains(port)) continue;
    if (bindsOnEveryAddress(SOCK_STREAM, port) && bindsOnEveryAddress(SOCK_DGRAM, port)) {
      given.insert(port);
      return port;
    }
  }
  throw std::runtime_error("no free port between 20000 and 31999");
}

}  // namespace kv::testing
