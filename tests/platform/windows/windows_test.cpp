// The Windows platform layer against the real system calls (under Wine on the build machine):
// start scripts through cmd.exe, jobs, lock files, DPAPI, confined opens and access lists.
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/cachedir.h"
#include "platform/confined.h"
#include "platform/dataprotect.h"
#include "platform/detach.h"
#include "platform/display_names.h"
#include "platform/files.h"
#include "platform/stdio_file.h"
#include "platform/folders.h"
#include "platform/job.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "platform/script.h"
#include "platform/self_install.h"
#include "platform/spawn.h"
#include "platform/terminal.h"
#include "platform/firewall.h"
#include "platform/folder_picker.h"
#include "platform/powershell.h"
#include "platform/windows/process_tree.h"
#include "platform/windows/start.h"
#include "platform/windows/win.h"
#include "support/run_binary.h"
#include "support/wine.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test program doubles as the helper processes the job tests need; which one it is comes
// from this variable.
constexpr const char* kRoleVariable = "KV_WINDOWS_TEST_ROLE";

using testing::UnderWine;

std::string selfPath() {
  auto p = ExecutablePath();
  return p ? *p : "";
}

// Starts the sleeper as a plain child (it inherits the caller's jobs) and returns its id.
DWORD startSleeper() {
  std::wstring line = L"\"" + win::Widen(selfPath()) + L"\"";
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_ROLE", L"sleep");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi);
  if (!ok) return 0;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// Roles: "sleep" sleeps a minute; "parent" starts a sleeper, prints its id and sleeps;
// "starter" starts a sleeper, prints its id and ends at once; "root" does the same in the
// program's root job.
const bool g_role = [] {
  const char* role = std::getenv(kRoleVariable);
  if (role == nullptr) return false;
  std::string r = role;
  if (r == "sleep") {
    ::Sleep(60'000);
    ::ExitProcess(0);
  }
  if (r == "echo") {
    // Standard input to standard output upper-cased; one line to standard error.
    char buf[256];
    DWORD got = 0, put = 0;
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    while (::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
      for (DWORD i = 0; i < got; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
      ::WriteFile(out, buf, got, &put, nullptr);
    }
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "to-error\n", 9, &put, nullptr);
    ::ExitProcess(5);
  }
  if (r == "detached") {
    // Says whether it has a console and a job, then whether it outlived its starter's job.
    BOOL in_job = TRUE;
    ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job);
    std::printf("console=%d job=%d\n", ::GetConsoleWindow() != nullptr ? 1 : 0, in_job ? 1 : 0);
    std::fflush(stdout);
    ::Sleep(1500);
    std::printf("alive\n");
    std::fflush(stdout);
    ::ExitProcess(0);
  }
  if (r == "detach-starter") {
    // In a kill-on-close job, as the terminal UI is, it starts the daemon and ends at once.
    if (!EnsureRootJob()) ::ExitProcess(3);
    ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_ROLE", L"detached");
    const char* log = std::getenv("KV_WINDOWS_TEST_LOG");
    auto st = StartDetached({.program = selfPath(), .args = {"daemon"}}, log ? log : "");
    ::ExitProcess(st ? 0 : 4);
  }
  if (r == "root" && !EnsureRootJob()) ::ExitProcess(3);
  if (r == "parent" || r == "starter" || r == "root") {
    DWORD pid = startSleeper();
    std::printf("%lu\n", static_cast<unsigned long>(pid));
    std::fflush(stdout);
    if (r == "parent") ::Sleep(60'000);
    ::ExitProcess(pid == 0 ? 2 : 0);
  }
  return true;
}();

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::string readAll(PipeReader& r) { return kv::testing::ReadToEnd(r); }

// Starts this program as one of the helpers above, its output piped.
std::unique_ptr<ChildProcess> startRole(const wchar_t* role, bool untied = false) {
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_ROLE", role);
  auto child = Spawn(Command{.program = selfPath(), .program_variables = true, .untied = untied},
                     {.out = true});
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_ROLE", nullptr);
  EXPECT_TRUE(child) << child.error().What();
  return child ? std::move(*child) : nullptr;
}

// The first line a helper prints, byte by byte: the sleeper it started may hold the pipe open
// after the helper has ended.
std::string firstLine(PipeReader& out) {
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    auto n = out.Read(&c, 1);
    if (!n || *n != 1) break;
    line += c;
  }
  return line;
}

class ScratchDir {
 public:
  ScratchDir() {
    path_ = fs::path(platform::TempDir()) / ("kv win test " + std::to_string(::GetCurrentProcessId()) +
                                         "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }

 private:
  fs::path path_;
  static inline int counter_ = 0;
};

// --- start scripts ---

TEST(WindowsScript, BatchFileRunsThroughCmdInItsFolder) {
  ScratchDir dir;  // its name holds blanks, which the quoting must keep
  auto script = dir.Path() / "start server.bat";
  std::ofstream(script) << "@echo off\r\necho started in %CD%\r\nexit /b 7\r\n";
  ASSERT_EQ(NativeScriptKind(), ScriptKind::Batch);
  auto built = ScriptCommand(script.string(), dir.Str());
  ASSERT_TRUE(built) << built.error().What();
  Command cmd = *built;
  EXPECT_TRUE(base::ContainsFold(cmd.program, "cmd.exe")) << cmd.program;
  ASSERT_GE(cmd.args.size(), 2u);
  EXPECT_EQ(cmd.args[0], "/d");  // no AutoRun commands of the registry
  auto child = Spawn(cmd, {.out = true, .err_to_out = true});
  ASSERT_TRUE(child) << child.error().What();
  auto out = (*child)->TakeStdout();
  std::string text = readAll(*out);
  EXPECT_EQ((*child)->WaitExit(), 7);
  EXPECT_TRUE(base::ContainsFold(text, "started in " + dir.Str())) << text;
  (*child)->Release();
}

// A folder name cmd.exe would read as a variable (%OS% is set in every Windows session) and as
// a command separator.
constexpr const char* kCmdHostileName = "100% %OS% ready & set";

TEST(WindowsScript, ScriptInAFolderWithPercentAndBlanksRunsThere) {
  ScratchDir scratch;
  fs::path dir = scratch.Path() / kCmdHostileName;
  fs::create_directories(dir / "bin");
  // Where each script lies, seen from the folder it runs in.
  for (const fs::path& script :
       {dir / "start server.bat", dir / "bin" / "run it.cmd", scratch.Path() / "outside.bat"}) {
    SCOPED_TRACE(script.string());
    std::error_code ec;
    fs::remove(dir / "ran.txt", ec);
    std::ofstream(script) << "@echo off\r\necho ran> ran.txt\r\nexit /b 5\r\n";
    auto cmd = ScriptCommand(script.string(), dir.string());
    ASSERT_TRUE(cmd) << cmd.error().What();
    auto child = Spawn(*cmd, {.out = true, .err_to_out = true});
    ASSERT_TRUE(child) << child.error().What();
    auto out = (*child)->TakeStdout();
    std::string text = readAll(*out);
    EXPECT_EQ((*child)->WaitExit(), 5) << text;
    EXPECT_TRUE(fs::exists(dir / "ran.txt")) << text;
    (*child)->Release();
  }
}

TEST(WindowsScript, ScriptNameCmdCannotHoldIsRefused) {
  ScratchDir scratch;
  fs::path dir = scratch.Path() / "server";
  fs::create_directories(dir / "50%");
  for (const fs::path& script : {dir / "start %OS%.bat", dir / "50%" / "start.bat"}) {
    std::ofstream(script) << "@echo off\r\n";
    auto cmd = ScriptCommand(script.string(), dir.string());
    ASSERT_FALSE(cmd) << script;
    EXPECT_NE(cmd.error().What().find('%'), std::string::npos) << cmd.error().What();
  }
}

// --- files ---

TEST(WindowsFiles, OpenFileTakesPathsBeyondTheCodePage) {
  ScratchDir scratch;
  // "Serveur é 世界": no narrow code page holds all of it.
  const std::string name = "Serveur \xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c";
  std::string folder = scratch.Str() + "\\" + name;
  ASSERT_TRUE(MkdirAll(folder));
  std::string log = folder + "\\console.log";
  for (const char* line : {"first\n", "second\n"}) {
    std::FILE* f = OpenFile(log, "ab");
    ASSERT_NE(f, nullptr) << log << ": " << std::strerror(errno);
    std::fputs(line, f);
    std::fclose(f);
  }
  auto text = ReadFile(log);
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_EQ(*text, "first\nsecond\n");
  // The folder bears its own name on disk, not a code-page rendering of it.
  std::vector<std::wstring> names;
  for (const auto& e : fs::directory_iterator(scratch.Path())) {
    names.push_back(e.path().filename().wstring());
  }
  EXPECT_EQ(names, std::vector<std::wstring>{L"Serveur \u00e9 \u4e16\u754c"});
  // "x": made only where nothing is yet.
  errno = 0;
  EXPECT_EQ(OpenFile(log, "wbx"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  std::FILE* fresh = OpenFile(folder + "\\fresh.bin", "wbx");
  ASSERT_NE(fresh, nullptr) << std::strerror(errno);
  EXPECT_EQ(std::fwrite("\r\n", 1, 2, fresh), 2u);
  std::fclose(fresh);
  auto bin = ReadFile(folder + "\\fresh.bin");
  ASSERT_TRUE(bin);
  EXPECT_EQ(*bin, "\r\n");  // binary: no line ends added
  EXPECT_EQ(OpenFile(folder + "\\missing\\x.txt", "rb"), nullptr);
}

// A file another program is reading at the moment (as a client reads the daemon's address while
// the daemon writes it) is replaced all the same, and the reader keeps the old bytes.
TEST(WindowsFiles, AtomicWriteReplacesAFileBeingRead) {
  ScratchDir dir;
  const std::string path = (dir.Path() / "daemon-control.json").string();
  ASSERT_TRUE(AtomicWrite(path, "old", {.mode = 0600}));
  HANDLE reader = ::CreateFileW(win::WidePath(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::jthread release([&] {
    std::this_thread::sleep_for(300ms);
    ::CloseHandle(reader);
  });
  auto st = AtomicWrite(path, "new", {.mode = 0600});
  ASSERT_TRUE(st) << st.error().What();
  release.join();
  auto back = ReadFile(path);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, "new");
}

TEST(WindowsFiles, MakePrivateTakesFilesAndFoldersAndRefusesWhatIsMissing) {
  ScratchDir scratch;
  auto folder = scratch.Path() / "config";
  fs::create_directories(folder);
  auto file = folder / "token.json";
  std::ofstream(file) << "{}";
  for (const auto& p : {folder, file}) {
    auto made = MakePrivate(p.string());
    EXPECT_TRUE(made) << p << ": " << made.error().What();
  }
  EXPECT_FALSE(MakePrivate((folder / "missing.json").string()));
  // The file is still there to read and write for its user.
  std::ofstream(file, std::ios::app) << " ";
  auto text = ReadFile(file.string());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{} ");
}

// --- terminal ---

TEST(WindowsTerminal, CharCellsLeavesEveryCharacterToTheCallersRules) {
  // Windows has no C library table of widths: the caller's own (a cell for each spacing mark,
  // two for wide ones) decides, for printable and unprintable characters alike.
  for (char32_t cp : {U'A', U'\u00e9', U'\u4e16', U'\u0301', U'\U0001F600', U'\a', U'\u200b'}) {
    EXPECT_FALSE(CharCells(cp).has_value()) << static_cast<unsigned>(cp);
  }
}

// --- processes ---

TEST(WindowsSpawn, PipesCarryInputOutputAndErrorApart) {
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_ROLE", L"echo");
  auto child = Spawn(Command{.program = selfPath(), .program_variables = true},
                     {.in = true, .out = true, .err = true});
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_ROLE", nullptr);
  ASSERT_TRUE(child) << child.error().What();
  auto in = (*child)->TakeStdin();
  auto out = (*child)->TakeStdout();
  auto err = (*child)->TakeStderr();
  ASSERT_TRUE(in->Write("line one\nline two\n"));
  in->Close();
  std::string o = readAll(*out), e = readAll(*err);
  EXPECT_EQ((*child)->WaitExit(), 5);
  EXPECT_EQ(o, "LINE ONE\nLINE TWO\n");
  EXPECT_EQ(e, "to-error\n");
  (*child)->Release();
}

TEST(WindowsSpawn, DrainAndStopWakesABlockedRead) {
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_ROLE", L"sleep");
  auto child = Spawn(Command{.program = selfPath(), .program_variables = true}, {.out = true});
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_ROLE", nullptr);
  ASSERT_TRUE(child) << child.error().What();
  auto out = (*child)->TakeStdout();
  std::jthread waker([&] {
    std::this_thread::sleep_for(200ms);
    out->DrainAndStop();
  });
  char buf[16];
  auto n = out->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(*n, 0u);
  (*child)->KillTree();
  (*child)->WaitExit();
  (*child)->Release();
}

TEST(WindowsSpawn, CommandLinesSplitBackIntoTheirArguments) {
  std::vector<std::string> args = {"plain", "with blank", "", "quote\"inside", "trailing\\",
                                   "back\\\\slashes\\\"quote", "tab\there", "\xC3\xA9t\xC3\xA9"};
  std::wstring line = win::CommandLine(Command{.program = "C:\\Program Files\\x.exe", .args = args});
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(args.size()) + 1) << win::Narrow(line);
  EXPECT_EQ(win::Narrow(argv[0]), "C:\\Program Files\\x.exe");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(win::Narrow(argv[i + 1]), args[i]) << i;
  ::LocalFree(argv);
}

TEST(WindowsSpawn, PowerShellCommandsTravelEncoded) {
  // Wine has no PowerShell: the command is checked as text.
  Command cmd = PowerShellCommand("SQBuAHYAbwBrAGUA");
  EXPECT_EQ(cmd.program, "powershell.exe");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-NoProfile", "-EncodedCommand", "SQBuAHYAbwBrAGUA"}));
}

TEST(WindowsSpawn, ArgumentsArriveAsGivenAndMissingProgramsFail) {
  // The program itself reports its arguments: gtest lists the tests a filter selects.
  auto text = RunCaptured(Command{.program = selfPath(),
                                  .args = {"--gtest_list_tests",
                                           "--gtest_filter=WindowsSpawn.Arg*:Nothing \"quoted\""}},
                          20s);
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_NE(text->find("ArgumentsArriveAsGivenAndMissingProgramsFail"), std::string::npos) << *text;
  auto missing = Spawn(Command{.program = "C:\\no\\such\\program.exe"}, {});
  EXPECT_FALSE(missing);
}

TEST(WindowsSpawn, RunCapturedStopsAtItsLimit) {
  auto start = std::chrono::steady_clock::now();
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_ROLE", L"sleep");
  auto text = RunCaptured(Command{.program = selfPath(), .program_variables = true}, 500ms);
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_ROLE", nullptr);
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(WindowsProcess, IdentityTokenNamesOneProcess) {
  int self = CurrentPID();
  EXPECT_TRUE(PIDAlive(self));
  std::string token = PIDIdentityToken(self);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(token, PIDIdentityToken(self));
  EXPECT_TRUE(PIDMatchesIdentity(self, "", token));
  EXPECT_FALSE(PIDMatchesIdentity(self, "", "1@windows"));
  EXPECT_FALSE(PIDAlive(0));
}

// --- jobs ---

TEST(WindowsJob, ClosingTheJobEndsTheChildAndWhatItStarted) {
  auto child = startRole(L"parent");
  ASSERT_TRUE(child);
  auto out = child->TakeStdout();
  int grandchild = std::atoi(firstLine(*out).c_str());
  ASSERT_GT(grandchild, 0) << "the helper ended before printing its child";
  int pid = child->Pid();
  auto job = AssignProcessJob(pid);
  ASSERT_TRUE(job) << job.error().What();
  EXPECT_TRUE(PIDAlive(pid));
  EXPECT_TRUE(PIDAlive(grandchild));
  job->Close();
  EXPECT_TRUE(waitUntil([&] { return !PIDAlive(pid) && !PIDAlive(grandchild); }));
  child->Release();
}

TEST(WindowsJob, RootJobEndsChildrenWhenItsLastHandleCloses) {
  // The helper joins a root job of its own, starts a sleeper and exits: the system closes the
  // job's handle with it, and the job's kill-on-close ends the sleeper. Nothing here kills it.
  auto child = startRole(L"root", true);
  ASSERT_TRUE(child);
  auto out = child->TakeStdout();
  std::string text = readAll(*out);
  EXPECT_EQ(child->WaitExit(), 0) << text;
  child->Release();
  int sleeper = std::atoi(text.c_str());
  ASSERT_GT(sleeper, 0) << text;
  EXPECT_TRUE(waitUntil([&] { return !PIDAlive(sleeper); }));
}

// A helper's child goes with the helper's tree, also once the helper has ended while it is
// still held: the sleeper a starter left behind names the ended starter as its parent, and
// while the starter is held that id is its own.
TEST(WindowsJob, KillProcessTreeEndsDescendants) {
  for (bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "the helper has ended" : "the helper runs");
    auto child = startRole(ended ? L"starter" : L"parent", ended);
    ASSERT_TRUE(child);
    auto out = child->TakeStdout();
    std::string text = firstLine(*out);
    if (ended) {
      EXPECT_EQ(child->WaitExit(), 0) << text;
    }
    const int grandchild = std::atoi(text.c_str());
    ASSERT_GT(grandchild, 0) << text;
    auto tree = ProcessTree(child->Pid());
    EXPECT_NE(std::find(tree.begin(), tree.end(), grandchild), tree.end());
    child->KillTree();
    EXPECT_TRUE(waitUntil([&] { return !PIDAlive(grandchild); }));
    child->WaitExit();
    child->Release();
  }
}

// Windows keeps a parent's id after the parent has ended and hands the id on: what names an id
// as parent belongs to its holder only when it started after that holder did.
TEST(WindowsProcess, ATreeTakesOnlyChildrenStartedAfterTheirParent) {
  using win::ProcessRecord;
  // 40 ended long ago; the services it started (56, then 76) name it still. 200 is a server
  // that was given id 40 later and has ended too; 300 is what the server started.
  const std::vector<ProcessRecord> table = {
      {56, 40, 1000}, {76, 56, 1100}, {300, 40, 5000}, {310, 300, 5100}, {320, 300, 0},
      {400, 300, 4000},
  };
  struct Case {
    const char* name;
    std::uint32_t root;
    std::uint64_t root_started;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"an ended root held open", 40, 4500, {40, 300, 310}},
      {"an id no process holds", 40, 0, {40}},
      {"the earlier holder's own", 56, 1000, {56, 76}},
      {"a root started after all", 300, 9000, {300}},
  };
  for (const auto& k : cases) {
    std::vector<std::uint32_t> got;
    for (const auto& p : win::TreeIn(table, k.root, k.root_started)) got.push_back(p.pid);
    EXPECT_EQ(got, k.want) << k.name;
  }
}

// --- the detached daemon ---

TEST(WindowsDetach, DaemonLeavesTheStartersJobWithoutAConsoleAndAppendsToItsLog) {
  ScratchDir dir;
  std::string log = (dir.Path() / "daemon.log").string();
  { std::ofstream(log) << "earlier run\n"; }
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_ROLE", L"detach-starter");
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_LOG", win::Widen(log).c_str());
  auto starter = Spawn(Command{.program = selfPath(), .program_variables = true}, Stdio{});
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_ROLE", nullptr);
  ::SetEnvironmentVariableW(L"KV_WINDOWS_TEST_LOG", nullptr);
  ASSERT_TRUE(starter) << starter.error().What();
  EXPECT_EQ((*starter)->WaitExit(), 0);
  (*starter)->Release();
  auto text = [&] {
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  // The starter's job was closed when it ended; a daemon still in it would have gone with it.
  EXPECT_TRUE(waitUntil([&] { return text().find("alive") != std::string::npos; }, 15s))
      << text();
  EXPECT_EQ(text(), "earlier run\nconsole=0 job=0\nalive\n");
}

TEST(WindowsSelfInstall, RunningProgramsFileGoesOnceItHasEnded) {
  ScratchDir dir;
  // A folder name that the command interpreter would read as a variable and a second command.
  fs::path folder = dir.Path() / "50% & %PATH% more";
  fs::create_directories(folder);
  fs::path held = folder / "kestrova.exe.old-1";
  fs::copy_file(selfPath(), held);
  // Held as Windows holds a running program's image: open without leave to delete it (Wine
  // lets a running program's file go at once). Its ping does not wait: the hold ends soon.
  HANDLE h = ::CreateFileW(held.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto st = RemoveProgramFile(held.string());
  ASSERT_TRUE(st) << st.error().What();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(held)) << "the file stays while its program runs";
  ::CloseHandle(h);
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(held); }, 15s));
  EXPECT_TRUE(fs::exists(folder)) << "only the file goes";

  auto missing = RemoveProgramFile((folder / "none.exe").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("remove ")) << missing.error().What();
}

// --- lock files ---

TEST(WindowsLock, SecondLockIsRefusedUntilTheFirstIsReleased) {
  ScratchDir dir;
  std::string path = (dir.Path() / "locks" / "daemon.lock").string();
  auto first = FileLock::TryAcquire(path);
  ASSERT_TRUE(first) << first.error().What();
  auto second = FileLock::TryAcquire(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrLockViolation)) << second.error().What();
  // Windows bars reads of a locked byte, which is how the question is asked; Wine does not.
  if (!UnderWine()) {
    EXPECT_TRUE(FileLock::HeldElsewhere(path));
  }
  auto waited = FileLock::Acquire(path, {.timeout = 100ms, .retry = 10ms});
  EXPECT_FALSE(waited);
  first->Release();
  EXPECT_FALSE(FileLock::HeldElsewhere(path));
  auto third = FileLock::TryAcquire(path);
  EXPECT_TRUE(third) << third.error().What();
  EXPECT_FALSE(FileLock::HeldElsewhere((dir.Path() / "missing.lock").string()));
}

// --- DPAPI ---

TEST(WindowsDataProtect, RoundTripAndTamperedBlobsFail) {
  std::string secret = "account token \xE2\x9C\x93 1234";
  auto blob = ProtectData(secret);
  ASSERT_TRUE(blob) << blob.error().What();
  EXPECT_EQ(blob->find(secret), std::string::npos);
  auto back = UnprotectData(*blob);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, secret);
  // The end of the blob: its signature and the ciphertext before it.
  for (size_t at : {blob->size() - 1, blob->size() - 40}) {
    std::string tampered = *blob;
    tampered[at] ^= 0x55;
    auto r = UnprotectData(tampered);
    EXPECT_FALSE(r && *r == secret) << "byte " << at << " of " << blob->size();
  }
  EXPECT_FALSE(UnprotectData("not a blob"));
}

