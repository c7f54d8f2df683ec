#include "support/run_binary.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "platform/spawn.h"
#include "support/temp_config.h"

namespace kv::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  // Windows names its variables ignoring case: a test's PATH replaces the system's Path there.
  std::map<std::string, std::string, EnvNameLess> env;
  for (const auto& entry : platform::CurrentEnvironment()) {
    // Windows keeps per-drive folders as "=C:=C:\x": names that begin with '='.
    auto eq = entry.find('=', 1);
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Never let a test program touch the machine's real background service.
  env["KV_NO_SERVICE"] = "1";
  env["KV_TEST_SCHEDULER"] = "/dev/null";
  for (const auto& [k, v] : extra) env.insert_or_assign(k, v);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::string ReadToEnd(platform::PipeReader& pipe) {
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = pipe.Read(buf, sizeof buf);
    if (!n || *n == 0) return text;
    text.append(buf, *n);
  }
}

RunResult RunCommand(const std::vector<std::string>& argv, RunOptions opts) {
  if (argv.empty()) throw std::runtime_error("RunCommand: no program");
  opts.program = argv[0];
  if (std::filesystem::path(argv[0]).filename().string() == argv[0]) {
    if (auto found = platform::LookPath(argv[0]); !found.empty()) opts.program = found;
  }
  return RunProgram(std::vector<std::string>(argv.begin() + 1, argv.end()), opts);
}

RunResult RunProgram(const std::vector<std::string>& args, const RunOptions& opts) {
  Child c(args, opts);
  RunResult r;
  r.exit_code = c.Wait(opts.timeout);
  r.timed_out = !c.Ended();
  r.out = c.Out();
  r.err = c.Err();
  return r;
}

Child::Child(const std::vector<std::string>& args, const RunOptions& opts) {
  platform::Command cmd;
  cmd.program = opts.program.empty() ? KestrovaBinaryPath() : opts.program;
  cmd.args = args;
  cmd.env = buildEnv(opts.env);
  // The tests hand their switches (KV_*) to the programs they run.
  cmd.program_variables = true;
  auto started = platform::Spawn(cmd, {.in = true, .out = true, .err = true});
  if (!started) {
    // As a shell reports a program it cannot run.
    exit_code_ = 127;
    err_ = started.error().What();
    out_done_ = err_done_ = true;
    return;
  }
  process_ = std::move(*started);
  pid_ = process_->Pid();
  out_pipe_ = process_->TakeStdout();
  err_pipe_ = process_->TakeStderr();
  auto reader = [this](platform::PipeReader* pipe, std::string* into, bool* done) {
    char buf[4096];
    for (;;) {
      auto n = pipe->Read(buf, sizeof buf);
      std::lock_guard lk(mu_);
      if (!n || *n == 0) {
        *done = true;
        cv_.notify_all();
        return;
      }
      auto from = into->empty() ? 0 : into->size() - 1;
      into->append(buf, *n);
#ifdef _WIN32
      // A Windows program ends its text lines with CR LF: the tests read them as the program
      // meant them, one LF, whichever read the pair was split across.
      for (auto at = into->find("\r\n", from); at != std::string::npos;
           at = into->find("\r\n", at)) {
        into->erase(at, 1);
      }
#else
      (void)from;
#endif
      cv_.notify_all();
    }
  };
  out_reader_ = std::thread(reader, out_pipe_.get(), &out_, &out_done_);
  err_reader_ = std::thread(reader, err_pipe_.get(), &err_, &err_done_);
  waiter_ = std::thread([this] {
    int code = process_->WaitExit();
    std::lock_guard lk(mu_);
    exit_code_ = code;
    cv_.notify_all();
  });
  auto in = process_->TakeStdin();
  // A child that ends before reading its input is no fault of the test's.
  (void)in->Write(opts.stdin_text);
  in->Close();
}

Child::~Child() {
  if (!process_) return;
  {
    std::lock_guard lk(mu_);
    // A program that ended may have left a detached daemon behind: that is the test's to stop.
    if (exit_code_ == -2) process_->KillTree();
  }
  waiter_.join();
  process_->Release();
  out_pipe_->DrainAndStop();
  err_pipe_->DrainAndStop();
  out_reader_.join();
  err_reader_.join();
}

bool Child::Ended() {
  std::lock_guard lk(mu_);
  return exit_code_ != -2;
}

void Child::Signal(int sig) {
  if (!process_) return;
#ifdef _WIN32
  (void)sig;
  process_->KillTree();
#else
  ::kill(pid_, sig);
#endif
}

bool Child::waitFor(bool from_out, const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  const std::string& buf = from_out ? out_ : err_;
  const bool& done = from_out ? out_done_ : err_done_;
  cv_.wait_for(lk, timeout, [&] { return buf.find(text) != std::string::npos || done; });
  return buf.find(text) != std::string::npos;
}

bool Child::WaitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(true, text, timeout);
}
bool Child::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(false, text, timeout);
}

int Child::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return exit_code_ != -2; })) return -1;
  // A grandchild may hold the pipes open; do not wait for it long.
  cv_.wait_for(lk, std::chrono::seconds(2), [&] { return out_done_ && err_done_; });
  return exit_code_;
}

std::string Child::Out() {
  std::lock_guard lk(mu_);
  return out_;
}
std::string Child::Err() {
  std::lock_guard lk(mu_);
  return err_;
}

void SendStopSignal(int pid, bool interrupt) {
#ifdef _WIN32
  (void)interrupt;
  platform::KillProcessTree(pid);
#else
  ::kill(pid, interrupt ? SIGINT : SIGTERM);
#endif
}

void StopDaemonIn(const std::string& config_dir, std::chrono::milliseconds grace) {
  std::ifstream in(std::filesystem::path(config_dir) / "daemon.pid");
  int pid = 0;
  in >> pid;
  if (pid <= 1) return;
  auto isDaemon = [pid] { return platform::PIDAliveWithName(pid, "kestrova"); };
  if (!isDaemon()) return;
  SendStopSignal(pid, false);
  auto end = Clock::now() + grace;
  while (Clock::now() < end && isDaemon()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (isDaemon()) platform::KillProcessTree(pid);
}

namespace {

template <typename Protocol>
bool bindsOnEveryAddress(boost::asio::io_context& io, int port) {
  typename Protocol::socket s(io);
  boost::system::error_code ec;
  s.open(Protocol::v4(), ec);
  if (ec) return false;
  s.bind({boost::asio::ip::address_v4::any(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

}  // namespace

int FreePort() {
  // 20000 to 31999 lies below the usual ephemeral range (32768 and up on Linux, 49152 and up
  // on Windows). A port given out before is not given again: its caller may not have listened
  // on it yet.
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}());
  static std::set<int> given;
  std::lock_guard lk(mu);
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 500; ++attempt) {
    int port = 20000 + static_cast<int>(pick() % 12000);
    if (given.contains(port)) continue;
    if (bindsOnEveryAddress<boost::asio::ip::tcp>(io, port) &&
        bindsOnEveryAddress<boost::asio::ip::udp>(io, port)) {
      given.insert(port);
      return port;
    }
  }
  throw std::runtime_error("no free port between 20000 and 31999");
}

}  // namespace kv::testing
