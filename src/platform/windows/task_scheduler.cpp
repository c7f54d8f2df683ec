#include "platform/task_scheduler.h"

#include "base/strings.h"
#include "platform/spawn.h"
#include "platform/windows/schtasks.h"
#include "platform/windows/win.h"

namespace kv::platform {

namespace {

constexpr const char* kTask = "Kestrova";

// One word of a schtasks /TR command line: quoted as the C runtime splits command lines.
std::string trWord(const std::string& s) { return win::Narrow(win::QuoteArg(win::Widen(s))); }

class WindowsTaskScheduler : public TaskScheduler {
 public:
  explicit WindowsTaskScheduler(std::string tool) : tool_(std::move(tool)) {}

  std::string TaskName() const override { return std::string("Scheduled Task ") + kTask; }

  Status Create(const std::string& program, const std::vector<std::string>& args) override {
    // The program always in double quotes: the task's action is read back by people, and a
    // file name holds no quote on Windows.
    std::string tr = "\"" + program + "\"";
    for (const auto& a : args) tr += " " + trWord(a);
    // At logon of this user, with the user's own rights; /F replaces an existing task.
    return run({"/Create", "/TN", kTask, "/TR", tr, "/SC", "ONLOGON", "/RL", "LIMITED", "/F"});
  }
  Status Run() override { return run({"/Run", "/TN", kTask}); }
  Result<std::string> Query() override {
    auto out = schtasks({"/Query", "/TN", kTask, "/FO", "LIST"});
    if (!out) return Fail(Error(out.error().What(), &ErrNotFound));
    return out;
  }
  Status End() override { return run({"/End", "/TN", kTask}); }
  Status Delete() override { return run({"/Delete", "/TN", kTask, "/F"}); }
  Status SetEnabled(bool enabled) override {
    return run({"/Change", "/TN", kTask, enabled ? "/ENABLE" : "/DISABLE"});
  }

 private:
  // The trimmed output (standard output and error together) of a run that ended with status 0;
  // else "schtasks <arguments>: <output, or the run's error where it printed nothing>".
  Result<std::string> schtasks(std::vector<std::string> args) const {
    std::string joined = base::Join(args, " ");
    auto failed = [&](const std::string& why) {
      return Fail(Error("schtasks " + joined + ": " + why));
    };
    auto child = Spawn({.program = tool_, .args = std::move(args)},
                       {.out = true, .err_to_out = true});
    if (!child) {
      return Fail(Error("schtasks " + joined + ": " + child.error().What(),
                        &ErrSchedulerUnavailable));
    }
    auto out = (*child)->TakeStdout();
    std::string text;
    char buf[4096];
    // Its answer is a few lines; more is not the task tool talking.
    constexpr std::size_t kMaxOutput = 256 * 1024;
    for (;;) {
      auto n = out->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (text.size() < kMaxOutput) text.append(buf, *n);
    }
    int code = (*child)->WaitExit();
    (*child)->Release();
    std::string trimmed(base::TrimSpace(text));
    if (code != 0) return failed(trimmed.empty() ? "exit status " + std::to_string(code) : trimmed);
    return trimmed;
  }
  Status run(std::vector<std::string> args) const {
    auto r = schtasks(std::move(args));
    if (!r) return Fail(r.error());
    return Ok();
  }

  std::string tool_;
};

}  // namespace

std::unique_ptr<TaskScheduler> NewSchtasksScheduler(std::string tool) {
  return std::make_unique<WindowsTaskScheduler>(std::move(tool));
}

std::unique_ptr<TaskScheduler> NewTaskScheduler() {
  std::string root = win::Env(L"SystemRoot");
  return NewSchtasksScheduler((root.empty() ? std::string("C:\\Windows") : root) +
                              "\\System32\\schtasks.exe");
}

}  // namespace kv::platform
