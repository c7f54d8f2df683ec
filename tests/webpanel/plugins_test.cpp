// A server's plugins from the browser: permission refusals, search with paging, install with
// its registration, the update list with its notice switch, applying an update and uninstall;
// against the fake account API and fake catalogue hosts.
#include "webpanel/detail/plugins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/catalogue.h"
#include "panel_fixture.h"
#include "platform/cachedir.h"
#include "session/store.h"
#include "support/fake_catalogue_hosts.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::FakeAccount;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

std::set<std::string> keysOf(const Json& j) {
  std::set<std::string> out;
  for (const auto& [k, v] : j.items()) out.insert(k);
  return out;
}

class PluginRoutesTest : public PanelTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    SetRecord(11, {{"game_name", "Minecraft"},
                   {"game_slug", "minecraft"},
                   {"server_type", "paper"},
                   {"game_version", "1.20.4"},
                   {"port", 25565}});
    catalogue::Settings s;
    s.modrinth_api_url = hosts_.Modrinth().URL();
    s.modrinth_site_url = "https://modrinth.test";
    s.curseforge_api_url = hosts_.CurseForge().URL();
    s.curseforge_web_url = hosts_.Files().URL();
    s.cfx_forum_url = hosts_.Forum().URL();
    s.umod_url = hosts_.UMod().URL();
    s.allow_loopback_http = true;
    panel_ = std::make_unique<Service>(
        *host_, 0,
        Service::Options{.translator = translator_,
                         .catalogue = std::make_shared<catalogue::Catalogue>(std::move(s))});
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error().What();
    ASSERT_TRUE(panel_->StartWithListener(std::move(*l)));
  }

  void SetRecord(std::int64_t id, const Json& fields) {
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
      for (auto& s : a.servers) {
        if (s["id"] == id) s.update(fields);
      }
    });
  }
  Json Installed(std::int64_t id) {
    Json out = Json::array();
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
      if (a.installed_plugins.contains(id)) out = a.installed_plugins[id];
    });
    return out;
  }
  void PublishCoolPlug(const std::vector<std::string>& numbers) {
    std::vector<kv::testing::FakeCatalogueHosts::ModrinthVersion> versions;
    for (const auto& n : numbers) {
      versions.push_back({.number = n,
                          .loaders = {"paper"},
                          .game_versions = {"1.20.4"},
                          .file_name = "coolplug-" + n + ".jar",
                          .bytes = "cool " + n});
    }
    hosts_.PublishModrinthProject("P1", versions);
    hosts_.Modrinth().Route("GET /v2/search",
                            FakeResponse::Json({{"hits",
                                                 {{{"project_id", "P1"},
                                                   {"slug", "coolplug"},
                                                   {"title", "Cool Plug"},
                                                   {"description", "Makes things cool."},
                                                   {"author", "alice"},
                                                   {"downloads", 1234},
                                                   {"project_type", "plugin"}}}}}));
  }
  std::string Plugin(const std::string& rel) const { return Folder(11) + "/plugins/" + rel; }

  kv::testing::FakeCatalogueHosts hosts_;
};

