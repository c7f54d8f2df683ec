// A Bedrock server's settings as the single-port mode needs them, the checks on its folder
// before that mode starts, and the managed lines of server.properties: while the mode is on,
// each active server-udp-ports line is kept as a comment holding its exact bytes, and turning
// the mode off gives those bytes back. Every replacement of the file keeps a backup and refuses
// when someone else changed the file since it was read. Stateless; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "games/catalogue.h"
#include "platform/script.h"

namespace kv::tunnel::nethernet {

// The comment that holds one server-udp-ports line in single-port mode (then its base64).
inline constexpr std::string_view kSinglePortPrefix = "# kestrova: dynamic NetherNet UDP | ";
// Older managed lines, recognised and cleaned up, never written.
inline constexpr std::string_view kLegacyBegin = "# kestrova: farwire NetherNet begin";
inline constexpr std::string_view kLegacyEnd = "# kestrova: farwire NetherNet end";
inline constexpr std::string_view kLegacySavedPrefix = "# kestrova: saved NetherNet property | ";
inline constexpr std::string_view kLegacyFinalNewline = "# kestrova: restore missing final newline";
// Backups beside server.properties: the name, this, a local time stamp, ".bak".
inline constexpr std::string_view kBackupInfix = ".farwire-";
// Backups kept, the one just written among them; older ones go (they would pile up per start).
inline constexpr int kBackupsKept = 10;

inline constexpr std::string_view kErrNotUTF8 = "server.properties is not UTF-8";
inline constexpr std::string_view kErrLegacyBlockEdited =
    "the managed NetherNet block was edited; restore it from backup before automatic "
    "configuration";
inline constexpr std::string_view kErrEditedOutsideBlock =
    "server-udp-ports was edited outside the managed block; keep the manual configuration or "
    "restore the backup";
inline constexpr std::string_view kErrCommentEdited = "managed NetherNet UDP comment was edited";
inline constexpr std::string_view kErrChangedDuringPreparation =
    "server.properties changed during preparation; no automatic changes were applied";
inline constexpr std::string_view kErrBindAddress =
    "automatic NetherNet setup requires server-ip to be an IPv4 address on this machine";

struct BedrockSettings {
  bool nether_net = false;  // the server uses the NetherNet transport
  // server-port: Bedrock's default port when absent, 0 when not a positive decimal integer.
  int server_port = games::PortsOf("minecraft_bedrock").game;
  std::string server_ip;  // server-ip, trimmed; "" when absent
};

// The settings from the text of server.properties and of the how-to page that comes with the
// server (which names the default transport; "" when missing).
BedrockSettings readBedrockSettings(std::string_view properties, std::string_view how_to);

// The settings of a server folder and the bytes of its server.properties as read, which a later
// writeBedrockSinglePort needs to tell whether someone changed the file meanwhile.
struct BedrockFolderSettings {
  BedrockSettings settings;
  std::string read_bytes;
};
Result<BedrockFolderSettings> bedrockSettingsAt(const std::string& folder);

// The tunnel protocol a server's tunnel toggle asks for: "both" for a Bedrock server that uses
// NetherNet, else `fallback` (also when its settings cannot be read).
std::string BedrockTunnelProtocol(const std::string& folder, std::string_view game_slug,
                                  const std::string& fallback);

// Whether `script` in `folder` starts the Bedrock server itself and nothing else, so the
// single-port mode can rely on what listens on the server's ports.
bool bedrockNativeLaunch(const std::string& folder, const std::string& script);
// The same rule for a script of the given kind (the executable it must find differs).
bool bedrockNativeLaunchFor(platform::ScriptKind kind, const std::string& folder,
                            const std::string& script);
// The executable the Bedrock server package holds for scripts of this kind.
std::string_view bedrockExecutableName(platform::ScriptKind kind);

// Whether `host` names this machine: "", "localhost", a loopback address or an address of one
// of its network interfaces.
bool bedrockLocalHost(std::string_view host);
// The IPv4 address the server binds, from server-ip ("" is 0.0.0.0).
Result<std::array<std::uint8_t, 4>> bedrockTCPBindAddress(const BedrockSettings& settings);

// The managed rewrite of the text: older managed lines cleaned up, then each active
// server-udp-ports line commented (on) or each managed comment given back (off).
Result<std::string> rewriteBedrockSinglePort(std::string_view text, bool single_port);
// The clean-up of older managed lines alone.
Result<std::string> rewriteBedrock(std::string_view text);
// For a line holding an older saved-property comment: its decoded text and whether that is not
// an active server-udp-ports line. Any other line gives "", false.
Result<std::pair<std::string, bool>> bedrockSavedUnrelated(std::string_view line);

using BedrockTransform = std::function<Result<std::string>(std::string_view)>;
// Replaces the file at `path` by `transform` of its text when the file still holds exactly
// `read_bytes`, keeping a backup of those bytes beside it; true when it replaced the file.
// Nothing is written when the result equals the text.
Result<bool> writeBedrockTransformed(const std::string& path, std::string_view read_bytes,
                                     const BedrockTransform& transform);
Result<bool> writeBedrockSinglePort(const std::string& path, std::string_view read_bytes,
                                    bool single_port);

// The backup name's stamp for a local wall-clock time and its fraction of a second:
// YYYYMMDDhhmmss.nnnnnnnnn.
std::string bedrockBackupStamp(std::int64_t unix_seconds, std::int64_t nanos);

}  // namespace kv::tunnel::nethernet
