// Runs a program (by default the built kestrova) as a child process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::platform {
class ChildProcess;
class PipeReader;
}  // namespace kv::platform

namespace kv::testing {

// Everything a child writes to `pipe` until it closes it.
std::string ReadToEnd(platform::PipeReader& pipe);

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when killed by a signal or timed out
  bool timed_out = false;
};

// Every program runs with KV_NO_SERVICE=1 and KV_TEST_SCHEDULER=/dev/null unless `env` says
// otherwise, so that no test touches the machine's background service.
struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
  std::string stdin_text;
  std::chrono::milliseconds timeout{30'000};
  std::string program;  // "": the kestrova of this build (link kv_test_binary)
};

RunResult RunProgram(const std::vector<std::string>& args, const RunOptions& opts = {});
// Runs a program of the system: argv[0] is looked up on PATH, the rest are its arguments.
RunResult RunCommand(const std::vector<std::string>& argv, RunOptions opts = {});

// The program's file name, as a copy of it is named.
#ifdef _WIN32
inline constexpr const char* kKestrovaFileName = "kestrova.exe";
#else
inline constexpr const char* kKestrovaFileName = "kestrova";
#endif

// The kestrova of this build (from kv_test_binary, which builds it first).
std::string KestrovaBinaryPath();
// Where that kestrova is inside the build folder: kv_test_binary's object says so before main.
bool SetKestrovaInBuild(const char* in_build);

// A child that keeps running while the test talks to it; killed on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& args, const RunOptions& opts = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int Pid() const { return pid_; }
  // Sends the child `sig`. Windows has no signals to send to another program: there every
  // one of them ends the child's process tree.
  void Signal(int sig);
  // Waits for output on stdout containing `text`; false after the timeout.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the child to end; its exit code, or -1 (signal or timeout).
  int Wait(std::chrono::milliseconds timeout);
  // True once the child has ended (or could not start: exit code 127).
  bool Ended();
  std::string Out();
  std::string Err();

 private:
  bool waitFor(bool from_out, const std::string& text, std::chrono::milliseconds timeout);

  int pid_ = -1;
  std::unique_ptr<platform::ChildProcess> process_;
  std::unique_ptr<platform::PipeReader> out_pipe_, err_pipe_;
  std::thread out_reader_, err_reader_, waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool out_done_ = false, err_done_ = false;
  int exit_code_ = -2;  // -2: still running
};

// Asks a process to stop: SIGINT when `interrupt`, else SIGTERM. Windows cannot deliver either
// to a program without a console of the caller's, so there it ends the process tree.
void SendStopSignal(int pid, bool interrupt);

// Ends the daemon that daemon.pid in `config_dir` names, when it is a live kestrova process: a
// termination signal, then a kill after `grace`. For tests whose daemons run detached.
void StopDaemonIn(const std::string& config_dir,
                  std::chrono::milliseconds grace = std::chrono::seconds(10));

// A port free for TCP and UDP on every address, below the range the system picks ports from for
// outgoing connections and for listeners on port 0: a connection of another test can then not
// take it before the caller listens on it. The sockets are closed again, so it is only likely
// free.
int FreePort();

}  // namespace kv::testing
