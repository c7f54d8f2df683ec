// Child processes through CreateProcessW. Every pipe end the program keeps is one end of a named
// pipe opened for overlapped I/O, so that a read can be woken (DrainAndStop) and a write can
// give up at its deadline; the child gets ordinary blocking ends, and only them: the handle
// list of the start-up attributes keeps every other inheritable handle away from it.
#include "platform/spawn.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "platform/job.h"
#include "platform/process.h"
#include "platform/script.h"
#include "platform/windows/start.h"
#include "platform/windows/win.h"

namespace kv::platform {

namespace {

struct PipePair {
  NativeHandle parent;  // overlapped, not inherited
  NativeHandle child;   // blocking, inheritable
};

// `inbound`: the parent reads (the child's output).
Result<PipePair> makePipe(bool inbound) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\kestrova-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1)) + L"-" +
                      std::to_wstring(::GetTickCount64());
  DWORD access = (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                 FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE parent = ::CreateNamedPipeW(name.c_str(), access,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                         PIPE_REJECT_REMOTE_CLIENTS,
                                     1, 1 << 20, 1 << 20, 0, nullptr);
  if (parent == INVALID_HANDLE_VALUE) return Fail(win::LastError("pipe"));
  PipePair out;
  out.parent = win::Own(parent);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE child = ::CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &sa,
                               OPEN_EXISTING, 0, nullptr);
  if (child == INVALID_HANDLE_VALUE) return Fail(win::LastError("pipe"));
  out.child = win::Own(child);
  return out;
}

Result<NativeHandle> nullDevice() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::LastError("open NUL"));
  return win::Own(h);
}

bool isCmd(const std::string& program) {
  auto name = win::Narrow(win::PathOf(program).filename().native());
  return base::EqualFold(name, "cmd.exe") || base::EqualFold(name, "cmd");
}

// Waits for an overlapped operation, or `wake`, or the time-out; true when it completed.
bool waitIo(HANDLE file, OVERLAPPED& ov, HANDLE wake, DWORD timeout_ms, DWORD& transferred,
            bool& woken, DWORD& error) {
  HANDLE handles[2] = {ov.hEvent, wake};
  DWORD n = wake != nullptr ? 2 : 1;
  DWORD r = ::WaitForMultipleObjects(n, handles, FALSE, timeout_ms);
  woken = r == WAIT_OBJECT_0 + 1;
  if (r != WAIT_OBJECT_0) ::CancelIoEx(file, &ov);
  // After a cancel the operation may still have completed with data: that counts.
  if (::GetOverlappedResult(file, &ov, &transferred, TRUE)) return true;
  error = ::GetLastError();
  return false;
}

}  // namespace

// --- PipeReader ---

