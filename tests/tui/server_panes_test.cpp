// The section panes: the small formatters, every list pane with its cuts and windows, and the
// Settings pane drawn from real server folders (FiveM, Bedrock, Java without a heap option, a
// Discord bot) read in the background.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "install/bedrock.h"
#include "local/server_settings.h"
#include "server_fixture.h"
#include "tui/server/format.h"

namespace kv::tui {
namespace {

using testing::Plain;

// The section pane of a stacked screen: the box that follows the menu, without the margin.
std::string paneOf(const std::string& view) {
  auto lines = Lines(Plain(view));
  int boxes = 0;
  std::string out;
  for (const auto& line : lines) {
    if (line.starts_with("  ╭")) ++boxes;
    if (boxes == 2) {
      out += line.substr(2) + "\n";
      if (line.starts_with("  ╰")) break;
    }
  }
  return out;
}

TEST(ServerFormat, SizesCountsMasksAndSummaries) {
  const std::vector<std::pair<std::int64_t, std::string>> sizes = {
      {0, "0 B"},          {-5, "-5 B"},
      {1023, "1023 B"},    {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {std::numeric_limits<std::int64_t>::max(), "8.0 EB"}};
  for (const auto& [n, want] : sizes) EXPECT_EQ(humanSize(n), want) << n;
  const std::vector<std::pair<std::int64_t, std::string>> counts = {
      {999, "999"}, {1000, "1.0k"}, {12345, "12.3k"}, {999999, "1000.0k"}, {1000000, "1.0M"}};
  for (const auto& [n, want] : counts) EXPECT_EQ(humanCount(n), want) << n;
  const std::vector<std::pair<std::string, std::string>> masks = {
      {"", ""},
      {"abc", "•••"},
      {"  12345678  ", "••••••••"},
      {"123456789", "1234••••••••••••6789"},
      {"MTIzNDU2.Gx.secret-part", "MTIz••••••••••••part"}};
  for (const auto& [t, want] : masks) EXPECT_EQ(maskToken(t), want) << t;
  EXPECT_EQ(nonEmpty({"a", " ", "", " b "}), (std::vector<std::string>{"a", " b "}));
  struct Sched {
    const char* type;
    std::string want;
  };
  api::Schedule s{.run_at = "2025-03-07 14:05",
                  .time_of_day = "04:00",
                  .days_of_week = "1,3",
                  .interval_minutes = 90,
                  .next_run = "tomorrow"};
  for (const auto& c : std::vector<Sched>{{"once", "once 2025-03-07 14:05"},
                                          {"daily", "daily 04:00"},
                                          {"weekly", "weekly 1,3 04:00"},
                                          {"interval", "every 90m"},
                                          {"Daily", "tomorrow"},
                                          {"", "tomorrow"}}) {
    s.schedule_type = c.type;
    EXPECT_EQ(scheduleSummary(s), c.want) << c.type;
  }
  // Cuts count bytes and never split a character.
  EXPECT_EQ(paneCut(std::string(30, 'x'), 30), std::string(30, 'x'));
  EXPECT_EQ(paneCut(std::string(31, 'x'), 30), std::string(29, 'x') + "…");
  EXPECT_EQ(paneCut("ééééééééééééééééé", 30), "éééééééééééééé…");  // 14 × 2 bytes fit in 29
  EXPECT_EQ(paneCut("a\x1b[31mred\x07", 30), "ared");              // outside text made plain
}

class ServerPanesTest : public testing::ServerScreenTest {
 protected:
  std::shared_ptr<ServerScene> At(const api::Server& server, int section, int height = 80) {
    auto s = Screen(server, 100, height);
    (void)Key(*s, std::to_string(section + 1));
    return s;
  }
  template <class R>
  static R Ok(R r) {
    r.success = true;
    return r;
  }
};

// 2025-03-07 13:05:00 UTC in nanoseconds, as the local backup list gives times.
constexpr std::int64_t kStamp = 1741352700LL * 1'000'000'000;

TEST_F(ServerPanesTest, ListPanes) {
  auto s = At(Game(7, "minecraft"), kSectionSchedules);
  api::SchedulesResp sched;
  sched.schedules = {api::Schedule{.name = "Nightly restart with a long name",
                                   .action = "restart",
                                   .schedule_type = "daily",
                                   .time_of_day = "04:00",
                                   .enabled = 1},
                     api::Schedule{.name = "Odd",
                                   .action = "backup_local",
                                   .schedule_type = "interval",
                                   .interval_minutes = 30,
                                   .enabled = 2},
                     // Backups made by the schedule form: commands carrying the backup marker.
                     api::Schedule{.name = "Offsite",
                                   .action = "command",
                                   .command_text = "@kv-policy:skip_if_players\n@backup:cloud",
                                   .schedule_type = "weekly",
                                   .time_of_day = "05:30",
                                   .days_of_week = "1,5",
                                   .enabled = 1},
                     api::Schedule{.name = "Here",
                                   .action = "command",
                                   .command_text = "@backup:local",
                                   .schedule_type = "once",
                                   .run_at = "2026-01-02T03:04",
                                   .enabled = 1},
                     api::Schedule{.name = "Greet",
                                   .action = "command",
                                   .command_text = "say hello",
                                   .schedule_type = "daily",
                                   .time_of_day = "12:00",
                                   .enabled = 1}};
  (void)s->Update(ServerDataMsg{.server_id = 7, .kind = "schedules", .schedules = Ok(sched)});
  (void)Key(*s, "down");
  EXPECT_EQ(
      paneOf(s->View()),
      R"(╭──────────────────────────────────────────────────────────────────────────────────────────────╮
│ Schedules                                                                                    │
│                                                                                              │
│ a add   Space enable/disable   d delete                                                      │
│                                                                                              │
│   on   Nightly restart with …  Restart server  daily 04:00                                   │
│ > off  Odd                     Local backup  every 30m                                       │
│   on   Offsite                 Cloud backup  weekly 1,5 05:30                                │
│   on   Here                    Local backup  once 2026-01-02T03:04                           │
│   on   Greet                   Send a command  daily 12:00                                   │
│                                                                                              │
│ Press a to add a schedule with a guided form.                                                │
╰──────────────────────────────────────────────────────────────────────────────────────────────╯
)");

  (void)Key(*s, "5");
  api::SharedUsersResp users;
  users.shared_users = {api::SharedUser{.email = "bob@example.com",
                                        .can_power_actions = 1,
                                        .can_send_commands = 0,
                                        .can_file_access = 1}};
  (void)s->Update(ServerDataMsg{.server_id = 7, .kind = "users", .shares = Ok(users)});
  EXPECT_EQ(
      paneOf(s->View()),
      R"(╭──────────────────────────────────────────────────────────────────────────────────────────────╮
│ Shared users                                                                                 │
│                                                                                              │
│ a invite   d remove                                                                          │
│                                                                                              │
│ > bob@example.com                   power:1 cmd:0 files:1                                    │
╰──────────────────────────────────────────────────────────────────────────────────────────────╯
)");

  (void)Key(*s, "6");
  (void)s->Update(
      ServerDataMsg{.server_id = 7, .kind = "webhooks", .webhooks = Ok(api::WebhooksResp{})});
  EXPECT_EQ(
      paneOf(s->View()),
      R"(╭──────────────────────────────────────────────────────────────────────────────────────────────╮
│ Webhooks                                                                                     │
│ a add   Space enable/disable   d delete                                                      │
│                                                                                              │
│ No webhooks configured.                                                                      │
╰──────────────────────────────────────────────────────────────────────────────────────────────╯
)");

  // Backups: a quota given in gigabytes only; cloud rows first, then local ones.
  (void)Key(*s, "7");
  api::BackupFilesResp files;
  files.files = {api::BackupFileInfo{.id = 1, .file_name = "", .size_bytes = 2048},
                 api::BackupFileInfo{.id = 2,
                                     .file_name = "weekly.zip",
                                     .size_bytes = 1073741824,
                                     .uploaded_at = "2025-03-01 10:00",
                                     .created_at = "2025-02-28"}};
  files.quota = api::BackupQuota{.quota_gb = 5, .used_bytes = 1073741824};
  ServerDataMsg backups{.server_id = 7, .kind = "backups", .backup_files = Ok(files)};
  backups.local_backups = {
      local::LocalBackupEntry{
          .name = "Survival-1.zip", .path = "/x/1.zip", .size = 100, .mod_time = kStamp},
      local::LocalBackupEntry{
          .name = "Survival-2.zip", .path = "/x/2.zip", .size = 1536, .mod_time = kStamp}};
  (void)s->Update(backups);
  (void)Key(*s, "down");
  (void)Key(*s, "down");
  const std::string when = localMinute(kStamp / 1'000'000'000);
  EXPECT_EQ(
      paneOf(s->View()),
      R"(╭──────────────────────────────────────────────────────────────────────────────────────────────╮
│ Backups                                                                                      │
│ Cloud storage: 1.0 GB of 5.0 GB used (20%)                                                   │
│ a create   Enter restore   d delete                                                          │
│                                                                                              │
│   cloud  backup.zip                         2.0 KB                                           │
│   cloud  weekly.zip                         1.0 GB  2025-03-01 10:00                         │
│ > local  Survival-1.zip                      100 B  )" +
          when + R"(                         │
│   local  Survival-2.zip                     1.5 KB  )" +
          when + R"(                         │
╰──────────────────────────────────────────────────────────────────────────────────────────────╯
)");
}

TEST_F(ServerPanesTest, PluginsInstalledCatalogueAndWindow) {
  auto s = At(Game(7, "minecraft"), kSectionPlugins, 30);
  api::InstalledPluginsResp installed;
  for (int i = 0; i < 50; ++i) {
    installed.plugins.push_back(api::InstalledPluginInfo{.source = "modrinth",
                                                         .name = "Plugin " + std::to_string(i),
                                                         .version = "1.0",
                                                         .file_path = "plugins/p.jar",
                                                         .plugin_type = "plugin"});
  }
  installed.plugins[0].name = std::string(31, 'L');
  (void)s->Update(ServerDataMsg{.server_id = 7, .kind = "plugins", .plugins = Ok(installed)});
  // Height 30: ten rows around the selection.
  struct Window {
    int index, first, last;
  };
  for (const auto& w : std::vector<Window>{{3, 0, 9}, {47, 40, 49}, {20, 15, 24}}) {
    while (s->State().item_index < w.index) (void)Key(*s, "down");
    while (s->State().item_index > w.index) (void)Key(*s, "up");
    std::string pane = paneOf(s->View());
    auto row = [](int i) {
      return i == 0 ? std::string(29, 'L') + "…" : "Plugin " + std::to_string(i) + " ";
    };
    EXPECT_NE(pane.find(row(w.first)), std::string::npos) << w.index << pane;
    EXPECT_NE(pane.find(row(w.last)), std::string::npos) << w.index << pane;
    if (w.first > 0) {
      EXPECT_EQ(pane.find(row(w.first - 1)), std::string::npos) << pane;
    }
    if (w.last < 49) {
      EXPECT_EQ(pane.find(row(w.last + 1)), std::string::npos) << pane;
    }
  }
  EXPECT_NE(
      paneOf(s->View()).find("> Plugin 20                       modrinth  plugin  1.0       "
                             "plugins/p.jar"),
      std::string::npos)
      << paneOf(s->View());

  // The catalogue's results, with the description under the selected one.
  (void)s->Update(ServerPluginSearchMsg{
      .server_id = 7,
      .items = {CatalogueHit{.source = "modrinth",
                             .name = "LuckPerms",
                             .description = "Permissions for everyone",
                             .downloads = 12345,
                             .content_type = "plugin"},
                CatalogueHit{.source = "modrinth", .name = "EssentialsX", .downloads = 999}}});
  EXPECT_EQ(
      paneOf(s->View()),
      R"(╭──────────────────────────────────────────────────────────────────────────────────────────────╮
│ Plugins                                                                                      │
│ Search: all                                                                                  │
│                                                                                              │
│ > LuckPerms                       modrinth  plugin  12.3k downloads                          │
│     Permissions for everyone                                                                 │
│   EssentialsX                     modrinth  999 downloads                                    │
│                                                                                              │
│ Enter installs selected result   Backspace returns to installed list                         │
╰──────────────────────────────────────────────────────────────────────────────────────────────╯
)");

  // A game without a catalogue shows only its warning, whatever is browsed.
  ext_->catalogue_supported = false;
  EXPECT_EQ(
      paneOf(s->View()),
      R"(╭──────────────────────────────────────────────────────────────────────────────────────────────╮
│ Plugins                                                                                      │
│                                                                                              │
│ Plugins/mods require Paper, Forge, NeoForge or Fabric. Vanilla Minecraft does not support    │
│ this catalogue.                                                                              │
╰──────────────────────────────────────────────────────────────────────────────────────────────╯
)");
}

class ServerSettingsPaneTest : public testing::ServerScreenTest {
 protected:
  // The Settings pane of `server` after the background read of its folder.
  std::string Pane(const api::Server& server) {
    auto s = Screen(server, 100, 80);
    for (const auto& c : testing::Flatten(Key(*s, "8"))) {
      if (c.Waits()) (void)s->Update(c.Run());  // the folder read, not the release check
    }
    (void)s->Update(BedrockReleaseMsg{.server_id = server.id.Int(), .latest = "1.21.60.10"});
    EXPECT_TRUE(s->State().folder.has_value());
    std::string pane = paneOf(s->View());
    // The folder's place in the temporary tree, padded as long: "<folder>".
    if (auto at = pane.find(server.path); at != std::string::npos) {
      pane.replace(at, server.path.size(), "<folder>" + std::string(server.path.size() - 8, ' '));
    }
    return pane;
  }
  std::string Dir(const std::string& name, const std::string& start) {
    std::string dir = config_.Root() + "/srv/" + name;
    std::filesystem::create_directories(dir);
    kv::testing::WriteAll(dir + "/start.sh", "#!/bin/bash\n" + start + "\n");
    return dir;
  }
};

TEST_F(ServerSettingsPaneTest, FromServerFolders) {
  // Java without a heap option, six cores.
  std::string java = Dir("java", "java -jar server.jar nogui");
  ASSERT_TRUE(local::SaveServerConfig(java, local::ServerConfig{.CPUCores = 6}));
  api::Server mc = Game(7, "minecraft", java);
  mc.game_version = "1.21.4";
  mc.server_type = "PaperMC";
  EXPECT_EQ(
      Pane(mc),
      R"(╭──────────────────────────────────────────────────────────────────────────────────────────────╮
│ Server settings                                                                              │
│                                                                                              │
│   n  Name    Survival                                                                        │
│   p  Port    25565                                                                           │
│   P  Path    <folder>                                                                        │
│   Game       Minecraft                                                                       │
│   Version    1.21.4                                                                          │
│   Type       PaperMC                                                                         │
│   m  Memory  default                                                                         │
│   C  CPU cores 6 cores                                                                       │
│   t  farwire off   (t to enable a public tunnel)                                             │
│                                                                                              │
│   u  Update Server   download the latest build (keeps your config & worlds)                  │
│   X  Delete Server   permanently remove this server                                          │
╰──────────────────────────────────────────────────────────────────────────────────────────────╯
)");

  // FiveM: no version row.
  api::Server fx = Game(8, "fivem", Dir("fx", "./FXServer +exec server.cfg"));
  fx.game_name = "FiveM";
  EXPECT_EQ(Pane(fx), R"(╭──────────────────────────────────────────────────────────────────────────────────────────────╮
│ Server settings                                                                              │
│                                                                                              │
│   n  Name    Survival                                                                        │
│   p  Port    25565                                                                           │
│   P  Path    <folder>                                                                        │
│   Game       FiveM                                                                           │
│   Type       n/a                                                                             │
│   C  CPU cores All                                                                           │
│   t  farwire off   (t to enable a public tunnel)                                             │
│                                                                                              │
│   u  Update Server   download the latest build (keeps your config & worlds)                  │
│   X  Delete Server   permanently remove this server                                          │
╰──────────────────────────────────────────────────────────────────────────────────────────────╯
)");

  // Bedrock with the single port switched off and an older installed version.
  std::string bd = Dir("bedrock", "./bedrock_server");
  ASSERT_TRUE(local::SetBedrockSinglePortEnabled(bd, false));
  kv::testing::WriteAll(bd + "/" + std::string(install::kBedrockMarker), "1.21.50.07\n");
  api::Server be = Game(9, "minecraft_bedrock", bd);
  be.game_name = "Minecraft Bedrock";
  EXPECT_EQ(
      Pane(be),
      R"(╭──────────────────────────────────────────────────────────────────────────────────────────────╮
│ Server settings                                                                              │
│                                                                                              │
│   n  Name    Survival                                                                        │
│   p  Port    25565                                                                           │
│   P  Path    <folder>                                                                        │
│   Game       Minecraft Bedrock                                                               │
│   Version    1.21.50.07                                                                      │
│   Type       n/a                                                                             │
│   Update     Update available: 1.21.50.07 → 1.21.60.10                                       │
│   N  Single public UDP port Off                                                              │
│   C  CPU cores All                                                                           │
│   t  farwire off   (t to enable a public tunnel)                                             │
│                                                                                              │
│   u  Update Server   download the latest build (keeps your config & worlds)                  │
│   X  Delete Server   permanently remove this server                                          │
╰──────────────────────────────────────────────────────────────────────────────────────────────╯
)");

  // A bot: name, game and the masked token only.
  ext_->bot_token = "MTIzNDU2Nzg5.Gx.secret-part";
  EXPECT_EQ(
      Pane(Game(10, "discordbot", Dir("bot", "node bot.js"))),
      R"(╭──────────────────────────────────────────────────────────────────────────────────────────────╮
│ Server settings                                                                              │
│                                                                                              │
│   n  Name    Survival                                                                        │
│   Game       Discord Bot                                                                     │
│   Token      MTIz••••••••••••part                                                            │
│                                                                                              │
│   b  Change bot token   paste a new token from the Discord Developer Portal                  │
│   X  Delete Server   permanently remove this server                                          │
╰──────────────────────────────────────────────────────────────────────────────────────────────╯
)");
}

// The lines of `pane` from the one holding `from`, `n` of them, without the box's sides.
std::string rowsFrom(const std::string& pane, const std::string& from, int n) {
  std::string out;
  int left = 0;
  for (const auto& line : Lines(pane)) {
    if (left == 0 && line.find(from) != std::string::npos) left = n;
    if (left == 0) {
      if (!out.empty()) break;
      continue;
    }
    if (!line.starts_with("│")) break;
    std::string inner = line.substr(std::string("│ ").size());
    inner = inner.substr(0, inner.rfind("│"));
    while (!inner.empty() && inner.back() == ' ') inner.pop_back();
    out += inner + "\n";
    --left;
  }
  return out;
}

TEST_F(ServerSettingsPaneTest, BedrockUpdateStates) {
  struct Case {
    std::string marker;                 // the version file's text; "" : none
    std::string account;                // the account's game version
    std::optional<std::string> latest;  // the release check's answer; none: not answered yet
    bool check_failed;
    std::string version, update;  // the two rows
  };
  const std::vector<Case> cases = {
      {"1.21.50.07", "", "1.21.60.10", false, "1.21.50.07",
       "Update available: 1.21.50.07 → 1.21.60.10"},
      {"1.21.60.10\n", "1.0.0.0", "1.21.60.10", false, "1.21.60.10",
       "Bedrock 1.21.60.10 is up to date."},
      {"1.21.70.1", "", "1.21.60.10", false, "1.21.70.1",
       "Installed version is newer than stable 1.21.60.10. Downgrades are blocked."},
      // The account's version stands in for a missing or unreadable version file.
      {"", "1.21.50.07", "1.21.60.10", false, "1.21.50.07",
       "Update available: 1.21.50.07 → 1.21.60.10"},
      {"latest", "1.21.60.10", "1.21.60.10", false, "1.21.60.10",
       "Bedrock 1.21.60.10 is up to date."},
      {"", "", "1.21.60.10", false, "Unknown",
       "Latest stable: 1.21.60.10. Installed version is unknown."},
      {"1.21.50.07", "", std::nullopt, false, "1.21.50.07",
       "Checking the latest Bedrock version..."},
      {"1.21.50.07", "", "", true, "1.21.50.07",
       "Could not check the latest Bedrock version. Try again later."},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string dir = Dir("bedrock-" + std::to_string(n), "./bedrock_server");
    if (!c.marker.empty()) {
      kv::testing::WriteAll(dir + "/" + std::string(install::kBedrockMarker), c.marker);
    }
    api::Server be = Game(20 + n++, "minecraft_bedrock", dir);
    be.game_version = c.account;
    auto s = Screen(be, 100, 80);
    for (const auto& cmd : testing::Flatten(Key(*s, "8"))) {
      if (cmd.Waits()) (void)s->Update(cmd.Run());
    }
    if (c.latest) {
      BedrockReleaseMsg m{.server_id = be.id.Int(), .latest = *c.latest};
      if (c.check_failed) m.err = Error("offline");
      (void)s->Update(m);
    }
    EXPECT_EQ(rowsFrom(paneOf(s->View()), "Version", 1), "  Version    " + c.version + "\n")
        << c.marker;
    EXPECT_EQ(rowsFrom(paneOf(s->View()), "  Update", 1), "  Update     " + c.update + "\n")
        << c.marker;
  }
}

TEST_F(ServerSettingsPaneTest, TunnelAndExtraPortRows) {
  api::Server mc = Game(7, "minecraft", Dir("tunnel", "java -jar server.jar nogui"));
  auto s = Screen(mc, 100, 80);
  (void)Key(*s, "8");
  auto rows = [&] { return rowsFrom(paneOf(s->View()), "t  farwire", 8); };
  auto port = [](const std::string& label, int local, int remote, const std::string& proto) {
    return api::FarwireExtraPort{
        .label = label, .local_port = local, .remote_port = remote, .protocol = proto};
  };
  auto ports = [&](tunnel::FwExtraPortsState st) {
    (void)s->Update(ServerExtraPortsMsg{.server_id = 7, .state = std::move(st)});
  };

  // An address of only blanks shows nothing between "on" and the hint.
  (void)s->Update(ServerTunnelStatusMsg{.server_id = 7, .active = true, .addr = "   "});
  EXPECT_EQ(rows(),
            "  t  farwire on   (t to disable)\n"
            "  e  ports   press e to manage extra ports\n"
            "\n"
            "  u  Update Server   download the latest build (keeps your config & worlds)\n"
            "  X  Delete Server   permanently remove this server\n");
  (void)s->Update(
      ServerTunnelStatusMsg{.server_id = 7, .active = true, .addr = " play.example.net:40123 "});
  (void)Key(*s, "e");
  EXPECT_TRUE(s->State().extra_ports_busy);
  EXPECT_EQ(rowsFrom(paneOf(s->View()), "t  farwire", 2),
            "  t  farwire on  play.example.net:40123   (t to disable)\n"
            "  e  ports   | loading…\n");

  tunnel::FwExtraPortsState listed{
      .ok = true,
      .ports = {port("Voice chat", 9987, 41001, "udp"), port("  ", 8123, 41002, "")},
      .limit = 5};
  ports(listed);
  EXPECT_EQ(rows(),
            "  t  farwire on  play.example.net:40123   (t to disable)\n"
            "  e  ports   2/5  extra port(s)\n"
            "     1. Voice chat  UDP  localhost:9987  ->  public :41001\n"
            "     2. Port 41002  TCP  localhost:8123  ->  public :41002\n"
            "     + add  ·  - remove  ·  e refresh\n"
            "\n"
            "  u  Update Server   download the latest build (keeps your config & worlds)\n"
            "  X  Delete Server   permanently remove this server\n");
  // A reload under way keeps the list's own hint line.
  (void)Key(*s, "e");
  EXPECT_EQ(rowsFrom(paneOf(s->View()), "e  ports", 2),
            "  e  ports   | loading…\n"
            "     + add  ·  - remove  ·  e refresh\n");

  ports({.ok = true, .limit = 3});
  EXPECT_EQ(rowsFrom(paneOf(s->View()), "e  ports", 2),
            "  e  ports   none yet  ·  + to add  (0/3)\n"
            "     + add  ·  - remove  ·  e refresh\n");
  ports({.ok = true});
  EXPECT_EQ(rowsFrom(paneOf(s->View()), "e  ports", 1), "  e  ports   none yet  ·  + to add\n");
  ports({.ok = false, .error = "Tunnel or port not found."});
  EXPECT_EQ(rowsFrom(paneOf(s->View()), "e  ports", 2),
            "  e  ports   Tunnel or port not found.\n"
            "\n");

  // Off: no ports row, even with a list loaded before.
  ports(listed);
  (void)s->Update(ServerTunnelStatusMsg{.server_id = 7, .active = false});
  EXPECT_EQ(rowsFrom(paneOf(s->View()), "t  farwire", 2),
            "  t  farwire off   (t to enable a public tunnel)\n"
            "\n");
}

}  // namespace
}  // namespace kv::tui