// --- confined access ---

class WindowsConfined : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.Path() / "sub");
    std::ofstream(root_.Path() / "sub" / "data.txt") << "inside";
    fs::create_directories(outside_.Path());
    std::ofstream(outside_.Path() / "secret.txt") << "outside";
    auto d = ConfinedDir::Open(root_.Str());
    ASSERT_TRUE(d) << d.error().What();
    dir_ = std::move(*d);
  }
  std::string read(std::string_view rel) {
    auto f = dir_.OpenRead(rel);
    if (!f) return "error: " + f.error().What();
    std::string out;
    char buf[256];
    for (;;) {
      auto n = f->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  ScratchDir root_, outside_;
  ConfinedDir dir_;
};

TEST_F(WindowsConfined, ReadsWritesAndNamesCompareWithoutCase) {
  EXPECT_EQ(read("sub/data.txt"), "inside");
  EXPECT_EQ(read("SUB\\DATA.TXT"), "inside");
  auto f = dir_.Create("sub/new.txt", 0600);
  ASSERT_TRUE(f) << f.error().What();
  ASSERT_TRUE(f->WriteAll("written"));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(read("sub/New.Txt"), "written");
  auto again = dir_.Create("sub/NEW.TXT", 0600, true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrExists)) << again.error().What();
  ASSERT_TRUE(dir_.MkdirAll("a/b/c", 0700));
  auto moved = dir_.Rename("sub/new.txt", "a/b/c/moved.txt");
  ASSERT_TRUE(moved) << moved.error().What();
  EXPECT_EQ(read("a/b/c/moved.txt"), "written");
  std::ofstream(root_.Path() / "sub" / "taken.txt") << "x";
  auto no = dir_.RenameNoReplace("a/b/c/moved.txt", "sub/taken.txt");
  ASSERT_FALSE(no);
  EXPECT_TRUE(Is(no.error(), ErrExists)) << no.error().What();
  auto list = dir_.List("sub");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  ASSERT_TRUE(dir_.RemoveAll("a"));
  EXPECT_FALSE(fs::exists(root_.Path() / "a"));
}