TEST_F(PluginRoutesTest, EveryRouteNeedsThePluginPermission) {
  Browser pal = Friend();  // commands and files on 11, not plugins
  Browser nobody = NewBrowser();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/server/11/plugins"},
      {"GET", "/api/server/11/plugins/mods"},
      {"GET", "/api/server/11/plugins/updates"},
      {"POST", "/api/server/11/plugins/notify"},
      {"POST", "/api/server/11/plugins/apply-update"},
      {"GET", "/api/server/11/plugins/search?q=x"},
      {"GET", "/api/server/11/plugins/excerpt?key=11:cfxforum:1"},
      {"GET", "/api/server/11/plugins/details?key=11:modrinth:P1"},
      {"POST", "/api/server/11/plugins/install"},
      {"POST", "/api/server/11/plugins/1/uninstall"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    const std::string body = method == "POST" ? R"({"key":"11:modrinth:P1","enabled":true})" : "";
    auto r = pal.Call(method, path, body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.Error(), "No plugin permission.");
    EXPECT_EQ(nobody.Call(method, path, body).status, 401);
  }
  EXPECT_EQ(api_.Count("GET /api/v1/plugins"), 0);
  EXPECT_EQ(api_.Count("DELETE /api/v1/plugins"), 0);
  EXPECT_TRUE(hosts_.Modrinth().Requests().empty());
  EXPECT_EQ(store_->GetPref("plugin_update_notify_11", "").value_or("?"), "");

  // With the permission the same user gets through.
  api_.SetShares(11, Json::array({Share(kFriendID, {.plugins = 1})}));
  Browser granted = Friend();
  auto r = granted.Get("/api/server/11/plugins");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(PluginRoutesTest, SearchInstallUpdateApplyAndUninstall) {
  PublishCoolPlug({"1.0"});
  Browser b = Owner();

  auto found = b.Get("/api/server/11/plugins/search?q=cool");
  ASSERT_EQ(found.status, 200) << found.body;
  auto items = found.Json()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(keysOf(items[0]),
            (std::set<std::string>{"key", "name", "author", "description", "icon", "downloads",
                                   "contentType", "installable", "reason", "paid", "source", "slug",
                                   "website"}));
  const std::string key = items[0]["key"];
  EXPECT_EQ(key, "11:modrinth:P1");
  EXPECT_EQ(items[0]["installable"], true);
  EXPECT_EQ(found.Json()["hasMore"], false);
  EXPECT_EQ(b.Get("/api/server/11/plugins/details?key=" + key).Json(),
            (Json{{"body", "Makes things cool."}}));

  // Nothing was checked since the process started: applying needs a check first.
  auto early = b.Post("/api/server/11/plugins/apply-update", R"({"key":"reg:1"})");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.Error(), "Open the installed list again so the update check can run first.");

  auto inst = b.Post("/api/server/11/plugins/install", Json{{"key", key}}.dump());
  ASSERT_EQ(inst.status, 200) << inst.body;
  EXPECT_EQ(inst.Json(), (Json{{"ok", true}}));
  EXPECT_EQ(ReadAll(Plugin("coolplug-1.0.jar")), "cool 1.0");
  auto records = Installed(11);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["file_path"], "plugins/coolplug-1.0.jar");
  EXPECT_EQ(records[0]["plugin_type"], "paper-plugin");
  EXPECT_EQ(records[0]["version"], "1.0");
  EXPECT_EQ(records[0]["external_id"], "P1");
  const std::int64_t pid = records[0]["id"];

  auto list = b.Get("/api/server/11/plugins").Json()["plugins"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], pid);
  EXPECT_EQ(list[0]["name"], "Cool Plug");
  EXPECT_EQ(list[0]["type"], "paper-plugin");
  EXPECT_EQ(list[0]["source"], "modrinth");
  EXPECT_NE(list[0]["installed"], "");
  auto mods = b.Get("/api/server/11/plugins/mods").Json();
  EXPECT_EQ(mods["kind"], "plugins");
  ASSERT_EQ(mods["mods"].size(), 1u);
  EXPECT_EQ(mods["mods"][0]["fileName"], "coolplug-1.0.jar");

  // The catalogue publishes a newer release before the list is opened.
  PublishCoolPlug({"1.1", "1.0"});
  auto upd = b.Get("/api/server/11/plugins/updates");
  ASSERT_EQ(upd.status, 200) << upd.body;
  auto j = upd.Json();
  EXPECT_EQ(j["supported"], true);
  EXPECT_EQ(j["notify"], true);
  EXPECT_EQ(j["updateCount"], 1);
  EXPECT_EQ(j["unmatched"], 0);
  // No CurseForge key is set: the list says only Modrinth was asked.
  EXPECT_NE(j.value("notice", "").find("CurseForge"), std::string::npos);
  ASSERT_EQ(j["updates"].size(), 1u);
  auto row = j["updates"][0];
  EXPECT_EQ(keysOf(row), (std::set<std::string>{"key", "name", "fileName", "registrationId",
                                                "installedVersion", "latestVersion", "hasUpdate",
                                                "matched", "projectUrl", "icon", "note",
                                                "fileMissing"}));
  EXPECT_EQ(row["key"], "reg:" + std::to_string(pid));
  EXPECT_EQ(row["hasUpdate"], true);
  EXPECT_EQ(row["installedVersion"], "1.0");
  EXPECT_EQ(row["latestVersion"], "1.1");

  auto none = b.Post("/api/server/11/plugins/apply-update", R"({"key":"reg:999"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.Error(), "That item has no update waiting.");

  auto applied = b.Post("/api/server/11/plugins/apply-update", Json{{"key", row["key"]}}.dump());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(ReadAll(Plugin("coolplug-1.1.jar")), "cool 1.1");
  EXPECT_FALSE(fs::exists(Plugin("coolplug-1.0.jar")));
  records = Installed(11);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["version"], "1.1");
  EXPECT_EQ(records[0]["file_path"], "plugins/coolplug-1.1.jar");
  // The applied update ended the stored report: the next list is checked afresh.
  j = b.Get("/api/server/11/plugins/updates").Json();
  EXPECT_EQ(j["updateCount"], 0);
  EXPECT_EQ(j["updates"][0]["installedVersion"], "1.1");

  auto gone = b.Post("/api/server/11/plugins/" + std::to_string(pid) + "/uninstall");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(fs::exists(Plugin("coolplug-1.1.jar")));
  EXPECT_TRUE(Installed(11).empty());
  EXPECT_TRUE(b.Get("/api/server/11/plugins").Json()["plugins"].empty());
}

