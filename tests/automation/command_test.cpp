#include "automation/command.h"

#include <gtest/gtest.h>

namespace kv::automation {
namespace {

TEST(ScheduleCommandTest, PolicyLine) {
  struct Case {
    const char* text;
    const char* policy;
    const char* command;
  };
  const Case cases[] = {
      {"  @KV-POLICY:  Skip_If_Players \r\nsay hi\r\nsave", "skip_if_players", "say hi\nsave"},
      {"@kv-policy:wait_for_empty", "wait_for_empty", ""},
      {"@kv-policy:sometimes\nrestart now", "", "restart now"},
      {"say @kv-policy:wait_for_empty", "", "say @kv-policy:wait_for_empty"},
      {"say hi\r\nsave", "", "say hi\nsave"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseScheduleCommand(c.text);
    EXPECT_EQ(got.policy, c.policy) << c.text;
    EXPECT_EQ(got.command, c.command) << c.text;
  }
}

TEST(ScheduleCommandTest, EncodeKeepsOnlyKnownPolicies) {
  EXPECT_EQ(EncodeScheduleCommand("none", "say hi"), "say hi");
  EXPECT_EQ(EncodeScheduleCommand("", "say hi"), "say hi");
  EXPECT_EQ(EncodeScheduleCommand("  Wait_For_EMPTY ", "say hi"),
            "@kv-policy:wait_for_empty\nsay hi");
  // What is written reads back the same.
  auto back = ParseScheduleCommand(EncodeScheduleCommand("skip_if_players", "a\nb"));
  EXPECT_EQ(back.policy, "skip_if_players");
  EXPECT_EQ(back.command, "a\nb");
}

TEST(ScheduleCommandTest, BackupMarker) {
  struct Case {
    const char* command;
    bool backup, cloud;
  };
  const Case cases[] = {
      {"  @BackUp:  CLOUD  ", true, true}, {"@backup:local", true, false},
      {"@backup:", true, false},           {"@backup:elsewhere", true, false},
      {"say @backup:cloud", false, false}, {"backup", false, false},
  };
  for (const auto& c : cases) {
    auto m = ParseBackupCommand(c.command);
    EXPECT_EQ(m.is_backup, c.backup) << c.command;
    EXPECT_EQ(m.cloud, c.cloud) << c.command;
  }
}

}  // namespace
}  // namespace kv::automation
