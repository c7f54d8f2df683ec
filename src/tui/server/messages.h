// The messages of the server screen: what its timer, its console hand-off and its background
// commands yield. Results that concern one server carry its id, so that a result arriving after
// the user has moved on to another server's screen is not applied there.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/cloud.h"
#include "api/records.h"
#include "base/error.h"
#include "local/backup.h"
#include "local/manager.h"
#include "tui/server/model.h"
#include "tunnel/registry.h"

namespace kv::tui {

// The 500 ms timer of one screen instance (`owner`).
struct ServerTickMsg {
  const void* owner = nullptr;
};

// What a background read found of the server on this PC.
struct ServerLiveRead {
  bool running = false;
  std::vector<std::string> tail;           // the newest lines of its console, oldest first
  int configured_port = 0;                 // 0: not read this time
  std::optional<ServerFolderRead> folder;  // read only while Settings is shown
};
// Console lines handed over from the server (the newest first waiting ones, and the console's
// end read right after them).
struct ServerConsoleLineMsg {
  const void* owner = nullptr;
  std::vector<std::string> lines;
  ServerLiveRead live;
};
// The line wait has ended: the screen was left, or the program ends.
struct ServerConsoleClosedMsg {
  const void* owner = nullptr;
};
// A read of the tick, of a power result or of a change of the window.
struct ServerLiveMsg {
  const void* owner = nullptr;
  ServerLiveRead live;
};

struct ServerUserMsg {
  std::optional<api::UserResp> user;
  std::optional<Error> err;
};

struct ServerTunnelStatusMsg {
  std::int64_t server_id = 0;
  bool active = false;
  std::string addr;
  std::optional<Error> err;
};

// The tunnel toggle's outcome.
struct ServerFarwireTunnelMsg {
  std::int64_t server_id = 0;
  std::string text;
  std::string addr;
  bool cleared = false;
  std::optional<Error> err;
};

// A section's data: kind "plugins", "schedules", "users", "webhooks" or "backups".
struct ServerDataMsg {
  std::int64_t server_id = 0;
  std::string kind;
  std::optional<api::SchedulesResp> schedules;
  std::optional<api::WebhooksResp> webhooks;
  std::optional<api::SharedUsersResp> shares;
  std::optional<api::InstalledPluginsResp> plugins;
  std::optional<api::BackupFilesResp> backup_files;
  std::vector<local::LocalBackupEntry> local_backups;
  std::optional<Error> err;
};

// Any change made from the screen. `label` is English ("Name", "Port", "Path", ...).
struct ServerMutationMsg {
  std::int64_t server_id = 0;
  std::string kind;
  std::string label;
  std::string value;
  std::optional<api::BaseResp> resp;
  std::optional<Error> err;
};

struct ServerCommandResultMsg {
  std::int64_t server_id = 0;
  std::optional<Error> err;
};

struct ServerPluginSearchMsg {
  std::int64_t server_id = 0;
  std::vector<CatalogueHit> items;
  std::optional<Error> err;
};
struct ServerPluginInstallMsg {
  std::int64_t server_id = 0;
  std::optional<Error> err;
};
struct ServerPluginDeleteMsg {
  std::int64_t server_id = 0;
  std::optional<Error> err;
};

struct ServerExtraPortsMsg {
  std::int64_t server_id = 0;
  tunnel::FwExtraPortsState state;
};
struct ServerExtraPortMutationMsg {
  std::int64_t server_id = 0;
  bool ok = false;
  std::string err_msg;
  bool needs_reconnect = false;
  std::string text;
};

struct ServerDeleteResultMsg {
  std::int64_t server_id = 0;
  std::optional<Error> err;
  std::optional<Error> warning;
};

struct ServerUpdateResultMsg {
  std::int64_t server_id = 0;
  std::string version;
  std::string server_type;
  std::optional<Error> err;
};

struct BedrockReleaseMsg {
  std::int64_t server_id = 0;
  std::string latest;
  std::optional<Error> err;
};

struct DiscordGuildsMsg {
  std::int64_t server_id = 0;
  std::optional<api::DiscordGuildsResp> resp;
  std::string app_id;
  std::optional<std::set<std::string>> bot_guilds;
};

// A folder of the file browser read: the folder and its rows, or why it could not be read.
struct ServerFilesMsg {
  std::int64_t server_id = 0;
  std::string cwd;
  std::vector<FileEntry> entries;
  std::optional<Error> err;
};

// A file chosen in the browser was checked for the editor: why it cannot be edited (translated),
// "" when the editor opens on it.
struct ServerEditFileMsg {
  std::int64_t server_id = 0;
  std::string path;
  std::string refusal;
};

// An outcome settled in the background that only speaks on the status line (memory, processor
// cores, a folder that does not exist, the NetherNet setting). The open prompt stays open.
struct ServerNoteMsg {
  std::int64_t server_id = 0;
  std::string text;  // already translated
  bool err = false;
};

// A prompt whose opening needs a file read first (memory, processor cores): the prompt to open,
// or the refusal for the status line.
struct ServerPromptMsg {
  std::int64_t server_id = 0;
  std::string mode;
  std::string initial;
  int cpu_count = 0;
  std::string refusal;  // translated; not empty: no prompt
};

}  // namespace kv::tui