TEST_F(PluginRoutesTest, AFailedApplyKeepsTheJarTheRecordAndTheReport) {
  PublishCoolPlug({"1.0"});
  Browser b = Owner();
  ASSERT_EQ(b.Get("/api/server/11/plugins/search?q=cool").status, 200);
  ASSERT_EQ(b.Post("/api/server/11/plugins/install", R"({"key":"11:modrinth:P1"})").status, 200);
  const std::string key = "reg:" + std::to_string(Installed(11)[0]["id"].get<std::int64_t>());

  PublishCoolPlug({"1.1", "1.0"});
  hosts_.Files().Route("GET /modrinth/P1/1.1/coolplug-1.1.jar", FakeResponse{404, "", {}});
  ASSERT_EQ(b.Get("/api/server/11/plugins/updates").Json()["updateCount"], 1);
  auto r = b.Post("/api/server/11/plugins/apply-update", Json{{"key", key}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "download returned 404 Not Found");
  EXPECT_EQ(ReadAll(Plugin("coolplug-1.0.jar")), "cool 1.0");
  EXPECT_EQ(std::distance(fs::directory_iterator(Folder(11) + "/plugins"), {}), 1);
  EXPECT_EQ(Installed(11)[0]["version"], "1.0");
  EXPECT_EQ(api_.Count("PUT /api/v1/plugins"), 0);

  // The report is still there for a second try; a success ends it, so a repeat must wait for
  // the next check.
  PublishCoolPlug({"1.1", "1.0"});
  r = b.Post("/api/server/11/plugins/apply-update", Json{{"key", key}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Installed(11)[0]["version"], "1.1");
  r = b.Post("/api/server/11/plugins/apply-update", Json{{"key", key}}.dump());
  EXPECT_EQ(r.status, 409);
}

TEST_F(PluginRoutesTest, InstallRefusalsAndTheRegistrationFailure) {
  PublishCoolPlug({"1.0"});
  Browser b = Owner();
  auto unknown = b.Post("/api/server/11/plugins/install", R"({"key":"11:modrinth:P1"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Error(), "Unknown item. Search again.");
  EXPECT_EQ(b.Get("/api/server/11/plugins/details?key=11:modrinth:P1").Error(),
            "Unknown item. Search again.");
  auto excerpt = b.Get("/api/server/11/plugins/excerpt?key=11:modrinth:P1");
  EXPECT_EQ(excerpt.status, 404);
  EXPECT_EQ(excerpt.Error(), "Search again.");

  ASSERT_EQ(b.Get("/api/server/11/plugins/search?q=cool").status, 200);
  // A key of server 11 names nothing on another server.
  auto other = b.Post("/api/server/12/plugins/install", R"({"key":"11:modrinth:P1"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.Error(), "Unknown item. Search again.");
  // An item whose search result was a forum topic: only those have an excerpt.
  EXPECT_EQ(b.Get("/api/server/11/plugins/excerpt?key=11:modrinth:P1").status, 404);

  api_.FailNext("POST /api/v1/plugins", 1, 500, R"({"error":"Database down."})");
  auto r = b.Post("/api/server/11/plugins/install", R"({"key":"11:modrinth:P1"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Installed but couldn't register.");
  EXPECT_TRUE(fs::exists(Plugin("coolplug-1.0.jar")));  // the files stay

  // A catalogue that cannot be reached fails the install with its own sentence.
  hosts_.Modrinth().Route("GET /v2/project/P1/version", FakeResponse{503, "", {}});
  r = b.Post("/api/server/11/plugins/install", R"({"key":"11:modrinth:P1"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.Error(), "");

  // Without where the download came from or where the server's folder is.
  EXPECT_EQ(r.Error().find(Folder(11)), std::string::npos) << r.Error();
  EXPECT_EQ(r.Error().find(platform::TempDir()), std::string::npos) << r.Error();
  EXPECT_EQ(r.Error().find("http"), std::string::npos) << r.Error();
}

// Parallel installs of one item leave one jar and one record; installing it again replaces it
// under that record; a record whose jar is gone is reported so by the update list.
TEST_F(PluginRoutesTest, OneItemHasOneRecordHoweverOftenItIsInstalled) {
  PublishCoolPlug({"1.0"});
  Browser b = Owner();
  ASSERT_EQ(b.Get("/api/server/11/plugins/search?q=cool").status, 200);
  std::vector<int> statuses(3, 0);
  {
    std::vector<std::jthread> installs;
    for (int i = 0; i < 3; ++i) {
      installs.emplace_back([&, i] {
        Browser own = Owner();
        statuses[i] = own.Post("/api/server/11/plugins/install", R"({"key":"11:modrinth:P1"})")
                          .status;
      });
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  auto records = Installed(11);
  ASSERT_EQ(records.size(), 1u) << records.dump();
  const std::int64_t pid = records[0]["id"];

  // A newer release installed from the Browse tab replaces the old one under the same record.
  PublishCoolPlug({"1.1", "1.0"});
  ASSERT_EQ(b.Get("/api/server/11/plugins/search?q=cool").status, 200);
  ASSERT_EQ(b.Post("/api/server/11/plugins/install", R"({"key":"11:modrinth:P1"})").status, 200);
  records = Installed(11);
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["id"], pid);
  EXPECT_EQ(records[0]["version"], "1.1");
  EXPECT_EQ(records[0]["file_path"], "plugins/coolplug-1.1.jar");

  fs::remove(Plugin("coolplug-1.1.jar"));
  auto upd = b.Get("/api/server/11/plugins/updates").Json();
  ASSERT_EQ(upd["updates"].size(), 1u) << upd.dump();
  EXPECT_EQ(upd["updates"][0]["fileMissing"], true);
  EXPECT_EQ(upd["updates"][0]["matched"], false);
  EXPECT_EQ(upd["updates"][0]["note"],
            "Its file is missing from the server folder; install it again or remove it.");

  ASSERT_EQ(b.Post("/api/server/11/plugins/" + std::to_string(pid) + "/uninstall").status, 200);
  EXPECT_TRUE(Installed(11).empty());
}

TEST_F(PluginRoutesTest, UninstallStaysWithThisServer) {
  fs::create_directories(Folder(11) + "/plugins");
  WriteAll(Plugin("keep.jar"), "x");
  api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
    a.installed_plugins[11] = Json::array({{{"id", 5},
                                            {"server_id", 11},
                                            {"source", "modrinth"},
                                            {"name", "Gone Already"},
                                            {"file_path", "plugins/gone.jar"},
                                            {"plugin_type", "paper-plugin"}}});
    a.installed_plugins[12] = Json::array({{{"id", 6},
                                            {"server_id", 12},
                                            {"source", "modrinth"},
                                            {"name", "Elsewhere"},
                                            {"file_path", "plugins/keep.jar"},
                                            {"plugin_type", "paper-plugin"}}});
  });
  Browser b = Owner();
  // Another server's record is not this server's to remove.
  auto r = b.Post("/api/server/11/plugins/6/uninstall");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "That item is not installed on this server.");
  EXPECT_EQ(Installed(12).size(), 1u);
  EXPECT_EQ(api_.Count("DELETE /api/v1/plugins"), 0);
  r = b.Post("/api/server/11/plugins/abc/uninstall");
  EXPECT_EQ(r.status, 404);

  // A record whose file is already gone is still unregistered.
  r = b.Post("/api/server/11/plugins/5/uninstall");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Installed(11).empty());
  EXPECT_TRUE(fs::exists(Plugin("keep.jar")));

  // The service's refusal is shown as it gave it.
  api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
    a.installed_plugins[11] = Json::array({{{"id", 7}, {"server_id", 11}, {"name", "X"}}});
  });
  api_.FailNext("DELETE /api/v1/plugins", 1, 500, R"({"error":"Try later."})");
  r = b.Post("/api/server/11/plugins/7/uninstall");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "Try later.");
}

