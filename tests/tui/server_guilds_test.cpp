// A Discord bot server's guild landing: the guilds of the account's Discord link marked by the
// stand-in Discord's bot presence, the keys that go on to the sections or open the invite, the
// invite link, the cut of long names, and the web panel card.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "server_fixture.h"
#include "support/fake_discord.h"
#include "tui/server/guilds.h"
#include "tui/style/text.h"

namespace kv::tui {
namespace {

using kv::testing::FakeDiscord;

TEST(GuildLandingTest, InviteLinkAsksForTheGivenGuildOnly) {
  EXPECT_EQ(buildBotInviteURL("4242", "g1"),
            "https://discord.com/oauth2/authorize?client_id=4242&scope=bot%20applications.commands"
            "&permissions=8&integration_type=0&guild_id=g1&disable_guild_select=true");
  // Ids are escaped: a hostile id cannot add parameters of its own.
  EXPECT_EQ(buildBotInviteURL("1&redirect_uri=x", "g 2", "2048"),
            "https://discord.com/oauth2/authorize?client_id=1%26redirect_uri%3Dx&scope=bot%20"
            "applications.commands&permissions=2048&integration_type=0&guild_id=g+2&disable_"
            "guild_select=true");

  testing::FakePrefs prefs;
  EXPECT_EQ(botInvitePermissions(prefs), "8");
  const std::pair<std::string, std::string> stored[] = {{"2048", "2048"},
                                                        {" 274877975552 ", "274877975552"},
                                                        {"8&scope=x", "8"},
                                                        {"-8", "8"},
                                                        {"123456789012345678901", "8"}};
  for (const auto& [value, want] : stored) {
    prefs.Put(kBotInvitePermissionsPref, value);
    EXPECT_EQ(botInvitePermissions(prefs), want) << value;
  }
}

TEST(GuildLandingTest, LongNamesAreCutAtThirtyBytes) {
  const std::string n30(30, 'a');
  const std::string n31 = n30 + "b";
  EXPECT_EQ(guildRowName(n30), n30);
  EXPECT_EQ(guildRowName(n31), std::string(29, 'a') + "…");
  // Never inside a character: "é" is two bytes and would straddle byte 29.
  EXPECT_EQ(guildRowName(std::string(28, 'a') + "éé"), std::string(28, 'a') + "…");
  // Outside text reaches the screen plain.
  EXPECT_EQ(guildRowName("evil\x1b[2Jguild"), "evilguild");
}

TEST(GuildLandingTest, TheCardShowsOneAddressWhenBothAreTheSame) {
  testing::FakeLocale loc;
  const Styles styles = NewStyles();
  std::string one = Strip(discordManageCard(
      styles, loc, 60, {.main = "http://192.168.1.20:8090/server/10", .second = ""}));
  EXPECT_EQ(one,
            "╭────────────────────────────────────────────────────────╮\n"
            "│ To manage the bot, use the web panel at:               │\n"
            "│ http://192.168.1.20:8090/server/10                     │\n"
            "╰────────────────────────────────────────────────────────╯");
  std::string two = Strip(discordManageCard(styles, loc, 60,
                                            {.main = "https://panel.example.net/server/10",
                                             .second = "http://127.0.0.1:8090/server/10"}));
  EXPECT_EQ(Height(two), 5);
  EXPECT_NE(two.find("│ http://127.0.0.1:8090/server/10 "), std::string::npos) << two;
}

class GuildScreenTest : public testing::ServerScreenTest {
 protected:
  void SetUp() override {
    ServerScreenTest::SetUp();
    ext_->bot_token = FakeDiscord::kGoodToken;
    api_.UpdateAccount(testing::kServerEmail, [](kv::testing::FakeAccount& a) {
      a.discord_guilds = {{"connected", true},
                          {"guilds",
                           {{{"id", FakeDiscord::kGuild}, {"name", "Fake Guild"}},
                            {{"id", FakeDiscord::kForeignGuild}, {"name", "Other Guild"}}}}};
    });
    Services s = *fakes_.Make(testing::TestClient(testing::kServerEmail, token_, api_.URL()));
    s.discord_api_url = discord_.URL();
    svc_ = std::make_shared<const Services>(std::move(s));
  }
  // A bot's screen with its first guild load applied.
  std::shared_ptr<ServerScene> Bot() {
    auto s = Screen(Game(10, "discordbot"));
    (void)s->Init();  // its work is not run: the line wait would block
    EXPECT_TRUE(s->State().guild_landing);
    EXPECT_TRUE(s->State().guild_loading);
    (void)Drain(*s, Key(*s, "r"));
    return s;
  }
  std::string Body(ServerScene& s) { return Strip(s.View()); }

