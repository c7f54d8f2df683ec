#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "gameconfig/gameconfig.h"
#include "gameconfig/helpers.h"
#include "gameconfig/schemas.h"
#include "platform/script.h"

namespace kv::gameconfig {
namespace {

namespace fs = std::filesystem;

class EditorTest : public testing::FolderTest {
 protected:
  CfgSource Source(const std::string& slug, const std::string& id = "server") {
    for (auto& s : ConfigSources(store_, 7, slug, dir_)) {
      if (s.ID == id) return s;
    }
    ADD_FAILURE() << "no source " << id << " for " << slug;
    return {};
  }
};

TEST_F(EditorTest, SourcesPerGame) {
  using Want = std::vector<std::tuple<std::string, std::string, std::string>>;  // id, format, file
  struct Case {
    const char* name;
    std::string slug;
    std::vector<std::string> files;
    Want want;
  } cases[] = {
      {"minecraft with a Geyser plugin",
       "minecraft",
       {"plugins/Geyser-Spigot/config.yml", "plugins/Floodgate/config.yml"},
       {{"server", "properties", "server.properties"},
        {"geyser", "yaml", "plugins/Geyser-Spigot/config.yml"}}},
      {"the Geyser prefix is case-sensitive",
       "minecraft",
       {"plugins/geyser-spigot/config.yml"},
       {{"server", "properties", "server.properties"}}},
      {"the first Geyser folder with a config.yml, plugins before config",
       "minecraft_bedrock",
       {"plugins/Geyser-A/other.yml", "config/Geyser-C/config.yml", "config/Geyser-B/config.yml"},
       {{"server", "properties", "server.properties"},
        {"geyser", "yaml", "config/Geyser-B/config.yml"}}},
      {"cs16 without amxx.cfg", "cs16", {}, {{"server", "fxcfg", "server/cstrike/server.cfg"}}},
      {"cs16 with amxx.cfg",
       "cs16",
       {"server/cstrike/addons/amxmodx/configs/amxx.cfg"},
       {{"server", "fxcfg", "server/cstrike/server.cfg"},
        {"amxx", "fxcfg", "server/cstrike/addons/amxmodx/configs/amxx.cfg"}}},
      {"a game without a schema", "valheim", {}, {}},
      {"a game without a schema but with Geyser",
       "valheim",
       {"plugins/Geyser-X/config.yml"},
       {{"geyser", "yaml", "plugins/Geyser-X/config.yml"}}},
      {"slugs are not trimmed", " minecraft", {}, {}},
      {"terraria", "terraria", {}, {{"server", "properties", "serverconfig.txt"}}},
      {"cs2", "cs2", {}, {{"server", "fxcfg", "server/game/csgo/cfg/server.cfg"}}},
      {"gmod", "gmod", {}, {{"server", "fxcfg", "server/garrysmod/cfg/server.cfg"}}},
      {"hytale: server/ before the folder itself",
       "hytale",
       {"server/config.json", "config.json"},
       {{"server", "json", "server/config.json"}}},
      {"hytale: the folder itself", "hytale", {"config.json"}, {{"server", "json", "config.json"}}},
      {"hytale: nothing yet", "hytale", {}, {{"server", "json", "Server/config.json"}}},
      {"fivem without a live cfg", "fivem", {}, {{"server", "fxcfg", "server-data/server.cfg"}}},
      {"redm with its cfg",
       "redm",
       {"server-data/server.cfg"},
       {{"server", "fxcfg", "server-data/server.cfg"}}},
      {"palworld: the folder the build this system runs reads",
       "palworld",
       {},
       {{"server", "palini",
         std::string("server/Pal/Saved/Config/") +
             (platform::NativeScriptKind() == platform::ScriptKind::Batch ? "WindowsServer"
                                                                          : "LinuxServer") +
             "/PalWorldSettings.ini"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& f : c.files) Write(f, "x");
    Want got;
    for (const auto& s : ConfigSources(store_, 7, c.slug, dir_)) {
      got.emplace_back(s.ID, s.Format, fs::relative(s.File, dir_).generic_string());
      EXPECT_FALSE(s.Schema.empty());
    }
    Want want = c.want;
#ifdef _WIN32
    // The names the game's folder is searched under match whatever case is on disk.
    for (auto* w : {&got, &want}) {
      for (auto& source : *w) std::get<2>(source) = base::ToLower(std::get<2>(source));
    }
#endif
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(ConfigSources(store_, 7, "minecraft", " \t").empty());
  CfgSource pal = PalworldConfigSource("/games/pal");
  EXPECT_EQ(fs::path(pal.Seed), fs::path("/games/pal/server/DefaultPalWorldSettings.ini"));
  EXPECT_EQ(pal, PalworldConfigSource("/games/pal"));
}

TEST_F(EditorTest, BrowserViewOfASource) {
  Write("server.properties", "motd=\nmax-players=30\n");
  CfgSource src = Source("minecraft");
  auto view = SourceJson(src, LoadValues(src));
  EXPECT_EQ(view["id"], "server");
  EXPECT_EQ(view["label"], "Server Config");
  ASSERT_EQ(view["fields"].size(), 18u);
  // Present but empty is shown as empty, absent shows the default.
  EXPECT_EQ(view["fields"][0]["value"], "");
  EXPECT_EQ(view["fields"][5]["value"], "30");
  EXPECT_EQ(view["fields"][10]["value"], "true");
  EXPECT_EQ(view["fields"][1].dump(),
            R"({"key":"server-port","label":"Server port","type":"int","value":"25565",)"
            R"("description":"Port the server listens on. Default 25565.","options":null,)"
            R"("optionValues":null,"min":1,"max":65535,"boolTrue":"true","boolFalse":"false"})");
  EXPECT_EQ(view["fields"][6]["options"].size(), 4u);
  EXPECT_EQ(SourceJson(Source("terraria"), {})["fields"][4]["optionValues"],
            base::OrderedJson({"0", "1"}));
}

// Refused values leave every file as it was.
TEST_F(EditorTest, ValidationBeforeAnythingIsTouched) {
  const std::string before = "max-players=5000\nspawn-protection=16\nmotd=A\n";
  struct Case {
    const char* name;
    Values values;
    bool ok;
  } cases[] = {
      {"line feed", {{"motd", "A\nop=me"}}, false},
      {"carriage return", {{"motd", "A\rop=me"}}, false},
      {"NUL", {{"motd", std::string("A\0B", 3)}}, false},
      {"line break under a key no field has", {{"zzz", "\n"}}, false},
      {"above Max", {{"spawn-protection", "1001"}}, false},
      {"below Min", {{"server-port", "0"}}, false},
      {"not a number", {{"spawn-protection", "abc"}}, false},
      {"empty", {{"spawn-protection", ""}}, false},
      {"in range with blanks", {{"spawn-protection", " 0 "}}, true},
      {"an unchanged value the file already holds out of range", {{"max-players", "5000"}}, true},
      {"a default value for a missing key", {{"server-port", "25565"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("server.properties", before);
    auto st = SaveSource("minecraft", Source("minecraft"), c.values);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(st.error(), ErrInvalidValue)) << st.error().What();
      EXPECT_EQ(Read("server.properties"), before);
    }
  }
  auto st = SaveSource("minecraft", Source("minecraft"), {{"spawn-protection", "1001"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "Spawn protection must be a whole number from 0 to 1000.");
  st = SaveSource("minecraft", Source("minecraft"), {{"motd", "a\r\n"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "Server name (MOTD) cannot contain line breaks.");
  st = SaveSource("minecraft", Source("minecraft"), {{"motd", std::string("a\0", 2)}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "Server name (MOTD) cannot contain NUL characters.");
}

// Values that would end early where the format has no escape: a Palworld option list cut by a bare
// ")" or ",", and a cfg argument whose '"' or bare ';' would add a console command of its own.
TEST_F(EditorTest, ValuesThatWouldEndEarlyInTheirFormatAreRefused) {
  CfgSource pal = Source("palworld");
  CfgSource cs2 = Source("cs2");
  const std::string pal_file =
      "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Mine\",AutoSaveSpan=30)\n";
  const std::string cfg_file = "hostname \"Mine\"\nsv_cheats 0\n";
  const struct {
    std::string name;
    const CfgSource* source;
    Values values;
    std::string error;  // empty: saved
  } cases[] = {
      {"a bracket ends Palworld's list",
       &pal,
       {{"AutoSaveSpan", ")"}},
       "Autosave interval cannot contain commas, brackets or double quotes."},
      {"a comma starts another option",
       &pal,
       {{"AutoSaveSpan", "1,ServerPassword=x"}},
       "Autosave interval cannot contain commas, brackets or double quotes."},
      {"a quoted Palworld value may hold both", &pal, {{"ServerName", "A, (B)"}}, ""},
      {"a quote ends the cfg argument",
       &cs2,
       {{"hostname", "x\"; exec other.cfg; \""}},
       "Server name cannot contain double quotes."},
      {"a semicolon inside quotes stays text", &cs2, {{"hostname", "x; y"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool is_pal = c.source == &pal;
    fs::create_directories(fs::path(c.source->File).parent_path());
    std::ofstream(c.source->File, std::ios::binary) << (is_pal ? pal_file : cfg_file);
    auto st = SaveSource(is_pal ? "palworld" : "cs2", *c.source, c.values);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().What();
      auto back = LoadValues(*c.source);
      EXPECT_EQ(back.at(c.values.begin()->first), c.values.begin()->second);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrInvalidValue));
    EXPECT_EQ(st.error().What(), c.error);
  }
}

// The number that passed the check is the number written, without the blanks around it; a
// value the file already holds is left as it is.
TEST_F(EditorTest, NumbersAreWrittenAsChecked) {
  Write("server.properties", "max-players= 20\nspawn-protection=16\n");
  ASSERT_TRUE(SaveSource(
      "minecraft", Source("minecraft"),
      {{"max-players", " 20"}, {"spawn-protection", " 8\t"}, {"server-port", " 25570 "}}));
  EXPECT_EQ(Read("server.properties"), "max-players= 20\nspawn-protection=8\nserver-port=25570\n");
  Write("server/config.json", "{\"MaxPlayers\": 5}");
  ASSERT_TRUE(SaveSource("hytale", Source("hytale"), {{"MaxPlayers", " 7 "}}));
  EXPECT_EQ(Read("server/config.json"), "{\n  \"MaxPlayers\": 7\n}\n");
}

// A Minecraft Java value ending in a backslash would swallow the next line when Java reads it.
TEST_F(EditorTest, JavaPropertiesEscapeATrailingBackslash) {
  Write("server.properties", "motd=A\npvp=true\n");
  ASSERT_TRUE(SaveSource("minecraft", Source("minecraft"), {{"motd", "A\\"}}));
  EXPECT_EQ(Read("server.properties"), "motd=A\\\\\npvp=true\n");
  Write("serverconfig.txt", "motd=x\n");
  ASSERT_TRUE(SaveSource("terraria", Source("terraria"), {{"motd", "C:\\Worlds\\"}}));
  EXPECT_EQ(Read("serverconfig.txt"), "motd=C:\\Worlds\\\n");
}

TEST_F(EditorTest, SaveChangesOnlyTheSubmittedLines) {
  Write("server.properties", "#Minecraft\r\nmotd=A\r\nlevel-name=world\r\npvp=true\r\n");
  ASSERT_TRUE(SaveSource("minecraft", Source("minecraft"),
                         {{"pvp", "false"}, {"level-name", "hacked"}, {"unknown", "1"}}));
  EXPECT_EQ(Read("server.properties"), "#Minecraft\r\nmotd=A\r\nlevel-name=world\r\npvp=false\r\n");
  // Nothing submitted, nothing written; a file that cannot be read is an error.
  ASSERT_TRUE(SaveSource("minecraft", Source("minecraft"), {}));
  fs::remove(Path("server.properties"));
  auto st = SaveSource("minecraft", Source("minecraft"), {{"pvp", "true"}});
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), ErrInvalidValue));
  EXPECT_EQ(Read("server.properties"), "<missing>");
}

TEST_F(EditorTest, BedrockSinglePortSwitch) {
  const std::string props = "server-name=A\nserver-port=19132\n";
  Write("server.properties", props);
  CfgSource src = Source("minecraft_bedrock");
  EXPECT_EQ(LoadValues(src).at(kSinglePortKey), "true");

  // The browser submits every field; only the switch differs.
  Values all;
  for (const auto& f : src.Schema) all[f.FieldKey()] = ValueOf(f, LoadValues(src));
  all[kSinglePortKey] = "false";
  ASSERT_TRUE(SaveSource("minecraft_bedrock", src, all));
  EXPECT_EQ(Read("server.properties"), props);
  EXPECT_NE(Read(".kestrova.json").find("\"nethernet_single_public_port\": false"),
            std::string::npos);
  EXPECT_EQ(LoadValues(src).at(kSinglePortKey), "false");

  // Switch unchanged, one property changed: only server.properties, never the switch's key.
  fs::remove(Path(".kestrova.json"));
  Write("server.properties", props);
  Values one = {{kSinglePortKey, "true"}, {"server-name", "B"}};
  ASSERT_TRUE(SaveSource("minecraft_bedrock", src, one));
  EXPECT_EQ(Read("server.properties"), "server-name=B\nserver-port=19132\n");
  EXPECT_EQ(Read(".kestrova.json"), "<missing>");
}

TEST_F(EditorTest, FiveMSavesOnlyWhatChanged) {
  const std::string cfg =
      "endpoint_add_tcp \"0.0.0.0:30120\"\n"
      "endpoint_add_udp \"0.0.0.0:30120\"\n"
      "sv_maxclients 48 # keep\n"
      "sv_licenseKey abc\n";
  Write("server-data/server.cfg", cfg);
  CfgSource src = Source("fivem");
  Values all;
  for (const auto& f : src.Schema) all[f.FieldKey()] = ValueOf(f, LoadValues(src));
  EXPECT_EQ(all, (Values{{"port", "30120"},
                         {"max-players", "48"},
                         {"license-key", "abc"},
                         {"steam-api-key", ""},
                         {"rcon-password", ""}}));
  auto mtime = fs::last_write_time(Path("server-data/server.cfg"));
  ASSERT_TRUE(SaveSource("fivem", src, all));
  EXPECT_EQ(Read("server-data/server.cfg"), cfg);
  EXPECT_EQ(fs::last_write_time(Path("server-data/server.cfg")), mtime);

  all["license-key"] = "new";
  ASSERT_TRUE(SaveSource("fivem", src, all));
  EXPECT_EQ(Read("server-data/server.cfg"),
            "endpoint_add_tcp \"0.0.0.0:30120\"\n"
            "endpoint_add_udp \"0.0.0.0:30120\"\n"
            "sv_maxclients 48 # keep\n"
            "sv_licenseKey new\n");
  EXPECT_EQ(ChangedFxFields(all, src), Values{});
}

TEST_F(EditorTest, SubmittedServerPort) {
  CfgSource src = Source("minecraft");
  struct Case {
    Values values;
    std::optional<int> want;
  } cases[] = {
      {{{"server-port", " 25570 "}}, 25570},    {{{"server-port", "70000"}}, std::nullopt},
      {{{"server-port", "abc"}}, std::nullopt}, {{{"server-port", "0"}}, std::nullopt},
      {{{"rcon.port", "25570"}}, std::nullopt}, {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SubmittedServerPort(src, c.values), c.want);
  EXPECT_EQ(SubmittedServerPort(Source("fivem"), {{"port", "30125"}}), 30125);
  EXPECT_EQ(SubmittedServerPort(Source("cs2"), {{"hostname", "1"}}), std::nullopt);
}

}  // namespace
}  // namespace kv::gameconfig
