// What both create front-ends share: folders held for one create, and registering an installed
// server with its modpack record and txAdmin preference.
#include "host/create.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "host/create_order.h"
#include "host/host.h"
#include "host_fixture.h"
#include "install/steam.h"
#include "local/server_settings.h"
#include "platform/paths.h"
#include "session/store.h"

namespace kv::host::testing {
namespace {

namespace fs = std::filesystem;

class CreateSharedTest : public HostTest {
 protected:
  std::vector<base::Json> created() {
    std::vector<base::Json> out;
    const auto account = api_.Account(kOwner);
    for (const auto& s : account->servers) {
      if (s.value("id", 0) >= 1000) out.push_back(s);
    }
    return out;
  }
  std::string pref(const std::string& key) { return store_->GetPref(key, "").value_or("?"); }
};

TEST_F(CreateSharedTest, AHeldFolderIsNeverHandedOutTwice) {
  CreateFolders folders;
  const std::string base = config_.Root() + "/srv";
  fs::create_directories(base);
  {
    auto a = folders.Reserve(base + "/one", true);
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->Created());
    EXPECT_TRUE(fs::is_directory(base + "/one"));
    EXPECT_TRUE(folders.Held(base + "/one"));
    // Made and still empty, yet in use: exact asks are refused, others get the next name.
    EXPECT_FALSE(folders.Reserve(base + "/one", true).has_value());
    auto b = folders.Reserve(base + "/one", false);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->Path(), base + "/one-2");
  }
  EXPECT_FALSE(folders.Held(base + "/one"));
  EXPECT_FALSE(folders.Held(base + "/one-2"));
  // An empty folder that already existed is held without being counted as made.
  auto again = folders.Reserve(base + "/one", true);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->Created());

  // Many creates of one name at once: each gets its own folder.
  std::vector<std::optional<CreateFolders::Hold>> holds(8);
  std::vector<std::thread> ts;
  for (auto& h : holds) {
    ts.emplace_back([&] { h = folders.Reserve(base + "/twin", false); });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> paths;
  for (const auto& h : holds) {
    ASSERT_TRUE(h.has_value());
    paths.insert(h->Path());
  }
  EXPECT_EQ(paths.size(), holds.size());
}

TEST_F(CreateSharedTest, RegistersWithThePackAndTheTxAdminPreference) {
  NewServer s{.name = "City",
              .game_id = 7,
              .slug = "fivem",
              .folder = config_.Root() + "/city",
              .port = 30120,
              .installed = {.game_version = "", .server_type = "Legacy"},
              .tx_admin = true};
  std::filesystem::create_directories(s.folder);
  auto r = RegisterNewServer(Context::Background(), *client_, host_.get(), s);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_GE(r->id, 1000);
  EXPECT_EQ(r->warning, "");
  // The folder says which server it was made for; deletion looks for that.
  EXPECT_EQ(local::LoadServerConfig(s.folder).ServerID, r->id);
  auto servers = created();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["device_id"], kThisDevice);
  EXPECT_EQ(servers[0]["server_type"], "Legacy");
  EXPECT_EQ(pref("txadmin_enabled_" + std::to_string(r->id)), "true");
  ASSERT_TRUE(host_->ServerByID(r->id).has_value());
  EXPECT_EQ(host_->ServerByID(r->id)->game_slug, "fivem");

  // A pack is recorded only when the install reports its outcome; txAdmin only for FX games.
  NewServer mc{.name = "Packed",
               .game_id = 1,
               .slug = "minecraft",
               .folder = config_.Root() + "/packed",
               .port = 25565,
               .installed = {.game_version = "1.20.1",
                             .server_type = "Fabric",
                             .modpack = install::ModpackResult{.file_path = "modpack.mrpack",
                                                               .plugin_type = "modpack",
                                                               .version = "2.0"}},
               .modpack = install::ModpackItem{.source = "modrinth",
                                               .external_id = "p1",
                                               .slug = "pack-one",
                                               .name = "Pack One",
                                               .icon_url = "https://icon/p1"},
               .tx_admin = true};
  auto packed = RegisterNewServer(Context::Background(), *client_, host_.get(), mc);
  ASSERT_TRUE(packed) << packed.error().What();
  EXPECT_EQ(pref("txadmin_enabled_" + std::to_string(packed->id)), "");
  auto plugins = api_.Account(kOwner)->plugins;
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0], (base::Json{{"server_id", packed->id},
                                    {"source", "modrinth"},
                                    {"external_id", "p1"},
                                    {"slug", "pack-one"},
                                    {"name", "Pack One"},
                                    {"version", "2.0"},
                                    {"file_path", "modpack.mrpack"},
                                    {"plugin_type", "modpack"},
                                    {"icon_url", "https://icon/p1"}}));
  mc.installed.modpack.reset();
  ASSERT_TRUE(RegisterNewServer(Context::Background(), *client_, nullptr, mc));
  EXPECT_EQ(api_.Account(kOwner)->plugins.size(), 1u);

  // The user's own folder (an import) is never marked: deleting the server must keep it.
  NewServer imported = s;
  imported.folder = config_.Root() + "/imported";
  imported.existing_folder = true;
  std::filesystem::create_directories(imported.folder);
  auto mine = RegisterNewServer(Context::Background(), *client_, nullptr, imported);
  ASSERT_TRUE(mine) << mine.error().What();
  EXPECT_FALSE(std::filesystem::exists(imported.folder + "/.kestrova.json"));
}

