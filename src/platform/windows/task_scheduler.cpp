#include "platform/task_scheduler.h"

#include "platform/spawn.h"
#include "platform/windows/win.h"

namespace kv::platform {

namespace {

constexpr const char* kTask = "Kestrova";

// One word of a schtasks /TR command line: quoted as the C runtime splits command lines.
std::string trWord(const std::string& s) { return win::Narrow(win::QuoteArg(win::Widen(s))); }

class WindowsTaskScheduler : public TaskScheduler {
 public:
  std::string TaskName() const override { return std::string("Scheduled Task ") + kTask; }

  Status Create(const std::string& program, const std::vector<std::string>& args) override {
    std::string tr = trWord(program);
    for (const auto& a : args) tr += " " + trWord(a);
    // At logon of this user, with the user's own rights; /F replaces an existing task.
    return run({"/Create", "/TN", kTask, "/TR", tr, "/SC", "ONLOGON", "/RL", "LIMITED", "/F"});
  }
  Status Run() override { return run({"/Run", "/TN", kTask}); }
  Result<std::string> Query() override {
    auto out = schtasks({"/Query", "/TN", kTask, "/V", "/FO", "LIST"});
    if (!out) return Fail(Error(TaskName() + " is not installed", &ErrNotFound));
    return out;
  }
  Status End() override { return run({"/End", "/TN", kTask}); }
  Status Delete() override { return run({"/Delete", "/TN", kTask, "/F"}); }
  Status SetEnabled(bool enabled) override {
    return run({"/Change", "/TN", kTask, enabled ? "/ENABLE" : "/DISABLE"});
  }

 private:
  static std::string program() {
    std::string root = win::Env(L"SystemRoot");
    return (root.empty() ? std::string("C:\\Windows") : root) + "\\System32\\schtasks.exe";
  }
  // The output of a run that ended with status 0.
  static Result<std::string> schtasks(std::vector<std::string> args) {
    auto child = Spawn({.program = program(), .args = std::move(args)},
                       {.out = true, .err_to_out = true});
    if (!child) return Fail(Error(ErrSchedulerUnavailable));
    auto out = (*child)->TakeStdout();
    std::string text;
    char buf[4096];
    for (;;) {
      auto n = out->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    int code = (*child)->WaitExit();
    (*child)->Release();
    if (code != 0) return Fail("schtasks: " + text);
    return text;
  }
  static Status run(std::vector<std::string> args) {
    auto r = schtasks(std::move(args));
    if (!r) return Fail(r.error());
    return Ok();
  }
};

}  // namespace

std::unique_ptr<TaskScheduler> NewTaskScheduler() {
  return std::make_unique<WindowsTaskScheduler>();
}

}  // namespace kv::platform