// A rename replaces a file, never a folder, nor a file by a folder: Wine does either, and what
// was replaced would be gone with all it held. A file is replaced, and a name may change its
// letter case alone.
TEST_F(WindowsConfined, ARenameReplacesFilesOnly) {
  ASSERT_TRUE(dir_.MkdirAll("dir/inner", 0700));
  std::ofstream(root_.Path() / "dir" / "inner" / "keep.txt") << "keep";
  std::ofstream(root_.Path() / "plain.txt") << "plain";
  std::ofstream(root_.Path() / "new.txt") << "new";
  struct Case {
    std::string_view from, to, why;
  };
  for (const auto& c : {Case{"dir", "plain.txt", "not a folder"},
                        Case{"new.txt", "dir", "is a folder"},
                        Case{"new.txt", "DIR", "is a folder"}}) {
    auto st = dir_.Rename(c.from, c.to);
    ASSERT_FALSE(st) << c.from << " -> " << c.to;
    EXPECT_NE(st.error().What().find(c.why), std::string::npos) << st.error().What();
  }
  EXPECT_EQ(read("plain.txt"), "plain");
  EXPECT_EQ(read("dir/inner/keep.txt"), "keep");
  EXPECT_EQ(read("new.txt"), "new");

  auto replaced = dir_.Rename("new.txt", "plain.txt");
  ASSERT_TRUE(replaced) << replaced.error().What();
  EXPECT_EQ(read("plain.txt"), "new");
  // (Wine keeps the old spelling; Windows takes the new one.)
  auto renamed = dir_.Rename("dir", "Dir");
  ASSERT_TRUE(renamed) << renamed.error().What();
  EXPECT_EQ(read("Dir/inner/keep.txt"), "keep");
}

