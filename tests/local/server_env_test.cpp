#include "local/server_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "local/helpers.h"
#include "platform/paths.h"
#include "local/manager.h"
#include "platform/file_modes.h"
#include "support/build_paths.h"
#include "support/temp_config.h"

namespace kv::local {
namespace {

using namespace std::chrono_literals;
using kv::testing::ScopedEnv;
using kv::testing::WriteAll;
using testing::ConsoleHas;
using testing::WaitForLine;

TEST(ServerEnvironmentTest, DropsOnlyWhatBelongsToTheProgram) {
  const std::vector<std::string> env = {
      "PATH=/usr/bin",
      "CURSEFORGE_API_KEY=cf-secret",
      "HOME=/home/u",
      "steam_web_api_key=lower-case-secret",
      "GLITCHTIP_DSN=https://key@collector/1",
      "GLITCHTIP_ENVIRONMENT=production",
      "KESTROVA_API_URL=https://api",
      "Kv_Token=abc",
      "KV_=empty-suffix",
      "KV_TEST_NO_SERVER_JOB=1",
      "KVM=kept",
      "MY_KV_TOKEN=kept",
      "JAVA_HOME=/jdk",
      "=C:=C:\\servers",
      "CURSEFORGE_API_KEY_HINT=kept",
      "TXHOST_DATA_PATH=/tx",
  };
  EXPECT_EQ(
      ServerEnvironment(env),
      (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "GLITCHTIP_ENVIRONMENT=production",
                                "KVM=kept", "MY_KV_TOKEN=kept", "JAVA_HOME=/jdk", "=C:=C:\\servers",
                                "CURSEFORGE_API_KEY_HINT=kept", "TXHOST_DATA_PATH=/tx"}));
}

class ServerEnvTest : public testing::RuntimeTest {};

// A real server started by the runtime prints what it inherited.
TEST_F(ServerEnvTest, ServersNeverSeeTheProgramsSecrets) {
  ScopedEnv env;
  env.Set("CURSEFORGE_API_KEY", "cf-secret");
  env.Set("STEAM_WEB_API_KEY", "steam-secret");
  env.Set("GLITCHTIP_DSN", "https://dsn-secret@collector/1");
  env.Set("KESTROVA_SESSION_TOKEN", "session-secret");
  env.Set("KV_AGENT_TOKEN", "agent-secret");
  env.Set("KV_SERVER_ENV_MARK", "mark");
  env.Set("SERVER_ENV_KEPT", "kept value");

  const std::string dir = ServerDir("envsrv");
#ifdef _WIN32
  std::string program = kv::platform::UTF8Of(
      kv::platform::PathFromUTF8(kv::testing::FakeGameServerPath()).make_preferred());
  WriteAll(dir + "/start.bat", "@echo off\r\nfor /f \"delims=\" %%v in ('set') do echo inherited: %%v\r\n"
                               "echo environment printed\r\n\"" + program + "\"\r\n");
  const char* home_name = "USERPROFILE";
#else
  WriteAll(dir + "/start.sh", std::string("#!/bin/bash\nenv | sed 's/^/inherited: /'\n"
                                          "echo 'environment printed'\nexec '") +
                                  kv::testing::FakeGameServerPath() + "'\n");
  EXPECT_TRUE(kv::platform::SetMode(dir + "/start.sh", kv::platform::kExecutableMode));
  const char* home_name = "HOME";
#endif
  Manager manager(
      Manager::Options{.stop_grace = 400ms, .store = std::make_shared<session::Store>()});
  auto p = manager.GetOrCreate(61, dir, "valheim", 2456);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(WaitForLine(*p, "environment printed"));
  ASSERT_TRUE(WaitForLine(*p, "fake game server ready"));

  EXPECT_TRUE(ConsoleHas(*p, "inherited: SERVER_ENV_KEPT=kept value"));
  EXPECT_TRUE(ConsoleHas(*p, std::string("inherited: ") + home_name + "=" +
                                 std::string(std::getenv(home_name))));
  EXPECT_TRUE(ConsoleHas(*p, "inherited: PATH=" + std::string(std::getenv("PATH"))));
  for (const auto& line : p->Tail(0)) {
    for (const char* secret :
         {"cf-secret", "steam-secret", "dsn-secret", "session-secret", "agent-secret", "mark"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_FALSE(line.starts_with("inherited: KV_")) << line;
    EXPECT_FALSE(line.starts_with("inherited: KESTROVA_")) << line;
  }
  // The fake server reads its environment itself too.
  ASSERT_TRUE(p->SendCommand("env KV_AGENT_TOKEN"));
  EXPECT_TRUE(WaitForLine(*p, "env KV_AGENT_TOKEN="));
  ASSERT_TRUE(p->Kill());
}

}  // namespace
}  // namespace kv::local
