// A server's settings page: the settings reply, start arguments and memory, versions and loader
// builds, reinstall and loader upgrade jobs, the edit with its port rewrite, and deletion;
// against the fake account API and a fake download host for the installers.

#include "local/server_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/strings.h"
#include "install/install_fixture.h"
#include "install/startscript.h"
#include "local/manager.h"
#include "local/process.h"
#include "platform/file_modes.h"
#include "support/archive_writer.h"
#include "support/fake_download_host.h"
#include "webpanel/detail/server_settings.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
using kv::testing::FakeAccount;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// Fixture for the settings routes with an installer that fetches from downloads_ instead of the
// real hosts. Install jobs answer the request at once and go on in the background, so tests follow
// them through the server's console and then look at the files and the account record.
class ServerSettingsTest : public PanelTest {
 protected:
  // Calls HostTest's set-up directly because the panel is started here, by
  // StartPanelWithInstaller. The installer has to exist before that, since it is handed to the
  // panel in its options.
  void SetUp() override {
    HostTest::SetUp();
    api_.EnableServerDeletion();
    installer_ = std::make_shared<install::Installer>(install::testing::HostSettings(downloads_));
    StartPanelWithInstaller();
  }

  // Listens on port 0, so the system picks a free port and test runs side by side do not collide.
  // The function returns void because the ASSERT macros leave by a plain return, which ends only
  // this function and not the caller.
  void StartPanelWithInstaller() {
    panel_ = std::make_unique<Service>(
        *host_, 0, Service::Options{.translator = translator_, .installer = installer_});
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error().What();
    ASSERT_TRUE(panel_->StartWithListener(std::move(*l)));
  }

  // Changes fields of the owner's account record of a server and makes the panel reload it.
  void Record(std::int64_t id, const base::Json& fields) {
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
      for (auto& s : a.servers) {
        // Merges the given keys and keeps the rest, so a later Record(11, {{"server_type",
        // "forge"}}) still has the slug set by an earlier call. An unknown id changes nothing.
        if (s["id"] == id) s.update(fields);
      }
    });
    ColdCatalogue();
  }
  // Returns a copy of the account's own record, not of the panel's catalogue. The result is null
  // when the server is not in the account, which the deletion test relies on.
  base::Json AccountRecord(std::int64_t id) {
    base::Json out;
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
      for (auto& s : a.servers) {
        if (s["id"] == id) out = s;
      }
    });
    return out;
  }
  // Gives an empty list while the manager has no process for the server, so it can be polled
  // before a job has written anything.
  std::vector<std::string> Console(std::int64_t id) {
    auto p = manager_->Get(id);
    return p ? p->Tail(0) : std::vector<std::string>{};
  }
  // Compares whole lines, including the "[kestrova] " prefix. Tests that know only the beginning
  // of a notice, such as one ending in an error text, search the lines with starts_with instead.
  bool ConsoleHas(std::int64_t id, const std::string& line) {
    auto lines = Console(id);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Waits until a notice that ends the job is in the console.
  bool JobEnded(std::int64_t id, const std::string& line) {
    // Returns false after 30 seconds instead of failing by itself, so callers assert on it and
    // print the console to show how far the job got.
    return WaitUntil([&] { return ConsoleHas(id, line); }, 30s);
  }
  std::string In(std::int64_t id, const std::string& name) { return Folder(id) + "/" + name; }

  kv::testing::FakeDownloadHost downloads_;
  std::shared_ptr<install::Installer> installer_;
};

// --- The settings reply ---