TEST_F(WindowsConfined, AppendsLandAtTheEndAndNeverTruncate) {
  for (int round = 0; round < 2; ++round) {
    auto f = dir_.OpenAppend("sub/log.txt", 0644);
    ASSERT_TRUE(f) << f.error().What();
    ASSERT_TRUE(f->WriteAll("line\n"));
    ASSERT_TRUE(f->Close());
  }
  EXPECT_EQ(read("sub/log.txt"), "line\nline\n");
  EXPECT_FALSE(dir_.OpenAppend("sub", 0644));
}

// A running server holds its files open, Java without leave to delete them and some servers
// shared with nobody: their facts still read, and a file shared with nobody is refused only
// when it is opened to be read.
TEST_F(WindowsConfined, FilesHeldOpenByAnotherProgramStillStat) {
  const std::wstring path = (root_.Path() / "sub" / "data.txt").wstring();
  for (DWORD share : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}, DWORD{0}}) {
    SCOPED_TRACE(share);
    HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto info = dir_.Stat("sub/data.txt");
    ASSERT_TRUE(info) << info.error().What();
    EXPECT_EQ(info->type, FileType::kFile);
    EXPECT_EQ(info->size, 6u);
    auto list = dir_.List("sub");
    ASSERT_TRUE(list) << list.error().What();
    EXPECT_EQ(list->size(), 1u);
    if (share == 0) {
      EXPECT_TRUE(read("sub/data.txt").starts_with("error: ")) << read("sub/data.txt");
    } else {
      EXPECT_EQ(read("sub/data.txt"), "inside");
    }
    ::CloseHandle(held);
  }
}

