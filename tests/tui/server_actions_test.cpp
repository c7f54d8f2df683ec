// The selected row's actions against the fake account API: toggles and deletions of the right
// row, the Backups index over cloud and local rows, a backup deleted only on a second d, local
// and cloud restores (the download always removed, a zip-slip archive refused, never under a
// running server), a catalogue install rolled back when the account refuses it, and uninstall.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "catalogue/catalogue.h"
#include "local/backup.h"
#include "server_fixture.h"
#include "support/archive_writer.h"
#include "support/fake_catalogue_hosts.h"
#include "support/fake_discord.h"
#include "support/fake_http_server.h"

namespace kv::tui {
namespace {

namespace fs = std::filesystem;
using kv::testing::FakeResponse;

class ServerActionsTest : public testing::ServerScreenTest {
 protected:
  template <class R>
  static R Ok(R r) {
    r.success = true;
    return r;
  }
  // Bodies the account received for "METHOD path".
  std::vector<base::Json> Sent(const std::string& method, const std::string& path) {
    std::vector<base::Json> out;
    for (const auto& r : api_.Requests()) {
      if (r.method == method && r.path == path) out.push_back(*base::ParseJson(r.body));
    }
    return out;
  }
  // Runs the work of `cmd` and applies its messages without what they start in turn (the reload
  // after a success clears the status line); the status line then.
  static std::pair<std::string, bool> After(ServerScene& s, const Cmd& cmd) {
    for (const auto& c : testing::Flatten(cmd)) {
      if (c.Immediate()) continue;
      (void)s.Update(c.Run());
    }
    return Status(s);
  }
  static std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out.push_back(fs::relative(e.path(), dir).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ServerActionsTest, TogglesAndDeletesTakeTheRightRow) {
  api_.AcceptAll(FakeResponse::Json({{"success", true}}));
  // The account holds the rows the screen acts on.
  api_.UpdateAccount(testing::kServerEmail, [](kv::testing::FakeAccount& a) {
    for (int id = 1; id <= 3; ++id) {
      a.schedules.push_back({{"id", id}, {"server_id", 7}, {"name", "s"}, {"enabled", 1}});
    }
  });
  api_.Http().Route("POST /api/v1/servers/unshare", FakeResponse::Json({{"success", true}}));
  auto s = Screen(Game(7, "minecraft"));
  (void)Key(*s, "4");
  api::SchedulesResp sched;
  sched.schedules = {api::Schedule{.id = 1, .enabled = 2}, api::Schedule{.id = 2, .enabled = 1},
                     api::Schedule{.id = 3, .enabled = 0}};
  (void)s->Update(ServerDataMsg{.server_id = 7, .kind = "schedules", .schedules = Ok(sched)});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(After(*s, Key(*s, " ")), std::make_pair(std::string("Schedule saved."), false));
    (void)s->Update(ServerDataMsg{.server_id = 7, .kind = "schedules", .schedules = Ok(sched)});
    (void)Key(*s, "down");
  }
  EXPECT_EQ(
      Sent("PUT", "/api/v1/schedules"),
      (std::vector<base::Json>{
          {{"id", 1}, {"enabled", 1}}, {{"id", 2}, {"enabled", 0}}, {{"id", 3}, {"enabled", 1}}}));
  // The list shrank below the selection: d acts on the last row.
  sched.schedules.resize(2);
  (void)s->Update(ServerDataMsg{.server_id = 7, .kind = "schedules", .schedules = Ok(sched)});
  EXPECT_EQ(After(*s, Key(*s, "d")), std::make_pair(std::string("Delete schedule saved."), false));
  EXPECT_EQ(Sent("DELETE", "/api/v1/schedules").back(), (base::Json{{"id", 2}}));

