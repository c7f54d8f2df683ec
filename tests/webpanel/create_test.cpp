// Creating a server from the browser: the dialog's questions and the streamed create request,
// against the fake account API, a fake download host and a fake Discord API.
#include "webpanel/detail/create.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>

#include "bot/installer.h"
#include "bot/toolchain.h"
#include "install/install.h"
#include "install/settings.h"
#include "support/fake_download_host.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Builds one catalogue entry. `extra` is merged last, so it can add fields and also replace the
// defaults: `{"platform_windows", 0}` overrides the 1 that is set here for every game.
Json game(std::int64_t id, const std::string& slug, Json extra = Json::object()) {
  Json g = {{"id", id}, {"name", "Game " + slug}, {"slug", slug}, {"platform_windows", 1}};
  g.update(extra);
  return g;
}

// Every line of an ndjson body.
std::vector<Json> lines(const std::string& body) {
  // Splits at each line feed. A last line without one still counts, and a body that ends with one
  // gives no empty entry: for "a\nb\n" `start` reaches 4, the body's size, and the loop stops.
  std::vector<Json> out;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    auto j = base::ParseJson(body.substr(start, end - start));
    // A line that is no JSON stays in the list as a plain string, so the number and the positions
    // of the lines around it still hold for the tests that index them.
    out.push_back(j ? *j : Json("unparsable"));
    start = end + 1;
  }
  return out;
}

class CreateTest : public PanelTest {
 protected:
  void SetUp() override {
    // Set before the panel's threads run: the bot's toolchain goes under it.
    local_.Set("LOCALAPPDATA", config_.Root() + "/local");
    // Only the host's set-up is run here, because the panel is made further down with options of
    // its own.
    HostTest::SetUp();
    // Entries differ for a reason. 8 and 9 tie on both `is_new` and `order`, 4 lacks Windows
    // support, 6 has no installer, and 2, 3 and 4 show how default ports are replaced or filled
    // in. Id 11 must stay unused: ChecksRefuseBeforeAnythingIsInstalled sends it.
    api_.SetGames(Json::array({
        game(1, "minecraft", {{"default_port", 25565}}),
        game(2, "webserver", {{"default_port", 80}}),
        game(3, "minecraft_bedrock"),
        game(4, "terraria", {{"platform_windows", 0}, {"platform_linux", 1}}),
        game(5, "ark_ascended"),
        game(6, "notagame"),
        game(7, "cs2", {{"popular", 1}}),
        game(8, "valheim", {{"is_new", 1}, {"order", 5}}),
        game(9, "rust", {{"is_new", 1}, {"order", 5}}),
        game(10, "discordbot", {{"platform_windows", 0}}),
    }));
    // Accepts exactly one token, without blanks around it. Tests that send " good-token "
    // therefore also prove that the panel trims it before asking Discord.
    discord_.Route("GET /users/@me", [this](net::Request& req) {
      if (req.Header("Authorization") != "Bot good-token") {
        return kv::testing::FakeResponse::Json({{"message", "401: Unauthorized"}}, 401);
      }
      return kv::testing::FakeResponse::Json(
          {{"id", "4242"}, {"username", "Helper"}, {"discriminator", "0007"}, {"avatar", "ab"}});
    });
    // The bot is in guild g2 only. The guild test gives the account g1 as well, so that one guild
    // is left without the bot.
    discord_.Route("GET /users/@me/guilds",
                   kv::testing::FakeResponse::Json(Json::array({{{"id", "g2"}, {"name", "Two"}}})));
    // The modpack catalogue is down; its error names its address.
    modrinth_.Route("GET /v2/search", kv::testing::FakeResponse::Json({{"error", "down"}}, 503));
    // Each address used by the installer points at a local fake, so a create fetches its files
    // from there.
    install::Settings s;
    s.mojang_meta_url = downloads_.Mojang().URL();
    s.modrinth_api_url = modrinth_.URL();
    s.curseforge_api_key.clear();
    // The installer and the panel's own token preview each take the Discord address separately;
    // both have to name the fake. The log callback locks because panel threads call it while the
    // test thread reads `log_`.
    panel_ = std::make_unique<Service>(
        *host_, 0,
        Service::Options{.create = {.installer = std::make_shared<install::Installer>(
                                        s, bot::DiscordBotInstaller({.api_url = discord_.URL()})),
                                    .discord_api_url = discord_.URL(),
                                    .log = [this](const std::string& line) {
                                      std::lock_guard lk(log_mu_);
                                      log_.push_back(line);
                                    }}});
    // Port 0 lets the system pick a free port; the tests learn it from `panel_->Port()`.
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    ASSERT_TRUE(panel_->StartWithListener(std::move(*l)).has_value());
    // An existing, empty parent for the servers the tests create. It has to exist, because only
    // one missing level above a server's folder is accepted.
    base_ = config_.Root() + "/created";
    fs::create_directories(base_);
  }