TEST_F(WindowsConfined, NamesNtfsReadsDifferentlyAreRefused) {
  for (std::string_view rel :
       {"sub/data.txt:hidden", "sub/data.txt::$DATA", "sub/CON", "sub/nul.txt", "sub/COM1",
        "sub/lpt9.log", "sub/data.txt.", "sub/data.txt ", "sub/a*b", "..\\x", "a/../../x",
        "C:x", "\\\\server\\share\\x", "/abs"}) {
    auto f = dir_.OpenRead(rel);
    ASSERT_FALSE(f) << rel;
    EXPECT_TRUE(Is(f.error(), ErrOutsideFolder)) << rel << ": " << f.error().What();
    auto c = dir_.Create(rel, 0600);
    EXPECT_FALSE(c) << rel;
  }
  // Nothing was made under another name either.
  auto list = dir_.List("sub");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(WindowsConfined, SymbolicLinkIsRefusedOnEveryStep) {
  auto link_file = root_.Path() / "sub" / "to-secret.txt";
  auto link_dir = root_.Path() / "out";
  if (!::CreateSymbolicLinkW(link_file.wstring().c_str(),
                             (outside_.Path() / "secret.txt").wstring().c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !::CreateSymbolicLinkW(link_dir.wstring().c_str(), outside_.Path().wstring().c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY |
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system makes no symbolic links: " << ::GetLastError();
  }
  if (!(::GetFileAttributesW(link_file.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) ||
      ::GetFileAttributesW(link_file.wstring().c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system makes no symbolic links (Wine 8's CreateSymbolicLinkW is a stub)";
  }
  for (std::string_view rel : {"sub/to-secret.txt", "out/secret.txt"}) {
    auto f = dir_.OpenRead(rel);
    ASSERT_FALSE(f) << rel;
    EXPECT_TRUE(Is(f.error(), ErrOutsideFolder)) << rel << ": " << f.error().What();
  }
  EXPECT_FALSE(dir_.Create("out/planted.txt", 0600));
  EXPECT_FALSE(fs::exists(outside_.Path() / "planted.txt"));
  auto st = dir_.Stat("sub/to-secret.txt");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(st->type, FileType::kLink);
  // Removing the link leaves its target alone.
  ASSERT_TRUE(dir_.RemoveAll("out"));
  EXPECT_TRUE(fs::exists(outside_.Path() / "secret.txt"));
}

TEST_F(WindowsConfined, TryLockHoldsOneHandleAtATimeAndKeepsTheFile) {
  std::ofstream(root_.Path() / "sub" / "held.lock") << "pid 42";
  for (std::string_view rel : {"sub/held.lock", "sub/new.lock"}) {
    SCOPED_TRACE(rel);
    auto first = dir_.TryLock(rel);
    ASSERT_TRUE(first) << first.error().What();
    auto second = dir_.TryLock(rel);
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrLockViolation)) << second.error().What();
    // The path outside the folder sees the same lock (asked by a read, which Wine lets by).
    if (!UnderWine()) {
      EXPECT_TRUE(FileLock::HeldElsewhere((root_.Path() / fs::path(std::string(rel))).string()));
    }
    first->Release();
    auto third = dir_.TryLock(rel);
    EXPECT_TRUE(third) << third.error().What();
  }
  EXPECT_EQ(read("sub/held.lock"), "pid 42");  // opened, never truncated
  EXPECT_EQ(read("sub/new.lock"), "");
  for (std::string_view rel : {"sub", "..\\x.lock", "sub/CON", "sub/held.lock:s"}) {
    EXPECT_FALSE(dir_.TryLock(rel)) << rel;
  }
  EXPECT_FALSE(fs::exists(root_.Path().parent_path() / "x.lock"));
}

// A junction (mount point) at `link` leading to the folder `target`.
bool makeJunction(const fs::path& link, const fs::path& target) {
  fs::create_directory(link);
  HANDLE h = ::CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  std::wstring print = fs::absolute(target).wstring();
  std::string buf(8 + 8 + (substitute.size() + print.size() + 2) * sizeof(wchar_t), '\0');
  auto put16 = [&](size_t at, USHORT v) { std::memcpy(buf.data() + at, &v, 2); };
  ULONG tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, static_cast<USHORT>(buf.size() - 8));
  put16(8, 0);
  put16(10, static_cast<USHORT>(substitute.size() * sizeof(wchar_t)));
  put16(12, static_cast<USHORT>((substitute.size() + 1) * sizeof(wchar_t)));
  put16(14, static_cast<USHORT>(print.size() * sizeof(wchar_t)));
  std::memcpy(buf.data() + 16, substitute.data(), substitute.size() * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.data(),
              print.size() * sizeof(wchar_t));
  DWORD got = 0;
  BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                              static_cast<DWORD>(buf.size()), nullptr, 0, &got, nullptr);
  ::CloseHandle(h);
  return ok != 0;
}

TEST_F(WindowsConfined, JunctionIsRefused) {
  if (!makeJunction(root_.Path() / "junction", outside_.Path())) {
    GTEST_SKIP() << "this system makes no junctions (Wine 8 has no FSCTL_SET_REPARSE_POINT): "
                 << ::GetLastError();
  }
  // The system itself follows it...
  ASSERT_TRUE(fs::exists(root_.Path() / "junction" / "secret.txt"));
  // ...the confined folder does not.
  auto f = dir_.OpenRead("junction/secret.txt");
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), ErrOutsideFolder)) << f.error().What();
  auto sub = dir_.Sub("junction");
  EXPECT_FALSE(sub);
  auto st = dir_.Stat("junction");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(st->type, FileType::kLink);
}