  FakeDiscord discord_;
};

TEST_F(GuildScreenTest, ABotOpensOnItsGuildsMarkedByWhereItIs) {
  auto s = Screen(Game(10, "discordbot"));
  (void)s->Init();
  EXPECT_TRUE(s->State().guild_landing);
  EXPECT_NE(Body(*s).find("Loading your Discord servers…"), std::string::npos);

  (void)Drain(*s, Key(*s, "r"));
  EXPECT_FALSE(s->State().guild_loading);
  EXPECT_EQ(s->State().bot_app_id, FakeDiscord::kBotID);
  const std::string body = Body(*s);
  EXPECT_NE(body.find("Discord servers"), std::string::npos) << body;
  EXPECT_NE(body.find("> Fake Guild                      ● bot here"), std::string::npos) << body;
  EXPECT_NE(body.find("  Other Guild                     ○ invite"), std::string::npos) << body;
  EXPECT_NE(body.find("↑/↓ move   ·   enter select   ·   r refresh   ·   q back"),
            std::string::npos);

  // A game server never sees the landing.
  auto game = Screen(Game(11, "minecraft"));
  (void)game->Init();
  EXPECT_FALSE(game->State().guild_landing);
}

TEST_F(GuildScreenTest, EnterManagesWhereTheBotIsAndInvitesWhereItIsNot) {
  auto s = Bot();
  // Up on the first row stays; Enter on the bot's guild goes on to the sections.
  (void)Key(*s, "up");
  EXPECT_EQ(s->State().guild_idx, 0);
  (void)Drain(*s, Key(*s, "enter"));
  EXPECT_FALSE(s->State().guild_landing);
  EXPECT_EQ(s->State().section, kSectionConsole);
  EXPECT_NE(Body(*s).find("To manage the bot, use the web panel at:"), std::string::npos);

  // d brings the landing back without a new load: the guilds are known.
  const int loads = api_.Count("GET /api/v1/discord/guilds");
  EXPECT_FALSE(Key(*s, "d"));
  EXPECT_TRUE(s->State().guild_landing);
  EXPECT_EQ(api_.Count("GET /api/v1/discord/guilds"), loads);

  (void)Key(*s, "j");
  (void)Key(*s, "down");
  EXPECT_EQ(s->State().guild_idx, 1);
  (void)Drain(*s, Key(*s, "enter"));
  EXPECT_TRUE(s->State().guild_landing);
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Opening the invite for Other Guild in your "
                                                   "browser…"),
                                       false));
  ASSERT_EQ(fakes_.opened.size(), 1u);
  EXPECT_EQ(fakes_.opened[0], buildBotInviteURL(FakeDiscord::kBotID, FakeDiscord::kForeignGuild));

  // The permission value is the user's setting.
  fakes_.prefs->Put(kBotInvitePermissionsPref, "2048");
  (void)Drain(*s, Key(*s, "enter"));
  ASSERT_EQ(fakes_.opened.size(), 2u);
  EXPECT_NE(fakes_.opened[1].find("&permissions=2048&"), std::string::npos);

  // w opens the bot's page of the web panel; q leaves for the list.
  (void)Drain(*s, Key(*s, "w"));
  ASSERT_EQ(fakes_.opened.size(), 3u);
  EXPECT_EQ(fakes_.opened[2], "http://192.168.1.20:8090/server/10");
  (void)Key(*s, "q");
  EXPECT_TRUE(s->State().stopped);
}

TEST_F(GuildScreenTest, WithoutABotTokenNoInviteCanBeBuilt) {
  ext_->bot_token = "";
  auto s = Bot();
  EXPECT_EQ(s->State().bot_app_id, "");
  EXPECT_EQ(Body(*s).find("● bot here"), std::string::npos);
  (void)Drain(*s, Key(*s, "enter"));
  EXPECT_EQ(
      Status(*s),
      std::make_pair(std::string("Couldn't read the bot token, so the invite link can't be built."),
                     true));
  EXPECT_TRUE(fakes_.opened.empty());
  EXPECT_TRUE(s->State().guild_landing);
}

TEST_F(GuildScreenTest, AReloadKeepsWhatAFailedLoadCouldNotReplace) {
  auto s = Bot();
  (void)Key(*s, "down");
  ASSERT_EQ(s->State().guild_idx, 1);

  // The account call fails: the guilds stay.
  api_.FailNext("GET /api/v1/discord/guilds", 1, 500, "");
  (void)Drain(*s, Key(*s, "r"));
  EXPECT_EQ(s->State().guilds.size(), 2u);
  EXPECT_EQ(s->State().guild_idx, 1);

  // Fewer guilds than the selected row: back to the first.
  api_.UpdateAccount(testing::kServerEmail, [](kv::testing::FakeAccount& a) {
    a.discord_guilds["guilds"] = {{{"id", FakeDiscord::kGuild}, {"name", "Fake Guild"}}};
  });
  (void)Drain(*s, Key(*s, "r"));
  EXPECT_EQ(s->State().guilds.size(), 1u);
  EXPECT_EQ(s->State().guild_idx, 0);

  // No guild at all: the hint, and Enter does nothing.
  api_.UpdateAccount(testing::kServerEmail, [](kv::testing::FakeAccount& a) {
    a.discord_guilds = {{"connected", false}};
  });
  (void)Drain(*s, Key(*s, "r"));
  EXPECT_TRUE(s->State().guilds.empty());
  const std::string body = Body(*s);
  EXPECT_NE(body.find("No manageable Discord servers found."), std::string::npos) << body;
  EXPECT_NE(body.find("Connect Discord in global settings and make sure you have Manage Server."),
            std::string::npos);
  EXPECT_FALSE(Key(*s, "enter"));
  EXPECT_TRUE(s->State().guild_landing);
}

}  // namespace
}  // namespace kv::tui
