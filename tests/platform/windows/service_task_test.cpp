// The `service` commands on Windows, through the task tool's stand-in (see schtasks_test.cpp):
// the task they make, the states its status reads and what a failure says. The configuration
// folder is a scratch one, so no daemon of this PC is asked anything.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/cachedir.h"
#include "platform/folders.h"
#include "platform/windows/schtasks.h"
#include "platform/windows/win.h"
#include "service/background.h"
#include "session/store.h"

namespace kv::service {
namespace {

namespace fs = std::filesystem;

class WindowsServiceTask : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(platform::TempDir()) /
            ("kv service task " + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tool");
    fs::create_directories(root_ / "appdata");
    saved_appdata_ = platform::FolderVariable("APPDATA");
    ::SetEnvironmentVariableW(L"APPDATA", (root_ / "appdata").wstring().c_str());
    ::SetEnvironmentVariableW(L"FAKE_SCHTASKS_DIR", (root_ / "tool").wstring().c_str());
    auto self = platform::ExecutablePath();
    ASSERT_TRUE(self.has_value());
    std::string tool = (fs::path(*self).parent_path() / "fake_schtasks.exe").string();
    service_ = std::make_unique<BackgroundService>(
        BackgroundService::Options{
            .scheduler = platform::NewSchtasksScheduler(tool),
            .program = "C:\\Program Files\\Kestrova\\kestrova.exe",
            .ready_wait = std::chrono::milliseconds(200),
            .stop_wait = std::chrono::milliseconds(500)},
        std::make_shared<session::Store>());
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"APPDATA", platform::win::Widen(saved_appdata_).c_str());
    ::SetEnvironmentVariableW(L"FAKE_SCHTASKS_DIR", nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The verbs the tool was run with since the last call, in order.
  std::vector<std::string> verbs() {
    std::vector<std::string> out;
    std::ifstream f(root_ / "tool" / "calls.log");
    std::string line;
    while (std::getline(f, line)) {
      auto tab = line.find('\t');
      out.push_back(line.substr(0, tab));
    }
    f.close();
    fs::remove(root_ / "tool" / "calls.log");
    return out;
  }
  std::string pref() {
    return session::Store().GetPref("background_enabled", "true").value_or("?");
  }
  void deny(const std::string& verb) { std::ofstream(root_ / "tool" / ("deny-" + verb)) << ""; }

  fs::path root_;
  std::string saved_appdata_;
  std::unique_ptr<BackgroundService> service_;
};

TEST_F(WindowsServiceTask, CommandsDriveTheTaskAndTheStatusReadsItsState) {
  using V = std::vector<std::string>;
  EXPECT_EQ(service_->StatusText(), "not installed");
  verbs();

  ASSERT_TRUE(service_->Install());
  EXPECT_EQ(verbs(), (V{"/Create", "/Run"}));
  EXPECT_EQ(pref(), "true");
  EXPECT_EQ(service_->StatusText(), "installed (Scheduled Task Kestrova) — Running");
  verbs();

  ASSERT_TRUE(service_->Disable());
  EXPECT_EQ(verbs(), (V{"/Query", "/End", "/Change"}));
  EXPECT_EQ(pref(), "false");
  EXPECT_EQ(service_->StatusText(), "installed (Scheduled Task Kestrova) — Disabled");
  verbs();

  ASSERT_TRUE(service_->Enable());
  EXPECT_EQ(verbs(), (V{"/Query", "/Change", "/Run"}));
  EXPECT_EQ(service_->StatusText(), "installed (Scheduled Task Kestrova) — Running");
  verbs();

  ASSERT_TRUE(service_->Uninstall());
  EXPECT_EQ(verbs(), (V{"/Query", "/End", "/Delete"}));
  EXPECT_EQ(pref(), "false");
  EXPECT_EQ(service_->StatusText(), "not installed");

  auto enable = service_->Enable();
  ASSERT_FALSE(enable);
  EXPECT_EQ(enable.error().What(),
            "service is not installed — run `kestrova service install` first");
  EXPECT_EQ(pref(), "true");
}

TEST_F(WindowsServiceTask, AFailedStepSaysWhichAndWhatTheToolAnswered) {
  deny("run");
  auto st = service_->Install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "task registered, but starting it failed: schtasks /Run /TN Kestrova: ERROR: Access "
            "is denied.");
  EXPECT_EQ(service_->StatusText(), "installed (Scheduled Task Kestrova) — Ready");

  fs::remove(root_ / "tool" / "task.txt");
  deny("create");
  st = service_->Install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "schtasks /Create /TN Kestrova /TR \"C:\\Program Files\\Kestrova\\kestrova.exe\" "
            "daemon /SC ONLOGON /RL LIMITED /F: ERROR: Access is denied.");
  EXPECT_EQ(service_->StatusText(), "not installed");
}

}  // namespace
}  // namespace kv::service