TEST_F(PluginRoutesTest, NoticeSwitchFollowsThePreferenceAndModpacks) {
  api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
    a.installed_plugins[11] =
        Json::array({{{"id", 2}, {"name", "Big Pack"}, {"plugin_type", "modrinth-modpack"}}});
  });
  Browser b = Owner();
  auto j = b.Get("/api/server/11/plugins/updates").Json();
  EXPECT_EQ(j["notify"], false);
  EXPECT_TRUE(j["updates"].empty());  // a pack is never a row

  auto r = b.Post("/api/server/11/plugins/notify", R"({"enabled":true})");
  EXPECT_EQ(r.Json(), (Json{{"ok", true}, {"notify", true}}));
  EXPECT_EQ(store_->GetPref("plugin_update_notify_11", "").value_or(""), "true");
  EXPECT_EQ(b.Get("/api/server/11/plugins/updates").Json()["notify"], true);
  r = b.Post("/api/server/11/plugins/notify", "not json");
  EXPECT_EQ(r.Json(), (Json{{"ok", true}, {"notify", false}}));
  EXPECT_EQ(b.Get("/api/server/11/plugins/updates").Json()["notify"], false);

  // A preferences file that cannot be replaced: the switch is not said to be set.
  const std::string prefs = config_.ConfigDir() + "/prefs.json";
  fs::remove(prefs);
  fs::create_directories(prefs + "/in-the-way");
  r = b.Post("/api/server/11/plugins/notify", R"({"enabled":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "The setting could not be saved.");
}