TEST_F(CreateSharedTest, ARefusalCarriesTheServiceSentence) {
  const struct {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {403, R"({"error":"Server limit reached."})", "Server limit reached."},
      {400, R"({"message":"Name taken."})", "Name taken."},
      {400, "{}", "Request failed."},
  };
  for (const auto& c : cases) {
    api_.FailNext("POST /api/v1/servers", 1, c.status, c.body);
    auto r = RegisterNewServer(Context::Background(), *client_, host_.get(),
                               {.name = "X", .game_id = 1, .slug = "minecraft", .port = 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }
  EXPECT_TRUE(created().empty());
}

// A drive root by the simplest rule: "/" alone, on Windows a drive letter's "X:\".
bool slashOnly(std::string_view p) {
  return p == "/" || (p.size() == 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'));
}

TEST_F(CreateSharedTest, AFolderCheckNamesTheFirstProblem) {
  const std::string base = config_.Root() + "/checks";
  fs::create_directories(platform::PathFromUTF8(base + "/J\u00f6rg"));
#ifdef _WIN32
  // "/" is the root of the current drive there, named with its letter.
  const std::string root = platform::UTF8Of(fs::absolute("/"));
  // SteamCMD is handed the folder's short name there, plain ASCII where the volume keeps them.
  const bool steam_takes_any = base::IsPrintableASCII(
      install::SteamPathFor(platform::UTF8Of(platform::PathFromUTF8(base + "/J\u00f6rg"))));
#else
  const std::string root = "/";
  const bool steam_takes_any = false;
#endif
  const struct {
    std::string slug, path;
    FolderRefusal want;
    std::string folder;
  } cases[] = {
      {"minecraft", base + "/mc", FolderRefusal::kNone, base + "/mc"},
      {"minecraft", "", FolderRefusal::kNoFolder, ""},
      {"minecraft", "/", FolderRefusal::kDriveRoot, root},
      // The folder is reported as resolved, for the refusal to name it.
      {"fivem", base + "/J\u00f6rg/city", FolderRefusal::kPlainASCIIPath, base + "/J\u00f6rg/city"},
      {"valheim", base + "/J\u00f6rg/viking",
       steam_takes_any ? FolderRefusal::kNone : FolderRefusal::kSteamPath,
       base + "/J\u00f6rg/viking"},
      {"valheim", base + "/viking", FolderRefusal::kNone, base + "/viking"},
  };
  for (const auto& c : cases) {
    auto got = CheckCreateFolder(c.slug, c.path, false, &slashOnly);
    EXPECT_EQ(got.refusal, c.want) << c.slug << " " << c.path;
    EXPECT_EQ(got.folder, c.folder) << c.slug << " " << c.path;
  }
  // Checking changes nothing on disk.
  EXPECT_FALSE(fs::exists(base + "/mc"));
}

TEST_F(CreateSharedTest, ASiteRefusedLeavesNothingItMade) {
  CreateFolders folders;
  const std::string base = config_.Root() + "/sites";
  fs::create_directories(base + "/full");
  kv::testing::WriteAll(base + "/full/x", "x");
  {
    // One missing parent is made; a refused hold takes it back.
    CreateSite site;
    EXPECT_EQ(
        PrepareCreateSite(folders, base + "/new/full", true, Parents::kOneMissing, true, site),
        FolderRefusal::kNone);
    EXPECT_TRUE(fs::is_directory(base + "/new/full"));
    CreateSite second;
    EXPECT_EQ(
        PrepareCreateSite(folders, base + "/new/full", true, Parents::kOneMissing, true, second),
        FolderRefusal::kOccupied);
    EXPECT_FALSE(second.Holds());
    site.Undo();
    EXPECT_FALSE(fs::exists(base + "/new"));
  }
  {
    CreateSite site;
    EXPECT_EQ(
        PrepareCreateSite(folders, base + "/made/full", true, Parents::kOneMissing, false, site),
        FolderRefusal::kNone);
    EXPECT_TRUE(fs::is_directory(base + "/made"));
    site.Undo();
    EXPECT_FALSE(fs::exists(base + "/made"));
  }
  const struct {
    std::string folder;
    bool exact;
    Parents parents;
    FolderRefusal want;
    std::string held;
  } cases[] = {
      {base + "/a/b/c", true, Parents::kOneMissing, FolderRefusal::kNoParent, ""},
      {base + "/a/b/c", true, Parents::kAnyMissing, FolderRefusal::kNone, base + "/a/b/c"},
      {base + "/full", true, Parents::kOneMissing, FolderRefusal::kOccupied, ""},
      {base + "/full", false, Parents::kOneMissing, FolderRefusal::kNone, base + "/full-2"},
      {base + "/p/full", true, Parents::kOneMissing, FolderRefusal::kNone, base + "/p/full"},
      // A file where a parent should be: nothing can be made under it.
      {base + "/full/x/y", true, Parents::kOneMissing, FolderRefusal::kNoParent, ""},
  };
  for (const auto& c : cases) {
    CreateSite site;
    EXPECT_EQ(PrepareCreateSite(folders, c.folder, c.exact, c.parents, true, site), c.want)
        << c.folder;
    EXPECT_EQ(site.Folder(), c.held) << c.folder;
    site.Undo();
  }
  // Nothing a refused or undone site made is left; what was there stays.
  // In the system's own form, whose separators Windows writes as `\`.
  auto native = [](const std::string& p) {
    return platform::UTF8Of(platform::PathFromUTF8(p).make_preferred());
  };
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(platform::PathFromUTF8(base))) {
    left.push_back(native(platform::UTF8Of(e.path())));
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{native(base + "/full"), native(base + "/full/x")}));
}

// A bot server's installer is handed in, so the order can be run end to end here.
class CreateOrderTest : public CreateSharedTest {
 protected:
  struct Step {
    double fraction;
    std::string text;
    bool operator==(const Step&) const = default;
  };
  // What the stand-in installer does: write a file or not, then succeed or fail.
  bool writes_ = true;
  bool fails_ = false;
  std::vector<Step> steps_;
  install::Installer installer_{
      {},
      [this](const Context&, const install::Progress& p,
             const install::Options& o) -> Result<install::InstallResult> {
        p(0.5, "Copying the bot");
        if (writes_) kv::testing::WriteAll(o.path + "/bot.js", "run()");
        if (fails_) return Fail("download broke off");
        return install::InstallResult{.game_version = "1.0", .server_type = "Bot"};
      }};

  CreateOutcome run(CreateSite& site) {
    CreateOrder order;
    order.install.name = "Helper";
    order.install.game.id = api::FlexInt(5);
    order.install.game.slug = "DiscordBot";
    order.install.path = site.Folder();
    order.install.bot_token = "token";
    return RunCreate(Context::Background(), Context::Background(), installer_, *client_,
                     host_.get(), std::move(order), site,
                     {.install =
                          [this](double f, const std::string& t) {
                            steps_.push_back({f, t});
                          },
                      .step =
                          [this](double f, const std::string& t) {
                            steps_.push_back({f, "step: " + t});
                          }},
                     {.registering = "Registering"});
  }
  std::string base_ = config_.Root() + "/bots";
};

TEST_F(CreateOrderTest, InstallsAndRegistersWithItsSteps) {
  CreateFolders folders;
  CreateSite site;
  ASSERT_EQ(PrepareCreateSite(folders, base_ + "/helper", true, Parents::kOneMissing, true, site),
            FolderRefusal::kNone);
  auto done = run(site);
  ASSERT_FALSE(done.error) << done.error->What();
  EXPECT_GE(done.server.id, 1000);
  EXPECT_EQ(steps_, (std::vector<Step>{{0.5, "Copying the bot"}, {0.98, "step: Registering"}}));
  auto servers = created();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["name"], "Helper");
  EXPECT_EQ(servers[0]["path"], base_ + "/helper");
  EXPECT_EQ(servers[0]["server_type"], "Bot");
  ASSERT_TRUE(host_->ServerByID(done.server.id).has_value());
  EXPECT_EQ(host_->ServerByID(done.server.id)->game_slug, "discordbot");
  EXPECT_EQ(local::LoadServerConfig(base_ + "/helper").ServerID, done.server.id);
}

