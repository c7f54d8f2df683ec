// What both create front-ends share: folders held for one create, and registering an installed
// server with its modpack record and txAdmin preference.
#include "host/create.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host_fixture.h"
#include "local/server_settings.h"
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
  std::string pref(const std::string& key) { return session::GetPref(key, "").value_or("?"); }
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

}  // namespace
}  // namespace kv::host::testing