TEST_F(ServerSettingsTest, SettingsOfAPaperServer) {
  Record(11, {{"game_name", "Minecraft"},
              {"game_slug", "minecraft"},
              {"server_type", " PaperMC "},
              {"game_version", "1.21.4"},
              {"port", 25565}});
  fs::create_directories(In(11, "plugins"));
  WriteAll(In(11, "plugins/a.jar"), "x");
  // Counted as a plugin despite its capitals, while notes.txt is not. That gives the addonCount of
  // 2 below.
  WriteAll(In(11, "plugins/B.JAR"), "x");
  WriteAll(In(11, "plugins/notes.txt"), "x");
  ASSERT_TRUE(local::SaveServerConfig(Folder(11), {.CPUCores = 2}));
  api_.UpdateAccount(kOwner, [](FakeAccount& a) {
    // Only the second entry's type marks a modpack, so its name and not "EssentialsX" is expected
    // as modpackName.
    a.installed_plugins[11] = base::Json::array(
        {{{"id", 1}, {"name", "EssentialsX"}, {"plugin_type", "plugin"}},
         {{"id", 2}, {"name", "Big Pack"}, {"plugin_type", "CurseForge-Modpack"}}});
  });

  Browser b = Owner();
  auto r = b.Get("/api/server/11/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  // The size pins the reply's whole set of fields, so a field added or dropped has to be changed
  // here too. It is checked before the single lookups.
  EXPECT_EQ(j.size(), 21u) << r.body;
  EXPECT_EQ(j["isBedrock"], false);
  EXPECT_EQ(j["game"], "Minecraft");
  EXPECT_EQ(j["gameSlug"], "minecraft");
  // The type is returned as recorded, spaces included, while the add-on kind below is still
  // recognised as plugins.
  EXPECT_EQ(j["type"], " PaperMC ");
  EXPECT_EQ(j["version"], "1.21.4");
  EXPECT_EQ(j["path"], Folder(11));
  EXPECT_EQ(j["port"], 25565);
  EXPECT_EQ(j["address"], "");
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["startArgs"], install::ReadStartCommand(Folder(11)));
  EXPECT_NE(j["startArgs"], "");
  EXPECT_EQ(j["updateSupported"], true);
  // The folder has no user_jvm_args.txt, so the memory setting does not apply and reads as 0.
  EXPECT_EQ(j["usesJvmArgs"], false);
  EXPECT_EQ(j["jvmRamGb"], 0);
  EXPECT_EQ(j["addonKind"], "plugins");
  EXPECT_EQ(j["addonCount"], 2);
  EXPECT_EQ(j["modpackName"], "Big Pack");
  // Depends on the machine that runs the test, so only a lower bound can be stated.
  EXPECT_GE(j["maxRamGb"].get<int>(), 1);
  EXPECT_EQ(j["cpuCount"], detail::usableProcessorCount());
  EXPECT_EQ(j["cpuCores"], 2);
  EXPECT_EQ(j["palworldImport"], false);

  // A game without add-ons: null, not an empty text; the plugin list failing leaves the name
  // empty.
  Record(11, {{"game_slug", "Palworld"}, {"server_type", ""}});
  // Fails only the next plugin request. The settings page must still load, since a missing modpack
  // name is no reason to refuse it.
  api_.FailNext("GET /api/v1/plugins", 1, 500);
  j = b.Get("/api/server/11/settings").Json();
  EXPECT_TRUE(j["addonKind"].is_null());
  EXPECT_EQ(j["modpackName"], "");
  // The record's slug is normalised where it is decoded: "Palworld" is Palworld, which updates.
  EXPECT_EQ(j["updateSupported"], true);
  EXPECT_EQ(j["palworldImport"], true);

  Browser f = Friend();
  r = f.Get("/api/server/11/settings");
  // Sharing does not open this page: the friend is signed in and has access to server 11, but the
  // settings belong to the owner.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "Owner only.");
}

// Two separate mappings from the recorded type. The loader falls back to "vanilla" for whatever it
// does not know, while add-ons fall back to none. Spigot shows that they differ: its loader is
// "vanilla", yet it takes plugins.
TEST(ServerSettingsRules, LoaderAndAddonKindOfServerTypes) {
  struct Case {
    const char* type;
    const char* loader;
    const char* addons;  // nullptr: none
  };
  const Case cases[] = {
      {" PaperMC ", "paper", "plugins"}, {"paper", "paper", "plugins"},
      {"Purpur", "purpur", "plugins"},   {"FORGE", "forge", "mods"},
      {"neoforge", "neoforge", "mods"},  {"Fabric", "fabric", "mods"},
      {"quilt", "vanilla", nullptr},     {"", "vanilla", nullptr},
      {"Spigot", "vanilla", "plugins"},  {"Vanilla", "vanilla", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::mcLoaderOf(c.type), c.loader) << c.type;
    auto kind = detail::addonKindOf(c.type);
    if (c.addons == nullptr) {
      EXPECT_FALSE(kind) << c.type;
    } else {
      EXPECT_EQ(kind.value_or(""), c.addons) << c.type;
    }
  }
}

// Progress drops an empty message and one equal to the message before it, but not one that comes
// back later. The five calls give 0MB, 1MB and 0MB again. Notice has no such filter, so both
// "Done." lines appear.
TEST(ServerSettingsRules, ProgressRepeatedBackToBackIsWrittenOnce) {
  // The process is only a place to collect console lines here. It is never started.
  auto p = std::make_shared<local::Process>(7, "", "minecraft", 25565);
  detail::JobNotices out(p);
  for (const char* m : {"Downloading... 0MB", "Downloading... 0MB", "", "Downloading... 1MB",
                        "Downloading... 0MB"}) {
    out.Progress(m);
  }
  out.Notice("Done.");
  out.Notice("Done.");
  EXPECT_EQ(p->Tail(0),
            (std::vector<std::string>{
                "[kestrova] Downloading... 0MB", "[kestrova] Downloading... 1MB",
                "[kestrova] Downloading... 0MB", "[kestrova] Done.", "[kestrova] Done."}));
}

// --- Start arguments and memory ---