TEST_F(CreateOrderTest, AFailedInstallLeavesOnlyWhatItWrote) {
  const struct {
    bool writes;
    Parents parents;
    std::string folder;
    bool folder_left;
  } cases[] = {
      {false, Parents::kOneMissing, base_ + "/helper", false},
      {true, Parents::kOneMissing, base_ + "/helper", true},
      {false, Parents::kAnyMissing, base_ + "/deep/er/helper", false},
      {true, Parents::kAnyMissing, base_ + "/deep/er/helper", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(base_);
    CreateFolders folders;
    CreateSite site;
    ASSERT_EQ(PrepareCreateSite(folders, c.folder, true, c.parents, true, site),
              FolderRefusal::kNone);
    writes_ = c.writes;
    fails_ = true;
    auto done = run(site);
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->What(), "download broke off");
    EXPECT_FALSE(done.installed);
    // The parents this create made go with the empty folder, and stay with a written one.
    EXPECT_EQ(fs::exists(c.folder), c.folder_left) << c.folder;
    EXPECT_EQ(fs::exists(base_), c.folder_left) << c.folder;
  }
  EXPECT_TRUE(created().empty());
}

TEST_F(CreateOrderTest, ARefusedRegistrationKeepsTheFiles) {
  CreateFolders folders;
  CreateSite site;
  ASSERT_EQ(PrepareCreateSite(folders, base_ + "/helper", true, Parents::kOneMissing, true, site),
            FolderRefusal::kNone);
  api_.FailNext("POST /api/v1/servers", 1, 403, R"({"error":"Server limit reached."})");
  auto done = run(site);
  ASSERT_TRUE(done.error);
  EXPECT_EQ(done.error->What(), "Server limit reached.");
  EXPECT_TRUE(done.installed);
  EXPECT_TRUE(fs::exists(base_ + "/helper/bot.js"));
  EXPECT_TRUE(created().empty());
}

}  // namespace
}  // namespace kv::host::testing
