// The logon task through the task tool, against the stand-in schtasks.exe built beside this
// program (Wine's own registers nothing): the exact argument lists it receives, the texts of
// its failures and the task's state as a query reads it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/cachedir.h"
#include "platform/folders.h"
#include "platform/windows/schtasks.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

class SchtasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(TempDir()) /
           ("kv schtasks " + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n_++));
    fs::create_directories(dir_);
    ::SetEnvironmentVariableW(L"FAKE_SCHTASKS_DIR", dir_.wstring().c_str());
    auto self = ExecutablePath();
    ASSERT_TRUE(self.has_value());
    tool_ = (fs::path(*self).parent_path() / "fake_schtasks.exe").string();
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"FAKE_SCHTASKS_DIR", nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Each call the stand-in received, its arguments joined by " | ".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream f(dir_ / "calls.log");
    std::string line;
    while (std::getline(f, line)) {
      out.push_back(base::Join(base::Split(line, '\t'), " | "));
    }
    return out;
  }
  void deny(const std::string& verb) const { std::ofstream(dir_ / ("deny-" + verb)) << ""; }
  // The value of the "Status:" line of a query's answer.
  static std::string status(const std::string& query) {
    for (const auto& raw : base::Split(query, '\n')) {
      std::string_view line = base::TrimSpace(raw);
      if (base::StartsWithFold(line, "status:")) return std::string(base::TrimSpace(line.substr(7)));
    }
    return "";
  }

  // A failed step says what the tool answered.
  static ::testing::AssertionResult done(const Status& s) {
    if (s) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << s.error().What();
  }

  fs::path dir_;
  std::string tool_;
  static inline int n_ = 0;
};

TEST_F(SchtasksTest, EachOperationSendsItsArgumentListAndTheQueryFollowsTheTask) {
  auto s = NewSchtasksScheduler(tool_);
  EXPECT_EQ(s->TaskName(), "Scheduled Task Kestrova");
  // A path with blanks stays one word of the action, in double quotes.
  const std::string program = "C:\\Program Files\\Kestrova Tools\\kestrova.exe";
  ASSERT_TRUE(done(s->Create(program, {"daemon"})));
  ASSERT_TRUE(done(s->Run()));
  auto running = s->Query();
  ASSERT_TRUE(running.has_value()) << running.error().What();
  EXPECT_EQ(status(*running), "Running");
  EXPECT_FALSE(running->starts_with("\n")) << "the answer is trimmed";
  ASSERT_TRUE(done(s->End()));
  ASSERT_TRUE(done(s->SetEnabled(false)));
  EXPECT_EQ(status(s->Query().value_or("")), "Disabled");
  ASSERT_TRUE(done(s->SetEnabled(true)));
  EXPECT_EQ(status(s->Query().value_or("")), "Ready");
  ASSERT_TRUE(done(s->Delete()));
  auto gone = s->Query();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(Is(gone.error(), ErrNotFound));
  EXPECT_EQ(gone.error().What(),
            "schtasks /Query /TN Kestrova /FO LIST: ERROR: The system cannot find the file "
            "specified.");

  std::vector<std::string> want = {
      "/Create | /TN | Kestrova | /TR | \"C:\\Program Files\\Kestrova Tools\\kestrova.exe\" "
      "daemon | /SC | ONLOGON | /RL | LIMITED | /F",
      "/Run | /TN | Kestrova",
      "/Query | /TN | Kestrova | /FO | LIST",
      "/End | /TN | Kestrova",
      "/Change | /TN | Kestrova | /DISABLE",
      "/Query | /TN | Kestrova | /FO | LIST",
      "/Change | /TN | Kestrova | /ENABLE",
      "/Query | /TN | Kestrova | /FO | LIST",
      "/Delete | /TN | Kestrova | /F",
      "/Query | /TN | Kestrova | /FO | LIST",
  };
  EXPECT_EQ(calls(), want);
}

TEST_F(SchtasksTest, ActionArgumentsWithBlanksAndQuotesArriveWhole) {
  auto s = NewSchtasksScheduler(tool_);
  ASSERT_TRUE(done(s->Create("C:\\K\\kestrova.exe", {"daemon", "two words", "say \"hi\""})));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0],
            "/Create | /TN | Kestrova | /TR | \"C:\\K\\kestrova.exe\" daemon \"two words\" "
            "\"say \\\"hi\\\"\" | /SC | ONLOGON | /RL | LIMITED | /F");
}

TEST_F(SchtasksTest, FailuresNameTheArgumentsAndTheToolsAnswer) {
  auto s = NewSchtasksScheduler(tool_);
  struct Case {
    const char* verb;
    std::function<Status()> op;
    std::string want;
  };
  ASSERT_TRUE(done(s->Create("C:\\K\\kestrova.exe", {"daemon"})));
  std::vector<Case> cases = {
      {"run", [&] { return s->Run(); }, "schtasks /Run /TN Kestrova: ERROR: Access is denied."},
      {"end", [&] { return s->End(); }, "schtasks /End /TN Kestrova: ERROR: Access is denied."},
      {"change", [&] { return s->SetEnabled(false); },
       "schtasks /Change /TN Kestrova /DISABLE: ERROR: Access is denied."},
      {"delete", [&] { return s->Delete(); },
       "schtasks /Delete /TN Kestrova /F: ERROR: Access is denied."},
      {"create", [&] { return s->Create("C:\\K\\kestrova.exe", {"daemon"}); },
       "schtasks /Create /TN Kestrova /TR \"C:\\K\\kestrova.exe\" daemon /SC ONLOGON /RL LIMITED "
       "/F: ERROR: Access is denied."},
  };
  for (const auto& c : cases) {
    deny(c.verb);
    auto st = c.op();
    ASSERT_FALSE(st.has_value()) << c.verb;
    EXPECT_EQ(st.error().What(), c.want);
    EXPECT_FALSE(Is(st.error(), ErrSchedulerUnavailable)) << c.verb;
  }
  // A task that is not there: the tool's own answer, for each operation on it.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  EXPECT_EQ(s->Run().error().What(),
            "schtasks /Run /TN Kestrova: ERROR: The system cannot find the file specified.");
}

TEST_F(SchtasksTest, AMissingToolMeansNoSchedulerOnThisSystem) {
  auto s = NewSchtasksScheduler((dir_ / "none" / "schtasks.exe").string());
  auto st = s->Create("C:\\K\\kestrova.exe", {"daemon"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrSchedulerUnavailable));
  EXPECT_TRUE(st.error().What().starts_with("schtasks /Create /TN Kestrova /TR ")) << st.error().What();
  EXPECT_FALSE(s->Query().has_value());
}

}  // namespace
}  // namespace kv::platform