  // Users and webhooks, each with its call and label; an empty list does nothing.
  (void)Key(*s, "5");
  EXPECT_FALSE(Key(*s, "d"));
  api::SharedUsersResp users;
  users.shared_users = {api::SharedUser{.share_id = 41, .email = "bob@example.com"}};
  (void)s->Update(ServerDataMsg{.server_id = 7, .kind = "users", .shares = Ok(users)});
  EXPECT_EQ(After(*s, Key(*s, "d")), std::make_pair(std::string("Remove user saved."), false));
  EXPECT_EQ(Sent("POST", "/api/v1/servers/unshare"), (std::vector<base::Json>{{{"share_id", 41}}}));
  (void)Key(*s, "6");
  api::WebhooksResp hooks;
  hooks.webhooks = {api::Webhook{.id = 9, .name = "w", .enabled = 1}};
  (void)s->Update(ServerDataMsg{.server_id = 7, .kind = "webhooks", .webhooks = Ok(hooks)});
  api_.UpdateAccount(testing::kServerEmail, [](kv::testing::FakeAccount& a) {
    a.webhooks = base::Json::array({{{"id", 9},
                                     {"name", "w"},
                                     {"url", "https://discord.com/api/webhooks/1/x"},
                                     {"events", "server_start"},
                                     {"enabled", 1}}});
  });
  EXPECT_EQ(After(*s, Key(*s, " ")), std::make_pair(std::string("Webhook saved."), false));
  EXPECT_EQ(api_.Account(testing::kServerEmail)->webhooks[0].value("enabled", -1), 0);
  // A refusal names the label and the service's sentence.
  api_.FailNext("DELETE /api/v1/webhooks", 1, 403, R"({"error":"Not yours."})");
  EXPECT_EQ(After(*s, Key(*s, "d")),
            std::make_pair(std::string("Delete webhook failed: Not yours."), true));
}

TEST_F(ServerActionsTest, BackupRowsConfirmAndDelete) {
  api_.AcceptAll(FakeResponse::Json({{"success", true}}));
  const std::string dir = config_.Root() + "/local-backups";
  fs::create_directories(dir);
  auto s = Screen(Game(7, "minecraft"));
  (void)Key(*s, "7");
  api::BackupFilesResp files;
  files.files = {api::BackupFileInfo{.id = 11, .file_name = "c1.zip"},
                 api::BackupFileInfo{.id = 12, .file_name = "c2.zip"}};
  ServerDataMsg data{.server_id = 7, .kind = "backups", .backup_files = Ok(files)};
  for (int i = 1; i <= 3; ++i) {
    std::string path = dir + "/l" + std::to_string(i) + ".zip";
    kv::testing::WriteAll(path, "zip");
    data.local_backups.push_back(
        local::LocalBackupEntry{.name = "l" + std::to_string(i) + ".zip", .path = path});
  }
  (void)s->Update(data);
  // Row 2 is the first local backup; the first d only asks, another key forgets the question.
  (void)Key(*s, "down");
  (void)Key(*s, "down");
  EXPECT_FALSE(Key(*s, "d"));
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Press d again to delete l1.zip."), true));
  // The question goes with its row: it does not stay on screen for the next one.
  (void)Key(*s, "up");
  EXPECT_EQ(Status(*s), std::make_pair(std::string(""), false));
  (void)Key(*s, "down");
  EXPECT_FALSE(Key(*s, "d"));
  EXPECT_TRUE(fs::exists(dir + "/l1.zip"));
  // A reload of the same list clears the status line, and the question with it: the next d
  // asks again.
  (void)s->Update(data);
  EXPECT_EQ(Status(*s), std::make_pair(std::string(""), false));
  EXPECT_FALSE(Key(*s, "d"));
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Press d again to delete l1.zip."), true));
  EXPECT_TRUE(fs::exists(dir + "/l1.zip"));
  EXPECT_EQ(After(*s, Key(*s, "d")), std::make_pair(std::string("Delete backup saved."), false));
  EXPECT_FALSE(fs::exists(dir + "/l1.zip"));
  // The reload after the change keeps its confirmation until the next key; the one after that
  // clears it as usual.
  (void)s->Update(data);
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Delete backup saved."), false));
  (void)Key(*s, "up");
  (void)Key(*s, "down");
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Delete backup saved."), false));
  (void)s->Update(data);
  EXPECT_EQ(Status(*s), std::make_pair(std::string(""), false));
  EXPECT_TRUE(fs::exists(dir + "/l2.zip"));
  // A cloud row goes to the account, by the backup's id.
  (void)s->Update(data);
  while (s->State().item_index < 1) (void)Key(*s, "down");
  while (s->State().item_index > 1) (void)Key(*s, "up");
  (void)Key(*s, "d");
  EXPECT_EQ(After(*s, Key(*s, "d")), std::make_pair(std::string("Delete backup saved."), false));
  EXPECT_EQ(api_.Count("DELETE /api/v1/backups/files/12"), 1);
  // The list reloads between the two keys and a new backup takes the asked-for row: the second
  // d names the new one instead of deleting it.
  data.local_backups.erase(data.local_backups.begin());  // l1.zip is gone
  (void)s->Update(data);
  while (s->State().item_index < 2) (void)Key(*s, "down");
  EXPECT_FALSE(Key(*s, "d"));
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Press d again to delete l2.zip."), true));
  data.local_backups.insert(data.local_backups.begin(),
                            local::LocalBackupEntry{.name = "new.zip", .path = dir + "/new.zip"});
  (void)s->Update(data);
  EXPECT_FALSE(Key(*s, "d"));
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Press d again to delete new.zip."), true));
  EXPECT_TRUE(fs::exists(dir + "/l2.zip"));
  // A stale index past both lists does nothing at all.
  files.files.clear();
  data.backup_files = Ok(files);
  data.local_backups.resize(1);
  (void)s->Update(data);
  ServerScene& scene = *s;
  for (int i = 0; i < 5; ++i) (void)Key(scene, "down");
  EXPECT_EQ(scene.State().item_index, 0);  // clamped on a new list
}

TEST_F(ServerActionsTest, LocalRestoreReplacesFilesOnlyWhileStopped) {
  // A backup of a folder with two files; the server folder has its own changes since.
  const std::string src = config_.Root() + "/backup-src";
  fs::create_directories(src + "/world");
  kv::testing::WriteAll(src + "/world/level.dat", "old level");
  kv::testing::WriteAll(src + "/server.properties", "motd=old");
  const std::string zip = config_.Root() + "/b.zip";
  ASSERT_TRUE(local::CreateZip(src, zip));
  const std::string folder = Folder("live");
  kv::testing::WriteAll(folder + "/server.properties", "motd=new");
  kv::testing::WriteAll(folder + "/added.txt", "stays");

  auto s = Screen(Game(7, "minecraft", folder));
  (void)Key(*s, "7");
  ServerDataMsg data{.server_id = 7, .kind = "backups"};
  data.local_backups = {local::LocalBackupEntry{.name = "b.zip", .path = zip}};
  (void)s->Update(data);
  // The screen knows the server runs: it refuses at once.
  (void)s->Update(ServerLiveMsg{.owner = s.get(), .live = {.running = true}});
  EXPECT_FALSE(Key(*s, "enter"));
  EXPECT_EQ(Status(*s),
            std::make_pair(std::string("Stop the server before restoring a backup."), true));
  // The server was started behind the screen's back: the lifecycle check refuses.
  (void)s->Update(ServerLiveMsg{.owner = s.get(), .live = {.running = false}});
  auto p = procs_->Get(7);
  ASSERT_TRUE(p->Start());
  Cmd restore = Key(*s, "enter");
  EXPECT_EQ(s->State().busy, "restoring");
  EXPECT_EQ(s->State().busy_label, "restoring");
  // A start meanwhile is refused in the restore's words.
  EXPECT_FALSE(Key(*s, "s"));
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Wait for the restore to finish."), true));
  EXPECT_TRUE(restore.Waits());
  (void)Drain(*s, restore);
  EXPECT_EQ(Status(*s).first, "Restore failed: Stop the server before restoring a backup.");
  EXPECT_EQ(kv::testing::ReadAll(folder + "/server.properties"), "motd=new");
  ASSERT_TRUE(p->Kill());
  ASSERT_TRUE(kv::testing::WaitUntil([&] { return !p->IsRunning(); }));
  EXPECT_EQ(After(*s, Key(*s, "enter")), std::make_pair(std::string("Restore saved."), false));
  EXPECT_EQ(s->State().busy, "");
  EXPECT_EQ(kv::testing::ReadAll(folder + "/server.properties"), "motd=old");
  EXPECT_EQ(kv::testing::ReadAll(folder + "/world/level.dat"), "old level");
  EXPECT_EQ(kv::testing::ReadAll(folder + "/added.txt"), "stays");
}

TEST_F(ServerActionsTest, CloudRestoreDownloadsToATemporaryFileThatNeverStays) {
  kv::testing::FakeHttpServer storage;
  const std::string good = config_.Root() + "/good.zip";
  kv::testing::WriteArchive(good, kv::testing::ArchiveFormat::kZip,
                            {{.name = "server.properties", .data = "motd=cloud"}});
  const std::string slip = config_.Root() + "/slip.zip";
  kv::testing::WriteArchive(
      slip, kv::testing::ArchiveFormat::kZip,
      {{.name = "ok.txt", .data = "fine"}, {.name = "../escaped.txt", .data = "evil"}});
  storage.Route("GET /good.zip", FakeResponse{.body = kv::testing::ReadAll(good)});
  storage.Route("GET /slip.zip", FakeResponse{.body = kv::testing::ReadAll(slip)});
  storage.Route("GET /gone.zip", FakeResponse{.status = 404, .body = "no"});
  auto restoreReply = [&](const std::string& url) {
    return FakeResponse::Json({{"download_url", url}});
  };
  const std::string folder = config_.Root() + "/srv/cloudy";
  fs::create_directories(folder);
  kv::testing::WriteAll(folder + "/server.properties", "motd=mine");
  const std::string temp = config_.Root() + "/tmp";
  fs::create_directories(temp);
  auto client = testing::TestClient(testing::kServerEmail, token_, api_.URL());
  struct Case {
    const char* name;
    FakeResponse reply;
    std::string err;         // "" : restored
    std::string properties;  // the file afterwards
  };
  const std::vector<Case> cases = {
      {"no address", restoreReply("  "), "no download URL returned", "motd=mine"},
      {"refused", FakeResponse::Json({{"error", "Backup is archived."}}, 409),
       "Backup is archived.", "motd=mine"},
      {"download fails", restoreReply(storage.URL() + "/gone.zip"), "couldn't download",
       "motd=mine"},
      {"zip slip", restoreReply(storage.URL() + "/slip.zip"), "unsafe path", "motd=mine"},
      {"restored", restoreReply(storage.URL() + "/good.zip"), "", "motd=cloud"},
  };
  for (const auto& c : cases) {
    api_.Http().Route("POST /api/v1/backups/files/5/restore", c.reply);
    kv::Status st =
        restoreCloudBackup(Svc()->ctx, *client, 5,
                           procs_->GetOrCreate(8, folder, "minecraft", 25565).get(), folder, temp);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().What().find(c.err), std::string::npos)
          << c.name << ": " << st.error().What();
    }
    EXPECT_EQ(kv::testing::ReadAll(folder + "/server.properties"), c.properties) << c.name;
    EXPECT_EQ(Files(temp), std::vector<std::string>{}) << c.name;  // the download never stays
    EXPECT_FALSE(fs::exists(config_.Root() + "/srv/escaped.txt")) << c.name;
    EXPECT_FALSE(fs::exists(folder + "/ok.txt")) << c.name;  // nothing of a refused archive
  }