TEST_F(PluginRoutesTest, ServersWithoutALoaderOrCatalogue) {
  Browser b = Owner();
  SetRecord(11, {{"server_type", "vanilla"}});
  ColdCatalogue();
  auto j = b.Get("/api/server/11/plugins/updates").Json();
  EXPECT_EQ(j, (Json{{"supported", false}, {"updates", Json::array()}}));
  j = b.Get("/api/server/11/plugins/search?q=x").Json();
  EXPECT_EQ(j["items"], Json::array());
  EXPECT_EQ(j["hasMore"], false);
  EXPECT_EQ(j["notice"],
            "Plugins/mods require Paper, Forge, NeoForge or Fabric. Vanilla Minecraft does not "
            "support this catalogue.");
  // Server 12 is a Bedrock server: no catalogue at all.
  j = b.Get("/api/server/12/plugins/search?q=x").Json();
  EXPECT_EQ(j["notice"], "Plugins are not available for this game type in the CLI yet.");
  EXPECT_TRUE(hosts_.Modrinth().Requests().empty());
}

TEST_F(PluginRoutesTest, ForumEntriesShowTheirPostOrTheirDescription) {
  SetRecord(11, {{"game_slug", "fivem"}, {"game_name", "FiveM"}, {"server_type", ""}});
  ColdCatalogue();
  hosts_.ServeForumListing(
      "releases", 7,
      {{kv::testing::FakeCatalogueHosts::ForumTopic(101, "cool-script", "Cool Script"),
        kv::testing::FakeCatalogueHosts::ForumTopic(102, "blank-one", "Blank One")}});
  hosts_.ServeForumPost("101", "<p>Hello <b>world</b></p>");
  hosts_.ServeForumPost("102", "  ");
  Browser b = Owner();
  auto found = b.Get("/api/server/11/plugins/search?q=&sort=latest");
  ASSERT_EQ(found.status, 200) << found.body;
  auto items = found.Json()["items"];
  ASSERT_EQ(items.size(), 2u) << found.body;
  EXPECT_EQ(items[0]["key"], "11:cfxforum:101");
  EXPECT_EQ(items[1]["key"], "11:cfxforum:102");

  auto html = b.Get("/api/server/11/plugins/details?key=11:cfxforum:101").Json();
  ASSERT_TRUE(html.contains("html")) << html.dump();
  EXPECT_NE(html["html"].get<std::string>().find("<b>world</b>"), std::string::npos);
  // A blank post: the description the search gave.
  EXPECT_EQ(b.Get("/api/server/11/plugins/details?key=11:cfxforum:102").Json(),
            (Json{{"body", items[1]["description"]}}));
  auto excerpt = b.Get("/api/server/11/plugins/excerpt?key=11:cfxforum:101");
  ASSERT_EQ(excerpt.status, 200) << excerpt.body;
  EXPECT_EQ(excerpt.Json(), (Json{{"text", "Hello world"}}));
}

