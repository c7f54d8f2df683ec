#include "gameconfig/formats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "gameconfig/helpers.h"
#include "gameconfig/schemas.h"

namespace kv::gameconfig {
namespace {

namespace fs = std::filesystem;

struct WriteCase {
  const char* name;
  std::string before;
  Values values;
  std::string after;
};

class FormatsTest : public testing::FolderTest {
 protected:
  // Writes each case's file, saves its values with `write` and compares the whole file.
  template <class WriteFn>
  void RunGolden(const std::vector<WriteCase>& cases, const std::string& rel, WriteFn write) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Write(rel, c.before);
      auto st = write(Path(rel), c.values);
      ASSERT_TRUE(st) << st.error().What();
      EXPECT_EQ(Read(rel), c.after);
    }
  }
};

TEST_F(FormatsTest, PropertiesRead) {
  Write("server.properties",
        "#Minecraft server properties\r\n"
        "  max-players = 20\r\n"
        "! bang comment=1\r\n"
        "motd=\\u00a7aHello \r\n"
        "=novalue\r\n"
        "level-seed=\r\n"
        "pvp=true\r\n"
        "pvp=false");
  Values got = LoadProperties(dir_, Path("server.properties"));
  EXPECT_EQ(got, (Values{{"max-players", " 20"},
                         {"motd", "\\u00a7aHello "},
                         {"level-seed", ""},
                         {"pvp", "false"}}));
  EXPECT_TRUE(LoadProperties(dir_, Path("missing.properties")).empty());
}

TEST_F(FormatsTest, PropertiesGolden) {
  Schema schema = MinecraftJavaSchema();
  RunGolden(
      {
          {"replaced in place, other lines kept",
           "#comment\nmotd=A\nmax-players=20\nextra=1\n",
           {{"max-players", "30"}},
           "#comment\nmotd=A\nmax-players=30\nextra=1\n"},
          {"blanks around the sign are not kept",
           "  max-players = 20\n",
           {{"max-players", "30"}},
           "max-players=30\n"},
          {"missing keys appended in schema order, a last line without an end gets one",
           "motd=A",
           {{"spawn-protection", "0"}, {"max-players", "5"}, {"not-in-schema", "x"}},
           "motd=A\nmax-players=5\nspawn-protection=0\n"},
          {"a key on two lines: the later one changes",
           "pvp=true\nmotd=A\npvp=true\n",
           {{"pvp", "false"}},
           "pvp=true\nmotd=A\npvp=false\n"},
          {"backslashes are ordinary characters",
           "motd=\\u00e9\n",
           {{"motd", "C:\\new\\u0041"}},
           "motd=C:\\new\\u0041\n"},
          {"CRLF stays CRLF, appended lines too",
           "#c\r\nmotd=A\r\n",
           {{"motd", "B"}, {"pvp", "false"}},
           "#c\r\nmotd=B\r\npvp=false\r\n"},
          {"mixed line ends: untouched lines keep theirs",
           "a=1\r\nmotd=A\nb=2\r\n",
           {{"motd", "B"}},
           "a=1\r\nmotd=B\nb=2\r\n"},
          {"a byte-order mark stays part of the first key",
           "\xEF\xBB\xBFmotd=A\n",
           {{"motd", "B"}},
           "\xEF\xBB\xBFmotd=A\nmotd=B\n"},
      },
      "server.properties",
      [&](const std::string& f, const Values& v) { return WriteProperties(dir_, f, schema, v); });
}

