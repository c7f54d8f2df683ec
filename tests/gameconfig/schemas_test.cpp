#include "gameconfig/schemas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kv::gameconfig {
namespace {

struct Named {
  const char* name;
  std::vector<CfgField> (*build)();
  std::size_t rows;
  const char* on;  // texts of its "bool" rows
  const char* off;
  const char* server_port;  // key of its one server-port row, or null
};

const Named kSchemas[] = {
    {"minecraft java", MinecraftJavaSchema, 18, "true", "false", "server-port"},
    {"minecraft bedrock", MinecraftBedrockSchema, 19, "true", "false", "server-port"},
    {"terraria", TerrariaSchema, 9, "1", "0", "port"},
    {"hytale", HytaleSchema, 5, "true", "false", nullptr},
    {"geyser", GeyserSchema, 13, "true", "false", nullptr},
    {"palworld", PalworldSchema, 36, "True", "False", "PublicPort"},
    {"cs2", CS2Schema, 15, "1", "0", nullptr},
    {"cs16", CS16Schema, 12, "1", "0", nullptr},
    {"amx mod x", AmxModXSchema, 15, "1", "0", nullptr},
    {"gmod", GmodSchema, 6, "1", "0", nullptr},
    {"fivem", FivemSchema, 5, "true", "false", "port"},
};

// What every row of every table must hold for the form and the writers to work with it.
TEST(SchemasTest, EveryRowIsConsistent) {
  for (const auto& s : kSchemas) {
    SCOPED_TRACE(s.name);
    auto rows = s.build();
    EXPECT_EQ(rows.size(), s.rows);
    std::vector<std::string> keys, ports;
    for (const auto& f : rows) {
      SCOPED_TRACE(f.Key);
      keys.push_back(f.FieldKey());
      if (f.IsServerPort) ports.push_back(f.Key);
      EXPECT_FALSE(f.Label.empty());
      EXPECT_TRUE(f.Type == "text" || f.Type == "password" || f.Type == "int" || f.Type == "bool" ||
                  f.Type == "select");
      EXPECT_EQ(f.Min.has_value(), f.Type == "int");
      EXPECT_EQ(f.Max.has_value(), f.Type == "int");
      if (f.Type == "int") {
        auto def = std::stoll(f.Default);
        EXPECT_TRUE(*f.Min <= def && def <= *f.Max);
      }
      EXPECT_EQ(!f.Options.empty(), f.Type == "select");
      if (f.Type == "select") {
        const auto& stored = f.OptionValues.empty() ? f.Options : f.OptionValues;
        if (!f.OptionValues.empty()) {
          EXPECT_EQ(f.OptionValues.size(), f.Options.size());
        }
        EXPECT_NE(std::find(stored.begin(), stored.end(), f.Default), stored.end());
      }
      if (f.Type == "bool") {
        EXPECT_EQ(f.BoolTrue, s.on);
        EXPECT_EQ(f.BoolFalse, s.off);
        EXPECT_TRUE(f.Default == f.BoolTrue || f.Default == f.BoolFalse);
      } else {
        EXPECT_EQ(f.BoolTrue, "true");
        EXPECT_EQ(f.BoolFalse, "false");
      }
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "repeated key";
    if (s.server_port) {
      EXPECT_EQ(ports, std::vector<std::string>{s.server_port});
    } else {
      EXPECT_TRUE(ports.empty());
    }
    // Each call hands out a list of its own.
    auto again = s.build();
    EXPECT_EQ(rows, again);
    rows[0].Label = "changed";
    EXPECT_NE(s.build()[0].Label, "changed");
  }
}

const CfgField& row(const std::vector<CfgField>& rows, const std::string& key) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const CfgField& f) { return f.Key == key; });
  if (it == rows.end()) throw std::runtime_error("no row " + key);
  return *it;
}

// How the file spells a row: directives, quoting, sections and stored choices.
TEST(SchemasTest, FileSpellings) {
  for (auto build : {CS2Schema, CS16Schema, AmxModXSchema, GmodSchema}) {
    for (const auto& f : build()) EXPECT_EQ(f.Directive, f.Key);
  }
  auto fx = FivemSchema();
  EXPECT_TRUE(row(fx, "port").IsFxPort);
  EXPECT_EQ(row(fx, "max-players").Directive, "sv_maxclients");
  EXPECT_FALSE(row(fx, "max-players").Quoted);
  EXPECT_EQ(row(fx, "license-key").Directive, "sv_licenseKey");
  EXPECT_FALSE(row(fx, "license-key").Quoted);
  EXPECT_EQ(row(fx, "steam-api-key").Directive, "set steam_webApiKey");
  EXPECT_TRUE(row(fx, "steam-api-key").Quoted);
  EXPECT_EQ(row(fx, "rcon-password").Directive, "set rcon_password");
  EXPECT_TRUE(row(fx, "rcon-password").Quoted);

  auto geyser = GeyserSchema();
  for (std::size_t i = 0; i < geyser.size(); ++i) {
    EXPECT_EQ(geyser[i].Section, i < 7 ? "motd" : "gameplay") << geyser[i].Key;
  }
  EXPECT_EQ(GeyserSchema()[3].FieldKey(), "motd.max-players");

  auto terraria = TerrariaSchema();
  EXPECT_EQ(row(terraria, "difficulty").OptionValues, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(row(terraria, "priority").Default, "1");
  auto pal = PalworldSchema();
  EXPECT_EQ(row(pal, "DeathPenalty").Default, "Item");
  EXPECT_TRUE(row(pal, "Difficulty").OptionValues.empty());
  EXPECT_EQ(*row(pal, "ServerPlayerMaxNum").Max, 32);
  EXPECT_TRUE(row(pal, "ServerName").Quoted);
  EXPECT_FALSE(row(pal, "ExpRate").Quoted);
  EXPECT_EQ(row(CS2Schema(), "game_mode").Options, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(MinecraftBedrockSchema()[0].Key, kSinglePortKey);
  EXPECT_EQ(row(MinecraftJavaSchema(), "gamemode").Options.size(), 4u);
  EXPECT_EQ(row(MinecraftBedrockSchema(), "gamemode").Options.size(), 3u);
  EXPECT_EQ(*row(AmxModXSchema(), "amx_tempban_maxtime").Max, 525600);
}

}  // namespace
}  // namespace kv::gameconfig