// --- the national-language API ---

TEST(WindowsDisplayNames, LanguagesAndCountriesInEnglish) {
  EXPECT_EQ(LanguageEnglishName("pt-BR"), "Portuguese");
  EXPECT_EQ(LanguageEnglishName("de"), "German");
  EXPECT_EQ(LanguageEnglishName("qq-ZZ"), "");
  EXPECT_EQ(CountryEnglishName("DE"), "Germany");
  EXPECT_EQ(CountryEnglishName("276"), "Germany");
  EXPECT_EQ(CountryEnglishName("150"), "");  // Europe, a continent
  EXPECT_EQ(CountryEnglishName("ZZ"), "");
}

// --- owner-only access lists ---

// The access list of `path`: whether it is protected from inheritance and the SIDs it allows.
struct AclFacts {
  bool protected_ = false;
  std::vector<std::string> allowed;
  int denied = 0;
};

AclFacts aclOf(const fs::path& path) {
  AclFacts out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.protected_ = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) ++out.denied;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    LPWSTR text = nullptr;
    if (::ConvertSidToStringSidW(sid, &text)) {
      out.allowed.push_back(win::Narrow(text));
      ::LocalFree(text);
    }
  }
  ::LocalFree(sd);
  return out;
}

std::string currentUserSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  LPWSTR text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
  std::string out = win::Narrow(text);
  ::LocalFree(text);
  return out;
}

