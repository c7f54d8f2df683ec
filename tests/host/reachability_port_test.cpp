#include "host/reachability_port.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "host/host_fixture.h"
#include "platform/firewall.h"
#include "support/fake_firewall.h"

namespace kv::host::testing {
namespace {

using kv::testing::FakeFirewall;

TEST(GamePortProtocols, NamesTheFirewallsProtocols) {
  using L = std::vector<std::string>;
  const std::pair<const char*, L> cases[] = {
      {"both", L{"TCP", "UDP"}},
      {"BOTH", L{"TCP", "UDP"}},
      {"tcp/udp", L{"TCP", "UDP"}},
      {"UDP+TCP", L{"TCP", "UDP"}},
      {"udp", L{"UDP"}},
      {"Udp", L{"UDP"}},
      {"tcp", L{"TCP"}},
      {"", L{"TCP"}},
      {"sctp", L{"TCP"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(gamePortProtocols(text), want) << text;
}

TEST(EncodedPowerShell, IsBase64OfLittleEndianUTF16) {
  const std::pair<std::string, const char*> cases[] = {
      {"Hi", "SABpAA=="},
      {"\xc3\xa9", "6QA="},              // U+00E9
      {"\xf0\x9f\x98\x80", "PdgA3g=="},  // U+1F600 as a surrogate pair
      {"\xe2\x82", "/f/9/w=="},          // a cut sequence: one U+FFFD per byte
      {"a\xc0\xaf"
       "b",
       "YQD9//3/YgA="},              // an overlong form
      {"\xed\xa0\x80", "/f/9//3/"},  // an encoded surrogate
      {"", ""},
      {"Get-Date; $x = '\xc3\xbc\xe2\x82\xac'",
       "RwBlAHQALQBEAGEAdABlADsAIAAkAHgAIAA9ACAAJwD8AKwgJwA="},
  };
  for (const auto& [script, want] : cases) EXPECT_EQ(encodedPowerShell(script), want) << script;
}

TEST(GamePortFirewall, RunsTheProbeForEachProtocolAndTrustsOnlyItsVerdicts) {
  FakeFirewall fw;
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"allowed", "allowed"},       {" missing_allow\r\n", "missing_allow"},
      {"blocked\n", "blocked"},     {"disabled", "disabled"},
      {"unknown", "unknown"},       {"Allowed", "unknown"},
      {"allowed\nmore", "unknown"}, {"", "unknown"},
      {std::nullopt, "unknown"},
  };
  for (const auto& [out, want] : cases) {
    fw.SetProbeOutput(out);
    EXPECT_EQ(gamePortFirewall(fw, 25565, "both"), want) << out.value_or("(failed)");
  }
  ASSERT_FALSE(fw.Probes().empty());
  EXPECT_EQ(fw.Probes().back(), encodedPowerShell(firewallProbeScript(25565, {"TCP", "UDP"})));
  EXPECT_TRUE(firewallProbeScript(25565, {"TCP", "UDP"})
                  .starts_with("$Port = 25565; $Protocols = @('TCP','UDP'); $ExePath = ''\n"));

  // A port no system can listen on is not probed.
  std::size_t probes = fw.Probes().size();
  fw.SetProbeOutput("allowed");
  for (std::int64_t port : {0, -1, 65536}) EXPECT_EQ(gamePortFirewall(fw, port, "tcp"), "unknown");
  EXPECT_EQ(fw.Probes().size(), probes);
}

TEST(AllowGamePort, ReplacesTheServersRulesThroughTheConsentPrompt) {
  FakeFirewall fw;
  EXPECT_TRUE(allowGamePort(fw, 7, 2456, "both"));
  ASSERT_EQ(fw.Runs().size(), 1u);
  const std::string inner = firewallRuleScript(7, 2456, {"TCP", "UDP"});
  EXPECT_EQ(fw.Runs()[0], encodedPowerShell(firewallElevationScript(inner)));
  EXPECT_EQ(inner,
            "$ErrorActionPreference = 'Stop'\n"
            "Remove-NetFirewallRule -Name 'Kestrova-Game-7-TCP' -ErrorAction SilentlyContinue\n"
            "New-NetFirewallRule -Name 'Kestrova-Game-7-TCP' -DisplayName 'Kestrova game 7 (TCP "
            "2456)' -Direction Inbound -Action Allow -Protocol TCP -LocalPort 2456 -Profile Any "
            "| Out-Null\n"
            "Remove-NetFirewallRule -Name 'Kestrova-Game-7-UDP' -ErrorAction SilentlyContinue\n"
            "New-NetFirewallRule -Name 'Kestrova-Game-7-UDP' -DisplayName 'Kestrova game 7 (UDP "
            "2456)' -Direction Inbound -Action Allow -Protocol UDP -LocalPort 2456 -Profile Any "
            "| Out-Null\n");
  // The elevated PowerShell gets the rule script encoded, as RunAs passes it on.
  const std::string outer = firewallElevationScript(inner);
  EXPECT_NE(outer.find("-Verb RunAs -Wait -PassThru -WindowStyle Hidden"), std::string::npos);
  EXPECT_NE(outer.find("'-EncodedCommand', '" + encodedPowerShell(inner) + "'"), std::string::npos);

  // A cancelled prompt ends in a code other than 0; a run that cannot start is no rule either.
  fw.SetRunExit(1);
  EXPECT_FALSE(allowGamePort(fw, 7, 2456, "udp"));
  fw.SetRunExit(std::nullopt);
  EXPECT_FALSE(allowGamePort(fw, 7, 2456, "udp"));
  std::size_t runs = fw.Runs().size();
  fw.SetRunExit(0);
  EXPECT_FALSE(allowGamePort(fw, 0, 2456, "udp"));
  EXPECT_FALSE(allowGamePort(fw, 7, 0, "udp"));
  EXPECT_FALSE(allowGamePort(fw, 7, 70000, "udp"));
  EXPECT_EQ(fw.Runs().size(), runs);
}

TEST(NativeFirewallProbe, HereTheAnswerIsUnknownAndNoRuleIsMade) {
  auto probe = platform::NativeFirewallProbe();
  EXPECT_EQ(gamePortFirewall(*probe, 25565, "tcp"), "unknown");
  EXPECT_FALSE(allowGamePort(*probe, 1, 25565, "tcp"));
}

// Server 11 runs on this PC (port 19132, no protocol of its own: TCP).
class PortAccessTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(host_->RefreshCatalogueContext(Context::Background()));
    process_ = manager_->GetOrCreate(11, Folder(11), "minecraft_bedrock", 19132);
    ASSERT_TRUE(process_->Start().has_value());
    ASSERT_TRUE(WaitUntil([&] { return process_->IsRunning(); }));
  }
  void TearDown() override {
    if (process_) (void)process_->Kill();
    HostTest::TearDown();
  }
  void CheckAnswers(kv::testing::FakeResponse r) {
    api_.Http().Route("POST /api/v1/servers/reachability", std::move(r));
  }
  api::GamePortCheck Fresh(PortAccess& pa) {
    pa.Invalidate(11);
    return pa.Check(Context::Background(), 11);
  }

