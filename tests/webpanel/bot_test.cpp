// A Discord bot server's routes against the fake account API and the fake Discord.
#include <gtest/gtest.h>

#include <filesystem>

#include "bot/installer.h"
#include "bot/runtime_script.h"
#include "bot/toolchain.h"
#include "support/archive_writer.h"
#include "support/fake_discord.h"
#include "support/temp_config.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::FakeDiscord;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// Method and path below /api/server/{id}/ of each bot route. The access test walks this table, so
// a new route is covered by adding a row.
const char* const kBotRoutes[][2] = {
    {"GET", "bot/data?guildId=g1"}, {"GET", "bot/in-guild?guildId=g1"},
    {"GET", "bot/config"},          {"POST", "bot/config"},
    {"GET", "bot/state"},           {"POST", "bot/send"},
    {"POST", "bot/react"},          {"POST", "bot/delete-message"},
};

// Server 31 is a bot with its runtime and the good token, 32 a bot (its slug written
// DiscordBot) never installed: no runtime, no token; 11 stays a Bedrock server. The friend
// holds every share permission on 31.
class BotRoutesTest : public PanelTest {
 protected:
  // Calls HostTest::SetUp directly, because the panel is built here with the fake Discord's
  // address. The account's servers and shares are set before the panel starts.
  void SetUp() override {
    HostTest::SetUp();
    // Builds a server record with the given slug. The spelling is a parameter because 31 and 32
    // differ in it.
    auto bot = [&](std::int64_t id, const std::string& slug) {
      auto s = ServerJson(id, "Bot " + std::to_string(id), kThisDevice, Folder(id));
      s["game_slug"] = slug;
      s["port"] = 0;
      return s;
    };
    fs::create_directories(Folder(31));
    fs::create_directories(Folder(32));
    // Only 31 gets the runtime and a token. Server 32 keeps an empty folder, which the
    // installation test fills and the missing-token checks rely on.
    WriteAll(Folder(31) + "/bot.js", std::string(bot::BotRuntimeScript()));
    ASSERT_TRUE(bot::WriteBotToken(Folder(31), FakeDiscord::kGoodToken));
    // Server 11 is listed again next to the bots, so that a server of another game is at hand for
    // the refusals.
    api_.SetServers(kOwner, Json::array({ServerJson(11, "Alpha", kThisDevice, Folder(11)),
                                         bot(31, "discordbot"), bot(32, "DiscordBot")}));
    api_.SetShares(31, Json::array({Share(kFriendID, {1, 1, 1, 1, 1, 1, 1})}));
    // With this address, the panel's Discord calls end at discord_, where they can be counted and
    // inspected.
    panel_ = std::make_unique<Service>(
        *host_, 0, Service::Options{.create = {.discord_api_url = discord_.URL()}});
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    ASSERT_TRUE(panel_->StartWithListener(std::move(*l)).has_value());
  }

  static std::string Path(std::int64_t id, const std::string& rest) {
    return "/api/server/" + std::to_string(id) + "/" + rest;
  }
  // Posts a JSON body to the send route, for server 31 unless told otherwise. Tests of malformed
  // bodies post raw text instead.
  Reply Send(Browser& b, const Json& body, std::int64_t id = 31) {
    return b.Post(Path(id, "bot/send"), base::DumpJson(body));
  }
  // Counts every request since the fixture was built, so a test compares it with an earlier value
  // to see what one step cost.
  int DiscordCalls() const { return static_cast<int>(discord_.Requests().size()); }

  // config_ is inherited and therefore already constructed when its root is used here. Both
  // members also exist before SetUp runs, which needs the fake Discord's URL.
  bot::testing::FakeToolchain tools_{config_.Root(), {}};
  FakeDiscord discord_;
};