  // A vanilla Minecraft create request into `path`.
  Json minecraft(const std::string& name, const std::string& path, bool explicit_path = false) {
    // The slug is capitalised on purpose: the stored server must come out as "minecraft".
    // `explicit_path` decides what an occupied folder means: false lets the panel choose a
    // suffixed name, true makes it refuse.
    return {{"gameId", 1},
            {"slug", "Minecraft"},
            {"name", name},
            {"path", path},
            {"pathExplicit", explicit_path},
            {"port", 25565},
            {"loader", "vanilla"},
            {"version", "1.21.4"}};
  }

  // The servers a create has registered, as copies. The fixture's own servers have small ids (11
  // to 14, and 20 and 21 in the guild test), while the fake API numbers new ones from 1000, so the
  // id tells them apart.
  std::vector<Json> accountServers() {
    auto a = api_.Account(kOwner);
    std::vector<Json> out;
    for (const auto& s : a->servers) {
      if (s.value("id", 0) >= 1000) out.push_back(s);
    }
    return out;
  }

  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<std::string> logged() {
    std::lock_guard lk(log_mu_);
    return log_;
  }

  kv::testing::FakeDownloadHost downloads_;
  kv::testing::FakeHttpServer discord_;
  kv::testing::FakeHttpServer modrinth_;
  // Guards `log_`, which the panel's log callback appends to.
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::string base_;
  kv::testing::ScopedEnv local_;
};

TEST_F(CreateTest, EveryCreateRouteServesTheSignedInOwnerOnly) {
  // A route added to the create dialog belongs in this table too, or its access rule goes
  // untested.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/create/games"},        {"GET", "/api/create/versions"},
      {"GET", "/api/create/modpacks"},     {"GET", "/api/create/suggest-path"},
      {"GET", "/api/create/browse"},       {"POST", "/api/create/import-preview"},
      {"POST", "/api/create/discord-bot"}, {"POST", "/api/create/server"},
      {"GET", "/api/create/suggest-port"}, {"GET", "/api/create/check-folder"},
  };
  Browser anonymous(panel_->Port());
  Browser friend_(panel_->Port());
  ASSERT_EQ(friend_.Login(kFriend, "friend-pw").status, 200);
  // The body "{}" would fail the checks of several routes. Getting 401 and 403 instead shows that
  // the caller is judged before the request's contents.
  for (auto [method, path] : routes) {
    auto r = anonymous.Call(method, path, "{}");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.Error(), "Not authenticated.") << path;
    r = friend_.Call(method, path, "{}");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.Error(), "Owner only.") << path;
  }
  // A huge body is refused before it is held.
  auto owner = Owner();
  // 200 KiB of blanks from the signed-in owner: with the access check passed, only the size is
  // left to refuse.
  auto r = owner.Post("/api/create/server", std::string(200 * 1024, ' '));
  EXPECT_EQ(r.status, 413);
}

