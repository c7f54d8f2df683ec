#include "bot/discord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/fake_discord.h"
#include "support/fake_http_server.h"

namespace kv::bot {
namespace {

using kv::testing::FakeDiscord;
using kv::testing::FakeResponse;

constexpr const char* kGood = FakeDiscord::kGoodToken;

class DiscordTest : public ::testing::Test {
 protected:
  DiscordClient Client() { return DiscordClient(DiscordOptions{.api_url = discord_.URL()}); }
  FakeDiscord discord_;
  Context ctx_ = Context::Background();
};

TEST_F(DiscordTest, IdentityOfAToken) {
  auto id = Client().ResolveBotIdentity(ctx_, std::string("  ") + kGood + "\n");
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(id->id, "4242");
  EXPECT_EQ(id->name, "Helper");
  EXPECT_EQ(id->tag, "Helper");  // discriminator "0": nothing appended
  EXPECT_EQ(id->avatar, "https://cdn.discordapp.com/avatars/4242/ab.png?size=128");
  auto req = discord_.Requests().back();
  EXPECT_EQ(req.Header("Authorization"), std::string("Bot ") + kGood);
  EXPECT_EQ(req.Header("User-Agent"), "kestrovago/2.0.0.0");

  auto other = Client().ResolveBotIdentity(ctx_, FakeDiscord::kOtherToken);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->tag, "Other#0007");
  EXPECT_EQ(other->avatar, "");
}

TEST_F(DiscordTest, IdentityRefusals) {
  const struct {
    std::string token;
    std::string error;
  } cases[] = {
      {" \t ", "bot token is required"},
      {"wrong-token",
       "invalid bot token. Copy it from the Bot tab of your application at "
       "https://discord.com/developers"},
      {FakeDiscord::kForbiddenToken, "Discord returned 403 Forbidden while validating the token"},
  };
  for (const auto& c : cases) {
    auto id = Client().ResolveBotIdentity(ctx_, c.token);
    ASSERT_FALSE(id) << c.token;
    EXPECT_EQ(id.error().What(), c.error);
  }
  DiscordClient closed(DiscordOptions{.api_url = "http://127.0.0.1:9/api/v10"});
  auto id = closed.ResolveBotIdentity(ctx_, kGood);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().What().starts_with("could not reach Discord: ")) << id.error().What();
}

TEST_F(DiscordTest, Presence) {
  auto [info, st] = Client().BotPresence(ctx_, kGood);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(info.id, "4242");
  EXPECT_EQ(info.guilds, (std::set<std::string>{"g1"}));

  auto [none, empty] = Client().BotPresence(ctx_, "   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "bot token is empty");
  auto [bad, unauthorised] = Client().BotPresence(ctx_, "wrong");
  ASSERT_FALSE(unauthorised);
  EXPECT_EQ(unauthorised.error().What(), "discord returned 401 Unauthorized");

  // The guild list fails: the bot's id still comes back.
  discord_.Http().Route("GET /api/v10/users/@me/guilds", FakeResponse{.status = 502});
  auto [half, failed] = Client().BotPresence(ctx_, kGood);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "discord returned 502 Bad Gateway");
  EXPECT_EQ(half.id, "4242");
  EXPECT_TRUE(half.guilds.empty());
}

TEST_F(DiscordTest, ChannelsLeaveOutForumsAndThreadsAndKeepEqualPositionsInOrder) {
  auto list = Client().GetGuildChannels(ctx_, kGood, FakeDiscord::kGuild);
  ASSERT_TRUE(list) << list.error().What();
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c-general", "cat-1", "c-voice", "c-news", "c-refuse",
                                           "c-silent"}));
  EXPECT_EQ((*list)[0].parent_id, "cat-1");
  EXPECT_EQ((*list)[1].type, 4);
  EXPECT_EQ((*list)[1].parent_id, "");
  EXPECT_EQ((*list)[3].type, 5);

  auto foreign = Client().GetGuildChannels(ctx_, kGood, FakeDiscord::kForeignGuild);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().What(), "discord returned 403 Forbidden");
}

TEST_F(DiscordTest, RolesWithoutEveryoneAndManagedHighestFirst) {
  auto list = Client().GetGuildRoles(ctx_, kGood, FakeDiscord::kGuild);
  ASSERT_TRUE(list) << list.error().What();
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r-admin", "r-mod", "r-member"}));
  EXPECT_EQ((*list)[0].color, 0xe74c3c);
}

