/*
 * Tests the config editor routes through HTTP and then looks at the bytes, type and mode of the
 * files on disk. The fixture writes a server.properties for server 11 and starts the panel; the
 * tests read the sources, post values back through Save and compare the file with the text they
 * expect. Refused saves must leave the file as it was, and accepted ones may alter only the lines
 * concerned. Planted links and pipes, the owner-only rule and the txAdmin switch are covered too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_modes.h"
#include "support/hostile_folder.h"
#include "support/temp_config.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using kv::testing::ReadAll;
using kv::testing::WriteAll;

// Server 11 is a Minecraft Java server, 12 a FiveM server; the friend has commands and files on
// 11 but is not its owner.
class ConfigTest : public PanelTest {
 protected:
  // The file is written before the panel starts, and the port in the record equals server-port in
  // the file. A later 25570, or a stray 1234 from another file, therefore stands out.
  void SetUp() override {
    HostTest::SetUp();
    auto java = ServerJson(11, "Alpha", kThisDevice, Folder(11));
    java["game_slug"] = "minecraft";
    java["port"] = 25565;
    auto fx = ServerJson(12, "Bravo", "", Folder(12));
    fx["game_slug"] = "fivem";
    api_.SetServers(kOwner, base::Json::array({java, fx}));
    WriteAll(Properties(), kProperties);
    StartPanel();
  }

  std::string Properties() const { return Folder(11) + "/server.properties"; }

  // Takes the browser as an argument and returns the raw reply, so refused saves go through the
  // same path as accepted ones.
  static Reply Save(Browser& b, std::int64_t id, const std::string& source,
                    const base::Json& values) {
    return b.Post("/api/server/" + std::to_string(id) + "/config/save",
                  base::DumpJson(base::Json{{"sourceId", source}, {"values", values}}));
  }

  // The fields of one source by key.
  static std::map<std::string, base::Json> Fields(const base::Json& source) {
    // Fields are copied into the map, so it stays usable after the source is gone. If a key
    // occurred twice, the last field would win.
    std::map<std::string, base::Json> out;
    for (const auto& f : source["fields"]) out[f["key"].get<std::string>()] = f;
    return out;
  }

  // The text mixes cases that a careless rewrite would damage: CRLF line ends, spaces around the
  // equals sign, an escape held as six literal characters, an empty value and a key without a
  // field.
  static constexpr const char* kProperties =
      "#Minecraft server properties\r\n"
      "motd = Old \\u00e9 name\r\n"
      "server-port=25565\r\n"
      "rcon.password=\r\n"
      "custom-key=kept\r\n";
};

TEST_F(ConfigTest, OwnerReadsAndSavesServerProperties) {
  // The presence of this plugin config is what adds the second source, "geyser", to the list.
  std::filesystem::create_directories(Folder(11) + "/plugins/Geyser-Spigot");
  WriteAll(Folder(11) + "/plugins/Geyser-Spigot/config.yml", "bedrock:\n  port: 19140\n");
  Browser b = Owner();
  auto r = b.Get("/api/server/11/config");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_TRUE(j["txadmin"].is_null());
  ASSERT_EQ(j["sources"].size(), 2u);
  EXPECT_EQ(j["sources"][0]["id"], "server");
  EXPECT_EQ(j["sources"][0]["label"], "Server Config");
  EXPECT_EQ(j["sources"][1]["id"], "geyser");
  EXPECT_EQ(j["sources"][0].size(), 3u);  // neither the path nor the format leaves the PC
  auto fields = Fields(j["sources"][0]);
  // Only the key loses its space: "motd = Old" gives the key "motd" and a value that still starts
  // with a blank.
  EXPECT_EQ(fields["motd"]["value"], " Old \\u00e9 name");  // as the file holds it
  EXPECT_EQ(fields["server-port"]["value"], "25565");
  EXPECT_EQ(fields["server-port"]["min"], 1);
  EXPECT_EQ(fields["server-port"]["max"], 65535);
  EXPECT_EQ(fields["rcon.password"]["value"], "");  // present and empty: not the default
  EXPECT_EQ(fields["rcon.password"]["type"], "password");
  EXPECT_EQ(fields["motd"].size(), 11u);

  // Only the submitted lines change; keys no field has are ignored.
  r = Save(b, 11, "server", {{"motd", "New name"}, {"server-port", "25570"}, {"not-a-field", "x"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}}));
  // The two submitted lines are rewritten as key=value without the old spaces. The comment, the
  // empty password, custom-key and the CRLF ends stay, and not-a-field is not added.
  EXPECT_EQ(ReadAll(Properties()),
            "#Minecraft server properties\r\n"
            "motd=New name\r\n"
            "server-port=25570\r\n"
            "rcon.password=\r\n"
            "custom-key=kept\r\n");

  // The new port shows at once and reaches the account record in the background.
  EXPECT_EQ(b.Get("/api/server/11").Json()["port"], 25570);
  // The save replies before the account record is updated, so the test has to wait for a PUT
  // before it reads the requests.
  ASSERT_TRUE(WaitUntil([&] { return api_.Count("PUT /api/v1/servers") >= 1; }));
  bool pushed = false;
  for (const auto& req : api_.Requests()) {
    if (req.method != "PUT") continue;
    auto body = base::ParseJson(req.body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["server_id"], 11);
    // One PUT with the new port is enough, but a PUT for a server other than 11 fails the test
    // above.
    pushed = pushed || (*body)["port"] == 25570;
  }
  EXPECT_TRUE(pushed);
}

TEST_F(ConfigTest, RefusedSavesTouchNoFile) {
  Browser b = Owner();
  struct Case {
    base::Json values;
    int status;
    std::string error;
  };
  // The third case pairs a valid motd with a bad password: one bad value refuses the whole save,
  // so "fine" must not reach the file either.
  const Case cases[] = {
      // A line break would add a line of its own to the file.
      {{{"motd", "hi\nop=me"}}, 400, "Server name (MOTD) cannot contain line breaks."},
      {{{"motd", "hi\r"}}, 400, "Server name (MOTD) cannot contain line breaks."},
      {{{"motd", "fine"}, {"rcon.password", "a\r\nb"}},
       400,
       "RCON password cannot contain line breaks."},
      {{{"server-port", "70000"}}, 400, "Server port must be a whole number from 1 to 65535."},
      {{{"server-port", "abc"}}, 400, "Server port must be a whole number from 1 to 65535."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.dump());
    auto r = Save(b, 11, "server", c.values);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Error(), c.error);
    // Comparing after each case ties a partial write to the case that caused it.
    EXPECT_EQ(ReadAll(Properties()), kProperties);
  }
  EXPECT_EQ(b.Get("/api/server/11").Json()["port"], 25565);

  // An unknown source and a body that is not JSON end in the same 404, because neither yields a
  // source this server has.
  auto r = Save(b, 11, "amxx", {{"motd", "x"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "Config source not found.");
  r = b.Post("/api/server/11/config/save", "not json");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "Config source not found.");
  EXPECT_EQ(ReadAll(Properties()), kProperties);
}

TEST_F(ConfigTest, SavingAFileThatCannotBeReadIsAnError) {
  std::filesystem::remove(Properties());
  std::filesystem::create_directories(Properties());  // a folder where the file should be
  Browser b = Owner();
  // Reading falls back to defaults, but saving must not: a save that took the unreadable file for
  // an empty one would put a file with little more than the submitted values in its place.
  auto r = Save(b, 11, "server", {{"motd", "x"}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(r.Error().empty());
  EXPECT_TRUE(std::filesystem::is_directory(Properties()));
  // Reading it shows the defaults.
  r = b.Get("/api/server/11/config");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Fields(r.Json()["sources"][0])["motd"]["value"], "A Minecraft Server");
}

// The editor and the port reconciliation behind the server views in a folder a shared user with
// file access prepared: a link to a file outside is neither shown nor replaced, a pipe holds no
// worker, and a save keeps the file's mode.
TEST_F(ConfigTest, AHostileFolderThroughTheEditor) {
#ifdef _WIN32
  GTEST_SKIP() << "the planted files are a symbolic link and a POSIX named pipe (mkfifo)";
#else
  namespace fs = std::filesystem;
  // Text, port and mode all differ from those of server 11, so a leak or a write through the link
  // shows up in whichever of them it touches.
  const std::string outside = config_.Root() + "/outside.properties";
  WriteAll(outside, "motd=outside secret\nserver-port=1234\n");
  fs::permissions(outside, fs::perms(0640));
  fs::remove(Properties());
  fs::create_symlink(outside, Properties());
  Browser b = Owner();
  auto r = b.Get("/api/server/11/config");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("outside secret"), std::string::npos);
  // The port comes from the record; 1234 here would mean that the link had been followed.
  EXPECT_EQ(b.Get("/api/server/11").Json()["port"], 25565);
  r = Save(b, 11, "server", {{"motd", "mine"}});
  EXPECT_EQ(r.status, 500) << r.body;
  // Two wrong outcomes are ruled out: replacing the link with a new file, and writing through it
  // into the outside file.
  EXPECT_TRUE(fs::is_symlink(Properties()));
  EXPECT_EQ(ReadAll(outside), "motd=outside secret\nserver-port=1234\n");
  EXPECT_EQ(kv::testing::ModeOf(outside), 0640);

  fs::remove(Properties());
  ASSERT_TRUE(kv::testing::MakeFifo(Properties()));
  // Opening a pipe for reading normally blocks until a writer opens it, and there is none. The
  // server view, the editor and the save must all return regardless.
  EXPECT_TRUE(kv::testing::ReturnsWithoutWriter(Properties(), [&] {
    EXPECT_EQ(b.Get("/api/server/11").status, 200);
    EXPECT_EQ(b.Get("/api/server/11/config").status, 200);
    EXPECT_EQ(Save(b, 11, "server", {{"motd", "mine"}}).status, 500);
  }));
  EXPECT_TRUE(fs::is_fifo(Properties()));

  fs::remove(Properties());
  WriteAll(Properties(), kProperties);
  // The mode is narrowed before the save, so a save that created the file anew with default
  // permissions would fail the 0600 check below.
  EXPECT_TRUE(kv::platform::SetMode(Properties(), kv::platform::kPrivateFileMode));
  r = Save(b, 11, "server", {{"motd", "mine"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(ReadAll(Properties()).find("motd=mine\r\n"), std::string::npos);
  EXPECT_EQ(kv::testing::ModeOf(Properties()), 0600);
#endif
}

TEST_F(ConfigTest, OnlyTheOwnerReachesTheEditor) {
  Browser f = Friend();
  struct Call {
    const char* method;
    const char* path;
  };
  for (auto [method, path] :
       {Call{"GET", "/api/server/11/config"}, Call{"POST", "/api/server/11/config/save"},
        Call{"POST", "/api/server/11/config/txadmin"}}) {
    SCOPED_TRACE(path);
    // The posted body is a valid save, so a missing owner check would change motd and fail the
    // file comparison after the loop. The txadmin call gets 403 here, while the owner gets 400 on
    // this server: the owner check comes before the game check.
    auto r = f.Call(
        method, path,
        std::string(method) == "POST" ? R"({"sourceId":"server","values":{"motd":"x"}})" : "");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Error(), "Owner only.");
  }
  EXPECT_EQ(ReadAll(Properties()), kProperties);
  EXPECT_EQ(NewBrowser().Get("/api/server/11/config").status, 401);
}

// The browser posts every field; on an FXServer only what changed reaches server.cfg.
TEST_F(ConfigTest, FxServerSaveWritesOnlyChangedFields) {
  std::string cfg = Folder(12) + "/server-data/server.cfg";
  std::filesystem::create_directories(Folder(12) + "/server-data");
  // The three spaces after sv_maxclients and the commented-out rcon_password reveal a rewrite: a
  // save without changes must keep both exactly.
  const std::string original =
      "endpoint_add_tcp \"0.0.0.0:30120\"\n"
      "endpoint_add_udp \"0.0.0.0:30120\"\n"
      "sv_maxclients   32\n"
      "sv_licenseKey abc\n"
      "# set rcon_password \"old\"\n";
  WriteAll(cfg, original);
  Browser b = Owner();
  auto r = b.Get("/api/server/12/config");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json values = base::Json::object();
  base::Json got = r.Json();
  // Sends back what was read, as the browser does, including fields that server.cfg does not set.
  for (const auto& f : got["sources"][0]["fields"]) values[f["key"]] = f["value"];
  EXPECT_EQ(values["max-players"], "32");
  EXPECT_EQ(values["port"], "30120");

  r = Save(b, 12, "server", values);
  ASSERT_EQ(r.status, 200) << r.body;
  // Nothing differed from what was read, so not even defaults for absent settings may be added.
  EXPECT_EQ(ReadAll(cfg), original);

  values["max-players"] = "40";
  r = Save(b, 12, "server", values);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string after = original;
  // 18 is the length of the old text: 13 characters of name, three spaces and two digits. The
  // changed line comes back with a single space.
  after.replace(after.find("sv_maxclients   32"), 18, "sv_maxclients 40");
  EXPECT_EQ(ReadAll(cfg), after);
}

TEST_F(ConfigTest, TxAdminSwitchOnlyForFxServers) {
  Browser b = Owner();
  auto r = b.Post("/api/server/11/config/txadmin", R"({"enabled":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "txAdmin is only available for FiveM/RedM servers.");

  r = b.Get("/api/server/12/config");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["txadmin"], (base::Json{{"enabled", false}}));
  // No server.cfg is written in this test, yet the server source is still offered.
  ASSERT_EQ(r.Json()["sources"].size(), 1u);
  EXPECT_EQ(r.Json()["sources"][0]["id"], "server");

  r = b.Post("/api/server/12/config/txadmin", R"({"enabled":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}, {"enabled", true}}));
  // A second read proves that the switch was stored and not merely echoed in the reply.
  EXPECT_EQ(b.Get("/api/server/12/config").Json()["txadmin"]["enabled"], true);
  // A body that does not decode turns it off.
  r = b.Post("/api/server/12/config/txadmin", "{");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["enabled"], false);
  EXPECT_EQ(b.Get("/api/server/12/config").Json()["txadmin"]["enabled"], false);
}

}  // namespace
}  // namespace kv::webpanel::testing
