// The logon task as a systemd user unit, kestrova.service, in the user's unit folder. It is
// driven through `systemctl --user`; where that does not answer, nothing can be registered.
#include "platform/task_scheduler.h"

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/spawn.h"

namespace kv::platform {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUnit = "kestrova.service";

struct ToolRun {
  std::string output;  // standard output and error together, trimmed
  int exit_code = -1;
};

// Runs a tool to its end, or kills it after `limit`.
Result<ToolRun> runTool(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
  auto child = Spawn({.program = program, .args = args}, {.out = true, .err_to_out = true});
  if (!child) return Fail(child.error());
  auto out = (*child)->TakeStdout();
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread stopper([&](std::stop_token st) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, st, limit, [] { return false; }) && !st.stop_requested()) {
      (*child)->KillTree();
    }
  });
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = out->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  int code = (*child)->WaitExit();
  stopper.request_stop();
  stopper.join();
  (*child)->Release();
  return ToolRun{std::string(base::TrimSpace(text)), code};
}

// A unit-file word in double quotes: the escapes of systemd's quoting, and "%" and "$"
// doubled so that no specifier or variable is expanded.
Result<std::string> quoteUnitWord(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\n':
      case '\r':
      case '\0':
        return Fail("a line break in " + base::Quote(s) + " cannot go into a unit file");
      default:
        out += c;
    }
  }
  return out + "\"";
}

class SystemdUserScheduler : public TaskScheduler {
 public:
  std::string TaskName() const override { return std::string("systemd user unit ") + kUnit; }

  Status Create(const std::string& program, const std::vector<std::string>& args) override {
    if (!answers()) return Fail(Error(ErrSchedulerUnavailable));
    auto exe = quoteUnitWord(program);
    if (!exe) return Fail(exe.error());
    std::string exec = *exe;
    for (const auto& a : args) {
      auto q = quoteUnitWord(a);
      if (!q) return Fail(q.error());
      exec += " " + *q;
    }
    auto dir = unitDir();
    if (!dir) return Fail(dir.error());
    if (auto st = MkdirAll(*dir, 0700); !st) return st;
    // A stop waits for the daemon to stop its servers; only the daemon itself gets the
    // termination signal, the servers are its to end.
    std::string unit = fmt::format(
        "[Unit]\n"
        "Description=Kestrova background service (web panel and game servers)\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart={}\n"
        "KillMode=mixed\n"
        "TimeoutStopSec=150\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n",
        exec);
    if (auto st = AtomicWrite(*dir + "/" + kUnit, unit, {.mode = 0644}); !st) return st;
    (void)systemctl({"daemon-reload"});
    if (auto st = systemctl({"enable", kUnit}); !st) return Fail(st.error());
    return Ok();
  }

  Status Run() override {
    if (!answers()) return Fail(Error(ErrSchedulerUnavailable));
    auto r = systemctl({"start", kUnit});
    if (!r) return Fail(r.error());
    return Ok();
  }

  Result<std::string> Query() override {
    auto path = unitPath();
    if (!path) return Fail(path.error());
    std::error_code ec;
    if (!fs::exists(*path, ec))
      return Fail(Error(std::string(kUnit) + " is not installed", &ErrNotFound));
    if (!answers()) return "Status: unknown (systemctl --user does not answer)";
    auto r = systemctl({"show", kUnit, "--property=ActiveState,SubState,UnitFileState"});
    if (!r) return Fail(r.error());
    std::map<std::string, std::string> props;
    for (const auto& line : base::Split(*r, '\n')) {
      auto eq = line.find('=');
      if (eq != std::string::npos)
        props[line.substr(0, eq)] = std::string(base::TrimSpace(line.substr(eq + 1)));
    }
    std::string state = props["ActiveState"];
    if (!props["SubState"].empty()) state += " (" + props["SubState"] + ")";
    if (!props["UnitFileState"].empty() && props["UnitFileState"] != "enabled") {
      state += ", " + props["UnitFileState"];
    }
    return "Unit: " + std::string(kUnit) + "\nStatus: " + state;
  }

  Status End() override {
    if (!answers()) return Fail(Error(ErrSchedulerUnavailable));
    auto r = systemctl({"stop", kUnit}, 160s);
    if (!r) return Fail(r.error());
    return Ok();
  }

  Status Delete() override {
    auto path = unitPath();
    if (!path) return Fail(path.error());
    bool bus = answers();
    if (bus) (void)systemctl({"disable", kUnit});
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return Fail(Error::FromErrno("remove " + *path, ec.value()));
    if (bus) (void)systemctl({"daemon-reload"});
    return Ok();
  }

  Status SetEnabled(bool enabled) override {
    if (!answers()) return Fail(Error(ErrSchedulerUnavailable));
    auto r = systemctl({enabled ? "enable" : "disable", kUnit});
    if (!r) return Fail(r.error());
    return Ok();
  }

 private:
  // The user's unit folder, as systemd looks for it.
  static Result<std::string> unitDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/systemd/user";
    std::string home = HomeDir();
    if (home.empty()) return Fail("cannot find the home folder for the systemd user unit");
    return home + "/.config/systemd/user";
  }
  static Result<std::string> unitPath() {
    auto dir = unitDir();
    if (!dir) return dir;
    return *dir + "/" + kUnit;
  }

  // Whether the user's service manager can be reached.
  bool answers() {
    if (!answers_) {
      auto r = run({"show", "--property=Version"}, 10s);
      answers_ = r && r->exit_code == 0;
    }
    return *answers_;
  }

  Result<ToolRun> run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    std::string tool = LookPath("systemctl");
    if (tool.empty()) return Fail("systemctl not found");
    std::vector<std::string> full{"--user"};
    full.insert(full.end(), args.begin(), args.end());
    return runTool(tool, full, limit);
  }

  // Runs `systemctl --user <args>`: its output, or "systemctl --user <args>: <output>" when it
  // fails.
  Result<std::string> systemctl(const std::vector<std::string>& args,
                                std::chrono::milliseconds limit = 30s) {
    auto r = run(args, limit);
    std::string cmd = "systemctl --user " + base::Join(args, " ");
    if (!r) return Fail(cmd + ": " + r.error().What());
    if (r->exit_code != 0) {
      std::string why = r->output.empty() ? "exit code " + std::to_string(r->exit_code) : r->output;
      return Fail(cmd + ": " + why);
    }
    return r->output;
  }

  std::optional<bool> answers_;
};

}  // namespace

std::unique_ptr<TaskScheduler> NewTaskScheduler() {
  return std::make_unique<SystemdUserScheduler>();
}

}  // namespace kv::platform
