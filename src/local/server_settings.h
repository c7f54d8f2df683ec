// Files inside a server folder that belong to this PC: the port the game's own configuration
// really uses, the local settings in ".kestrova.json" (processor-core limit, Bedrock
// single-port choice) and the Bedrock version file ".kestrova-bedrock-version". All of them are
// read and written beneath the server folder, never through a link or from a pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "session/store.h"

namespace kv::local {

inline constexpr char kServerConfigFile[] = ".kestrova.json";
inline constexpr char kBedrockVersionFile[] = ".kestrova-bedrock-version";

struct ServerConfig {
  int CPUCores = 0;                         // "cpu_cores"; 0 means no limit
  std::optional<bool> NetherNetSinglePort;  // "nethernet_single_public_port"
  // "server_id": the server this program made the folder for; 0 when unknown (a save then
  // leaves the stored one as it is).
  std::int64_t ServerID = 0;
};

// The port the game's configuration uses, or `fallback` when none can be found. Never fails.
// Which configuration is live may be a preference in `store` (txAdmin's server.cfg).
int ConfiguredServerPort(const session::Store& store, std::int64_t server_id,
                         const std::string& folder, const std::string& game_slug, int fallback);
// Never fails: what cannot be read stays zero or absent.
ServerConfig LoadServerConfig(const std::string& folder);
// Keeps every key it does not own.
Status SaveServerConfig(const std::string& folder, const ServerConfig& cfg);
Status SetBedrockSinglePortEnabled(const std::string& folder, bool enabled);
// Marks the folder as made by this program for the server `server_id`; deletion looks for it.
Status RecordServerFolder(const std::string& folder, std::int64_t server_id);
// Records the version a Bedrock server prints in its console.
void ObserveBedrockVersion(const std::string& folder, const std::string& line);

struct portCandidate {
  std::string file;
  std::string pattern;
};
std::vector<portCandidate> scriptPortCandidates(const std::string& folder,
                                                const std::string& pattern);
// The first match's port in `file`, a regular file inside `folder` reached without a link, or 0
// when the file, the match or the number is not usable.
int readPort(const std::string& folder, const std::string& file, const std::string& pattern);

}  // namespace kv::local
