// The systemd user unit, driven against a stand-in systemctl on PATH: nothing is registered on
// the machine.
#include "platform/task_scheduler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "platform/file_modes.h"
#include "support/temp_config.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

class SystemdUnitTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    bin_ = config_.Root() + "/bin";
    fs::create_directories(bin_);
    // Logs every call; answers per the files the test leaves beside it.
    WriteAll(
        bin_ + "/systemctl",
        "#!/bin/bash\n"
        "echo \"$*\" >> '" +
            log() +
            "'\n"
            "if [ \"$2\" = show ] && [ \"$3\" = --property=Version ]; then\n"
            "  [ -f '" +
            bin_ +
            "/bus' ] && { echo Version=252; exit 0; }\n"
            "  echo 'Failed to connect to bus: No medium found' >&2; exit 1\n"
            "fi\n"
            "if [ \"$2\" = show ]; then\n"
            "  printf 'ActiveState=active\\nSubState=running\\nUnitFileState=disabled\\n'; exit 0\n"
            "fi\n"
            "if [ -f '" +
            bin_ +
            "/fail-'\"$2\" ]; then echo \"Job for $3 failed.\" >&2; exit 1; fi\n"
            "exit 0\n");
    EXPECT_TRUE(kv::platform::SetMode(bin_ + "/systemctl", kv::platform::kExecutableMode));
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  std::string log() const { return config_.Root() + "/systemctl.log"; }
  std::string unitFile() const { return config_.Root() + "/xdg/systemd/user/kestrova.service"; }
  void busAnswers() { WriteAll(bin_ + "/bus", ""); }
  // The calls other than the check whether the bus answers.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& l : base::Split(ReadAll(log()), '\n')) {
      if (!l.empty() && l != "--user show --property=Version") out.push_back(l);
    }
    return out;
  }

  std::string bin_;
  std::string saved_path_;
};

TEST_F(SystemdUnitTest, WithoutAUserServiceManagerNothingIsRegistered) {
  auto s = NewTaskScheduler();
  auto st = s->Create("/opt/kestrova", {"daemon"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrSchedulerUnavailable));
  EXPECT_EQ(st.error().What(), "the background service is not available on this system");
  EXPECT_TRUE(Is(s->Run().error(), ErrSchedulerUnavailable));
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_FALSE(s->Query().has_value());
  EXPECT_TRUE(s->Delete().has_value());  // nothing there to remove
  EXPECT_TRUE(calls().empty());
}

TEST_F(SystemdUnitTest, LifeOfTheUnit) {
  busAnswers();
  auto s = NewTaskScheduler();
  EXPECT_EQ(s->TaskName(), "systemd user unit kestrova.service");
  ASSERT_TRUE(s->Create("/opt/my apps/kestrova \"100%\" $HOME\\x", {"daemon"}));
  std::string unit = ReadAll(unitFile());
  EXPECT_NE(
      unit.find("\nExecStart=\"/opt/my apps/kestrova \\\"100%%\\\" $$HOME\\\\x\" \"daemon\"\n"),
      std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nKillMode=mixed\n"), std::string::npos);
  EXPECT_NE(unit.find("\nTimeoutStopSec=150\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos);

  auto q = s->Query();
  ASSERT_TRUE(q.has_value()) << q.error().What();
  EXPECT_EQ(*q, "Unit: kestrova.service\nStatus: active (running), disabled");
  ASSERT_TRUE(s->Run());
  ASSERT_TRUE(s->End());
  ASSERT_TRUE(s->SetEnabled(false));
  ASSERT_TRUE(s->SetEnabled(true));
  ASSERT_TRUE(s->Delete());
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_FALSE(s->Query().has_value());
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "--user daemon-reload",
                "--user enable kestrova.service",
                "--user show kestrova.service --property=ActiveState,SubState,UnitFileState",
                "--user start kestrova.service",
                "--user stop kestrova.service",
                "--user disable kestrova.service",
                "--user enable kestrova.service",
                "--user disable kestrova.service",
                "--user daemon-reload",
            }));
}

TEST_F(SystemdUnitTest, AFailingCallCarriesTheToolsWords) {
  busAnswers();
  WriteAll(bin_ + "/fail-start", "");
  auto s = NewTaskScheduler();
  ASSERT_TRUE(s->Create("/opt/kestrova", {"daemon"}));
  auto st = s->Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(),
            "systemctl --user start kestrova.service: Job for kestrova.service failed.");
  EXPECT_FALSE(s->Create("/opt/kestrova\nExecStartPre=/bin/evil", {"daemon"}).has_value());
}

}  // namespace
}  // namespace kv::platform