TEST_F(CreateTest, GamesAreSortedFilteredAndCarded) {
  // Sets what `discordConnected` reports at the end of this test.
  api_.UpdateAccount(kOwner, [](kv::testing::FakeAccount& a) {
    a.discord_status = {{"connected", true}};
  });
  auto owner = Owner();
  auto r = owner.Get("/api/create/games");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  std::vector<std::string> slugs;
  for (const auto& c : j["games"]) slugs.push_back(c["slug"]);
  // New first (equal ones keep the catalogue's order), then popular, then the rest; a game
  // without an installer gets no card.
  EXPECT_EQ(slugs, (std::vector<std::string>{"valheim", "rust", "cs2", "minecraft", "webserver",
                                             "minecraft_bedrock", "terraria", "ark_ascended",
                                             "discordbot"}));
  // Indexed by slug, so the checks below don't depend on the order that was tested above.
  std::map<std::string, Json> cards;
  for (const auto& c : j["games"]) cards[c["slug"]] = c;
  // The catalogue says 80 for the web server, yet the card offers 8080. Bedrock and Terraria have
  // no port in the catalogue: the first gets its own default of 19132, the second the general
  // 25565.
  EXPECT_EQ(cards["webserver"]["defaultPort"], 8080);
  EXPECT_EQ(cards["minecraft_bedrock"]["defaultPort"], 19132);
  EXPECT_EQ(cards["terraria"]["defaultPort"], 25565);
  EXPECT_EQ(cards["minecraft"]["isMinecraft"], true);
  // The panel reports "windows" as its system below, and Terraria's entry has `platform_windows`
  // 0. The card is still listed, only marked as unavailable.
  EXPECT_EQ(cards["terraria"]["available"], false);
  EXPECT_EQ(cards["cs2"]["available"], true);
  EXPECT_EQ(cards["cs2"]["isSteam"], true);
  EXPECT_EQ(cards["ark_ascended"]["isSteam"], false);
  EXPECT_EQ(j["loaders"].size(), 6u);
  EXPECT_EQ(j["frameworks"][0]["icon"], "/assets/web-frameworks/php.svg");
  EXPECT_EQ(j["os"], "windows");
  EXPECT_EQ(j["discordConnected"], true);
  EXPECT_EQ(j["nativeFolderPicker"], false);
}