TEST_F(DiscordTest, EmojisWithoutNameAreDropped) {
  auto list = Client().GetGuildEmojis(ctx_, kGood, FakeDiscord::kGuild);
  ASSERT_TRUE(list) << list.error().What();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Token(), "party:e1");
  EXPECT_EQ((*list)[0].URL(), "https://cdn.discordapp.com/emojis/e1.gif?size=48");
  EXPECT_EQ((*list)[1].Token(), "wave:e3");
  EXPECT_EQ((*list)[1].URL(), "https://cdn.discordapp.com/emojis/e3.png?size=48");
}

TEST_F(DiscordTest, SendAndItsRefusals) {
  auto sent = Client().SendChannelMessage(ctx_, kGood, FakeDiscord::kGeneral,
                                          base::Json{{"content", "hello"}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_FALSE(sent.message_id.empty());
  auto posted = discord_.Messages(FakeDiscord::kGeneral);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["content"], "hello");
  EXPECT_EQ(posted[0]["id"], sent.message_id);
  auto req = discord_.Requests().back();
  EXPECT_EQ(req.Header("Content-Type"), "application/json");

  const struct {
    std::string channel;
    std::string error;
  } cases[] = {
      {"c-refuse", "Cannot send an empty message"},  // Discord's own words
      {"c-silent", "Discord returned 403"},          // a refusal without a message
      {"nowhere", "Unknown Channel"},
  };
  for (const auto& c : cases) {
    auto r = Client().SendChannelMessage(ctx_, kGood, c.channel, base::Json{{"content", "x"}});
    EXPECT_FALSE(r.ok) << c.channel;
    EXPECT_EQ(r.error, c.error) << c.channel;
  }
  DiscordClient closed(DiscordOptions{.api_url = "http://127.0.0.1:9/api/v10"});
  auto r = closed.SendChannelMessage(ctx_, kGood, "c", base::Json{{"content", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("Could not reach Discord: ")) << r.error;
}

TEST_F(DiscordTest, ReactionsEscapeTheEmojiAsOneSegment) {
  auto sent = Client().SendChannelMessage(ctx_, kGood, FakeDiscord::kGeneral,
                                          base::Json{{"content", "react here"}});
  ASSERT_TRUE(sent.ok);
  EXPECT_TRUE(Client().AddReaction(ctx_, kGood, FakeDiscord::kGeneral, sent.message_id, "🎉"));
  EXPECT_EQ(discord_.Requests().back().target, "/api/v10/channels/c-general/messages/" +
                                                   sent.message_id + "/reactions/%F0%9F%8E%89/@me");
  EXPECT_TRUE(
      Client().AddReaction(ctx_, kGood, FakeDiscord::kGeneral, sent.message_id, "party:e1"));
  EXPECT_EQ(discord_.Requests().back().target,
            "/api/v10/channels/c-general/messages/" + sent.message_id + "/reactions/party:e1/@me");
  EXPECT_FALSE(
      Client().AddReaction(ctx_, kGood, FakeDiscord::kGeneral, sent.message_id, "nope:e9"));
  EXPECT_EQ(discord_.Reactions(sent.message_id), (std::vector<std::string>{"🎉", "party:e1"}));
}

TEST_F(DiscordTest, DeletingAMessageThatIsGoneSucceeds) {
  auto sent = Client().SendChannelMessage(ctx_, kGood, FakeDiscord::kGeneral,
                                          base::Json{{"content", "bye"}});
  ASSERT_TRUE(sent.ok);
  EXPECT_FALSE(Client().DeleteChannelMessage(ctx_, FakeDiscord::kForbiddenToken,
                                             FakeDiscord::kGeneral, sent.message_id));
  EXPECT_TRUE(Client().DeleteChannelMessage(ctx_, kGood, FakeDiscord::kGeneral, sent.message_id));
  EXPECT_TRUE(discord_.Messages(FakeDiscord::kGeneral).empty());
  EXPECT_TRUE(Client().DeleteChannelMessage(ctx_, kGood, FakeDiscord::kGeneral, sent.message_id));
  DiscordClient closed(DiscordOptions{.api_url = "http://127.0.0.1:9/api/v10"});
  EXPECT_FALSE(closed.DeleteChannelMessage(ctx_, kGood, "c", "m"));
}

TEST_F(DiscordTest, InGuild) {
  EXPECT_TRUE(Client().IsBotInGuild(ctx_, kGood, FakeDiscord::kGuild));
  EXPECT_FALSE(Client().IsBotInGuild(ctx_, kGood, FakeDiscord::kForeignGuild));
  EXPECT_FALSE(Client().IsBotInGuild(ctx_, FakeDiscord::kOtherToken, FakeDiscord::kGuild));
  EXPECT_FALSE(Client().IsBotInGuild(ctx_, kGood, "unknown"));
}

TEST(DiscordPaths, SegmentsAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"123", "123"},
      {"name:id", "name:id"},
      {"@me", "@me"},
      {"a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe"},
      {"x y#z%", "x%20y%23z%25"},
      {"é", "%C3%A9"},
      {"../guilds", "..%2Fguilds"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapePathSegment(in), want) << in;
  // A guild id that tries to leave its segment stays inside it.
  FakeDiscord discord;
  DiscordClient client(DiscordOptions{.api_url = discord.URL()});
  EXPECT_FALSE(client.GetGuildRoles(Context::Background(), kGood, "g1/channels?x=1;"));
  ASSERT_FALSE(discord.Requests().empty());
  EXPECT_EQ(discord.Requests().back().target, "/api/v10/guilds/g1%2Fchannels%3Fx=1%3B/roles");
}

// An id of "." or ".." would be a dot segment of the address, which the HTTP client resolves:
// deleting message ".." of a channel would ask Discord to delete the channel itself. Such an id
// is refused before anything is sent.
TEST(DiscordPaths, DotSegmentIdsAreRefusedUnsent) {
  FakeDiscord discord;
  discord.Http().Route("DELETE /api/v10/channels/{channel}", FakeResponse{.status = 200});
  DiscordClient client(DiscordOptions{.api_url = discord.URL()});
  const Context ctx = Context::Background();
  for (const char* dots : {".", ".."}) {
    EXPECT_FALSE(client.DeleteChannelMessage(ctx, kGood, FakeDiscord::kGeneral, dots)) << dots;
    EXPECT_FALSE(client.AddReaction(ctx, kGood, FakeDiscord::kGeneral, dots, "wave:e3")) << dots;
    EXPECT_FALSE(client.AddReaction(ctx, kGood, FakeDiscord::kGeneral, "1", dots)) << dots;
    EXPECT_FALSE(client.IsBotInGuild(ctx, kGood, dots)) << dots;
    EXPECT_FALSE(client.GetGuildChannels(ctx, kGood, dots)) << dots;
    auto sent = client.SendChannelMessage(ctx, kGood, dots, base::Json{{"content", "hi"}});
    EXPECT_FALSE(sent.ok) << dots;
    EXPECT_FALSE(sent.error.empty()) << dots;
  }
  EXPECT_TRUE(discord.Requests().empty()) << discord.Requests().front().target;
  // Dots inside an id are only characters of it.
  EXPECT_TRUE(client.DeleteChannelMessage(ctx, kGood, FakeDiscord::kGeneral, "..."));
  ASSERT_EQ(discord.Requests().size(), 1u);
  EXPECT_EQ(discord.Requests().back().target, "/api/v10/channels/c-general/messages/...");
}

TEST(DiscordLimits, NoRedirectsCappedRepliesAndAWholeExchangeLimit) {
  kv::testing::FakeHttpServer elsewhere;
  elsewhere.Route("GET /api/v10/users/@me", FakeResponse::Json({{"id", "stolen"}}));
  kv::testing::FakeHttpServer discord;
  discord.Route("GET /api/v10/users/@me",
                FakeResponse{.status = 302,
                             .headers = {{"Location", elsewhere.URL() + "/api/v10/users/@me"}}});
  discord.Route("GET /api/v10/guilds/big/roles",
                FakeResponse{.status = 200, .body = "[" + std::string(4096, ' ') + "]"});
  // Answers only once the test has seen the client give up (or after 30 s).
  auto released = std::make_shared<std::atomic<bool>>(false);
  discord.Route("GET /api/v10/guilds/slow/roles", [released](net::Request&) {
    for (int i = 0; i < 3000 && !*released; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return FakeResponse::Json(base::Json::array());
  });
  DiscordClient client(DiscordOptions{.api_url = discord.URL() + "/api/v10/",
                                      .exchange_limit = std::chrono::milliseconds(300),
                                      .max_reply_bytes = 1024});
  const Context ctx = Context::Background();
  auto id = client.ResolveBotIdentity(ctx, kGood);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().What(), "Discord returned 302 Found while validating the token");
  EXPECT_EQ(elsewhere.Count("/api/v10/users/@me"), 0);
  auto big = client.GetGuildRoles(ctx, kGood, "big");
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), net::ErrBodyTooLarge)) << big.error().What();
  auto slow = client.GetGuildRoles(ctx, kGood, "slow");
  *released = true;
  ASSERT_FALSE(slow);
  EXPECT_EQ(net::FailureOf(slow.error()), net::TransportFailure::kTimeout) << slow.error().What();
}

}  // namespace
}  // namespace kv::bot