  // Through the screen: the busy label, then the status.
  auto s = Screen(Game(8, "minecraft", folder));
  (void)Key(*s, "7");
  api::BackupFilesResp files;
  files.files = {api::BackupFileInfo{.id = 5, .file_name = "c.zip"}};
  (void)s->Update(ServerDataMsg{.server_id = 8, .kind = "backups", .backup_files = Ok(files)});
  api_.Http().Route("POST /api/v1/backups/files/5/restore", restoreReply(""));
  Cmd restore = Key(*s, "enter");
  EXPECT_EQ(s->State().busy_label, "restoring from cloud");
  (void)Drain(*s, restore);
  EXPECT_EQ(Status(*s),
            std::make_pair(std::string("Restore failed: no download URL returned"), true));
}

TEST_F(ServerActionsTest, CatalogueInstallIsRegisteredOrRolledBack) {
  const std::string folder = config_.Root() + "/srv/paper";
  fs::create_directories(folder);
  auto s = Screen(Game(7, "minecraft", folder));
  (void)Key(*s, "3");
  // Enter while the installed list shows does nothing; d while browsing does nothing.
  EXPECT_FALSE(Key(*s, "enter"));
  (void)s->Update(
      ServerPluginSearchMsg{.server_id = 7,
                            .items = {CatalogueHit{.source = "modrinth",
                                                   .external_id = "lp",
                                                   .slug = "luckperms",
                                                   .name = "LuckPerms",
                                                   .icon_url = "https://cdn.example/lp.png",
                                                   .version = "5.4"}}});
  ASSERT_TRUE(s->State().plugin_browsing);
  EXPECT_FALSE(Key(*s, "d"));

  // The account refuses: the installed file goes again.
  api_.FailNext("POST /api/v1/plugins", 1, 500, R"({"error":"Database down."})");
  Cmd install = Key(*s, "enter");
  EXPECT_EQ(s->State().busy, "installing plugin");
  EXPECT_TRUE(install.Waits());
  (void)Drain(*s, install);
  EXPECT_EQ(Status(*s), std::make_pair(std::string("plugin install failed: Database down."), true));
  EXPECT_FALSE(fs::exists(folder + "/plugins/Fake.jar"));
  EXPECT_EQ(ext_->uninstalls, (std::vector<std::string>{"plugins/Fake.jar"}));
  EXPECT_TRUE(s->State().plugin_browsing);

  // Accepted: registered with the item's version (the install reported none); browsing ends.
  EXPECT_EQ(After(*s, Key(*s, "enter")), std::make_pair(std::string("Plugin installed."), false));
  EXPECT_TRUE(fs::exists(folder + "/plugins/Fake.jar"));
  EXPECT_FALSE(s->State().plugin_browsing);
  auto sent = Sent("POST", "/api/v1/plugins");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (base::Json{{"server_id", 7},
                                 {"source", "modrinth"},
                                 {"external_id", "lp"},
                                 {"slug", "luckperms"},
                                 {"name", "LuckPerms"},
                                 {"version", "5.4"},
                                 {"file_path", "plugins/Fake.jar"},
                                 {"plugin_type", "plugin"},
                                 {"icon_url", "https://cdn.example/lp.png"}}));
  // An install that fails registers nothing.
  ext_->install_result = Fail("plugin has no download URL");
  (void)s->Update(ServerPluginSearchMsg{.server_id = 7, .items = {CatalogueHit{.name = "X"}}});
  (void)Drain(*s, Key(*s, "enter"));
  EXPECT_EQ(Status(*s).first, "plugin install failed: plugin has no download URL");
  EXPECT_EQ(Sent("POST", "/api/v1/plugins").size(), 2u);
}

