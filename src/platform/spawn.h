// Starting child programs with redirected standard streams, each in its own process group,
// tied to the program's lifetime (a child gets a parent-death signal). Every child but the
// program itself gets its environment without the program's own variables (keys, tokens,
// settings): an installer's script, a game server or a browser may read or publish them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/native_handle.h"
#include "platform/process_id.h"

namespace kv::platform {

struct Command {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // arguments after the program's name
  std::string dir;                // working folder; "" keeps the program's
  // "NAME=value" entries; without them the child inherits the program's environment. Either
  // way the program-only variables (IsProgramOnlyVariable) of the program's own environment are
  // left out; one the caller sets for the child itself (KV_IMPORT_FOLDER) stays...
  std::optional<std::vector<std::string>> env;
  // ...unless the child is the program itself (also found by its path) or its own installer.
  bool program_variables = false;
  // Outside the program's kill-on-close job, where the system ties children to one through the
  // child's start (Windows); set by UntiedCommand.
  bool untied = false;
};

// Which standard streams of the child become pipes; the others read and write the null device.
struct Stdio {
  bool in = false;
  bool out = false;
  bool err = false;
  bool err_to_out = false;  // standard error goes into the standard output pipe
};

// The read end of a child's output pipe. Read from one thread; DrainAndStop from any.
class PipeReader {
 public:
  explicit PipeReader(NativeHandle handle);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Waits for data and reads up to `n` bytes; 0 at the end of the stream.
  Result<size_t> Read(char* buf, size_t n);
  // Makes Read report the end of the stream as soon as the pipe is empty, even while some
  // other process (a left-behind grandchild) still holds the write end.
  void DrainAndStop();

 private:
  NativeHandle handle_;
  NativeHandle wake_;      // written by DrainAndStop
  bool stopping_ = false;  // reader thread only
};

// The write end of a child's input pipe. Thread-safe.
class PipeWriter {
 public:
  explicit PipeWriter(NativeHandle handle);
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes all of `data`, waiting at most `limit` for room in the pipe. A child that has gone
  // gives an error, never a signal.
  Status Write(std::string_view data, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The child then reads the end of its input. Idempotent.
  void Close();

 private:
  std::mutex mu_;
  NativeHandle handle_;
};

// A started child program. Thread-safe.
class ChildProcess {
 public:
  // The pipes that are not wanted are invalid handles.
  // `process` is the system's handle of the child where it has one (Windows).
  ChildProcess(ProcessId pid, NativeHandle in, NativeHandle out, NativeHandle err,
               NativeHandle process = {});
  // Kills the child and everything it started unless it was released, then collects it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ProcessId Pid() const { return pid_; }
  // The pipes asked for at the start; each can be taken once.
  std::unique_ptr<PipeWriter> TakeStdin();
  std::unique_ptr<PipeReader> TakeStdout();
  std::unique_ptr<PipeReader> TakeStderr();

  // Waits until the child has ended and returns its exit code (-1 when a signal ended it or
  // the status is unknown). The ended child keeps its id, and with it its process group, until
  // Release, so the group can still be signalled without hitting a stranger.
  int WaitExit();
  // Kills the child's process tree, unless it has been released.
  void KillTree();
  // Collects the ended child; its id may then be reused. Call after WaitExit. Idempotent.
  void Release();

 private:
  const ProcessId pid_;
  NativeHandle process_;
  std::unique_ptr<PipeWriter> in_;
  std::unique_ptr<PipeReader> out_, err_;
  std::mutex mu_;
  bool released_ = false;
  std::optional<int> exit_code_;
};

// Starts `cmd` in a new process group with a parent-death signal, with the signal mask and
// signal handling reset to the defaults and only the asked-for pipes inherited.
// Errors: "fork/exec <program>: <reason>", also when the folder or program is missing.
Result<std::unique_ptr<ChildProcess>> Spawn(const Command& cmd, const Stdio& stdio);

// Runs `cmd` and returns its standard output and error together; after `limit` the child's
// tree is killed and what it printed so far is returned. Whether it succeeded is not checked.
Result<std::string> RunCaptured(const Command& cmd, std::chrono::milliseconds limit);

// The program's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();
// True for a variable name that belongs to the program alone: CURSEFORGE_API_KEY,
// STEAM_WEB_API_KEY, GLITCHTIP_DSN and every KESTROVA_* and KV_* variable, in any letter case
// (Windows names ignore case).
bool IsProgramOnlyVariable(std::string_view name);
// `env` ("NAME=value" entries) without the program-only variables, in its order.
std::vector<std::string> WithoutProgramVariables(std::vector<std::string> env);
// The environment `cmd` starts with: its own entries or the program's, without the program-only
// variables passed on from the program's environment, unless the child is the program itself
// or asks for them.
std::vector<std::string> ChildEnvironment(const Command& cmd);
// The separator of the entries of the search path variable PATH.
char PathListSeparator();
// Looks a command name up on PATH as the shell would; "" when it is not found.
std::string LookPath(std::string_view name);

}  // namespace kv::platform