TEST_F(BotRoutesTest, OwnerOnlyAndBotServersOnly) {
  Browser anonymous = NewBrowser();
  Browser friend_ = Friend();
  auto owner = Owner();
  // Each route is tried by three callers, and the statuses tell the reasons apart: 401 for not
  // signed in, 403 for a friend despite every share permission, 400 for the owner on a server that
  // is no bot.
  for (auto [method, rest] : kBotRoutes) {
    EXPECT_EQ(anonymous.Call(method, Path(31, rest), "{}").status, 401) << rest;
    auto r = friend_.Call(method, Path(31, rest), "{}");
    EXPECT_EQ(r.status, 403) << rest;
    EXPECT_EQ(r.Error(), "Owner only.") << rest;
    r = owner.Call(method, Path(11, rest), "{}");
    EXPECT_EQ(r.status, 400) << rest;
    EXPECT_EQ(r.Error(), "Not a Discord bot server.") << rest;
  }
  // None of the refused requests reached Discord, not even those that would only read.
  EXPECT_EQ(DiscordCalls(), 0);
  // A slug written DiscordBot is a bot.
  EXPECT_EQ(owner.Get(Path(32, "bot/config")).status, 200);
}

// The token file is the owner's like every bot route: a shared user with the files permission
// sees it listed and reaches no byte of it, through no route.
TEST_F(BotRoutesTest, TheTokenFileIsTheOwnersOnTheFileRoutes) {
  const std::string env = Folder(31) + "/.env";
  const std::string token = ReadAll(env);
  ASSERT_NE(token.find(FakeDiscord::kGoodToken), std::string::npos);
  // The archive carries a .env of its own, so extracting it would replace the token file without
  // the request ever naming that file.
  kv::testing::WriteArchive(Folder(31) + "/drop.zip", kv::testing::ArchiveFormat::kZip,
                            {{.name = ".env", .data = "DISCORD_TOKEN=theirs\n"}});
  Browser f = Friend();
  auto files = [](const std::string& op) { return Path(31, "files/" + op); };
  auto list = f.Get(Path(31, "files?path=/"));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"name\":\".env\""), std::string::npos) << list.body;
  // The friend's files permission does work on an ordinary file. The refusals below therefore come
  // from the token file and not from a missing permission.
  EXPECT_EQ(f.Get(files("read?path=/bot.js")).status, 200);

  struct Case {
    std::string method, path, body;
  };
  // The cases reach the file in different ways: under other spellings such as "/./.env", inside a
  // folder or batch that contains it, as the source of a move or copy, and as the target of a
  // write, rename, copy or upload. Checking only the literal path would miss several of them.
  const Case cases[] = {
      {"GET", files("read?path=.env"), ""},
      {"GET", files("read?path=/./.env"), ""},
      {"GET", files("download?path=/.env"), ""},
      {"GET", files("download-folder?path=/"), ""},
      {"POST", files("download-batch"), R"({"paths":["/bot.js","/.env"]})"},
      {"POST", files("archive"), R"({"path":"/"})"},
      {"POST", files("archive-batch"), R"({"paths":["/.env"],"directory":"/"})"},
      {"POST", files("write"), R"({"path":"/.env","content":"DISCORD_TOKEN=theirs"})"},
      {"POST", files("rename"), R"({"from":"/.env","to":"/token.txt"})"},
      {"POST", files("rename"), R"({"from":"/bot.js","to":"/.env"})"},
      {"POST", files("copy"), R"({"from":"/.env","to":"/token.txt"})"},
      {"POST", files("copy"), R"({"from":"/","to":"/copied"})"},
      {"POST", files("copy"), R"({"from":"/bot.js","to":"/.env"})"},
      {"POST", files("delete"), R"({"path":"/.env"})"},
      {"POST", files("upload?path=/&rel=.env"), "DISCORD_TOKEN=theirs"},
  };
  for (const auto& c : cases) {
    auto r = f.Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403) << c.path << " " << c.body << " " << r.body;
    // The status alone is not enough: an error text or partial output must not carry the token
    // either.
    EXPECT_EQ(r.body.find(FakeDiscord::kGoodToken), std::string::npos) << c.path;
  }
  auto x = f.Post(files("extract"), R"({"path":"/drop.zip"})");
  // Extraction only has to fail, and the status is left open. What counts is that the file still
  // holds the old token.
  EXPECT_NE(x.status, 200) << x.body;
  EXPECT_EQ(ReadAll(env), token);
  EXPECT_FALSE(fs::exists(Folder(31) + "/token.txt"));
  // Neither the rename and copy to another name nor the copy of the whole folder left a duplicate
  // that could be read afterwards.
  EXPECT_FALSE(fs::exists(Folder(31) + "/copied"));

  // The owner's file manager is unchanged.
  Browser owner = Owner();
  auto mine = owner.Get(files("read?path=/.env"));
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_NE(mine.body.find(FakeDiscord::kGoodToken), std::string::npos);
  // Comes last because it really overwrites the token: for the owner the archive's .env takes the
  // place of the old one.
  EXPECT_EQ(owner.Post(files("extract"), R"({"path":"/drop.zip"})").status, 200);
  EXPECT_EQ(ReadAll(env), "DISCORD_TOKEN=theirs\n");
}

