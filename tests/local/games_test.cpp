#include "local/games.h"

#include <gtest/gtest.h>

#include <string>

#include "games/catalogue.h"

namespace kv::local {
namespace {

// Every rule the game catalogue names has its work behind it in the runtime.
TEST(GameRules, EveryCatalogueRuleHasItsWork) {
  for (const games::Game& g : games::All()) {
    const games::StartRules& want = g.start;
    const GameRules& got = gameRules(g.slug);
    SCOPED_TRACE(std::string(g.slug));
    EXPECT_EQ(got.stop_command, want.stop_command);
    EXPECT_EQ(got.stop_grace, want.stop_grace);
    EXPECT_EQ(got.java_minimum, want.java_minimum);
    EXPECT_EQ(got.commands, want.commands);
    EXPECT_EQ(got.prepare != nullptr, want.prepare != games::StartStep::kNone);
    EXPECT_EQ(got.before_launch != nullptr, want.before_launch != games::StartStep::kNone);
    EXPECT_EQ(got.after_failed_start != nullptr, want.release_tunnel_after_failed_start);
    EXPECT_EQ(got.direct_launch != nullptr, want.txadmin_launch);
    EXPECT_EQ(got.wants_direct_launch != nullptr, want.txadmin_launch);
    EXPECT_EQ(got.observe_line != nullptr, want.watch != games::LineWatch::kNone);
  }
}

TEST(GameRules, SlugsOfRecordsMatchTrimmedInAnyCase) {
  EXPECT_EQ(&gameRules(" FiveM "), &gameRules("fivem"));
  EXPECT_NE(gameRules(" FiveM ").direct_launch, nullptr);
  const GameRules& unknown = gameRules("not-a-game");
  EXPECT_EQ(unknown.stop_command, nullptr);
  EXPECT_EQ(unknown.prepare, nullptr);
  EXPECT_EQ(unknown.commands, CommandRoute::kStandardInput);
}

}  // namespace
}  // namespace kv::local