TEST_F(CreateTest, VersionsListPreReleasesOnlyForOne) {
  auto owner = Owner();
  // Tells whether the version list for `query` holds `v`. The status is checked here as well, so a
  // failed request can't pass for a version that is merely absent.
  auto has = [&](const std::string& query, const std::string& v) {
    auto r = owner.Get("/api/create/versions" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.Json();
    for (const auto& item : j["versions"]) {
      if (item["value"] == v) return true;
    }
    return false;
  };
  // Only the exact value "1" turns pre-releases on; "true" leaves them out.
  EXPECT_TRUE(has("?prerelease=1", "25w02a"));
  EXPECT_FALSE(has("?prerelease=true", "25w02a"));
  // The loader decodes to " VANILLA ": blanks around it and its case don't matter.
  EXPECT_TRUE(has("?loader=%20VANILLA%20", "1.21.4"));
}

TEST_F(CreateTest, SuggestPathTakesTheFirstFreeFolder) {
  auto owner = Owner();
  // The leaf is the lower-cased slug with "-server" added, so "Terraria" gives "terraria-server".
  // Once that folder exists the next suggestion ends in "-2".
  auto r = owner.Get("/api/create/suggest-path?parent=" + base_ + "&slug=Terraria");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(NormalPath(r.Json()["path"]), NormalPath(base_ + "/terraria-server"));
  EXPECT_EQ(r.Json()["leaf"], "terraria-server");
  fs::create_directories(base_ + "/terraria-server");
  r = owner.Get("/api/create/suggest-path?parent=" + base_ + "&slug=Terraria");
  EXPECT_EQ(NormalPath(r.Json()["path"]), NormalPath(base_ + "/terraria-server-2"));
  EXPECT_EQ(r.Json()["leaf"], "terraria-server-2");
  EXPECT_FALSE(fs::exists(base_ + "/terraria-server-2"));  // nothing is made
  // With neither parameter the slug falls back to "server", hence the doubled "server-server", and
  // the parent to the default install folder.
  r = owner.Get("/api/create/suggest-path");
  EXPECT_EQ(r.Json()["parent"], install::DefaultInstallBase("server"));
  EXPECT_EQ(r.Json()["leaf"], "server-server");
}

// Servers 11, 12 and 14 are Bedrock servers of this PC on 19132 (13 is another device's).
TEST_F(CreateTest, SuggestPortSkipsThePortsOfThisPCsServers) {
  auto owner = Owner();
  auto r = owner.Get("/api/create/suggest-port?slug=minecraft_bedrock&port=19132");
  ASSERT_EQ(r.status, 200);
  // 19133 is the IPv6 side of the Bedrock servers on 19132.
  EXPECT_EQ(r.Json()["port"], 19134);
  EXPECT_EQ(r.Json()["requested"], 19132);
  // `takenBy` names the server on the requested port, not one met later in the search. It is empty
  // when the requested port itself is free, as for 25565 below.
  EXPECT_EQ(r.Json()["takenBy"], "Alpha");
  r = owner.Get("/api/create/suggest-port?port=25565");
  EXPECT_EQ(r.Json()["port"], 25565);
  EXPECT_EQ(r.Json()["takenBy"], "");
  // Empty, below the range, above it, and not a number: all four get the same sentence.
  for (const char* bad : {"", "0", "70000", "x"}) {
    r = owner.Get(std::string("/api/create/suggest-port?port=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.Error(), "Enter a valid port (1-65535).");
  }
}

TEST_F(CreateTest, SuggestFreePortRules) {
  auto server = [](const char* name, const char* slug, int port) {
    api::Server s;
    s.name = name;
    s.game_slug = slug;
    s.port = port;
    return s;
  };
  struct Case {
    std::vector<api::Server> servers;
    int wanted, port;
    std::string taken_by;
  };
  // In the third case 25565 belongs to A and 25566 to B, so the search ends at 25567 but still
  // reports A, the holder of the wanted port. The fourth shows that a plain Minecraft server
  // doesn't block the port after its own, as a Bedrock one does. In the last there is nothing
  // above 65535, so the search turns downwards to 65534.
  const Case cases[] = {
      {{}, 19132, 19132, ""},
      {{server("A", "minecraft_bedrock", 19132)}, 19132, 19134, "A"},
      {{server("A", "minecraft", 25565), server("B", "minecraft", 25566)}, 25565, 25567, "A"},
      {{server("A", "minecraft", 25565)}, 25566, 25566, ""},
      {{server("A", "terraria", 65535)}, 65535, 65534, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto got = detail::suggestFreePort(c.servers, c.wanted);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.taken_by, c.taken_by);
  }
}

TEST_F(CreateTest, CheckFolderRefusesWhatTheCreateWouldRefuse) {
  fs::create_directories(base_ + "/full");
  kv::testing::WriteAll(base_ + "/full/world.dat", "x");
  fs::create_directories(base_ + "/empty");
  auto owner = Owner();
  // One missing parent is allowed: "new/deeper" lacks "new", but the folder above that exists.
  // "no/such/deep" lacks two levels and is refused. An existing folder is fine as long as it is
  // empty.
  const std::pair<std::string, std::string> cases[] = {
      {base_ + "/full",
       "That folder already exists and isn't empty. Pick an empty folder or a "
       "different name."},
      {base_ + "/empty", ""},
      {base_ + "/new", ""},
      {base_ + "/new/deeper", ""},
      {base_ + "/no/such/deep", "The parent folder doesn't exist."},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto r = owner.Get("/api/create/check-folder?path=" + path);
    ASSERT_EQ(r.status, 200);
    // An empty `want` stands for an accepted folder, so `ok` must be true exactly then.
    EXPECT_EQ(r.Json()["ok"], want.empty());
    if (!want.empty()) {
      EXPECT_EQ(r.Json()["error"], want);
    }
  }
  EXPECT_FALSE(fs::exists(base_ + "/new"));  // nothing is made
  EXPECT_EQ(owner.Get("/api/create/check-folder").status, 400);
}

TEST_F(CreateTest, AModpackSearchFailureIsShortAndItsDetailLogged) {
  auto owner = Owner();
  auto r = owner.Get("/api/create/modpacks?q=sky");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Modpacks can't be searched right now. Try again in a moment.");
  // The browser gets a fixed sentence, while the upstream status 503 appears only in the log. The
  // size is asserted first, since `log[0]` needs an entry.
  auto log = logged();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("modpack search: ")) << log[0];
  EXPECT_NE(log[0].find("503"), std::string::npos) << log[0];
}

TEST_F(CreateTest, BrowseListsSubFoldersOnly) {
  // "b" is made before "A", yet "A" has to be listed first. ".git" and the plain file below must
  // not appear, which leaves two entries.
  for (const char* d : {"b", "A", ".git"}) fs::create_directories(base_ + "/" + d);
  kv::testing::WriteAll(base_ + "/file.txt", "x");
  auto owner = Owner();
  auto r = owner.Get("/api/create/browse?path=" + base_);
  ASSERT_EQ(r.status, 200);
  auto j = r.Json();
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["name"], "A");
  EXPECT_EQ(NormalPath(j["entries"][1]["path"]), NormalPath(base_ + "/b"));
  EXPECT_EQ(j["parent"], config_.Root());
  EXPECT_EQ(j["isRoot"], false);
  EXPECT_FALSE(j.contains("home"));

  // A path that exists but is a file is answered like a folder that doesn't exist.
  r = owner.Get("/api/create/browse?path=" + base_ + "/file.txt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "Folder not found.");

  // Without a path the answer is the starting view: it has no parent to go up to, and it alone is
  // checked to carry `home`.
  j = owner.Get("/api/create/browse").Json();
  EXPECT_EQ(j["isRoot"], true);
  EXPECT_TRUE(j["parent"].is_null());
  EXPECT_TRUE(j.contains("home"));
  EXPECT_FALSE(j["entries"].empty());

  j = owner.Get("/api/create/browse?path=/").Json();
  EXPECT_TRUE(j["parent"].is_null());
}

TEST_F(CreateTest, DriveRoots) {
  // A root is one letter and a colon, followed by nothing or by slashes of either kind, even
  // doubled. The check looks at the text alone, so the cases hold on every system the tests run
  // on.
  const std::pair<const char*, bool> cases[] = {
      {"C:", true},         {"C:\\", true}, {"c:/", true}, {"C:\\\\", true},
      {"C:\\Games", false}, {"/", false},   {"", false},   {"CD:", false}};
  for (auto [path, want] : cases) EXPECT_EQ(detail::isDriveRoot(path), want) << path;
}

TEST_F(CreateTest, ImportPreviewOnlyForFXServerGames) {
  auto owner = Owner();
  auto r = owner.Post("/api/create/import-preview", R"({"slug":"minecraft","path":"/x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "Importing isn't available for this game yet.");
  // The key's case and the blanks around the value are both forgiven, so this request gets past
  // the game check. The folder is empty, so the preview itself fails, which is reported as `ok`
  // false in a 200 answer rather than as an error status.
  r = owner.Post("/api/create/import-preview",
                 base::DumpJson(base::Json{{"SLUG", " RedM "}, {"path", base_}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["ok"], false);
  EXPECT_FALSE(r.Json()["error"].get<std::string>().empty());
  // A slug of the wrong type makes the whole body invalid; it isn't treated as an unknown game.
  r = owner.Post("/api/create/import-preview", R"({"slug":5})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "Invalid request body.");
}

TEST_F(CreateTest, BotTokenPreview) {
  auto owner = Owner();
  // A body that can't be parsed gets the same answer as one without a token.
  auto r = owner.Post("/api/create/discord-bot", "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "bot token is required");
  r = owner.Post("/api/create/discord-bot", R"({"Token":"  good-token "})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The tag joins name and discriminator, and the picture's address is built from the id 4242 and
  // the avatar hash "ab" that the fake returned.
  EXPECT_EQ(r.Json(),
            (Json{{"id", "4242"},
                  {"name", "Helper"},
                  {"tag", "Helper#0007"},
                  {"avatar", "https://cdn.discordapp.com/avatars/4242/ab.png?size=128"}}));
  r = owner.Post("/api/create/discord-bot", R"({"token":"bad"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.Error().starts_with("invalid bot token.")) << r.Error();
}

TEST_F(CreateTest, GuildsOfABotServerMarkWhereTheBotIs) {
  std::string folder = Folder(20);
  fs::create_directories(folder);
  auto bot = ServerJson(20, "Bot", kThisDevice, folder);
  // Mixed case again: the route has to recognise the bot server whatever the case of its slug.
  bot["game_slug"] = "DiscordBot";
  auto plain = ServerJson(21, "Plain", kThisDevice, Folder(11));
  api_.UpdateAccount(kOwner, [&](kv::testing::FakeAccount& a) {
    a.servers.push_back(bot);
    a.servers.push_back(plain);
    a.discord_guilds = {{"connected", true},
                        {"guilds", Json::array({{{"id", "g1"}, {"name", "One"}},
                                                {{"id", "g2"}, {"name", "Two"}}})}};
  });
  // The panel's start-up may have read the server list before the two servers were added.
  ColdCatalogue();
  auto owner = Owner();
  EXPECT_EQ(owner.Get("/api/server/21/discord").Error(), "Not a Discord bot server.");
  // Without a token file no guild has the bot.
  auto j = owner.Get("/api/server/20/discord").Json();
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["appId"], "");
  EXPECT_EQ(j["guilds"][1]["botIn"], false);
  // The token stands on the second line, with blanks before the name and on both sides of the
  // value. The same route is asked again without a restart, so the file must be read anew for each
  // request.
  kv::testing::WriteAll(folder + "/.env", "OTHER=1\n  DISCORD_BOT_TOKEN= good-token \n");
  j = owner.Get("/api/server/20/discord").Json();
  EXPECT_EQ(j["appId"], "4242");
  EXPECT_EQ(j["guilds"][0]["botIn"], false);
  EXPECT_EQ(j["guilds"][1]["botIn"], true);
}

TEST_F(CreateTest, CreateStreamsProgressInstallsAndRegisters) {
  auto owner = Owner();
  auto r = owner.Post("/api/create/server",
                      base::DumpJson(minecraft("  Survival ", base_ + "/survival")));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(r.Header("X-Accel-Buffering"), "no");
  auto ls = lines(r.body);
  ASSERT_GE(ls.size(), 3u);
  // The name was sent as "  Survival "; it is already trimmed in the very first message.
  EXPECT_EQ(ls.front()["msg"], "Installing Survival\u2026");
  int done = 0;
  // Each comparison adds 0 or 1. Exactly one "done" line is allowed, and the check of the last
  // line below makes sure that it ends the stream.
  for (const auto& l : ls) done += l.value("type", "") == "done";
  EXPECT_EQ(done, 1);
  const auto& last = ls.back();
  ASSERT_EQ(last["type"], "done") << r.body;
  ASSERT_EQ(last["ok"], true) << r.body;
  EXPECT_EQ(last["name"], "Survival");
  std::int64_t id = last["serverId"];
  EXPECT_GE(id, 1000);
  EXPECT_TRUE(fs::exists(base_ + "/survival/server.jar"));
  auto registered = accountServers();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["path"], base_ + "/survival");
  EXPECT_EQ(registered[0]["device_id"], kThisDevice);
  EXPECT_EQ(registered[0]["game_version"], "1.21.4");
  // The panel knows the server at once, before its next catalogue load.
  auto stored = host_->ServerByID(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->game_slug, "minecraft");
}

TEST_F(CreateTest, ChecksRefuseBeforeAnythingIsInstalled) {
  fs::create_directories(base_ + "/full");
  kv::testing::WriteAll(base_ + "/full/x", "x");
  // Takes the base request by value, so each case starts from the same valid one and differs only
  // in the fields it names.
  auto with = [&](Json j, Json changes) {
    j.update(changes);
    return base::DumpJson(j);
  };
  const Json mc = minecraft("A", base_ + "/a");
  // Some cases also fix the order of the checks. Game 3 exists but is Bedrock, so with the
  // Minecraft slug it counts as unknown. Id 11 isn't in the catalogue at all, yet the answer is
  // about the key: the key is checked before the game is looked up. The line break in that key
  // would otherwise start a setting of its own in the server's configuration.
  const std::pair<std::string, std::string> cases[] = {
      {"[1,2]", "Invalid request body."},
      {with(mc, {{"port", "25565"}}), "Invalid request body."},
      {with(mc, {{"gameId", 0}}), "Game is required."},
      {with(mc, {{"slug", "notagame"}, {"gameId", 6}}),
       "This game can't be created from the panel."},
      {with(mc, {{"port", 70000}}), "Port must be between 1 and 65535."},
      {with(mc, {{"version", " "}}), "Pick a Minecraft version."},
      {with(mc, {{"path", base_ + "/no/such/deep"}}), "The parent folder doesn't exist."},
      {with(mc, {{"path", base_ + "/full"}, {"pathExplicit", true}}),
       "That folder already exists and isn't empty. Pick an empty folder or a different name."},
      {with(mc, {{"gameId", 3}}), "Unknown game."},
      {with(mc, {{"slug", "terraria"}, {"gameId", 4}, {"path", base_ + "/t"}}),
       "This game is not supported on this host's operating system."},
      {with(mc, {{"importExisting", true}}), "Importing isn't available for this game yet."},
      {with(mc, {{"slug", "fivem"},
                 {"gameId", 11},
                 {"path", base_ + "/fx"},
                 {"cfxKey", "key\nsv_hostname x"}}),
       "The Cfx.re server key may only hold letters, digits, \"-\" and \"_\"; copy it again "
       "from the Cfx.re portal."},
  };
  auto owner = Owner();
  for (const auto& [body, want] : cases) {
    // These refusals are ordinary 400 answers with an error body. The progress stream, which
    // answers 200, must not have begun yet.
    auto r = owner.Post("/api/create/server", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Error(), want) << body;
  }
  // A parent made by the checks and the reserved folder go again when a later check refuses.
  auto r = owner.Post("/api/create/server",
                      with(mc, {{"gameId", 3}, {"path", base_ + "/newparent/srv"}}));
  EXPECT_EQ(r.Error(), "Unknown game.");
  EXPECT_FALSE(fs::exists(base_ + "/newparent"));
  // Several of the refused requests above named this folder, so none of them may have left it
  // behind.
  EXPECT_FALSE(fs::exists(base_ + "/a"));
  EXPECT_FALSE(fs::exists(base_ + "/fx"));
  EXPECT_TRUE(accountServers().empty());
}

TEST_F(CreateTest, AnOccupiedAutomaticFolderGetsASuffix) {
  fs::create_directories(base_ + "/full");
  kv::testing::WriteAll(base_ + "/full/x", "x");
  auto owner = Owner();
  // `pathExplicit` is false here, which is what permits the suffix; with true the same folder is
  // refused, as the checks above show.
  auto r = owner.Post("/api/create/server", base::DumpJson(minecraft("Full", base_ + "/full")));
  auto ls = lines(r.body);
  ASSERT_EQ(ls.back()["ok"], true) << r.body;
  // The second message tells the user about the changed folder, straight after the opening one.
  EXPECT_EQ(ls[1]["msg"], "Installing into " + base_ + "/full-2");
  EXPECT_EQ(accountServers().at(0)["path"], base_ + "/full-2");
}

TEST_F(CreateTest, ConcurrentCreatesOfOneNameGetTwoFolders) {
  // Both requests pass their folder checks before either goes on.
  std::latch both(2);
  // The hook runs inside each request's catalogue call. The latch holds the first request there
  // until the second has arrived, so both have seen "twin" as free and the panel has to settle the
  // clash afterwards.
  api_.OnCall("GET /api/v1/games", [&](const net::Request&) {
    both.count_down();
    both.wait();
  });
  auto owner = Owner();
  auto body = base::DumpJson(minecraft("Twin", base_ + "/twin"));
  // Each request needs a thread of its own: sent one after the other from this thread, the first
  // would wait at the latch for a second that never starts.
  auto a = std::async(std::launch::async, [&] { return owner.Post("/api/create/server", body); });
  auto b = std::async(std::launch::async, [&] { return owner.Post("/api/create/server", body); });
  auto ra = lines(a.get().body), rb = lines(b.get().body);
  ASSERT_EQ(ra.back()["ok"], true);
  ASSERT_EQ(rb.back()["ok"], true);
  auto servers = accountServers();
  ASSERT_EQ(servers.size(), 2u);
  // Either request may win the plain name, so the paths are compared as a set.
  std::set<std::string> paths = {servers[0]["path"], servers[1]["path"]};
  EXPECT_EQ(paths, (std::set<std::string>{base_ + "/twin", base_ + "/twin-2"}));
  EXPECT_TRUE(fs::exists(base_ + "/twin/server.jar"));
  EXPECT_TRUE(fs::exists(base_ + "/twin-2/server.jar"));
}

TEST_F(CreateTest, ABrowserThatLeavesMidInstallStillGetsItsServer) {
  std::mutex mu;
  std::condition_variable cv;
  bool left = false;
  // The registration waits until the browser has gone.
  api_.OnCall("POST /api/v1/servers", [&](const net::Request&) {
    // The flag is tested under the lock, so a browser that left before this call is noticed too.
    // The time limit keeps the panel from hanging if the test fails before it sets the flag.
    std::unique_lock lock(mu);
    cv.wait_for(lock, kWait, [&] { return left; });
  });
  auto owner = Owner();
  std::string body = base::DumpJson(minecraft("Leaver", base_ + "/leaver"));
  // A bare socket is used because the test has to drop the connection in the middle of the answer,
  // which means reading it piece by piece.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect(
      {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(panel_->Port())});
  std::string req =
      "POST /api/create/server HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
      std::string(kSessionCookie) + "=" + owner.Cookie() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  boost::asio::write(sock, boost::asio::buffer(req));
  std::string got;
  char buf[4096];
  // Seeing the first progress message proves that the install is under way; closing earlier might
  // only cancel a request that hadn't begun. If the connection ends first, `read_some` throws, so
  // the loop can't spin.
  while (got.find("Installing Leaver") == std::string::npos) {
    auto n = sock.read_some(boost::asio::buffer(buf));
    got.append(buf, n);
  }
  sock.close();
  {
    // Setting the flag under the mutex keeps the change from falling between the hook's test and
    // its wait, where the wake-up would be lost.
    std::lock_guard lock(mu);
    left = true;
  }
  cv.notify_all();
  // The hook is released only now, so a registration that shows up was finished with no browser
  // connected.
  ASSERT_TRUE(WaitUntil([&] { return accountServers().size() == 1; }));
  EXPECT_EQ(accountServers()[0]["path"], base_ + "/leaver");
  EXPECT_TRUE(fs::exists(base_ + "/leaver/server.jar"));
}

TEST_F(CreateTest, AFailedRegistrationEndsTheStreamWithTheServiceSentence) {
  // Fails one registration only. It comes after the install, when the stream is already open, so
  // the refusal can reach the browser only as the closing "done" line.
  api_.FailNext("POST /api/v1/servers", 1, 403, R"({"error":"Server limit reached."})");
  auto owner = Owner();
  auto r = owner.Post("/api/create/server", base::DumpJson(minecraft("Limit", base_ + "/limit")));
  auto ls = lines(r.body);
  EXPECT_EQ(ls.back(), (Json{{"type", "done"}, {"ok", false}, {"error", "Server limit reached."}}));
  EXPECT_TRUE(fs::exists(base_ + "/limit/server.jar"));  // the install stays
}

TEST_F(CreateTest, ABotIsCheckedInstalledAndRegistered) {
#ifdef _WIN32
  GTEST_SKIP() << "the bot needs Node.js and npm, which Wine lacks";
#else
  // Has to outlive every create below, since installing the bot's packages runs these tools.
  bot::testing::FakeToolchain tools(config_.Root(), {});
  auto owner = Owner();
  // No path and no port are sent: the panel picks the folder from the name, and a bot is stored
  // with port 0.
  Json bot = {{"gameId", 10}, {"slug", "discordbot"}, {"name", "Helper"}, {"botToken", "bad"}};
  auto r = owner.Post("/api/create/server", base::DumpJson(bot));
  // The token is wrong here as well, but the missing Discord connection is reported first. Once
  // the account is connected, the same request fails on its token.
  EXPECT_TRUE(r.Error().starts_with("Connect your Discord account first.")) << r.body;
  api_.UpdateAccount(kOwner, [](kv::testing::FakeAccount& a) {
    a.discord_status = {{"connected", true}};
  });
  r = owner.Post("/api/create/server", base::DumpJson(bot));
  EXPECT_TRUE(r.Error().starts_with("invalid bot token.")) << r.body;
  bot["botToken"] = " ";
  EXPECT_EQ(owner.Post("/api/create/server", base::DumpJson(bot)).Error(),
            "Bot token is required.");
  // This lies under the LOCALAPPDATA that SetUp() redirected, so the bots land in the test's own
  // folder.
  const std::string bots = config_.Root() + "/local/kestrova/bots/";
  EXPECT_FALSE(fs::exists(bots + "Helper"));  // nothing made by the refusals

  bot["botToken"] = " good-token ";
  // The same request is sent twice. The first takes "Helper"; the second finds it occupied and
  // gets "Helper-2", and both end up registered.
  for (const char* folder : {"Helper", "Helper-2"}) {
    r = owner.Post("/api/create/server", base::DumpJson(bot));
    ASSERT_EQ(r.status, 200) << r.body;
    auto ls = lines(r.body);
    ASSERT_EQ(ls.back()["ok"], true) << r.body;
    // Compares whole objects, so the percentage and the text must both match. The message shows
    // that Discord was asked about the token during the create itself.
    EXPECT_NE(
        std::find(ls.begin(), ls.end(),
                  Json{{"type", "progress"}, {"pct", 12.0}, {"msg", "Bot found: Helper#0007"}}),
        ls.end())
        << r.body;
    const std::string made = bots + folder;
    // Read back from the made folder: the token is stored without the blanks it was sent with.
    EXPECT_EQ(bot::ReadBotToken(made), "good-token");
    EXPECT_TRUE(fs::exists(made + "/bot.js"));
    EXPECT_TRUE(fs::exists(made + "/node_modules"));
    auto stored = host_->ServerByID(ls.back()["serverId"]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->path, made);
    EXPECT_EQ(stored->port.Int(), 0);
    EXPECT_EQ(stored->game_slug, "discordbot");
  }
  EXPECT_EQ(accountServers().size(), 2u);
#endif
}

}  // namespace
}  // namespace kv::webpanel::testing
