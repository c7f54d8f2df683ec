#include "errorreport/errorreport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/fake_collector.h"
#include "support/run_binary.h"
#include "support/temp_config.h"

namespace kv::errorreport {
namespace {

using namespace std::chrono_literals;
using kv::testing::FakeCollector;
using kv::testing::RunOptions;
using kv::testing::RunProgram;

TEST(SettingsTest, TagsNameTheProgramAndTheMode) {
  auto tags = BuildTags("daemon");
  EXPECT_EQ(tags["app"], "kestrova-cli");
  EXPECT_EQ(tags["platform"], "desktop");
  EXPECT_EQ(tags["os"], "windows");
  EXPECT_EQ(tags["arch"], "amd64");
  EXPECT_EQ(tags["mode"], "daemon");
  EXPECT_TRUE(tags["runtime"].starts_with("g++ "));
  EXPECT_FALSE(tags["os_version"].empty());
  EXPECT_FALSE(BuildTags("").contains("mode"));
}

TEST(InactiveTest, EverythingIsQuietBeforeInit) {
  // Settings that would send everything, but reporting was not started.
  FakeCollector collector;
  const Config settings{.dsn = collector.DSN(),
                        .environment = "production",
                        .release = "kestrova-cli@3.37.8.0",
                        .app_kind = "cli",
                        .enabled = true};
  EXPECT_FALSE(IsActive());
  EXPECT_EQ(Current().dsn, "");
  EXPECT_EQ(Current().sample_rate, 0.0);
  SetDeviceID("device-before-init");
  SetUser("before@example.com");
  AddBreadcrumb("c", "breadcrumb before init");
  EXPECT_FALSE(SendTestEvent());
  EXPECT_TRUE(Close());
  Recover();  // no exception under way: returns
  EXPECT_FALSE(collector.WaitFor(1, std::chrono::milliseconds(300)));

  // Once started, nothing of the above was kept for later events.
  Init("diag", settings);
  ASSERT_TRUE(IsActive());
  EXPECT_EQ(Current().dsn, collector.DSN());
  ASSERT_TRUE(SendTestEvent());
  ASSERT_TRUE(collector.WaitFor(1, std::chrono::seconds(5)));
  auto envelopes = collector.Envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  const auto& event = envelopes[0].event;
  EXPECT_EQ(event["tags"]["test_event"], "true");
  EXPECT_FALSE(event["tags"].contains("device_id"));
  EXPECT_FALSE(event.contains("user"));
  EXPECT_EQ(event.dump().find("before"), std::string::npos) << event.dump();
}

// Every setting the program reads for error reporting.
constexpr const char* kVars[] = {"GLITCHTIP_DSN",         "GLITCHTIP_ENABLED",
                                 "GLITCHTIP_ENVIRONMENT", "GLITCHTIP_RELEASE",
                                 "GLITCHTIP_APP_KIND",    "GLITCHTIP_SERVER_NAME",
                                 "GLITCHTIP_SAMPLE_RATE", "GLITCHTIP_TRACES_SAMPLE_RATE"};

// The built program, aimed at a fake collector and a private configuration folder.
class ProgramTest : public kv::testing::ConfigTest {
 protected:
  RunOptions Options(std::map<std::string, std::string> extra = {}) {
    RunOptions o;
    o.env = config_.Env();
    for (const auto& [k, v] : collector_.Env()) o.env[k] = v;
    for (const char* v : kVars) o.env.try_emplace(v, "");
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  FakeCollector collector_;
};

TEST_F(ProgramTest, DiagTestEventReachesTheCollector) {
  auto r = RunProgram({"diag", "test-event"},
                      Options({{"GLITCHTIP_ENVIRONMENT", "ci"}, {"GLITCHTIP_SAMPLE_RATE", "1"}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Error reporting\n"
            "  enabled     : true\n"
            "  environment : ci\n"
            "  release     : kestrova-cli@3.37.8.0\n"
            "  sample rate : 1 (traces 0.05)\n"
            "\nTest event sent.\n");
  ASSERT_EQ(collector_.Envelopes().size(), 1u);
  const auto e = collector_.Envelopes()[0].event;
  EXPECT_EQ(e["message"]["formatted"], "GlitchTip test event — desktop/windows");
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["environment"], "ci");
  EXPECT_EQ(e["tags"]["test_event"], "true");
  EXPECT_EQ(e["tags"]["mode"], "diag");
  EXPECT_EQ(e["tags"]["app_kind"], "cli");
  EXPECT_FALSE(e["tags"]["device_id"].get<std::string>().empty());
  EXPECT_FALSE(e.contains("server_name"));
  EXPECT_FALSE(e["threads"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST_F(ProgramTest, DiagReportsAFailedDelivery) {
  collector_.SetStatus(503);
  auto r = RunProgram({"diag", "test-event"}, Options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "\nTest event FAILED to send. Check the DSN and your connection.\n");
}

TEST_F(ProgramTest, DiagWithReportingOff) {
  auto r = RunProgram({"diag", "test-event"}, Options({{"GLITCHTIP_ENABLED", "false"}}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("Error reporting\n  enabled     : false\n")) << r.out;
  EXPECT_EQ(r.err, "\nReporting is off — set GLITCHTIP_DSN / GLITCHTIP_ENABLED=true.\n");
  EXPECT_TRUE(collector_.Envelopes().empty());
}

TEST_F(ProgramTest, AnUnusableDSNIsSaidOnceAndTheProgramCarriesOn) {
  auto r = RunProgram({"version"}, Options({{"GLITCHTIP_DSN", "ftp://k@h/6"}}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "kestrova 3.37.8.0\n");
  EXPECT_EQ(r.err, "kestrova: error reporting disabled: invalid DSN: unsupported scheme\n");
}

TEST_F(ProgramTest, ACrashOfTheMainTaskIsReportedPrintedAndEndsWithTwo) {
  auto r =
      RunProgram({"version"}, Options({{"KESTROVA_TEST_FORCE_PANIC", "forced token=abc crash"}}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("panic: forced token=abc crash\n\n")) << r.err;
#ifndef _WIN32
  // The stack of the throw. The Windows program carries no symbols: addresses only there.
  EXPECT_NE(r.err.find("main"), std::string::npos) << r.err;
#else
  EXPECT_NE(r.err.find(" 0# 0x"), std::string::npos) << r.err;
#endif
  EXPECT_EQ(r.out, "");

  ASSERT_EQ(collector_.Envelopes().size(), 1u);
  const auto e = collector_.Envelopes()[0].event;
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["tags"]["mechanism"], "panic");
  EXPECT_EQ(e["tags"]["handled"], "false");
  EXPECT_EQ(e["tags"]["mode"], "cli");
  const auto& ex = e["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "std::runtime_error");
  EXPECT_EQ(ex["value"], "forced token=[redacted] crash");
  EXPECT_FALSE(ex["stacktrace"]["frames"].empty());
}

TEST_F(ProgramTest, ACrashWithReportingOffStillEndsWithTwo) {
  auto r = RunProgram({}, Options({{"GLITCHTIP_DSN", ""}, {"KESTROVA_TEST_FORCE_PANIC", "boom"}}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("panic: boom\n\n")) << r.err;
  EXPECT_TRUE(collector_.Envelopes().empty());
}

}  // namespace
}  // namespace kv::errorreport