TEST_F(ServerSettingsTest, StartArgumentsAndMemory) {
  // The type is forge but the folder has no user_jvm_args.txt yet. It is the file, not the loader,
  // that decides whether a memory value can be saved.
  Record(11, {{"game_slug", "minecraft"}, {"server_type", "forge"}});
  Browser b = Owner();
  auto post = [&](const base::Json& body) {
    return b.Post("/api/server/11/settings/args", base::DumpJson(body));
  };

  // Memory alone on a server without user_jvm_args.txt is nothing to save.
  auto r = post({{"ramGb", 4}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "Command line cannot be empty.");
  r = post({{"args", "   "}});
  EXPECT_EQ(r.Error(), "Command line cannot be empty.");

  // Memory alone with the file.
  WriteAll(In(11, "user_jvm_args.txt"), "# heap\n-Xms1G\n-Xmx2G\n");
  // The key is written RAMGB on purpose: field names are matched whatever their letter case. The
  // file's -Xmx2G becomes 4 GB.
  r = post({{"RAMGB", 4}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}}));
  EXPECT_EQ(install::ReadJvmArgsRamGB(Folder(11)), 4);

  // Both: memory first, then the trimmed command line.
  r = post({{"args", "  java -Xmx3G -jar server.jar nogui  "}, {"ramGb", 6}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(install::ReadJvmArgsRamGB(Folder(11)), 6);
  EXPECT_EQ(install::ReadStartCommand(Folder(11)), "java -Xmx3G -jar server.jar nogui");

  // A start script that cannot be written.
  fs::remove(In(11, local::NativeStartScriptName()));
  // A folder under the script's name makes the write fail on every system, even for a user whom
  // file permissions would not stop.
  fs::create_directories(In(11, local::NativeStartScriptName()));
  r = post({{"args", "java -jar x.jar"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "Could not write the start script.");
}

TEST_F(ServerSettingsTest, StartArgumentsAreRefusedWhileRunning) {
  Browser b = Owner();
  ASSERT_EQ(b.Post("/api/server/11/power", R"({"action":"start"})").status, 200);
  // The start request may answer before the process is up, so the test waits. Otherwise the
  // refusals below could be tried on a stopped server.
  ASSERT_TRUE(WaitUntil([&] { return host_->IsRunning(11); }));
  std::string before = ReadAll(In(11, local::NativeStartScriptName()));
  auto r = b.Post("/api/server/11/settings/args", R"({"args":"java -jar other.jar"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "Stop the server before editing start arguments.");
  // The script is compared with its text from before the request, so a refusal that came after the
  // write would be noticed.
  EXPECT_EQ(ReadAll(In(11, local::NativeStartScriptName())), before);

  // Every change of the server's files waits for it to stop.
  EXPECT_EQ(b.Post("/api/server/11/settings/reinstall", "{}").Error(),
            "Stop the server before reinstalling it.");
  EXPECT_EQ(b.Post("/api/server/11/settings/upgrade-loader", R"({"loader":"paper"})").Error(),
            "Stop the server before upgrading it.");
  r = b.Post("/api/server/11/settings/edit", R"({"name":"New","port":25570})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "Stop the server before editing it.");
  // Ends the server this test started, so that it does not run on after the test.
  EXPECT_EQ(b.Post("/api/server/11/power", R"({"action":"kill"})").status, 200);
}

// --- Versions and builds ---

TEST_F(ServerSettingsTest, VersionsByLoader) {
  Browser b = Owner();
  struct Case {
    const char* slug;
    const char* type;
    std::vector<std::string> versions;
    const char* loader;
  };
  // The list depends on the loader: fabric offers fewer versions than paper, and vanilla also
  // offers the snapshot "25w02a". A game without such a list, cs2 here, gives an empty list and
  // still names "vanilla" as its loader.
  const Case cases[] = {
      {"minecraft", "PaperMC", {"1.21.4", "1.21.3", "1.20.6", "1.20.1"}, "paper"},
      {"minecraft", "fabric", {"1.21.4", "1.21.3"}, "fabric"},
      {"Minecraft", "", {"25w02a", "1.21.4", "1.21.3", "1.20.1"}, "vanilla"},
      {"cs2", "", {}, "vanilla"},
  };
  for (const auto& c : cases) {
    Record(11, {{"game_slug", c.slug}, {"server_type", c.type}, {"game_version", "1.21.3"}});
    auto r = b.Get("/api/server/11/settings/versions");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.Json();
    base::Json want = base::Json::array();
    // Value and label are the same text for these loaders, so one string per version is enough in
    // the table.
    for (const auto& v : c.versions) want.push_back({{"value", v}, {"label", v}});
    EXPECT_EQ(j["versions"], want) << c.slug << " " << c.type;
    EXPECT_EQ(j["loader"], c.loader);
    EXPECT_EQ(j["hasBuilds"], false);
    EXPECT_EQ(j["installedBuild"], "");
    EXPECT_EQ(j["installedMc"], "1.21.3");
  }

  // A source that fails gives an empty list, not an error.
  Record(11, {{"game_slug", "minecraft"}, {"server_type", "paper"}});
  downloads_.Paper().Route("GET /v3/projects/paper", kv::testing::FakeResponse{503, "down", {}});
  auto r = b.Get("/api/server/11/settings/versions");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["versions"], base::Json::array());

  // Forge reads its builds; the list route answers without a version or for another loader.
  Record(11, {{"server_type", "forge"}});
  r = b.Get("/api/server/11/settings/versions");
  EXPECT_EQ(r.Json()["hasBuilds"], true);
  // Without the mc parameter there is no version to list builds for, and the route answers with an
  // empty list instead of an error.
  EXPECT_EQ(b.Get("/api/server/11/settings/builds").Json(),
            (base::Json{{"builds", base::Json::array()}}));
  Record(11, {{"server_type", "fabric"}});
  // Even with a version given, fabric has no builds to choose from, which matches its hasBuilds of
  // false.
  r = b.Get("/api/server/11/settings/builds?mc=1.21.4");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), (base::Json{{"builds", base::Json::array()}}));
}

TEST_F(ServerSettingsTest, BedrockVersions) {
  // Server 11 is a Bedrock server without a version marker, its recorded version not a number.
  Record(11, {{"game_version", "latest"}});
  // The package's content is only a placeholder text. Listing the versions needs the release's
  // number and does not unpack anything.
  downloads_.SetBedrockRelease("1.21.50.7", "zip");
  Browser b = Owner();
  auto r = b.Get("/api/server/11/settings/versions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"versions", base::Json::array()},
                                  {"installedVersion", ""},
                                  {"latestVersion", "1.21.50.7"},
                                  {"updateAvailable", false}}));
  WriteAll(In(11, ".kestrova-bedrock-version"), "1.21.40.3\n");
  r = b.Get("/api/server/11/settings/versions");
  EXPECT_EQ(r.Json()["installedVersion"], "1.21.40.3");
  EXPECT_EQ(r.Json()["updateAvailable"], true);
  EXPECT_EQ(b.Get("/api/server/11/settings").Json()["version"], "1.21.40.3");
}