TEST(PluginPagingTest, LimitOffsetAndPage) {
  struct Case {
    const char *limit, *offset, *page;
    int want_limit, want_offset;
  } cases[] = {
      {"x", "", "2", 20, 40}, {"0", "", "", 1, 0},       {"-5", "", "", 1, 0},
      {"500", "", "", 50, 0}, {"10", "30", "5", 10, 30}, {"10", "0", "3", 10, 30},
      {"", "-4", "", 20, 0},  {"", "", "-2", 20, 0},     {"", "", "99999999999", 20, 20'000'000},
  };
  for (const auto& c : cases) {
    auto p = detail::pluginPaging(c.limit, c.offset, c.page);
    EXPECT_EQ(p.limit, c.want_limit) << c.limit << "/" << c.offset << "/" << c.page;
    EXPECT_EQ(p.offset, c.want_offset) << c.limit << "/" << c.offset << "/" << c.page;
  }
}

TEST(PluginNoticeTest, StoredChoiceWinsOverTheModpackDefault) {
  EXPECT_TRUE(detail::notifyEnabled("", false));
  EXPECT_FALSE(detail::notifyEnabled("", true));
  EXPECT_TRUE(detail::notifyEnabled("true", true));
  EXPECT_FALSE(detail::notifyEnabled("false", false));
  EXPECT_FALSE(detail::notifyEnabled("TRUE", true));
  EXPECT_TRUE(detail::notifyEnabled("yes", false));
}

}  // namespace
}  // namespace kv::webpanel::testing
