// The fields each kind of game file offers, in display order. Every call builds a new list that
// the caller owns.
#pragma once

#include <vector>

#include "gameconfig/gameconfig.h"

namespace kv::gameconfig {

std::vector<CfgField> MinecraftJavaSchema();
// Its first row is the single-port switch kept in ".kestrova.json".
std::vector<CfgField> MinecraftBedrockSchema();
std::vector<CfgField> TerrariaSchema();
std::vector<CfgField> HytaleSchema();
std::vector<CfgField> GeyserSchema();
std::vector<CfgField> PalworldSchema();
std::vector<CfgField> CS2Schema();
std::vector<CfgField> CS16Schema();
std::vector<CfgField> AmxModXSchema();
std::vector<CfgField> GmodSchema();
// FiveM and RedM.
std::vector<CfgField> FivemSchema();

}  // namespace kv::gameconfig
