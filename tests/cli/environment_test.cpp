#include "cli/environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_config.h"
#include "support/test_switches.h"

namespace kv::cli {
namespace {

using kv::testing::ScopedEnv;

constexpr const char* kVars[] = {"GLITCHTIP_DSN",         "GLITCHTIP_ENABLED",
                                 "GLITCHTIP_ENVIRONMENT", "GLITCHTIP_RELEASE",
                                 "GLITCHTIP_APP_KIND",    "GLITCHTIP_SERVER_NAME",
                                 "GLITCHTIP_SAMPLE_RATE", "GLITCHTIP_TRACES_SAMPLE_RATE"};

// The GLITCHTIP_* variables of one case; the rest unset. Restores them afterwards.
class ScopedSettings {
 public:
  explicit ScopedSettings(const std::map<std::string, std::string>& values) {
    for (const char* v : kVars) env_.Set(v, std::nullopt);
    for (const auto& [k, v] : values) env_.Set(k, v);
  }

 private:
  ScopedEnv env_;
};

TEST(EnvironmentTest, ErrorReportingSettings) {
  {
    ScopedSettings s({});
    auto c = ReadEnvironment().reports;
    EXPECT_EQ(c.dsn, "");  // no collector is built in
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.environment, "production");
    EXPECT_EQ(c.release, "kestrova-cli@3.37.8.0");
    EXPECT_EQ(c.app_kind, "cli");
    EXPECT_EQ(c.sample_rate, 1.0);
    EXPECT_EQ(c.traces_sample_rate, 0.05);
  }
  struct Case {
    const char* enabled;
    bool want;
  };
  const Case cases[] = {{nullptr, true}, {" YES ", true}, {"1", true},   {"True", true},
                        {"on", false},   {"0", false},    {"no", false}, {"   ", true}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = {{"GLITCHTIP_DSN", " https://k@h/6 "}};
    if (c.enabled) env["GLITCHTIP_ENABLED"] = c.enabled;
    ScopedSettings s(env);
    auto cfg = ReadEnvironment().reports;
    EXPECT_EQ(cfg.dsn, "https://k@h/6");
    EXPECT_EQ(cfg.enabled, c.want) << (c.enabled ? c.enabled : "(unset)");
  }
  ScopedSettings s({{"GLITCHTIP_SAMPLE_RATE", "lots"},
                    {"GLITCHTIP_TRACES_SAMPLE_RATE", " 0.25 "},
                    {"GLITCHTIP_ENVIRONMENT", "  "},
                    {"GLITCHTIP_SERVER_NAME", " box "}});
  auto cfg = ReadEnvironment().reports;
  EXPECT_EQ(cfg.sample_rate, 1.0);
  EXPECT_EQ(cfg.traces_sample_rate, 0.25);
  EXPECT_EQ(cfg.environment, "production");
  EXPECT_EQ(cfg.server_name, "box");
}

TEST(EnvironmentTest, UnsetVariablesLeaveTheRealServices) {
  ScopedEnv env;
  for (const char* name :
       {"KESTROVA_SITE_URL", "KESTROVA_DISCORD_API_URL", "KESTROVA_VERSIONS_URL",
        "CURSEFORGE_API_KEY", "STEAM_WEB_API_KEY", "KESTROVA_MODRINTH_API_URL"}) {
    env.Set(name, std::nullopt);
  }
  const Environment e = ReadEnvironment();
  EXPECT_EQ(e.site_url, "https://kestrova.com");
  EXPECT_EQ(e.discord_api_url, "https://discord.com/api/v10");
  EXPECT_EQ(e.update.versions_url, "https://api.kestrova.com");
  EXPECT_EQ(e.install.modrinth_api_url, "https://api.modrinth.com");
  EXPECT_EQ(e.catalogue.modrinth_api_url, "https://api.modrinth.com");
  EXPECT_EQ(e.install.curseforge_api_key, "");
  EXPECT_EQ(e.catalogue.steam_web_api_key, "");
}

TEST(EnvironmentTest, AccountServiceAddress) {
  const struct {
    const char* env;
    const char* want;
  } cases[] = {{"http://127.0.0.1:9/", "http://127.0.0.1:9"},
               {"  http://h:1///  ", "http://h:1"},
               {"http://h/base/", "http://h/base"},
               {"   ", "https://api.kestrova.com"},
               {nullptr, "https://api.kestrova.com"}};
  for (const auto& c : cases) {
    ScopedEnv env("KESTROVA_API_URL", c.env);
    EXPECT_EQ(ReadEnvironment().account_api_url, c.want) << (c.env ? c.env : "(unset)");
  }
  for (const auto& [value, on] :
       {std::pair<const char*, bool>{nullptr, false}, {"", false}, {"1", true}, {"yes", true}}) {
    ScopedEnv env("KV_DEBUG", value);
    EXPECT_EQ(ReadEnvironment().account_debug_log, on) << (value ? value : "(unset)");
  }
}

TEST(EnvironmentTest, IPEchoServices) {
  const struct {
    const char* env;
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {" , ,", {}},
      {"http://127.0.0.1:9", {"http://127.0.0.1:9"}},
      {" http://a/ip , ,http://b ", {"http://a/ip", "http://b"}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KESTROVA_IP_ECHO_URLS", c.env);
    EXPECT_EQ(ReadEnvironment().ip_echo_urls, c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(EnvironmentTest, SwitchesCountOnlyWhenOne) {
  for (const auto& [value, on] :
       {std::pair<const char*, bool>{nullptr, false}, {"", false}, {"true", false}, {"1", true}}) {
    ScopedEnv env;
    env.Set("KV_NO_SERVICE", value ? std::optional<std::string>(value) : std::nullopt);
    env.Set("KV_TEST_NO_SERVER_JOB", value ? std::optional<std::string>(value) : std::nullopt);
    Environment e = ReadEnvironment();
    EXPECT_EQ(e.background.no_service, on) << (value ? value : "(unset)");
    EXPECT_FALSE(e.untie_servers) << "the program's own reading has no test switch";
    kv::testing::ApplyTestSwitches({}, e);
    EXPECT_EQ(e.untie_servers != nullptr, on) << (value ? value : "(unset)");
  }
}

// The tests' build moves the run's wall clock by what a file says, read again when it changes,
// and the schedule runner's pace; the program's own reading has neither.
TEST(EnvironmentTest, TestSwitchesMoveTheWallClockAndTheSchedulePace) {
  kv::testing::TempConfig dir;
  const std::string file = dir.Root() + "/offset";
  kv::testing::WriteAll(file, "3600000\n");
  ScopedEnv env;
  env.Set("KV_TEST_WALL_OFFSET_FILE", file);
  env.Set("KV_TEST_SCHEDULE_TICK_MS", "1000");
  Environment e = ReadEnvironment();
  EXPECT_EQ(e.clock, base::SystemClock());
  EXPECT_EQ(e.schedule_tick, std::chrono::seconds(30));
  kv::testing::ApplyTestSwitches({}, e);
  EXPECT_EQ(e.schedule_tick, std::chrono::seconds(1));
  const auto ahead = [&] {
    return std::chrono::round<std::chrono::minutes>(e.clock->WallNow() -
                                                            std::chrono::system_clock::now());
  };
  EXPECT_EQ(ahead(), std::chrono::minutes(60));
  kv::testing::WriteAll(file, "120000");
  // A file rewritten within the same instant of its time stamp would go unseen: move it on.
  std::filesystem::last_write_time(
      file, std::filesystem::last_write_time(file) + std::chrono::seconds(1));
  EXPECT_EQ(ahead(), std::chrono::minutes(2));
}

TEST(EnvironmentTest, VariablesMoveAddressesAndGiveKeys) {
  const struct {
    const char* value;
    std::string want_site;
    std::string want_versions;
  } cases[] = {
      {"http://127.0.0.1:8/", "http://127.0.0.1:8", "http://127.0.0.1:8"},
      {" http://h//  ", "http://h", "http://h"},
      // A value that leaves nothing is no address.
      {" / ", "https://kestrova.com", "https://api.kestrova.com"},
      {"", "https://kestrova.com", "https://api.kestrova.com"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("KESTROVA_SITE_URL", c.value);
    env.Set("KESTROVA_VERSIONS_URL", c.value);
    const Environment e = ReadEnvironment();
    EXPECT_EQ(e.site_url, c.want_site) << "'" << c.value << "'";
    EXPECT_EQ(e.update.versions_url, c.want_versions) << "'" << c.value << "'";
  }

  ScopedEnv env;
  env.Set("CURSEFORGE_API_KEY", " cf-key ");
  env.Set("STEAM_WEB_API_KEY", "   ");
  env.Set("KESTROVA_MODRINTH_API_URL", "http://127.0.0.1:9");
  env.Set("KESTROVA_DISCORD_API_URL", "http://127.0.0.1:10/api");
  env.Set("FARWIRE_API_BASE_URL", " http://127.0.0.1:11/ ");
  const Environment e = ReadEnvironment();
  // The router trims the pinned host; the environment hands it on as it is.
  EXPECT_EQ(e.farwire_api_url, " http://127.0.0.1:11/ ");
  EXPECT_EQ(e.install.curseforge_api_key, "cf-key");
  EXPECT_EQ(e.catalogue.curseforge_api_key, "cf-key");
  EXPECT_EQ(e.catalogue.steam_web_api_key, "");  // blanks are no key
  EXPECT_EQ(e.install.modrinth_api_url, "http://127.0.0.1:9");
  EXPECT_EQ(e.catalogue.modrinth_api_url, "http://127.0.0.1:9");
  EXPECT_EQ(e.discord_api_url, "http://127.0.0.1:10/api");
}

}  // namespace
}  // namespace kv::cli