// --- Reinstall and loader upgrade ---

TEST_F(ServerSettingsTest, ReinstallOfAVanillaServerRunsWithConsoleNotices) {
  Record(11, {{"game_slug", "minecraft"}, {"server_type", "vanilla"}, {"game_version", "1.20.1"}});
  Browser b = Owner();
  // The reply only says that the job was accepted. The version comes with spaces around it and
  // must be trimmed, since the record is later compared with "1.21.4".
  auto r = b.Post("/api/server/11/settings/reinstall", R"({"version":" 1.21.4 "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}}));
  ASSERT_TRUE(JobEnded(11, "[kestrova] Reinstall complete.")) << base::Join(Console(11), "\n");

  auto lines = Console(11);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[kestrova] Reinstalling server. Please wait...");
  // Back-to-back repeats of one message are written once.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]);
  EXPECT_TRUE(fs::exists(In(11, "server.jar")));
  // Read right after the final notice without waiting, so the job must update the account before
  // it writes "Reinstall complete."
  EXPECT_EQ(AccountRecord(11)["game_version"], "1.21.4");
  EXPECT_EQ(api_.Count("PUT /api/v1/servers"), 1);
}

TEST_F(ServerSettingsTest, ReinstallWhoseAccountUpdateFailsIsNotComplete) {
  Record(11, {{"game_slug", "minecraft"}, {"server_type", "vanilla"}, {"game_version", "1.20.1"}});
  // The install itself succeeds and only the write of the new version fails, so the files are new
  // while the record still says 1.20.1.
  api_.FailNext("PUT /api/v1/servers", 1, 500, R"({"error":"database down"})");
  Browser b = Owner();
  ASSERT_EQ(b.Post("/api/server/11/settings/reinstall", R"({"version":"1.21.4"})").status, 200);
  ASSERT_TRUE(JobEnded(
      11, "[kestrova] Reinstalled, but the recorded version could not be updated: database down"))
      << base::Join(Console(11), "\n");
  // The two endings exclude each other: a reinstall whose version was not recorded must not also
  // claim to be complete.
  EXPECT_FALSE(ConsoleHas(11, "[kestrova] Reinstall complete."));
  EXPECT_EQ(AccountRecord(11)["game_version"], "1.20.1");
}

TEST_F(ServerSettingsTest, AJobWhoseAccountChangesLeavesTheRecordAlone) {
  Record(11, {{"game_slug", "minecraft"}, {"server_type", "vanilla"}, {"game_version", "1.20.1"}});
  // Another account signs in on this PC while the install reads the manifest.
  const std::string mojang = downloads_.Mojang().URL();
  // The handler is the test's way into the middle of the job: it changes the signed-in account
  // after the job has begun and before it writes to the account. It runs outside the test's own
  // thread, and so it uses EXPECT and not ASSERT, which cannot return from a function with a
  // result.
  downloads_.Mojang().Route("GET /mc/game/version_manifest_v2.json", [&, mojang](net::Request&) {
    signed_in_ = {.email = kFriend, .token = api_.IssueToken(kFriend), .device_id = kThisDevice};
    EXPECT_TRUE(store_->Save(signed_in_));
    EXPECT_TRUE(client_->ReloadSession());
    // The manifest has to be usable, with a package address on the same fake host, or the install
    // would fail early and never reach the account check.
    return kv::testing::FakeResponse::Json(
        {{"latest", {{"release", "1.21.4"}, {"snapshot", "1.21.4"}}},
         {"versions", base::Json::array({{{"id", "1.21.4"},
                                          {"type", "release"},
                                          {"url", mojang + "/v1/packages/1.21.4.json"},
                                          {"time", "2024-12-03T10:12:57+00:00"}}})}});
  });
  Browser b = Owner();
  ASSERT_EQ(b.Post("/api/server/11/settings/reinstall", R"({"version":"1.21.4"})").status, 200);
  ASSERT_TRUE(JobEnded(11,
                       "[kestrova] Reinstalled, but the recorded version could not be updated: "
                       "the signed-in account changed"))
      << base::Join(Console(11), "\n");
  EXPECT_FALSE(ConsoleHas(11, "[kestrova] Reinstall complete."));
  // No write was even tried. Sent with the new session, it would have gone to the friend's account
  // instead of the owner's.
  EXPECT_EQ(api_.Count("PUT /api/v1/servers"), 0);
  EXPECT_EQ(AccountRecord(11)["game_version"], "1.20.1");
}

TEST_F(ServerSettingsTest, ReinstallRefusalsAndFailures) {
  Browser b = Owner();
  // The refusals are answered at once, before a job starts, so they arrive as an error reply and
  // not as a console notice.
  Record(12, {{"game_slug", "hytale"}, {"game_version", "1.21.4"}});
  auto r = b.Post("/api/server/12/settings/reinstall", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "Reinstall isn't available for this game (hytale).");
  // "quilt" is not a loader to upgrade to, in the same way as mcLoaderOf does not know it.
  EXPECT_EQ(b.Post("/api/server/12/settings/upgrade-loader", R"({"loader":"quilt"})").Error(),
            "Pick a loader to upgrade to.");
  // A version made only of spaces counts as none. The loader in the next request is valid, so the
  // version is what is refused.
  Record(12, {{"game_version", " "}});
  EXPECT_EQ(b.Post("/api/server/12/settings/upgrade-loader", R"({"loader":"paper"})").Error(),
            "This server has no recorded Minecraft version, so there is nothing to install "
            "against.");
  Browser f = Friend();
  EXPECT_EQ(f.Post("/api/server/11/settings/reinstall", "{}").status, 403);

  // Bedrock (server 11) with no readable installed version: the target "unknown" fails.
  Record(11, {{"game_version", "latest"}});
  // Unlike the refusals above, this request is accepted with 200, and the failure shows up only in
  // the console once the job runs.
  ASSERT_EQ(b.Post("/api/server/11/settings/reinstall", R"({"update":false})").status, 200);
  ASSERT_TRUE(WaitUntil([&] {
    auto lines = Console(11);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("[kestrova] Bedrock update failed: ");
    });
  })) << base::Join(Console(11), "\n");
}