  std::shared_ptr<FakeFirewall> fw_ = std::make_shared<FakeFirewall>();
  std::shared_ptr<local::Process> process_;
};

TEST_F(PortAccessTest, TheOutsideCheckIsTrustedOnlyForThisPortAndProtocol) {
  PortAccess pa(*host_, fw_);
  using J = base::Json;
  const std::string kSync =
      "The account port is still being synchronized. External reachability has not been "
      "confirmed for the local game port.";
  struct Case {
    int http;
    J body;
    std::string status, reason, firewall;
  };
  const Case cases[] = {
      {200, J{{"status", "open"}, {"port", 19132}, {"protocol", "tcp"}, {"reason", "Reachable."}},
       "open", "Reachable.", "unknown"},
      {200, J{{"status", "open"}, {"port", 25565}, {"protocol", "tcp"}, {"reason", "Reachable."}},
       "unknown", kSync, "missing_allow"},
      {200, J{{"status", "open"}, {"port", 19132}, {"protocol", "udp"}, {"reason", "Reachable."}},
       "unknown", kSync, "missing_allow"},
      {200, J{{"status", "closed"}, {"reason", "No answer from outside."}}, "closed",
       "No answer from outside.", "missing_allow"},
      {200,
       J{{"status", "unknown"}, {"reason", "The API cannot see a public source IP for this host."}},
       "unknown",
       "Public port access could not be checked because the API could not identify this host's "
       "public IP. This does not mean the port is closed.",
       "missing_allow"},
      {429, J{{"error", "slow down"}}, "unknown",
       "The port-check service is busy. Wait a moment before checking again.", "missing_allow"},
      {403, J{{"error", "no"}}, "unknown",
       "The account could not authorize this port check. Check your connection and sign in again.",
       "missing_allow"},
      {405, J::object(), "unknown",
       "The external port-check service is not available on this API yet. The port has not been "
       "confirmed open or closed.",
       "missing_allow"},
      {502, J::object(), "unknown",
       "The external port-check service could not complete the check. The port has not been "
       "confirmed open or closed. Try again later.",
       "missing_allow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::DumpJson(c.body));
    CheckAnswers(kv::testing::FakeResponse::Json(c.body, c.http));
    std::size_t probes = fw_->Probes().size();
    auto got = Fresh(pa);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.firewall, c.firewall);
    EXPECT_EQ(got.port, 19132);
    EXPECT_EQ(got.address, "");  // the check's own address is not copied
    EXPECT_EQ(fw_->Probes().size(), probes + (c.firewall == "unknown" ? 0 : 1));
  }
}

TEST_F(PortAccessTest, AVerdictIsKeptAMinuteUntilForgotten) {
  PortAccess pa(*host_, fw_);
  CheckAnswers(kv::testing::FakeResponse::Json({{"status", "closed"}, {"reason", "r"}}));
  auto first = pa.Check(Context::Background(), 11);
  EXPECT_EQ(first.status, "closed");
  CheckAnswers(kv::testing::FakeResponse::Json({{"status", "closed"}, {"reason", "other"}}));
  EXPECT_EQ(pa.Check(Context::Background(), 11).reason, "r");
  EXPECT_EQ(api_.Count("POST /api/v1/servers/reachability"), 1);
  EXPECT_EQ(fw_->Probes().size(), 1u);
  // Another panel keeps verdicts of its own.
  PortAccess other(*host_, fw_);
  EXPECT_EQ(other.Check(Context::Background(), 11).reason, "other");
  pa.Invalidate(11);
  EXPECT_EQ(pa.Check(Context::Background(), 11).reason, "other");
  EXPECT_EQ(api_.Count("POST /api/v1/servers/reachability"), 3);
}

TEST_F(PortAccessTest, AStoppedOrUnknownServerAsksNobody) {
  PortAccess pa(*host_, fw_);
  auto gone = pa.Check(Context::Background(), 555);
  EXPECT_EQ(gone.status, "unknown");
  EXPECT_EQ(gone.reason, "Server not found.");
  EXPECT_EQ(gone.firewall, "");
  EXPECT_EQ(gone.port, 0);
  ASSERT_TRUE(process_->Kill().has_value());
  ASSERT_TRUE(WaitUntil([&] { return !process_->IsRunning(); }));
  auto stopped = pa.Check(Context::Background(), 11);
  EXPECT_EQ(stopped.status, "unknown");
  EXPECT_EQ(stopped.reason, "Start the server before checking its public port.");
  EXPECT_EQ(stopped.firewall, "unknown");
  EXPECT_EQ(stopped.port, 19132);
  EXPECT_EQ(api_.Count("POST /api/v1/servers/reachability"), 0);
  EXPECT_EQ(api_.Count("GET /api/v1/tunnels"), 0);
  EXPECT_TRUE(fw_->Probes().empty());
}

}  // namespace
}  // namespace kv::host::testing