// Java continues a line that ends in a lone backslash onto the next one; a Java properties file
// gets one more backslash so that the next key survives. Terraria reads it as written.
TEST_F(FormatsTest, PropertiesTrailingBackslash) {
  struct Case {
    const char* name;
    std::string motd;
    bool java;
    std::string after;
  } cases[] = {
      {"java: a lone backslash is doubled", "A\\", true, "motd=A\\\\\npvp=true\n"},
      {"java: three become four", "A\\\\\\", true, "motd=A\\\\\\\\\npvp=true\n"},
      {"java: an even run stays", "A\\\\", true, "motd=A\\\\\npvp=true\n"},
      {"java: inner backslashes stay", "C:\\new\\u0041", true, "motd=C:\\new\\u0041\npvp=true\n"},
      {"not java: written as submitted", "C:\\Worlds\\", false, "motd=C:\\Worlds\\\npvp=true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("server.properties", "motd=x\npvp=true\n");
    ASSERT_TRUE(WriteProperties(dir_, Path("server.properties"), MinecraftJavaSchema(),
                                {{"motd", c.motd}}, c.java));
    EXPECT_EQ(Read("server.properties"), c.after);
  }
}

TEST_F(FormatsTest, YAMLRead) {
  Write("config.yml",
        "# Geyser\n"
        "max-players: 1\n"
        "motd:\n"
        "  primary-motd: Geyser # shown first\n"
        "  secondary-motd: \"A # B\"\n"
        "  max-players: 'A # B'\n"
        "  url: http://x#y\n"
        "gameplay:\n"
        "  list:\n"
        "    - cooldown-type: hotbar\n"
        "      show-coordinates: false\n"
        "  - nested-deeper: 1\n"
        "  command-suggestions: false\n"
        "show-coordinates: true\n");
  Values got = LoadYAML(dir_, Path("config.yml"));
  EXPECT_EQ(got, (Values{{"max-players", "1"},
                         {"motd.primary-motd", "Geyser"},
                         {"motd.secondary-motd", "\"A # B\""},
                         {"motd.max-players", "'A"},
                         {"motd.url", "http://x#y"},
                         {"gameplay.command-suggestions", "false"},
                         {"show-coordinates", "true"}}));
}

TEST_F(FormatsTest, YAMLGolden) {
  Schema schema = GeyserSchema();
  RunGolden(
      {
          {"value replaced, indentation and comment kept",
           "motd:\n  primary-motd: Geyser # shown first\n",
           {{"motd.primary-motd", "Hello"}},
           "motd:\n  primary-motd: Hello  # shown first\n"},
          {"keys the file lacks are not added; a top-level key is not the sectioned one",
           "max-players: 5\nmotd:\n  secondary-motd: x\r\n",
           {{"motd.max-players", "9"}, {"motd.primary-motd", "P"}, {"motd.secondary-motd", "y"}},
           "max-players: 5\nmotd:\n  secondary-motd: y\r\n"},
          {"quotes of the submitted value are kept, nothing added",
           "gameplay:\n\tcooldown-type: crosshair\n",
           {{"gameplay.cooldown-type", "\"hotbar\""}},
           "gameplay:\n\tcooldown-type: \"hotbar\"\n"},
          {"lines under a list item are not touched",
           "motd:\n  max-players: 4\n  - primary-motd: a\n    max-players: 3\n",
           {{"motd.primary-motd", "b"}, {"motd.max-players", "7"}},
           "motd:\n  max-players: 7\n  - primary-motd: a\n    max-players: 3\n"},
      },
      "config.yml",
      [&](const std::string& f, const Values& v) { return WriteYAML(dir_, f, schema, v); });
}

TEST_F(FormatsTest, JSONRead) {
  Write("config.json",
        "{\"MaxPlayers\": 100, \"ServerName\": \"A\\u00e9\", \"Big\": 12345678901234567890,"
        " \"Rate\": 1.50, \"On\": true, \"Nothing\": null, \"Obj\": {\"x\": 1}, \"List\": [1],"
        " \"Dup\": 1, \"Dup\": {}}\n");
  EXPECT_EQ(LoadJSONFile(dir_, Path("config.json")), (Values{{"MaxPlayers", "100"},
                                                             {"ServerName", "A\xC3\xA9"},
                                                             {"Big", "12345678901234567890"},
                                                             {"Rate", "1.50"},
                                                             {"On", "true"},
                                                             {"Nothing", "null"}}));
  for (const char* text : {"\xEF\xBB\xBF{\"MaxPlayers\": 1}", "{\"MaxPlayers\": 1 // c\n}",
                           "{\"MaxPlayers\": 1} x", "[1]", "{\"a\": 01}"}) {
    Write("config.json", text);
    EXPECT_TRUE(LoadJSONFile(dir_, Path("config.json")).empty()) << text;
  }
}

TEST_F(FormatsTest, JSONGolden) {
  Schema schema = HytaleSchema();
  schema.push_back({.Key = "Flag", .Type = "bool", .BoolTrue = "On", .BoolFalse = "Off"});
  RunGolden(
      {
          {"numbers kept as written, members sorted, int stored as number",
           "{\"ServerName\": \"A\", \"MaxPlayers\": 100, \"Rate\": 1.50, \"Big\": "
           "12345678901234567890, \"Exp\": 1E+3,\n \"Nested\": {\"b\": [], \"a\": [1.0, {}]}}",
           {{"MaxPlayers", " 120 "}},
           "{\n  \"Big\": 12345678901234567890,\n  \"Exp\": 1E+3,\n  \"MaxPlayers\": 120,\n"
           "  \"Nested\": {\n    \"a\": [\n      1.0,\n      {}\n    ],\n    \"b\": []\n  },\n"
           "  \"Rate\": 1.50,\n  \"ServerName\": \"A\"\n}\n"},
          {"an int that does not parse is stored as text; missing members are added",
           "{}",
           {{"MaxPlayers", "12x"}, {"Flag", "on"}, {"MOTD", "<b>&\xE2\x80\xA8\"\\\t"}},
           "{\n  \"Flag\": true,\n  \"MOTD\": \"\\u003cb\\u003e\\u0026\\u2028\\\"\\\\\\t\",\n"
           "  \"MaxPlayers\": \"12x\"\n}\n"},
          {"text after the first value is dropped, CRLF kept, last repeated member counts",
           "{\"a\": 1, \"a\": 2}\r\n{\"b\": 1}",
           {{"Password", "p"}},
           "{\r\n  \"Password\": \"p\",\r\n  \"a\": 2\r\n}\r\n"},
      },
      "config.json",
      [&](const std::string& f, const Values& v) { return WriteJSONFile(dir_, f, schema, v); });
}

TEST_F(FormatsTest, FxCfgRead) {
  Write("server.cfg",
        "# endpoint_add_tcp \"0.0.0.0:1\"\n"
        "endpoint_add_udp \"0.0.0.0:2\"\n"
        "endpoint_add_tcp noport\n"
        "  ENDPOINT_ADD_TCP \"[::]:30120\" # v6\n"
        "sv_maxclients 48 # default\n"
        "sv_maxclients 64\n"
        "sv_licenseKey\t\"abc \"  \n"
        "RCON_PASSWORD \"#secret\"\n");
  EXPECT_EQ(LoadFxCfg(dir_, Path("server.cfg"), FivemSchema()),
            (Values{{"port", "30120"},
                    {"max-players", "48"},
                    {"license-key", "abc "},
                    {"rcon-password", "#secret"}}));
}

TEST_F(FormatsTest, FxCfgGolden) {
  Schema schema = FivemSchema();
  RunGolden(
      {
          {"both endpoint lines take the port, host kept, quoted",
           "endpoint_add_tcp \"0.0.0.0:30120\"\nendpoint_add_udp 0.0.0.0:30120\n",
           {{"port", "30125"}},
           "endpoint_add_tcp \"0.0.0.0:30125\"\nendpoint_add_udp \"0.0.0.0:30125\"\n"},
          {"IPv6 host kept; no host gets 0.0.0.0; commented endpoints untouched",
           "\tendpoint_add_tcp \"[::1]:30120\"\nEndpoint_Add_Udp 30120\n#endpoint_add_udp 1:1\n",
           {{"port", "30125"}},
           "\tendpoint_add_tcp \"[::1]:30125\"\nendpoint_add_udp \"0.0.0.0:30125\"\n"
           "#endpoint_add_udp 1:1\n"},
          {"a directive's comment is dropped with its old argument, later lines stay",
           "  sv_maxclients 48 # default\nsv_maxclients 10\n",
           {{"max-players", "64"}},
           "  sv_maxclients 64\nsv_maxclients 10\n"},
          {"a directive only commented out, or glued to text, gets a new last line",
           "#sv_licenseKey old\nsv_licenseKeyX y",
           {{"license-key", "k"}, {"steam-api-key", "s\"x"}},
           "#sv_licenseKey old\nsv_licenseKeyX y\nsv_licenseKey k\nset steam_webApiKey \"s\"x\"\n"},
          {"an empty RCON password removes every spelling of it",
           "set rcon_password \"a\"\r\nRCON_PASSWORD b\r\n# set rcon_password c\r\nx 1\r\n",
           {{"rcon-password", "  "}},
           "# set rcon_password c\r\nx 1\r\n"},
          {"an RCON password replaces the bare form with the set form",
           "rcon_password old\nset rcon_password other\n",
           {{"rcon-password", "new"}},
           "set rcon_password \"new\"\nset rcon_password other\n"},
      },
      "server.cfg",
      [&](const std::string& f, const Values& v) { return WriteFxCfg(dir_, f, schema, v); });
}

TEST_F(FormatsTest, PalIniRead) {
  Write("Pal.ini",
        "[/Script/Pal.PalGameWorldSettings]\n"
        "OptionSettings=(difficulty=None,ServerName=\"A, (B)\", PublicPort = 8212 ,"
        "CrossplayPlatforms=(Steam,Xbox),=x,bare,ServerPlayerMaxNum=4,ServerPlayerMaxNum=5)\n");
  EXPECT_EQ(LoadPalIni(dir_, Path("Pal.ini"), ""), (Values{{"difficulty", "None"},
                                                           {"ServerName", "A, (B)"},
                                                           {"PublicPort", "8212"},
                                                           {"CrossplayPlatforms", "(Steam"},
                                                           {"ServerPlayerMaxNum", "5"}}));
  // The default file stands in while the settings file has no list.
  Write("Default.ini", "OptionSettings=(ServerName=\"Seed\")");
  Write("Pal.ini", "; nothing yet\n");
  EXPECT_EQ(LoadPalIni(dir_, Path("Pal.ini"), Path("Default.ini")),
            (Values{{"ServerName", "Seed"}}));
  EXPECT_EQ(LoadPalIni(dir_, Path("none.ini"), Path("Default.ini")),
            (Values{{"ServerName", "Seed"}}));
  EXPECT_TRUE(LoadPalIni(dir_, Path("none.ini"), Path("none2.ini")).empty());
}

TEST_F(FormatsTest, PalIniGolden) {
  Schema schema = PalworldSchema();
  Write("Default.ini", "OptionSettings=(ServerName=\"Seed\",PublicPort=8211)\n");
  std::string seed = Path("Default.ini");
  RunGolden(
      {
          {"the option line is rewritten, every other line kept, names keep their spelling",
           "; my notes\r\n[/Script/Pal.PalGameWorldSettings]\r\n"
           "OptionSettings=(difficulty=None, ServerName=\"A,B\",CrossplayPlatforms=(Steam,Xbox),"
           "ExpRate=1.0)\r\n[Other]\r\nx=1\r\n",
           {{"Difficulty", "Hard"}, {"ServerName", "Say \"hi\", all"}, {"AutoSaveSpan", "60"}},
           "; my notes\r\n[/Script/Pal.PalGameWorldSettings]\r\n"
           "OptionSettings=(difficulty=Hard,ServerName=\"Say hi, all\","
           "CrossplayPlatforms=(Steam,Xbox),ExpRate=1.0,AutoSaveSpan=60)\r\n[Other]\r\nx=1\r\n"},
          {"a repeated name keeps its second text",
           "\xEF\xBB\xBFOptionSettings=(bIsPvP=True,bIsPvP=True)",
           {{"bIsPvP", "False"}},
           "\xEF\xBB\xBFOptionSettings=(bIsPvP=False,bIsPvP=True)"},
          {"an empty list gets no empty option",
           "OptionSettings=()\n",
           {{"Region", "EU"}},
           "OptionSettings=(Region=\"EU\")\n"},
          {"a file without a list gets the seed's list under its section",
           "; kept\n[/Script/Pal.PalGameWorldSettings]\n[Other]\n",
           {{"PublicPort", "8300"}},
           "; kept\n[/Script/Pal.PalGameWorldSettings]\n"
           "OptionSettings=(ServerName=\"Seed\",PublicPort=8300)\n[Other]\n"},
      },
      "Pal.ini",
      [&](const std::string& f, const Values& v) { return WritePalIni(dir_, f, seed, schema, v); });
}

TEST_F(FormatsTest, PalIniFirstSaveCreatesFileFromSeed) {
  Write(
      "server/DefaultPalWorldSettings.ini",
      "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Default\",Region=\"\")\n");
  std::string file = Path("server/Pal/Saved/Config/WindowsServer/PalWorldSettings.ini");
  ASSERT_TRUE(WritePalIni(dir_, file, Path("server/DefaultPalWorldSettings.ini"), PalworldSchema(),
                          {{"Region", "EU"}}));
  EXPECT_EQ(Read("server/Pal/Saved/Config/WindowsServer/PalWorldSettings.ini"),
            "[/Script/Pal.PalGameWorldSettings]\r\n"
            "OptionSettings=(ServerName=\"Default\",Region=\"EU\")\r\n");
}

// Writers never create or replace what they cannot read; they say so instead of succeeding.
TEST_F(FormatsTest, UnreadableFilesAreErrorsAndStayUntouched) {
  struct Case {
    const char* name;
    std::string rel, text;
    std::function<Status(const std::string&)> write;
  } cases[] = {
      {"properties missing", "a.properties", "",
       [&](const std::string& f) {
         return WriteProperties(dir_, f, MinecraftJavaSchema(), {{"motd", "x"}});
       }},
      {"yaml missing", "a.yml", "",
       [&](const std::string& f) {
         return WriteYAML(dir_, f, GeyserSchema(), {{"motd.primary-motd", "x"}});
       }},
      {"cfg missing", "a.cfg", "",
       [&](const std::string& f) {
         return WriteFxCfg(dir_, f, FivemSchema(), {{"max-players", "3"}});
       }},
      {"json with a byte-order mark", "a.json", "\xEF\xBB\xBF{\"MaxPlayers\": 1}",
       [&](const std::string& f) {
         return WriteJSONFile(dir_, f, HytaleSchema(), {{"MaxPlayers", "2"}});
       }},
      {"json with a comment", "b.json", "// c\n{\"MaxPlayers\": 1}",
       [&](const std::string& f) {
         return WriteJSONFile(dir_, f, HytaleSchema(), {{"MaxPlayers", "2"}});
       }},
      {"json that is null", "c.json", "null",
       [&](const std::string& f) {
         return WriteJSONFile(dir_, f, HytaleSchema(), {{"MaxPlayers", "2"}});
       }},
      {"palworld without list or seed", "a.ini", "[x]\n",
       [&](const std::string& f) {
         return WritePalIni(dir_, f, "", PalworldSchema(), {{"Region", "x"}});
       }},
      {"palworld missing, seed missing", "b.ini", "",
       [&](const std::string& f) {
         return WritePalIni(dir_, f, Path("nope.ini"), PalworldSchema(), {{"Region", "x"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.text.empty()) Write(c.rel, c.text);
    EXPECT_FALSE(c.write(Path(c.rel)));
    EXPECT_EQ(Read(c.rel), c.text.empty() ? "<missing>" : c.text);
  }
}

// A file far larger than any game's configuration is not loaded into memory.
TEST_F(FormatsTest, OversizedFileIsNotRead) {
  Write("big.properties", "motd=A\n");
  ASSERT_TRUE(kv::testing::GrowFile(Path("big.properties"), 64 << 20));
  EXPECT_TRUE(LoadProperties(dir_, Path("big.properties")).empty());
  EXPECT_FALSE(
      WriteProperties(dir_, Path("big.properties"), MinecraftJavaSchema(), {{"motd", "B"}}));
  EXPECT_EQ(fs::file_size(Path("big.properties")), 64u << 20);
}

// A file that holds a password keeps its restricted rights when it is replaced.
TEST_F(FormatsTest, ReplacedFileKeepsItsRights) {
  Write("server.cfg", "set rcon_password \"a\"\n");
  fs::permissions(Path("server.cfg"), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(WriteFxCfg(dir_, Path("server.cfg"), FivemSchema(), {{"rcon-password", "b"}}));
  EXPECT_EQ(Read("server.cfg"), "set rcon_password \"b\"\n");
#ifndef _WIN32  // Windows files have an access list, not these bits
  EXPECT_EQ(fs::status(Path("server.cfg")).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

}  // namespace
}  // namespace kv::gameconfig