// The download host serves only this system's Bedrock package, as the game's maker does: a
// server installed from it is reinstalled at its version and updated to the newest.
TEST_F(ServerSettingsTest, ABedrockServerIsReinstalledAndUpdatedFromThisSystemsPackage) {
  // Publishes a package whose program prints its own version. The program's text on disk then
  // tells which release was really installed, apart from what the notices claim.
  auto release = [&](const std::string& version) {
    std::string path = config_.Root() + "/bedrock-" + version + ".zip";
    kv::testing::WriteArchive(
        path, kv::testing::ArchiveFormat::kZip,
        {{.name = std::string(kv::testing::FakeDownloadHost::BedrockProgram()),
          .data = "#!/bin/bash\necho " + version + "\n",
          .perm = 0755},
         {.name = "server.properties", .data = "server-port=19132\n"}});
    downloads_.SetBedrockRelease(version, ReadAll(path));
  };
  // The program's file name depends on the system the tests run on, so it is asked for and not
  // written out.
  const std::string program = In(11, std::string(kv::testing::FakeDownloadHost::BedrockProgram()));
  release("1.21.44.01");
  install::Options o;
  o.game.slug = "minecraft_bedrock";
  o.path = Folder(11);
  o.port = 19132;
  auto installed = installer_->Install(Context::Background(), nullptr, o);
  ASSERT_TRUE(installed) << installed.error().What();
  Record(11, {{"game_version", "1.21.44.01"}});
  Browser b = Owner();
  // Stops at the expected notice or at a failure, so a failed job ends the wait early instead of
  // using up the 30 seconds. A true result therefore does not prove success, and the tests look
  // for the failure notice as well.
  auto ended = [&](const std::string& start) {
    return WaitUntil(
        [&] {
          auto lines = Console(11);
          return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with(start) || l.starts_with("[kestrova] Bedrock update failed: ");
          });
        },
        30s);
  };

  ASSERT_EQ(b.Post("/api/server/11/settings/reinstall", R"({"update":false})").status, 200);
  ASSERT_TRUE(ended("[kestrova] Bedrock 1.21.44.01 installed. Full backup: "));
  EXPECT_FALSE(ConsoleHas(11, "[kestrova] Bedrock update failed: "))
      << base::Join(Console(11), "\n");
  // With update false the job installs the version that is already there, so the program is the
  // same as before.
  EXPECT_EQ(ReadAll(program), "#!/bin/bash\necho 1.21.44.01\n");
  // The job lets go of the server once its account update is done.
  auto p = manager_->Get(11);
  ASSERT_NE(p, nullptr);
  // WithStopped succeeds only when no other operation holds the server. Without this wait the
  // second job could start too early and be refused as "operation in progress".
  ASSERT_TRUE(WaitUntil([&] { return p->WithStopped([] { return Ok(); }).has_value(); }));

  release("1.21.50.07");
  ASSERT_EQ(b.Post("/api/server/11/settings/reinstall", R"({"update":true})").status, 200);
  ASSERT_TRUE(ended("[kestrova] Bedrock 1.21.50.07 installed. Full backup: "))
      << base::Join(Console(11), "\n");
  auto lines = Console(11);
  // The console still holds the first job's lines, so a count of zero covers both jobs.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("[kestrova] Bedrock update failed: ");
                          }),
            0)
      << base::Join(lines, "\n");
  EXPECT_EQ(ReadAll(program), "#!/bin/bash\necho 1.21.50.07\n");
  // For Bedrock the notice appears before the account is updated, so the record has to be waited
  // for and cannot be read at once.
  EXPECT_TRUE(WaitUntil([&] { return AccountRecord(11)["game_version"] == "1.21.50.07"; }));
}

