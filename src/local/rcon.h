// Console commands over the games' own remote consoles: Source RCON (TCP) for Garry's Mod and
// GoldSrc RCON (UDP) for Counter-Strike 1.6, plus the Counter-Strike 1.6 folder rules the start
// fixes before every launch (its own RCON password, the start map of the start scripts).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sockets.h"

namespace kv::local {

class Process;

// --- Source RCON ---
bool isSourceRconGame(std::string_view slug);
std::string sourceRconPassword(const std::string& folder, std::string_view slug);
struct SourcePacket {
  std::int32_t id = 0;
  std::int32_t type = 0;
  std::string body;
};
Status writeSourcePacket(platform::TcpConn& conn, std::int32_t id, std::int32_t type,
                         std::string_view body);
Result<SourcePacket> readSourcePacket(platform::TcpConn& conn);
Result<std::string> sourceRconSession(platform::TcpConn& conn, const std::string& password,
                                      const std::string& command,
                                      std::chrono::milliseconds timeout);
// Hosts at which a service of this PC may be reached, in the order to try them.
std::vector<std::string> localDialCandidates();
Status sendSourceRconCommand(Process& p, const std::string& text, bool echo);

// --- GoldSrc RCON ---
bool IsGoldSrcGame(std::string_view slug);
Result<std::string> GoldSrcRcon(const std::string& host, int port, const std::string& password,
                                const std::string& command, std::chrono::milliseconds timeout);
std::string rconChallengeOf(std::string_view received);
int indexFoldASCII(std::string_view text, std::string_view word);
Status sendGoldSrcCommand(Process& p, const std::string& text, bool echo);

// --- Counter-Strike 1.6 folder ---
std::string CS16RconPassword(const std::string& folder);
std::string CS16EnsureRconPassword(const std::string& folder);
std::pair<std::string, bool> cs16WithGeneratedRconPassword(std::string_view text,
                                                           const std::string& password);
std::string newRconPassword();
std::vector<std::string> CS16InstalledMaps(const std::string& folder);
std::string CS16StartMap(const std::string& folder);
std::string cs16StartMapOf(std::string_view liblist);
// Maps that may be written into a start script: plain names only.
bool cs16SafeMapName(std::string_view map);
std::string CS16EnsureStartMapInStartScript(const std::string& folder);
std::string CS16ScriptWithStartMap(std::string_view script, const std::string& map);

}  // namespace kv::local