TEST(WindowsOwnerOnly, DescriptorGrantsOnlyTheUserAndIsNotInherited) {
  win::OwnerOnly owner;
  ASSERT_TRUE(owner.Valid());
  auto* sa = owner.Attributes();
  ASSERT_NE(sa, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sa->lpSecurityDescriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  PACL dacl = owner.Acl();
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text));
  EXPECT_EQ(win::Narrow(text), currentUserSid());
  ::LocalFree(text);
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, static_cast<DWORD>(GENERIC_ALL));
}

// What files and folders are created with and MakePrivate sets, as Windows writes it: the
// user alone, with everything, passed on to what a folder will hold, nothing inherited.
TEST(WindowsOwnerOnly, DescriptorReadsAsTheUserAloneInSddl) {
  win::OwnerOnly owner;
  ASSERT_TRUE(owner.Valid());
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      owner.Attributes()->lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
      nullptr));
  std::string sddl = win::Narrow(text);
  ::LocalFree(text);
  EXPECT_EQ(sddl, "D:P(A;OICI;GA;;;" + currentUserSid() + ")");
  // And the list MakePrivate sets on an existing file, read back the same way.
  SECURITY_DESCRIPTOR sd{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, owner.Acl(), FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      &sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_EQ(win::Narrow(text), sddl);
  ::LocalFree(text);
}

