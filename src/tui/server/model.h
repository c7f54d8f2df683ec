// What the server screen knows of one server: the account's record and the screen's own state,
// the lists its sections show, and what the background reads last found on this PC. Changed on
// the event loop only; the background commands report through messages.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/cloud.h"
#include "api/records.h"
#include "local/backup.h"
#include "tui/localization_ui.h"
#include "tui/widgets/text_input.h"

namespace kv::tui {

// The eight sections, in menu order; the digit key is the index + 1.
enum ServerSection : int {
  kSectionConsole = 0,
  kSectionFiles,
  kSectionPlugins,
  kSectionSchedules,
  kSectionUsers,
  kSectionWebhooks,
  kSectionBackups,
  kSectionSettings,
};
inline constexpr int kSectionCount = 8;
// The menu labels, English (the catalogue key).
inline constexpr std::array<std::string_view, kSectionCount> kSectionLabels = {
    uiKey("Console"), uiKey("Files"),    uiKey("Plugins"), uiKey("Schedules"),
    uiKey("Users"),   uiKey("Webhooks"), uiKey("Backups"), uiKey("Settings")};

// A Discord bot server: no Files and no Plugins section.
bool isBotServer(const api::Server& s);
// Whether the server has the section.
bool sectionVisible(const api::Server& s, int section);

// One row of the file browser.
struct FileEntry {
  std::string name;
  std::string path;  // the folder read joined with the name
  bool dir = false;
  std::int64_t size = 0;
  std::int64_t mod = 0;  // last change, Unix seconds
};

// One result of a plugin catalogue search, as far as the screen uses it.
struct CatalogueHit {
  std::string source;
  std::string external_id;
  std::string slug;
  std::string name;
  std::string description;
  std::string icon_url;
  std::string author;
  std::int64_t downloads = 0;
  std::string content_type;
  std::string version;
  std::string download_url;
  std::string file_name;
  bool is_zip = false;
  std::string website_url;
  std::int64_t curseforge_file_id = 0;
  bool is_paid = false;
  std::string install_unavailable_reason;
};

// What the Settings section shows of the server's own files, read in the background.
struct ServerFolderRead {
  int cpu_cores = 0;          // 0: all
  bool single_port = true;    // a Bedrock server's single public UDP port
  std::string start_command;  // the start script's command line
  std::string bedrock_installed;
  std::string bot_token_masked;  // "" when the bot has none; the token itself never leaves the read
  bool operator==(const ServerFolderRead&) const = default;
};

// An open guided form (invitation, webhook, backup, schedule); built by the forms.
struct ServerForm;

struct ServerModel {
  api::Server server;  // the screen's copy: name, path, port, status, version, type change here
  std::optional<api::User> user;
  int width = 0;
  int height = 0;
  int section = kSectionConsole;
  int item_index = 0;

  // The Discord bot guild landing.
  bool guild_landing = false;
  std::vector<api::DiscordGuildInfo> guilds;
  std::set<std::string> bot_guilds;
  std::string bot_app_id;
  int guild_idx = 0;
  bool guild_loading = false;

  // The file browser.
  std::string file_root;
  std::string file_cwd;
  std::vector<FileEntry> file_entries;
  std::string file_err;

  // The section lists.
  std::vector<api::Schedule> schedules;
  std::vector<api::Webhook> webhooks;
  std::vector<api::SharedUser> shares;
  std::vector<api::InstalledPluginInfo> plugins;
  std::vector<api::BackupFileInfo> cloud_backups;
  std::vector<local::LocalBackupEntry> local_backups;
  std::optional<api::BackupQuota> backup_quota;
  // The backup whose deletion waits for its confirming key ("cloud:<id>" or "local:<path>"),
  // "" when none: the row it was asked for may hold another backup once the list reloads.
  std::string confirm_delete;
  std::vector<CatalogueHit> plugin_results;
  bool plugin_browsing = false;
  std::string plugin_query;

  // The one-line prompt.
  TextInput input;
  std::string input_mode;  // "" when closed
  std::shared_ptr<ServerForm> form;
  // Counts the forms opened, so a background answer finds its own form even where a later one
  // was allocated at the closed one's address.
  std::uint64_t forms_opened = 0;

  std::string status;
  bool status_err = false;
  // The status line is a change's confirmation: the reload that follows keeps it, the next
  // key does not.
  bool status_kept = false;
  std::string bedrock_latest;
  bool bedrock_check_error = false;
  // The running operation (an update, a restore, a backup, a delete, a tunnel change, a
  // plugin's install): its key, "" when idle. Power actions are apart, so neither overwrites
  // the other's guard or result line.
  std::string busy;
  std::string busy_label;  // drawn beside the spinner; "" draws the translated key
  int spinner_tick = 0;
  std::string power;  // the power action this screen started, "" when none is on its way

  // The server's public tunnel.
  std::string tunnel_addr;
  bool tunnel_active = false;
  std::vector<api::FarwireExtraPort> extra_ports;
  std::int64_t extra_ports_limit = 0;
  bool extra_ports_loaded = false;
  bool extra_ports_busy = false;
  std::string extra_ports_err;

  // The screen has been left: its timer and line wait end.
  bool stopped = false;

  // This PC, as the background reads last found it: whether the server runs, the end of its
  // console (oldest first), and the port its own configuration sets (0 before the first read).
  bool running = false;
  std::vector<std::string> tail;
  int configured_port = 0;
  // The server's own files as the Settings section last read them; none before the first read.
  std::optional<ServerFolderRead> folder;
  // The logical processors this program may use, read when the cores prompt opens.
  int cpu_count = 0;
};

}  // namespace kv::tui
