// The file is both the record of the calls and the task's state, so a series of program runs
// sees one consistent task.
#include "support/recording_scheduler.h"

#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "platform/detach.h"
#include "platform/files.h"

namespace kv::testing {

namespace {

class RecordingScheduler : public platform::TaskScheduler {
 public:
  explicit RecordingScheduler(std::string file) : file_(std::move(file)) {}

  std::string TaskName() const override { return "Scheduled Task Kestrova"; }

  Status Create(const std::string& program, const std::vector<std::string>& args) override {
    base::Json action = base::Json::array({program});
    for (const auto& a : args) action.push_back(a);
    return record("create " + base::DumpJson(action));
  }

  Status Run() override {
    auto t = task();
    if (auto st = record("run"); !st) return st;
    if (!t.installed) return Fail("the task does not exist");
    if (!t.enabled) return Fail("the task is disabled");
    platform::Command cmd{.program = t.action.at(0)};
    cmd.args.assign(t.action.begin() + 1, t.action.end());
    return platform::StartDetached(cmd, file_ + ".out");
  }

  Result<std::string> Query() override {
    auto t = task();
    if (auto st = record("query"); !st) return Fail(st.error());
    if (!t.installed) return Fail(Error("the task does not exist", &ErrNotFound));
    return std::string("TaskName: \\Kestrova\nStatus: ") + (t.enabled ? "Ready" : "Disabled");
  }

  Status End() override { return record("end"); }

  Status Delete() override {
    auto t = task();
    if (auto st = record("delete"); !st) return st;
    if (!t.installed) return Fail("the task does not exist");
    return Ok();
  }

  Status SetEnabled(bool enabled) override {
    auto t = task();
    if (auto st = record(enabled ? "enable" : "disable"); !st) return st;
    if (!t.installed) return Fail("the task does not exist");
    return Ok();
  }

 private:
  struct Task {
    bool installed = false;
    bool enabled = false;
    std::vector<std::string> action;
  };

  // The task as the calls recorded so far left it.
  Task task() const {
    Task t;
    auto text = platform::ReadFile(file_);
    if (!text) return t;
    for (const auto& line : base::Split(*text, '\n')) {
      if (line.starts_with("create ")) {
        auto j = base::ParseJson(line.substr(7));
        if (!j || !j->is_array() || j->empty()) continue;
        t = {.installed = true, .enabled = true, .action = {}};
        for (const auto& a : *j) t.action.push_back(a.is_string() ? a.get<std::string>() : "");
      } else if (line == "delete") {
        t.installed = false;
      } else if (line == "enable") {
        t.enabled = true;
      } else if (line == "disable") {
        t.enabled = false;
      }
    }
    return t;
  }

  Status record(const std::string& line) {
    std::ofstream out(file_, std::ios::app | std::ios::binary);
    out << line << '\n';
    out.flush();
    if (!out) return Fail("cannot write " + file_);
    return Ok();
  }

  std::string file_;
};

}  // namespace

std::unique_ptr<platform::TaskScheduler> NewRecordingScheduler(std::string file) {
  return std::make_unique<RecordingScheduler>(std::move(file));
}

}  // namespace kv::testing