TEST_F(ServerSettingsTest, ASecondJobOnTheSameServerIsRefusedWhileTheFirstHoldsIt) {
  Record(11, {{"game_slug", "minecraft"}, {"server_type", "vanilla"}, {"game_version", "1.20.1"}});
  // The first job's manifest request waits until the second job has been refused.
  std::atomic<bool> release{false};
  downloads_.Mojang().Route("GET /mc/game/version_manifest_v2.json", [&](net::Request&) {
    // The wait ends after 20 seconds even if the test stops early, so the download host's thread
    // is not held for ever. The 503 that follows makes the first job fail instead of installing.
    WaitUntil([&] { return release.load(); }, 20s);
    return kv::testing::FakeResponse{503, "busy", {}};
  });
  Browser b = Owner();
  ASSERT_EQ(b.Post("/api/server/11/settings/reinstall", "{}").status, 200);
  // The first notice shows that the first job has taken the server. Posting the second job before
  // that would leave open which of the two is refused.
  ASSERT_TRUE(
      WaitUntil([&] { return ConsoleHas(11, "[kestrova] Reinstalling server. Please wait..."); }));
  // The route accepts the second job as well. That the server is taken is found out only when the
  // job runs, so the refusal is a console notice and not an error reply.
  ASSERT_EQ(b.Post("/api/server/11/settings/upgrade-loader", R"({"loader":" Fabric "})").status,
            200);
  EXPECT_TRUE(JobEnded(
      11, "[kestrova] Upgrade failed: server lifecycle operation in progress; please wait"));
  release = true;
  // Waiting for the first job to fail also keeps the local flag alive until the handler, which
  // holds it by reference, has read it.
  EXPECT_TRUE(WaitUntil([&] {
    auto lines = Console(11);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("[kestrova] Reinstall failed: ");
    });
  }));
}

TEST_F(ServerSettingsTest, UpgradeToPaperRecordsTheNewType) {
  Record(11, {{"game_slug", "minecraft"}, {"server_type", "vanilla"}, {"game_version", "1.21.4"}});
  Browser b = Owner();
  // Three spellings meet here: " PAPER " is sent, the notice says "paper", and the record gets
  // "PaperMC".
  ASSERT_EQ(b.Post("/api/server/11/settings/upgrade-loader", R"({"loader":" PAPER "})").status,
            200);
  ASSERT_TRUE(JobEnded(11, "[kestrova] Upgrade complete. This server is now PaperMC."))
      << base::Join(Console(11), "\n");
  EXPECT_TRUE(ConsoleHas(11, "[kestrova] Upgrading to paper. Please wait..."));
  EXPECT_EQ(AccountRecord(11)["server_type"], "PaperMC");
  EXPECT_EQ(AccountRecord(11)["game_version"], "1.21.4");
  // The panel's own catalogue must follow the account, or its pages would go on showing the old
  // type.
  EXPECT_EQ(host_->ServerByID(11)->server_type, "PaperMC");
}

// --- Edit and port rewrite ---