TEST(WindowsOwnerOnly, PrivateFilesAndFoldersGrantOnlyTheUser) {
  if (UnderWine()) GTEST_SKIP() << "Wine keeps no access lists on files";
  ScratchDir dir;
  auto folder = dir.Path() / "config";
  ASSERT_TRUE(MkdirAll(folder.string(), 0700));
  auto file = folder / "secrets.json";
  ASSERT_TRUE(AtomicWrite(file.string(), "{}", {.mode = 0600}));
  std::string user = currentUserSid();
  ASSERT_FALSE(user.empty());
  for (const auto& p : {folder, file}) {
    AclFacts acl = aclOf(p);
    EXPECT_TRUE(acl.protected_) << p;
    ASSERT_EQ(acl.allowed.size(), 1u) << p << " " << base::Join(acl.allowed, ",");
    EXPECT_EQ(acl.allowed[0], user) << p;
    EXPECT_EQ(acl.denied, 0) << p;
  }
  // A shared mode keeps what the folder passes on.
  auto shared = dir.Path() / "shared.txt";
  ASSERT_TRUE(WriteFileMode(shared.string(), "x", 0644));
  EXPECT_FALSE(aclOf(shared).protected_);
}

// The search path for one test: `dir` alone, then what it was.
class SearchPath {
 public:
  explicit SearchPath(const fs::path& dir) : saved_(win::Env(L"PATH")) {
    ::SetEnvironmentVariableW(L"PATH", (dir.wstring() + L";" + win::Widen(saved_)).c_str());
  }
  ~SearchPath() { ::SetEnvironmentVariableW(L"PATH", win::Widen(saved_).c_str()); }

 private:
  std::string saved_;
};

TEST(WindowsPowerShell, OnlyOneThatTellsItsVersionOpensTheDialogOrAsksTheFirewall) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self);
  const fs::path fake = fs::path(*self).parent_path() / "fake_powershell.exe";
  ASSERT_TRUE(fs::exists(fake)) << fake;

  {
    ScratchDir answers;
    fs::copy_file(fake, answers.Path() / "powershell.exe");
    SearchPath path(answers.Path());
    const std::string found = WorkingPowerShell();
    EXPECT_EQ(fs::path(found), answers.Path() / "powershell.exe");
    EXPECT_TRUE(FolderPickerAvailable());
    auto cmd = FolderPickerCommand("C:\\");
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->program, found);
  }
  {
    // As Wine's: runs nothing, says nothing and reports success.
    ScratchDir silent;
    fs::copy_file(fake, silent.Path() / "powershell.exe");
    ::SetEnvironmentVariableW(L"FAKE_POWERSHELL_SILENT", L"1");
    SearchPath path(silent.Path());
    EXPECT_EQ(WorkingPowerShell(), "");
    EXPECT_FALSE(FolderPickerAvailable());
    EXPECT_FALSE(FolderPickerCommand("C:\\").has_value());
    auto probe = NativeFirewallProbe()->Probe("", 10s);
    ASSERT_FALSE(probe) << "an empty answer taken for the firewall's: " << *probe;
    EXPECT_NE(probe.error().What().find("runs commands"), std::string::npos)
        << probe.error().What();
    auto run = NativeFirewallProbe()->Run("");
    EXPECT_FALSE(run);
    ::SetEnvironmentVariableW(L"FAKE_POWERSHELL_SILENT", nullptr);
  }
  if (UnderWine()) {
    // Wine's own powershell.exe is the one on the search path here.
    ASSERT_FALSE(LookPath("powershell.exe").empty());
    EXPECT_EQ(WorkingPowerShell(), "");
    EXPECT_FALSE(FolderPickerAvailable());
  }
}

}  // namespace
}  // namespace kv::platform