// Server 32 starts with an empty folder. Its first bot request is answered right away, and the
// files arrive afterwards.
TEST_F(BotRoutesTest, TheFirstRequestBringsAnOldFolderUpToDateOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "the bot's packages are installed with npm, which Wine lacks";
#else
  auto owner = Owner();
  ASSERT_EQ(owner.Get(Path(32, "bot/state")).status, 200);
  // The installed package is the signal to wait for. The checks that follow run without waiting,
  // so they rely on the script, manifest and start file being in place by then.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Folder(32) + "/node_modules/discord.js"); }));
  EXPECT_EQ(ReadAll(Folder(32) + "/bot.js"), std::string(bot::BotRuntimeScript()));
  EXPECT_EQ(ReadAll(Folder(32) + "/package.json"), bot::PackageManifest());
  EXPECT_TRUE(fs::exists(Folder(32) + "/start.sh"));
  // Later requests of this process leave the folder alone.
  fs::remove(Folder(32) + "/start.sh");
  ASSERT_EQ(owner.Get(Path(32, "bot/config")).status, 200);
  // That something does not happen can't be waited for, so the test gives a second installation
  // some time to show itself. The removed start.sh would then be back.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(Folder(32) + "/start.sh"));
#endif
}

// Counts Discord's requests to see when the cache answers. The cache has to tell apart both the
// guild and the token.
TEST_F(BotRoutesTest, GuildDataIsCachedPerTokenAndGuild) {
  auto owner = Owner();
  // Without a guild id the reply has the usual shape with empty lists, and Discord is not asked.
  auto empty = owner.Get(Path(31, "bot/data")).Json();
  EXPECT_EQ(
      empty,
      (Json{{"channels", Json::array()}, {"roles", Json::array()}, {"emojis", Json::array()}}));
  EXPECT_EQ(DiscordCalls(), 0);

  // %20 is an encoded space. The id is trimmed, so the later request for plain "g1" finds the same
  // cache entry.
  auto r = owner.Get(Path(31, "bot/data?guildId=%20g1%20"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  ASSERT_EQ(j["channels"].size(), 6u);
  EXPECT_EQ(j["channels"][0], (Json{{"id", "c-general"}, {"name", "general"}, {"type", 0}}));
  EXPECT_EQ(j["roles"][0], (Json{{"id", "r-admin"}, {"name", "Admin"}, {"color", 0xe74c3c}}));
  // The token is the name and id joined by a colon, the form that the reaction tests send. The
  // picture's extension follows the animated flag: gif for e1, png for e3.
  EXPECT_EQ(j["emojis"],
            (Json::array({{{"id", "e1"},
                           {"name", "party"},
                           {"animated", true},
                           {"token", "party:e1"},
                           {"url", "https://cdn.discordapp.com/emojis/e1.gif?size=48"}},
                          {{"id", "e3"},
                           {"name", "wave"},
                           {"animated", false},
                           {"token", "wave:e3"},
                           {"url", "https://cdn.discordapp.com/emojis/e3.png?size=48"}}})));
  const int calls = DiscordCalls();
  // One look-up costs three requests. A second one for the same guild and token adds none, so the
  // count stays at 3.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(owner.Get(Path(31, "bot/data?guildId=g1")).Json(), j);
  EXPECT_EQ(DiscordCalls(), calls);

  // Another bot's token never gets this bot's guild from the cache: it asks Discord, which
  // refuses it the guild.
  ASSERT_TRUE(bot::WriteBotToken(Folder(31), FakeDiscord::kOtherToken));
  EXPECT_EQ(owner.Get(Path(31, "bot/data?guildId=g1")).Json(), empty);
  // The refused look-up costs three requests as well, which takes the count from 3 to 6. The
  // repeat below leaves it at 6.
  EXPECT_EQ(DiscordCalls(), calls + 3);
  // Failed look-ups are kept too, for the same minute.
  EXPECT_EQ(owner.Get(Path(31, "bot/data?guildId=g1")).Json(), empty);
  EXPECT_EQ(DiscordCalls(), calls + 3);
}

// An unknown guild, a missing id and a bot without a token all give a plain false and not an
// error, so a caller has just one shape to handle.
TEST_F(BotRoutesTest, InGuild) {
  auto owner = Owner();
  EXPECT_EQ(owner.Get(Path(31, "bot/in-guild?guildId=g1")).Json(), (Json{{"inGuild", true}}));
  EXPECT_EQ(owner.Get(Path(31, "bot/in-guild?guildId=g2")).Json(), (Json{{"inGuild", false}}));
  EXPECT_EQ(owner.Get(Path(31, "bot/in-guild")).Json(), (Json{{"inGuild", false}}));
  EXPECT_EQ(owner.Get(Path(32, "bot/in-guild?guildId=g1")).Json(), (Json{{"inGuild", false}}));
}

TEST_F(BotRoutesTest, ConfigurationPartsAreReplacedWholeAndTheRestKept) {
  auto owner = Owner();
  const std::string file = Folder(31) + "/bot-config.json";
  // No configuration file exists yet, and the reply still holds both parts as empty objects.
  EXPECT_EQ(owner.Get(Path(31, "bot/config")).Json(),
            (Json{{"branding", Json::object()}, {"modules", Json::object()}}));
  // The file is written directly and without a version, to show below that saving adds one.
  WriteAll(file, R"({"branding":{"aboutMe":"hi"},"modules":{"welcome":{"enabled":false}}})");
  // Only modules is sent, so branding must survive. Within modules the sent value replaces the old
  // one as a whole instead of being merged.
  auto r = owner.Post(Path(31, "bot/config"),
                      R"({"modules":{"welcome":{"enabled":true,"channelId":"c-general"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (Json{{"ok", true}}));
  auto saved = base::ParseJson(ReadAll(file));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved,
            (Json{{"version", 1},
                  {"branding", {{"aboutMe", "hi"}}},
                  {"modules", {{"welcome", {{"enabled", true}, {"channelId", "c-general"}}}}}}));
  EXPECT_EQ(owner.Get(Path(31, "bot/config")).Json()["modules"]["welcome"]["channelId"],
            "c-general");

  // Nesting beyond a body's bounds is refused as it is read, never copied into the file.
  const std::string deep = R"({"branding":)" + std::string(30'000, '[') +
                           std::string(30'000, ']') + "}";
  // The first is no JSON, the next two are JSON but not objects, and the last is well-formed, with
  // arrays nested 30,000 deep, so only a limit on depth can refuse it.
  for (const std::string& bad : {std::string("not json"), std::string("[1]"), std::string("\"x\""),
                                 deep}) {
    r = owner.Post(Path(31, "bot/config"), bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 40);
    EXPECT_EQ(r.Error(), "Invalid config.") << bad.substr(0, 40);
  }
  // None of the refused bodies changed what was saved before.
  EXPECT_EQ(owner.Get(Path(31, "bot/config")).Json()["branding"], (Json{{"aboutMe", "hi"}}));
  // A configuration that cannot be written: the reply says why.
  fs::remove(file);
  // A directory with something in it now has the configuration's name, so no file can be written
  // or renamed to that place. The error's wording depends on the system, so the test only asks for
  // some text.
  fs::create_directories(file + "/in-the-way");
  r = owner.Post(Path(31, "bot/config"), R"({"branding":{}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.Error().empty());
}

TEST_F(BotRoutesTest, StateListsOpenGiveawaysSoonestFirst) {
  auto owner = Owner();
  // A bot that has not saved any state yet has an empty list, not an error.
  EXPECT_EQ(owner.Get(Path(31, "bot/state")).Json(), (Json{{"giveaways", Json::array()}}));
  const std::int64_t later = 4102444800000;  // 2100
  Json giveaway = {{"id", "a"},    {"messageId", "m"},   {"channelId", "c"},  {"prize", "A"},
                   {"winners", 1}, {"endAt", later + 5}, {"entrants", {"1"}}, {"ended", false}};
  // Copies the template and changes what matters for filtering and order: the id, the prize, the
  // end time and the ended flag.
  auto with = [&](const char* id, std::int64_t end, bool ended) {
    Json g = giveaway;
    g["id"] = id;
    g["prize"] = std::string("Prize ") + id;
    g["endAt"] = end;
    g["ended"] = ended;
    return g;
  };
  // The file order is late, ended, passed, first, second. "ended" drops out by its flag and
  // "passed" by its time, 1000 ms after the epoch. "first" and "second" end at the same moment and
  // keep their file order, and "late" follows because it ends 9 ms after them.
  WriteAll(
      Folder(31) + "/bot-state.json",
      base::DumpJson(Json{
          {"giveaways", Json::array({with("late", later + 9, false), with("ended", later, true),
                                     with("passed", 1000, false), with("first", later, false),
                                     with("second", later, false)})}}));
  auto r = owner.Get(Path(31, "bot/state"));
  ASSERT_EQ(r.status, 200);
  // Compares raw text up to the comma after the second id, because parsed JSON would not show the
  // key order. The entrants are sent as their number, 1, and not as the list of ids.
  EXPECT_EQ(
      r.body.substr(0, r.body.find(',', r.body.find("second")) + 1),
      R"({"giveaways":[{"id":"first","prize":"Prize first","winners":1,"endAt":4102444800000,)"
      R"("entrants":1,"channelId":"c","messageId":"m"},{"id":"second",)");
  auto list = r.Json()["giveaways"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["id"], "late");
}

TEST_F(BotRoutesTest, SendPostsComponentsAsReceivedAndReactions) {
  auto owner = Owner();
  // The body is valid, so the only reason to refuse is that server 32 has no token.
  auto r = Send(owner, {{"channelId", "c-general"}, {"message", {{"content", "x"}}}}, 32);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "Bot token not found.");
  // Apart from the first, which is no JSON, each body has a value of the wrong type. That includes
  // a list of reactions holding a number. All are refused as a whole before anything is sent.
  for (const char* bad : {"nope", "[]", R"({"channelId":5})", R"({"message":"text"})",
                          R"({"reactions":"🎉"})", R"({"reactions":[1]})"}) {
    r = owner.Post(Path(31, "bot/send"), bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.Error(), "Invalid request body.") << bad;
  }
  // A channel id made of spaces counts as missing once it is trimmed.
  r = Send(owner, {{"channelId", "  "}, {"message", {{"content", "x"}}}});
  EXPECT_EQ(r.Error(), "channelId required.");

  // The "extra" key stands for a field the panel does not know. It must reach Discord unchanged,
  // so components may not be rebuilt from known fields only.
  const Json row = Json::array({{{"type", 1},
                                 {"components", Json::array({{{"type", 2},
                                                              {"style", 1},
                                                              {"custom_id", "kv_ticket_open"},
                                                              {"label", "Open"},
                                                              {"extra", {{"kept", true}}}}})}}});
  const struct {
    Json components;
    bool posted;
  } cases[] = {{row, true}, {Json::object(), false}, {Json::array(), false}, {"text", false}};
  // Only the filled array is posted. An object, an empty array or a string is left out without an
  // error, and the message is still sent.
  for (const auto& c : cases) {
    r = Send(owner,
             {{"channelId", "c-general"},
              {"message", {{"type", "embed"}, {"content", "hi"}, {"embed", {{"title", "T"}}}}},
              {"components", c.components}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto posted = discord_.Messages("c-general").back();
    EXPECT_EQ(posted["id"], r.Json()["messageId"]);
    // The embed was sent without a color and is posted with 5793266.
    EXPECT_EQ(posted["embeds"], (Json::array({{{"title", "T"}, {"color", 5793266}}})));
    EXPECT_EQ(posted.contains("components"), c.posted) << c.components;
    if (c.posted) {
      EXPECT_EQ(posted["components"], row);
    }
  }

  // One reaction Discord does not know: the message stands and the reply is a success.
  r = Send(owner, {{"channelId", "c-general"},
                   {"message", {{"content", "react"}}},
                   {"reactions", {" 🎉 ", "", "nope:e9", "wave:e3"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.Json()["messageId"];
  EXPECT_EQ(r.Json(), (Json{{"ok", true}, {"messageId", id}}));
  // " 🎉 " is trimmed, the empty entry is skipped, and "nope:e9" is refused by Discord. The refusal
  // does not stop "wave:e3", which comes after it.
  EXPECT_EQ(discord_.Reactions(id), (std::vector<std::string>{"🎉", "wave:e3"}));

  r = Send(owner, {{"channelId", "c-refuse"}, {"message", {{"content", "x"}}}});
  // When the message itself is refused, the request does fail, with 502 and Discord's own text,
  // unlike a refused reaction.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Cannot send an empty message");
}

TEST_F(BotRoutesTest, ReactAndDeleteAnswerOkWhateverDiscordDid) {
  auto owner = Owner();
  auto sent = Send(owner, {{"channelId", "c-general"}, {"message", {{"content", "x"}}}});
  std::string id = sent.Json()["messageId"];
  auto react = [&](const std::string& emoji) {
    return owner.Post(
        Path(31, "bot/react"),
        base::DumpJson(Json{{"channelId", "c-general"}, {"messageId", id}, {"emoji", emoji}}));
  };
  // The emoji is trimmed before use. The unknown one after it gets the same reply, so only the
  // fake's list tells the two apart.
  EXPECT_EQ(react(" party:e1 ").Json(), (Json{{"ok", true}}));
  EXPECT_EQ(react("unknown:1").Json(), (Json{{"ok", true}}));
  EXPECT_EQ(discord_.Reactions(id), (std::vector<std::string>{"party:e1"}));
  // Discord's refusals are hidden here, but the panel's own checks are not: a channelId of the
  // wrong type and a missing token still give errors.
  for (const char* path : {"bot/react", "bot/delete-message"}) {
    auto r = owner.Post(Path(31, path), R"({"channelId":[]})");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.Error(), "Invalid request body.") << path;
    r = owner.Post(Path(32, path), "{}");
    EXPECT_EQ(r.Error(), "Bot token not found.") << path;
  }
  auto del = [&] {
    return owner.Post(Path(31, "bot/delete-message"),
                      base::DumpJson(Json{{"channelId", "c-general"}, {"messageId", id}}));
  };
  EXPECT_EQ(del().Json(), (Json{{"ok", true}}));
  EXPECT_TRUE(discord_.Messages("c-general").empty());
  // The message is already gone, so Discord has nothing to delete, and the reply is the same as
  // the first time.
  EXPECT_EQ(del().Json(), (Json{{"ok", true}}));
}

}  // namespace
}  // namespace kv::webpanel::testing