PipeReader::PipeReader(NativeHandle handle) : handle_(std::move(handle)) {
  wake_ = win::Own(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

PipeReader::~PipeReader() = default;

Result<size_t> PipeReader::Read(char* buf, size_t n) {
  HANDLE h = win::HandleOf(handle_);
  for (;;) {
    if (stopping_) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return 0;
    }
    OVERLAPPED ov{};
    NativeHandle event = win::Own(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ov.hEvent = win::HandleOf(event);
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (::ReadFile(h, buf, want, &got, &ov)) return static_cast<size_t>(got);
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return 0;
    if (err != ERROR_IO_PENDING) return Fail(win::FromCode("read pipe", err));
    bool woken = false;
    if (waitIo(h, ov, win::HandleOf(wake_), INFINITE, got, woken, err)) {
      if (got > 0 || !woken) return static_cast<size_t>(got);
    } else if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
      return 0;
    } else if (err != ERROR_OPERATION_ABORTED) {
      return Fail(win::FromCode("read pipe", err));
    }
    if (woken) stopping_ = true;
  }
}

void PipeReader::DrainAndStop() { ::SetEvent(win::HandleOf(wake_)); }

// --- PipeWriter ---

PipeWriter::PipeWriter(NativeHandle handle) : handle_(std::move(handle)) {}

PipeWriter::~PipeWriter() { Close(); }

void PipeWriter::Close() {
  std::lock_guard lk(mu_);
  handle_.Reset();
}

Status PipeWriter::Write(std::string_view data, std::chrono::milliseconds limit) {
  std::lock_guard lk(mu_);
  if (!handle_.Valid()) return Fail("write pipe: the pipe is closed");
  HANDLE h = win::HandleOf(handle_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  NativeHandle event = win::Own(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = win::HandleOf(event);
    ::ResetEvent(ov.hEvent);
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    if (!::WriteFile(h, data.data(), want, &put, &ov)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) return Fail(win::FromCode("write pipe", err));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      bool woken = false;
      DWORD timeout = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
      if (!waitIo(h, ov, nullptr, timeout, put, woken, err)) {
        if (err == ERROR_OPERATION_ABORTED) return Fail("write pipe: timed out");
        return Fail(win::FromCode("write pipe", err));
      }
    }
    data.remove_prefix(put);
  }
  return Ok();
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
  Release();
}

std::unique_ptr<PipeWriter> ChildProcess::TakeStdin() { return std::move(in_); }
std::unique_ptr<PipeReader> ChildProcess::TakeStdout() { return std::move(out_); }
std::unique_ptr<PipeReader> ChildProcess::TakeStderr() { return std::move(err_); }

int ChildProcess::WaitExit() {
  {
    std::lock_guard lk(mu_);
    if (exit_code_) return *exit_code_;
    if (released_ || !process_.Valid()) return -1;
  }
  HANDLE h = win::HandleOf(process_);
  ::WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  int out = ::GetExitCodeProcess(h, &code) ? static_cast<int>(code) : -1;
  std::lock_guard lk(mu_);
  exit_code_ = out;
  return out;
}

void ChildProcess::KillTree() {
  std::lock_guard lk(mu_);
  // While the handle is open the child's id cannot pass to another process.
  if (!released_) KillProcessTree(pid_);
}

void ChildProcess::Release() {
  std::lock_guard lk(mu_);
  if (released_) return;
  if (process_.Valid()) ::WaitForSingleObject(win::HandleOf(process_), INFINITE);
  win::ForgetChildJob(static_cast<DWORD>(pid_));
  process_.Reset();
  released_ = true;
}

// --- Spawn ---

namespace win {

// The command line CreateProcessW gets. cmd.exe splits its command line by rules of its own:
// its arguments go as they are (ScriptCommand quotes the script for "/s /c").
std::wstring CommandLine(const Command& cmd) {
  std::wstring line = win::QuoteArg(win::Widen(cmd.program));
  bool verbatim = isCmd(cmd.program);
  for (const auto& a : cmd.args) {
    line += L' ';
    line += verbatim ? win::Widen(a) : win::QuoteArg(win::Widen(a));
  }
  return line;
}

std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    if (e.find('\0') != std::string::npos) continue;
    block += win::Widen(e);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// Starts `cmd` with the given standard handles, which are all the child inherits.
Result<PROCESS_INFORMATION> StartProcess(const Command& cmd, HANDLE in, HANDLE out, HANDLE err,
                                         DWORD flags) {
  std::wstring line = CommandLine(cmd);
  std::wstring env = EnvironmentBlock(ChildEnvironment(cmd));
  std::wstring program = win::WidePath(cmd.program);
  std::wstring dir = cmd.dir.empty() ? std::wstring() : win::WidePath(cmd.dir);

  HANDLE inherit[3] = {in, out, err};
  DWORD count = 0;
  for (HANDLE h : {in, out, err}) {
    if (std::find(inherit, inherit + count, h) == inherit + count) inherit[count++] = h;
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attr_buf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return Fail(win::LastError("fork/exec " + cmd.program));
  }
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                              count * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                             flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                             env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return Fail(win::FromCode("fork/exec " + cmd.program, code));
  return pi;
}

}  // namespace win

Result<std::unique_ptr<ChildProcess>> Spawn(const Command& cmd, const Stdio& stdio) {
  auto null = nullDevice();
  if (!null) return Fail(null.error());
  PipePair in, out, err;
  if (stdio.in) {
    auto p = makePipe(false);
    if (!p) return Fail(p.error());
    in = std::move(*p);
  }
  if (stdio.out || stdio.err_to_out) {
    auto p = makePipe(true);
    if (!p) return Fail(p.error());
    out = std::move(*p);
  }
  if (stdio.err && !stdio.err_to_out) {
    auto p = makePipe(true);
    if (!p) return Fail(p.error());
    err = std::move(*p);
  }
  HANDLE nul = win::HandleOf(*null);
  HANDLE hin = stdio.in ? win::HandleOf(in.child) : nul;
  HANDLE hout = out.child.Valid() ? win::HandleOf(out.child) : nul;
  HANDLE herr = stdio.err_to_out ? hout : (err.child.Valid() ? win::HandleOf(err.child) : nul);
  // Suspended until it is in its job, so that nothing it starts escapes the job. A process
  // group of its own, as on POSIX: the console's Ctrl+C is the program's to pass on.
  DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
  if (cmd.untied) flags |= CREATE_BREAKAWAY_FROM_JOB;
  auto pi = win::StartProcess(cmd, hin, hout, herr, flags);
  if (!pi && cmd.untied) {
    // A job that allows no breakaway: the program still starts, tied.
    pi = win::StartProcess(cmd, hin, hout, herr, flags & ~CREATE_BREAKAWAY_FROM_JOB);
  }
  if (!pi) return Fail(pi.error());
  if (!cmd.untied) win::MakeChildJob(pi->dwProcessId, pi->hProcess);
  ::ResumeThread(pi->hThread);
  ::CloseHandle(pi->hThread);
  return std::make_unique<ChildProcess>(static_cast<ProcessId>(pi->dwProcessId), std::move(in.parent),
                                        std::move(out.parent), std::move(err.parent),
                                        win::Own(pi->hProcess));
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    out.push_back(win::Narrow(p));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

char PathListSeparator() { return ';'; }

std::string LookPath(std::string_view name) {
  namespace fs = std::filesystem;
  if (name.empty()) return "";
  auto isFile = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  std::vector<std::string> exts{""};
  if (win::PathOf(name).extension().empty()) {
    std::string pathext = win::Env(L"PATHEXT");
    if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
    exts.clear();
    for (const auto& e : base::Split(pathext, ';')) {
      if (!e.empty()) exts.push_back(e);
    }
  }
  auto tryDir = [&](const fs::path& dir) -> std::string {
    for (const auto& e : exts) {
      fs::path p = dir / win::PathOf(std::string(name) + e);
      if (isFile(p)) return p.string();
    }
    return "";
  };
  if (name.find_first_of("/\\:") != std::string_view::npos) return tryDir(fs::path());
  // The search path only: the working folder is where a planted program would wait.
  for (const auto& dir : base::Split(win::Env(L"PATH"), PathListSeparator())) {
    if (dir.empty()) continue;
    if (auto found = tryDir(win::PathOf(dir)); !found.empty()) return found;
  }
  return "";
}

// --- Start scripts ---

ScriptKind NativeScriptKind() { return ScriptKind::Batch; }

std::string ScriptInterpreter() {
  std::string comspec = win::Env(L"ComSpec");
  if (comspec.empty()) {
    std::string root = win::Env(L"SystemRoot");
    comspec = (root.empty() ? std::string("C:\\Windows") : root) + "\\System32\\cmd.exe";
  }
  return comspec;
}

Result<Command> ScriptCommand(const std::string& script, const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string comspec = ScriptInterpreter();
  // cmd.exe replaces %NAME% in its command line by the variable, quotes or not, and has no
  // escape for it there that every cmd.exe honours. The script is named from the folder it
  // runs in, which the process gets apart from the line, so only the part of its path below
  // that folder has to be fit for cmd.exe: a server folder such as "100% Vanilla" is fine.
  fs::path abs = win::PathOf(script).make_preferred();
  fs::path rel = abs.lexically_relative(win::PathOf(dir).make_preferred());
  std::string named = rel.empty() ? abs.string() : rel.string();
  if (!rel.empty() && !named.starts_with("..\\")) {
    named = ".\\" + named;  // from the folder, never a program of that name on the PATH
  }
  if (named.find_first_of("%\"") != std::string::npos) {
    return Fail(Error("cannot run the start script " + script +
                      " through cmd.exe: its name holds a % or a \", which cmd.exe reads as "
                      "a variable or a quote; rename it"));
  }
  // /d: no AutoRun commands of the registry; /s /c "<line>": cmd.exe takes what lies between
  // the outer quotes as it is, so the quoted script path keeps its blanks.
  return Command{.program = comspec,
                 .args = {"/d", "/s", "/c", "\"\"" + named + "\"\""},
                 .dir = dir,
                 .env = std::nullopt};
}

std::string ScriptProcessName() { return "cmd.exe"; }

}  // namespace kv::platform