TEST_F(ServerActionsTest, UninstallRemovesFilesFirstThenTheRecord) {
  api_.AcceptAll(FakeResponse::Json({{"success", true}}));
  const std::string folder = config_.Root() + "/srv/rust";
  fs::create_directories(folder + "/oxide/plugins");
  kv::testing::WriteAll(folder + "/oxide/plugins/Kits.cs", "cs");
  auto s = Screen(Game(7, "rust", folder));
  (void)Key(*s, "3");
  api::InstalledPluginsResp installed;
  installed.plugins = {
      api::InstalledPluginInfo{.id = 77, .name = "Kits", .file_path = "oxide/plugins/Kits.cs"}};
  (void)s->Update(ServerDataMsg{.server_id = 7, .kind = "plugins", .plugins = Ok(installed)});
  api_.FailNext("DELETE /api/v1/plugins", 1, 500, R"({"message":"Try later."})");
  Cmd del = Key(*s, "d");
  EXPECT_EQ(s->State().busy, "uninstalling plugin");
  (void)Drain(*s, del);
  EXPECT_EQ(Status(*s), std::make_pair(std::string("plugin uninstall failed: Try later."), true));
  EXPECT_FALSE(fs::exists(folder + "/oxide/plugins/Kits.cs"));
  // The stand-in keeps no record 77 of its own; the service's answer is given here.
  api_.FailNext("DELETE /api/v1/plugins", 1, 200, R"({"message":"Plugin removed"})");
  EXPECT_EQ(After(*s, Key(*s, "d")), std::make_pair(std::string("Plugin uninstalled."), false));
  EXPECT_EQ(Sent("DELETE", "/api/v1/plugins").back(), (base::Json{{"id", 77}}));
  // The plugins' own removal fails: the account is not asked.
  ext_->uninstall_result = Fail("plugin path escapes server root");
  const size_t before = Sent("DELETE", "/api/v1/plugins").size();
  (void)Drain(*s, Key(*s, "d"));
  EXPECT_EQ(Status(*s).first, "plugin uninstall failed: plugin path escapes server root");
  EXPECT_EQ(Sent("DELETE", "/api/v1/plugins").size(), before);
}

}  // namespace
}  // namespace kv::tui

