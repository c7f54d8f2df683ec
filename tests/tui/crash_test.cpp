// A program that dies inside Update, by an exception, an abort, a fault or a throwing command,
// must leave the terminal as it found it: the saved mode back, the alternate screen, mouse
// reports and the hidden cursor undone, and the crash report printed on the normal screen.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "errorreport/errorreport.h"
#include "platform/process.h"
#include "support/temp_config.h"
#include "tmux.h"
#include "tui/runtime/program.h"
#include "tui/term/terminal.h"

namespace kv::tui {
namespace {

constexpr const char* kProbeEnv = "KV_TUI_CRASH_PROBE";

class CrashingModel : public Model {
 public:
  explicit CrashingModel(std::string mode) : mode_(std::move(mode)) {}
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override {
    auto* k = msg.As<KeyMsg>();
    if (k == nullptr || k->key != "x") return {};
    if (mode_ == "throw") throw std::runtime_error("boom in update");
    if (mode_ == "abort") std::abort();
    if (mode_ == "fault") std::raise(SIGSEGV);
    if (mode_ == "command") {
      return Cmd([]() -> Msg { throw std::runtime_error("boom in a command"); });
    }
    return {};
  }
  std::string View() override { return "probe ready: press x"; }

 private:
  std::string mode_;
};

// Not a test of its own: the body of the program the crash test runs in a terminal.
TEST(TerminalCrashProbe, Run) {
  const char* mode = std::getenv(kProbeEnv);
  if (mode == nullptr) GTEST_SKIP() << "runs only inside TerminalCrash";
  errorreport::InstallCrashHandler();  // as the program's main does
  auto term = Terminal::Open();
  ASSERT_TRUE(term) << term.error().What();
  CrashingModel model(mode);
  Program program(model, **term);
  (void)program.Run();
}

TEST(TerminalCrash, TerminalIsRestoredOnEveryWayOut) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  const std::string self = platform::ProcessImagePath(platform::CurrentPID());
  ASSERT_FALSE(self.empty());
  const struct {
    const char* mode;
    const char* report;  // printed after the restore, so on the normal screen
  } cases[] = {
      {"throw", "panic: boom in update"},
      {"command", "panic: boom in a command"},
      {"abort", ""},
      {"fault", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    kv::testing::TempConfig dir;
    const std::string d = dir.Root();
    const std::string script = d + "/run.sh";
    kv::testing::WriteAll(
        // The probe is this program again: it must not take this run's share of tests as its own.
        script, "unset GTEST_TOTAL_SHARDS GTEST_SHARD_INDEX\nstty -g > " + d + "/before\n" +
                    "KV_TUI_CRASH_PROBE=" + c.mode + " '" + self +
                    "' --gtest_filter=TerminalCrashProbe.Run --gtest_catch_exceptions=0\n" +
                    "echo \"exit=$?\" > " + d + "/rc\n" + "stty -g > " + d + "/after.tmp && mv " +
                    d + "/after.tmp " + d + "/after\n" + "sleep 60\n");
    tui::testing::Tmux tmux(80, 24, "sh " + script);
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor("probe ready", &screen)) << screen;
    EXPECT_EQ(tmux.Format("#{alternate_on}#{cursor_flag}#{mouse_button_flag}#{mouse_sgr_flag}"),
              "1011");
    tmux.Keys({"x"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(d + "/after") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(std::filesystem::exists(d + "/after")) << tmux.Capture();
    EXPECT_NE(kv::testing::ReadAll(d + "/rc"), "exit=0\n");
    EXPECT_EQ(kv::testing::ReadAll(d + "/after"), kv::testing::ReadAll(d + "/before"));
    // Normal screen, cursor shown, no mouse reports.
    EXPECT_EQ(tmux.Format("#{alternate_on}#{cursor_flag}#{mouse_button_flag}#{mouse_sgr_flag}"),
              "0100");
    if (*c.report != '\0') {
      std::string all = tmux.CaptureHistory();
      EXPECT_NE(all.find(c.report), std::string::npos) << all;
    }
  }
}

}  // namespace
}  // namespace kv::tui
