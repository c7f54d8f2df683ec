#include "games/catalogue.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

namespace kv::games {
namespace {

TEST(GameCatalogue, DefaultPorts) {
  const struct {
    std::string slug;
    std::int64_t catalogue;
    int want;
  } cases[] = {
      {"webserver", 80, 8080},
      {"webserver", 81, 81},
      {"webserver", 0, 8080},
      {"minecraft", 0, 25565},
      {"minecraft_bedrock", -1, 19132},
      {"Minecraft_Bedrock", 0, 19132},
      {"valheim", 0, 25565},
      {"unknown-game", 0, 25565},
      {"valheim", 70000, 70000},  // the form's port check refuses it, with the number shown
      // A catalogue value past an int once came out as a wrapped number in the panel.
      {"valheim", std::int64_t{1} << 40, INT_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultPort(c.slug, c.catalogue), c.want) << c.slug << " " << c.catalogue;
  }
}

TEST(GameCatalogue, FamiliesAndQueries) {
  EXPECT_TRUE(IsCfx("fivem"));
  EXPECT_TRUE(IsCfx("RedM"));
  EXPECT_TRUE(HasFxEdition("fivem"));
  EXPECT_FALSE(HasFxEdition("redm"));
  EXPECT_TRUE(IsMinecraftJava("minecraft"));
  EXPECT_FALSE(IsMinecraftJava("minecraft_bedrock"));
  EXPECT_TRUE(IsBedrock("minecraft_bedrock"));
  EXPECT_TRUE(IsDiscordBot("discordbot"));
  EXPECT_EQ(FamilyOf(""), Family::kOther);
  EXPECT_EQ(QueryOf("valheim"), PlayerQuery::kSource);
  EXPECT_EQ(Find("valheim")->query_port_offset, 1);
  EXPECT_EQ(Find("rust")->query_port_offset, 2);
  EXPECT_EQ(QueryOf("palworld"), PlayerQuery::kNone);
}

TEST(GameCatalogue, SlugsAreUniqueAndLowerCase) {
  std::set<std::string_view> seen;
  for (const Game& g : All()) {
    EXPECT_TRUE(seen.insert(g.slug).second) << g.slug;
    for (char c : g.slug) EXPECT_FALSE(c >= 'A' && c <= 'Z') << g.slug;
  }
}

}  // namespace
}  // namespace kv::games