namespace kv::tui {
namespace {

// A bot's new token through the build's own components and a stand-in Discord: a token Discord
// refuses never reaches the disk; an accepted one replaces .env, readable by its owner only.
TEST_F(ServerActionsTest, ABotTokenIsStoredOnlyWhenDiscordTakesIt) {
  kv::testing::FakeDiscord discord;
  const std::string folder = config_.Root() + "/srv/bot";
  fs::create_directories(folder);
  kv::testing::WriteAll(folder + "/.env", "DISCORD_BOT_TOKEN=old-token-0123456789\n");
  auto ext = defaultServerExtensions(nullptr, discord.URL());
  auto s = std::make_shared<ServerScene>(Svc(), NewStyles(), 100, 30, Game(9, "discordbot", folder),
                                         ext);
  screens_.push_back(s);
  (void)Key(*s, "8");
  for (const std::string token : {"not-a-real-token", kv::testing::FakeDiscord::kGoodToken}) {
    (void)Key(*s, "b");
    (void)s->Update(PasteMsg{.text = token});
    Cmd change = Key(*s, "enter");
    EXPECT_EQ(s->State().busy, "token");
    EXPECT_EQ(s->State().busy_label, "validating token");
    auto status = After(*s, change);
    EXPECT_EQ(s->State().busy, "");
    if (token == "not-a-real-token") {
      EXPECT_EQ(status, std::make_pair(std::string("Change bot token failed: Discord rejected the "
                                                   "token"),
                                       true));
      EXPECT_EQ(kv::testing::ReadAll(folder + "/.env"), "DISCORD_BOT_TOKEN=old-token-0123456789\n");
    }
  }
  // The first was refused and left the file alone; the second was written.
  EXPECT_EQ(kv::testing::ReadAll(folder + "/.env"),
            std::string("DISCORD_BOT_TOKEN=") + kv::testing::FakeDiscord::kGoodToken + "\n");
  if (kv::testing::kFileModes) {
    EXPECT_EQ(fs::status(folder + "/.env").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Bot token updated."), false));
  // The settings pane shows it masked, never whole.
  for (const auto& c : testing::Flatten(Key(*s, "8"))) {
    if (c.Waits()) (void)s->Update(c.Run());
  }
  std::string view = testing::Plain(s->View());
  EXPECT_NE(view.find("Token      good••••••••••••cdef"), std::string::npos) << view;
  EXPECT_EQ(view.find(kv::testing::FakeDiscord::kGoodToken), std::string::npos);
}

}  // namespace
}  // namespace kv::tui

namespace kv::tui {
namespace {

// The build's own catalogue against a stand-in uMod and file host: the downloaded plugin stays
// only when the account registers it, under the path the install reported.
TEST_F(ServerActionsTest, ACatalogueDownloadLeavesTheDiskWhenTheAccountRefusesIt) {
  kv::testing::FakeCatalogueHosts hosts;
  const std::string url = hosts.ServeFile("/plugins/Kits.cs", "namespace Oxide.Plugins {}");
  hosts.UMod().Route("GET /plugins/search.json",
                     FakeResponse::Json({{"data",
                                          {{{"slug", "kits"},
                                            {"name", "Kits"},
                                            {"download_url", url},
                                            {"latest_release_version", "4.4.1"}}}}}));
  catalogue::Settings settings;
  settings.umod_url = hosts.UMod().URL();
  settings.allow_loopback_http = true;
  auto ext = defaultServerExtensions(std::make_shared<const catalogue::Catalogue>(settings));
  const std::string folder = config_.Root() + "/srv/rust";
  fs::create_directories(folder);
  auto s = std::make_shared<ServerScene>(Svc(), NewStyles(), 100, 30, Game(7, "rust", folder), ext);
  screens_.push_back(s);
  (void)Key(*s, "3");
  (void)Key(*s, "a");
  Type(*s, "kits");
  (void)Drain(*s, Key(*s, "enter"));
  ASSERT_TRUE(s->State().plugin_browsing) << Status(*s).first;
  ASSERT_EQ(s->State().plugin_results.size(), 1u);

  api_.FailNext("POST /api/v1/plugins", 1, 403, R"({"message":"Plugin limit reached."})");
  (void)Drain(*s, Key(*s, "enter"));
  EXPECT_EQ(Status(*s),
            std::make_pair(std::string("plugin install failed: Plugin limit reached."), true));
  for (const auto& f : Files(folder)) EXPECT_FALSE(f.ends_with(".cs")) << f;
  EXPECT_TRUE(s->State().plugin_browsing);

  (void)Drain(*s, Key(*s, "enter"));
  EXPECT_FALSE(s->State().plugin_browsing) << Status(*s).first;
  auto sent = Sent("POST", "/api/v1/plugins");
  ASSERT_EQ(sent.size(), 2u);
  const std::string path = sent[1].value("file_path", "");
  EXPECT_TRUE(path.ends_with("oxide/plugins/Kits.cs")) << path;
  EXPECT_EQ(sent[1].value("version", ""), "4.4.1");
  EXPECT_EQ(kv::testing::ReadAll(folder + "/" + path), "namespace Oxide.Plugins {}");
}

}  // namespace
}  // namespace kv::tui