TEST_F(ServerSettingsTest, EditValidatesBeforeChangingAnything) {
  Browser b = Owner();
  struct Case {
    base::Json body;
    const char* error;
  };
  // The first body is wrong in both fields and reports the name, so the name is checked first.
  // Ports must be numbers from 1 to 65535; the text "25565" is refused, not converted.
  const Case cases[] = {
      {{{"name", "   "}, {"port", 0}}, "Server name cannot be empty."},
      {{{"name", "X"}, {"port", 0}}, "Enter a valid port (1-65535)."},
      {{{"name", "X"}, {"port", 65536}}, "Enter a valid port (1-65535)."},
      {{{"name", "X"}, {"port", "25565"}}, "Enter a valid port (1-65535)."},
  };
  for (const auto& c : cases) {
    auto r = b.Post("/api/server/11/settings/edit", base::DumpJson(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.Error(), c.error) << c.body;
  }
  EXPECT_EQ(api_.Count("PUT /api/v1/servers"), 0);
  // Neither the account nor the server's folder was touched by the refused edits.
  EXPECT_FALSE(fs::exists(In(11, ".kestrova.json")));
}

TEST_F(ServerSettingsTest, ProcessorCoresAreClampedAndNeedNoAccountCall) {
  Browser b = Owner();
  // The upper limit is this machine's processor count, asked for with the panel's own function so
  // that the test fits whatever machine it runs on.
  const int n = detail::usableProcessorCount();
  struct Case {
    base::Json cores;
    int stored;
  };
  // Values out of range are pulled in, not refused: -3 becomes 0, 999 becomes the machine's count
  // and 1 stays as it is.
  const Case cases[] = {{-3, 0}, {999, n}, {1, 1}};
  for (const auto& c : cases) {
    auto r = b.Post(
        "/api/server/11/settings/edit",
        base::DumpJson(base::Json{{"name", "Alpha"}, {"port", 19132}, {"cpuCores", c.cores}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // Name and port equal the recorded ones, so the edit has nothing to send to the account and
    // only the local file changes. The count of zero further down confirms it.
    EXPECT_EQ(r.Json(), (base::Json{{"ok", true}, {"name", "Alpha"}, {"port", 19132}}));
    EXPECT_EQ(local::LoadServerConfig(Folder(11)).CPUCores, c.stored) << c.cores;
  }
  // Absent or null leaves the file alone.
  std::string before = ReadAll(In(11, ".kestrova.json"));
  for (const char* body :
       {R"({"name":"Alpha","port":19132})", R"({"name":"Alpha","port":19132,"cpuCores":null})"}) {
    EXPECT_EQ(b.Post("/api/server/11/settings/edit", body).status, 200);
  }
  EXPECT_EQ(ReadAll(In(11, ".kestrova.json")), before);
  EXPECT_EQ(api_.Count("PUT /api/v1/servers"), 0);

  // A setting that cannot be saved is reported.
  fs::remove(In(11, ".kestrova.json"));
  // A folder in the place of the settings file makes saving fail reliably.
  fs::create_directories(In(11, ".kestrova.json"));
  auto r = b.Post("/api/server/11/settings/edit", R"({"name":"Alpha","port":19132,"cpuCores":2})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.Error().starts_with("Could not save the processor core setting: ")) << r.body;
}

TEST_F(ServerSettingsTest, EditMovesThePortInTheGamesFiles) {
  Record(11, {{"game_slug", "minecraft"}, {"port", 25565}});
  // The Windows line ends must survive the rewrite, and rcon.port must keep its value: only the
  // two lines that hold the game's port change.
  WriteAll(In(11, "server.properties"),
           "motd=Hi\r\nserver-port=25565\r\nquery.port=25565\r\nrcon.port=25575\r\n");
  Browser b = Owner();
  auto r = b.Post("/api/server/11/settings/edit", R"({"name":" Renamed ","port":25570})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}, {"name", "Renamed"}, {"port", 25570}}));
  EXPECT_EQ(ReadAll(In(11, "server.properties")),
            "motd=Hi\r\nserver-port=25570\r\nquery.port=25570\r\nrcon.port=25575\r\n");
  EXPECT_EQ(AccountRecord(11)["name"], "Renamed");
  EXPECT_EQ(AccountRecord(11)["port"], 25570);
  EXPECT_EQ(host_->ServerByID(11)->port.Int(), 25570);
  EXPECT_EQ(host_->ServerByID(11)->name, "Renamed");

  // Only what changed is sent.
  auto reqs = api_.Requests();
  // Searches from the end, so it finds the most recent PUT. Reqs is a copy, so later requests do
  // not disturb the iterator.
  auto put = std::find_if(reqs.rbegin(), reqs.rend(),
                          [](const net::Request& q) { return q.method == "PUT"; });
  ASSERT_NE(put, reqs.rend());
  // Besides the id that says which server is meant, the body holds just the two changed fields.
  // Type and version are left out.
  EXPECT_EQ(*base::ParseJson(put->body),
            (base::Json{{"name", "Renamed"}, {"port", 25570}, {"server_id", 11}}));

  // The account refusing leaves files and catalogue alone.
  api_.FailNext("PUT /api/v1/servers", 1, 409, R"({"message":"Port taken."})");
  r = b.Post("/api/server/11/settings/edit", R"({"name":"Renamed","port":25600})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Port taken.");
  EXPECT_NE(ReadAll(In(11, "server.properties")).find("server-port=25570"), std::string::npos);
  EXPECT_EQ(host_->ServerByID(11)->port.Int(), 25570);

  // A file that cannot be rewritten is reported in the reply.
  fs::remove(In(11, "server.properties"));
  fs::create_directories(In(11, "server.properties"));
  // By the time the file fails, the account has the new port. The reply is therefore a success
  // with a warning and not an error.
  r = b.Post("/api/server/11/settings/edit", R"({"name":"Renamed","port":25601})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.Json()["warning"].get<std::string>().starts_with(
      "The port was saved, but the game's files could not all be changed: "))
      << r.body;
}

// Tests the port rewrite on plain folders under the temporary root, without a panel, an account or
// an installer.
class PortRewriteTest : public kv::testing::ConfigTest {
 protected:
  std::string Dir() const { return config_.Root(); }
  std::string Path(const std::string& name) const { return Dir() + "/" + name; }
  void Write(const std::string& name, const std::string& text) {
    // Creates the parent folders first, since names such as "srv/server-data/server.cfg" lie
    // several levels deep.
    fs::create_directories(fs::path(Path(name)).parent_path());
    WriteAll(Path(name), text);
  }
};

TEST_F(PortRewriteTest, EachGameGetsItsOwnFilesChanged) {
  struct Case {
    const char* slug;
    const char* file;
    const char* before;
    const char* after;
  };
  // Each row shows what must change beside what must stay. The Bedrock row keeps the IPv6 port,
  // the hytale row also reduces three spaces to one, and "var report = 5" stays because "port" is
  // only part of the word. In the last two rows nothing matches, as the slug is compared exactly
  // or the game has no rule, and that is no failure.
  const Case cases[] = {
      {"minecraft_bedrock", "server.properties", "server-port=19132\nserver-portv6=19133\n",
       "server-port=4000\nserver-portv6=19133\n"},
      {"fivem", "server.cfg",
       "endpoint_add_tcp \"0.0.0.0:30120\"\nendpoint_add_udp \"0.0.0.0:30120\"\n",
       "endpoint_add_tcp \"0.0.0.0:4000\"\nendpoint_add_udp \"0.0.0.0:4000\"\n"},
      {"hytale", "start.sh", "exec java -jar HytaleServer.jar --bind   5520 --x\n",
       "exec java -jar HytaleServer.jar --bind 4000 --x\n"},
      {"webserver", "start.sh",
       "npx serve -l 0.0.0.0:3000 --PORT '3000' localhost:3000\nPort=3000\nexport port=3000\n",
       "npx serve -l 0.0.0.0:4000 --port 4000 localhost:4000\nPort=4000\nexport port=4000\n"},
      {"webserver", "server.js", "const PORT = 3000;\nlet  port=8080\nvar report = 5;\n",
       "const PORT = 4000;\nlet  port=4000\nvar report = 5;\n"},
      {"Minecraft", "server.properties", "server-port=25565\n", "server-port=25565\n"},
      {"terraria", "serverconfig.txt", "port=7777\n", "port=7777\n"},
  };
  for (const auto& c : cases) {
    // Several rows use the same file names, so the folder is emptied to keep one row's file from
    // reaching the next.
    fs::remove_all(Dir() + "/srv");
    Write(std::string("srv/") + c.file, c.before);
    auto report = detail::rewritePortInConfigFiles(Dir() + "/srv", c.slug, 4000);
    EXPECT_TRUE(report.failures.empty()) << c.slug;
    EXPECT_EQ(ReadAll(Path(std::string("srv/") + c.file)), c.after) << c.slug << " " << c.file;
  }
}

TEST_F(PortRewriteTest, FiveMPrefersTheServerDataFolderAndKeepsFileRights) {
  Write("srv/server.cfg", "endpoint_add_tcp \"0.0.0.0:30120\"\n");
  // Both places hold the same text, so only the choice of folder can explain a difference between
  // them afterwards.
  Write("srv/server-data/server.cfg", "endpoint_add_tcp \"0.0.0.0:30120\"\n");
  Write("srv/start.sh", "exec java -jar x.jar --bind 5520\n");
  // The start script must still be executable after the rewrite, or the server could no longer be
  // started. The mode is set before the rewrite and compared after it.
  EXPECT_TRUE(kv::platform::SetMode(Path("srv/start.sh"), kv::platform::kExecutableMode));
  // "redm" follows the same rule as "fivem". The file in the main folder keeps port 30120 because
  // the one in server-data is used instead.
  detail::rewritePortInConfigFiles(Dir() + "/srv", "redm", 30200);
  EXPECT_EQ(ReadAll(Path("srv/server-data/server.cfg")), "endpoint_add_tcp \"0.0.0.0:30200\"\n");
  EXPECT_EQ(ReadAll(Path("srv/server.cfg")), "endpoint_add_tcp \"0.0.0.0:30120\"\n");

  detail::rewritePortInConfigFiles(Dir() + "/srv", "hytale", 5600);
  struct stat st {};
  ASSERT_EQ(::stat(Path("srv/start.sh").c_str(), &st), 0);
  // The permission bits mean something only where the platform has POSIX modes. The text is
  // checked everywhere.
  if (kPosixModes) {
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  EXPECT_EQ(ReadAll(Path("srv/start.sh")), "exec java -jar x.jar --bind 5600\n");
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(Dir() + "/srv")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  // A server without a folder has nothing to rewrite, and that does not count as a failure.
  EXPECT_TRUE(detail::rewritePortInConfigFiles("", "minecraft", 1).failures.empty());
}

// --- Deletion ---

TEST_F(ServerSettingsTest, DeleteRemovesTheServerAndItsFolder) {
  Browser f = Friend();
  EXPECT_EQ(f.Post("/api/server/12/delete").status, 403);
  // Made by this program for server 12, as a create marks it.
  ASSERT_TRUE(local::RecordServerFolder(Folder(12), 12));

  Browser b = Owner();
  auto r = b.Post("/api/server/12/delete");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}, {"filesRemoved", true}, {"warning", ""}}));
  EXPECT_FALSE(fs::exists(Folder(12)));
  EXPECT_FALSE(host_->ServerByID(12));
  // The server is gone from all three places: the disk, the panel's catalogue and the account.
  EXPECT_TRUE(AccountRecord(12).is_null());

  // A server of another device loses only its account entry.
  r = b.Post("/api/server/13/delete");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}, {"filesRemoved", false}, {"warning", ""}}));
  // The folder still exists on disk, but filesRemoved is false: the entry belongs to another
  // device, so files here are left alone.
  EXPECT_TRUE(fs::exists(Folder(13)));

  // The account refusing keeps everything.
  api_.FailNext("DELETE /api/v1/servers", 1, 500, R"({"error":"nope"})");
  r = b.Post("/api/server/11/delete");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_TRUE(fs::exists(Folder(11)));
  EXPECT_TRUE(host_->ServerByID(11));
}

}  // namespace
}  // namespace kv::webpanel::testing
