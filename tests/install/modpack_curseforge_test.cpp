#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "install/detail/pack.h"
#include "install_fixture.h"
#include "modpack_fixture.h"
#include "platform/paths.h"
#include "support/archive_writer.h"
#include "support/fake_http_server.h"
#include "support/temp_config.h"

namespace kv::install::detail {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;
using kv::testing::FakeDownloadHost;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;

constexpr const char* kQuilt =
    "This modpack needs the Quilt loader, which is not supported yet. Pick a Forge, NeoForge or "
    "Fabric pack.";

class CurseForgeTest : public testing::InstallTest {
 protected:
  void SetUp() override {
    testing::InstallTest::SetUp();
    fs::create_directories(Dir("bin"));
    testing::WriteStubJava(java_);
    // Mod files: project/file -> the file record the API gives.
    api_.Route("GET /v1/mods/{project}/files/{file}", [this](net::Request& req) {
      auto it = mod_files_.find(req.Param("project") + "/" + req.Param("file"));
      if (it == mod_files_.end()) return FakeResponse{404, "no such file", {}};
      return FakeResponse::Json({{"data", it->second}});
    });
    api_.Route("GET /v1/mods/search", [](net::Request& req) {
      if (req.Query("slug") != "my-pack" || req.Query("gameId") != "432" ||
          req.Query("classId") != "4471") {
        return FakeResponse::Json({{"data", Json::array()}});
      }
      return FakeResponse::Json({{"data", {{{"id", 1234}, {"slug", "my-pack"}}}}});
    });
  }
  Settings PackSettings() {
    Settings s = testing::HostSettings(host_);
    s.curseforge_api_url = api_.URL();
    s.curseforge_web_url = cdn_.URL();
    s.curseforge_api_key = "setting-key";
    s.modpack_allow_loopback_http = true;
    return s;
  }
  std::string Zip(const std::vector<ArchiveEntry>& entries) {
    std::string path = Dir("pack" + std::to_string(zips_++) + ".zip");
    kv::testing::WriteArchive(path, ArchiveFormat::kZip, entries);
    return ReadAll(path);
  }
  void Files(const Json& files) {
    api_.Route("GET /v1/mods/1234/files", FakeResponse::Json({{"data", files}}));
  }
  kv::Result<InstallResult> Install(const Installer& in, ModpackItem item) {
    Options o;
    o.name = "Packed";
    o.game.slug = "minecraft";
    o.path = server_;
    o.port = 25570;
    o.modpack = std::move(item);
    return installMinecraftModpack(in, Context::Background(), log_.Fn(), o,
                                   testing::StubJava(java_));
  }
  std::string In(const std::string& rel) const { return server_ + "/" + rel; }

  FakeDownloadHost host_;
  FakeHttpServer api_, cdn_, elsewhere_;
  std::map<std::string, Json> mod_files_;
  testing::ProgressLog log_;
  std::string server_ = Dir("server");
  std::string java_ = Dir("bin/java");
  int zips_ = 0;
};

TEST_F(CurseForgeTest, ClientPackBecomesAServerFolder) {
  Files(Json::array({{{"id", 10},
                      {"fileName", "My Pack-1.0.zip"},
                      {"displayName", "My Pack 1.0"},
                      {"downloadUrl", ""},
                      {"gameVersions", {"Fabric", "1.21.4", "1.21.3"}},
                      {"serverPackFileId", 0},
                      {"alternateFileId", 0}}}));
  Json manifest = {{"minecraft",
                    {{"version", "1.21.4"},
                     {"modLoaders",
                      {{{"id", "forge-47.2.0"}, {"primary", false}},
                       {{"id", "fabric-0.15.7"}, {"primary", true}}}}}},
                   {"files",
                    {{{"projectID", 1}, {"fileID", 100}},
                     {{"projectID", 2}, {"fileID", 200}},
                     {{"projectID", 1}, {"fileID", 100}},
                     {{"projectID", 3}, {"fileID", 300}},
                     {{"projectID", 4}, {"fileID", 400}},
                     {{"projectID", 5}, {"fileID", 500}},
                     {{"projectID", 6}, {"fileID", 600}},
                     {{"projectID", 7}, {"fileID", 700}},
                     {{"projectID", 0}, {"fileID", 1}}}}};
  // No address from the API: the web site's download path serves the pack.
  cdn_.Route(
      "GET /api/v1/mods/1234/files/10/download",
      FakeResponse{200,
                   Zip({{"manifest.json", base::DumpJson(manifest)},
                        {"overrides/server.properties", "server-port=25566\nquery.port=25565\n"},
                        {"overrides/config/c.toml", "c"},
                        {"overrides/mods/existing-mod.jar", "kept"},
                        {"overrides/../../evil.txt", "evil"}}),
                   {}});
  std::string jei = Zip({{"fabric.mod.json", R"({"id":"jei","environment":"*"})"}});
  struct Mod {
    const char* key;
    const char* name;
    const char* route;  // "" : no address from the API
    std::string data;
  } mods[] = {
      {"1/100", "alpha.jar", "/alpha.jar", "alpha"},
      {"2/200", " ..\\..\\evil:name?.jar ", "/beta.jar", "beta"},
      {"4/400", "", "/nameless.jar", "nameless"},
      {"5/500", "broken.jar", "/gone.jar", ""},
      {"6/600", "jei-1.0.jar", "/jei.jar", jei},
      {"7/700", "existing-mod.jar", "/existing.jar", "replaced"},
  };
  for (const auto& m : mods) {
    mod_files_[m.key] = {{"fileName", m.name}, {"downloadUrl", cdn_.URL() + m.route}};
    if (!m.data.empty()) cdn_.Route(std::string("GET ") + m.route, FakeResponse{200, m.data, {}});
  }
  Installer in(PackSettings());
  auto r = Install(
      in, {.source = "curseforge", .external_id = "0", .slug = "my-pack", .name = "My Pack"});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->game_version, "1.21.4");
  EXPECT_EQ(r->server_type, "Fabric");
  const ModpackResult& m = *r->modpack;
  EXPECT_EQ(m.loader_tag, "fabric");
  EXPECT_EQ(m.loader_version, "0.15.7");
  EXPECT_EQ(m.version, "My Pack 1.0");
  EXPECT_EQ(m.plugin_type, "fabric-modpack");
  EXPECT_EQ(m.file_path, "modpacks/My_Pack");
  EXPECT_EQ(m.removed_client_mods, (std::vector<std::string>{"jei-1.0.jar"}));
  EXPECT_EQ(m.missing_files, (std::vector<std::string>{"project 3 file 300", "broken.jar"}));
  EXPECT_EQ(log_.entries.back().second,
            "Modpack ready, but 2 files could not be downloaded: project 3 file 300, broken.jar");

  EXPECT_EQ(ReadAll(In("mods/alpha.jar")), "alpha");
  EXPECT_EQ(ReadAll(In("mods/evil_name_.jar")), "beta");
  EXPECT_EQ(ReadAll(In("mods/mod_4_400.jar")), "nameless");
  EXPECT_EQ(ReadAll(In("mods/existing-mod.jar")), "kept");
  EXPECT_TRUE(Exists(In("mods/removed_clientside/jei-1.0.jar")));
  EXPECT_EQ(ReadAll(In("config/c.toml")), "c");
  EXPECT_FALSE(Exists(Dir("evil.txt")));
  EXPECT_EQ(cdn_.Count("/alpha.jar"), 1);
  EXPECT_EQ(cdn_.Count("/existing.jar"), 0);
  // Only the default port is the server's; the pack's own stays.
  EXPECT_EQ(ReadAll(In("server.properties")), "server-port=25566\nquery.port=25570\n");
  EXPECT_TRUE(Exists(In("fabric-server-launch.jar")));
  EXPECT_TRUE(ReadAll(In("eula.txt")).ends_with("eula=true\n"));
  for (const auto& req : api_.Requests()) {
    EXPECT_EQ(req.Header("x-api-key"), "setting-key") << req.target;
    EXPECT_EQ(req.Header("User-Agent"), "kestrovago/2.0.0.0");
  }
  EXPECT_TRUE(testing::JavaCalls(java_).empty());
}

TEST_F(CurseForgeTest, ServerPackRunsItsOwnInstaller) {
  Files(Json::array({{{"id", 20},
                      {"fileName", "Pack-1.0.zip"},
                      {"displayName", "Pack 1.0"},
                      {"downloadUrl", cdn_.URL() + "/client.zip"},
                      {"gameVersions", {"1.20.1", "Forge"}},
                      {"serverPackFileId", 21}}}));
  mod_files_["1234/21"] = {{"id", 21},
                           {"fileName", "Pack-1.0-Server.zip"},
                           {"isServerPack", true},
                           {"downloadUrl", cdn_.URL() + "/server.zip"}};
  std::string jei = Zip({{"fabric.mod.json", R"({"id":"jei"})"}});
  cdn_.Route("GET /server.zip",
             FakeResponse{200,
                          Zip({{"ServerFiles/", "", ArchiveEntry::kDir},
                               {"ServerFiles/startserver.sh",
                                "#!/bin/sh\njava -jar forge-1.20.1-47.2.0-installer.jar "
                                "--installServer\n"},
                               {"ServerFiles/forge-1.20.1-47.2.0-installer.jar", "jar"},
                               {"ServerFiles/start.bat", "pack bat"},
                               {"ServerFiles/start.sh", "pack sh"},
                               {"ServerFiles/server.properties", "server-port=25565\n"},
                               {"serverfiles/mods/jei-1.0.jar", jei},
                               {"ServerFiles/../../evil.txt", "evil"}}),
                          {}});
  Installer in(PackSettings());
  auto r = Install(in, {.source = "CurseForge", .external_id = " 1234 ", .name = "Pack"});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->server_type, "Forge");
  EXPECT_EQ(r->game_version, "1.20.1");
  const ModpackResult& m = *r->modpack;
  EXPECT_EQ(m.loader_tag, "forge");
  EXPECT_EQ(m.mc_version, "1.20.1");
  EXPECT_EQ(m.version, "Pack 1.0");
  EXPECT_TRUE(m.removed_client_mods.empty());
  EXPECT_TRUE(m.missing_files.empty());

  auto calls = testing::JavaCalls(java_);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2],
            testing::InFolder(
                platform::UTF8Of(fs::absolute(platform::PathFromUTF8(server_)).lexically_normal()),
                "forge-1.20.1-47.2.0-installer.jar"));
  EXPECT_EQ(calls[3], "--installServer");
  EXPECT_TRUE(Exists(In("_modpack_scripts/startserver.sh")));
  EXPECT_EQ(ReadAll(In("start.sh")), "pack sh");
  EXPECT_EQ(ReadAll(In("start.bat")), "pack bat");
  EXPECT_TRUE(Exists(In("mods/jei-1.0.jar")));  // a server pack is laid out as its makers chose
  EXPECT_EQ(ReadAll(In("server.properties")), "server-port=25570\n");
  EXPECT_FALSE(Exists(Dir("evil.txt")));
  EXPECT_EQ(cdn_.Count("/client.zip"), 0);
  EXPECT_TRUE(host_.Fabric().Requests().empty());
}

TEST_F(CurseForgeTest, ManifestLoader) {
  struct Case {
    Json loaders;
    std::string loader, version;
  } cases[] = {
      {{{{"id", "forge-47.2.0"}, {"primary", false}},
        {{"id", "neoforge-20.4.1"}, {"primary", true}}},
       "neoforge",
       "20.4.1"},
      {{{{"id", "forge-47.2.0"}}, {{"id", "neoforge-20.4.1"}}}, "forge", "47.2.0"},
      {{{{"id", ""}}, {{"id", "Fabric"}}}, "fabric", ""},
      {Json::array(), "", ""},
  };
  for (const auto& c : cases) {
    std::string path = Dir("m.zip");
    Json manifest = {{"minecraft", {{"version", "1.20.4"}, {"modLoaders", c.loaders}}}};
    kv::testing::WriteArchive(path, ArchiveFormat::kZip,
                              {{"Manifest.json", base::DumpJson(manifest)}});
    auto zip = openPackArchive(path);
    ASSERT_TRUE(zip);
    auto got = readCurseForgeManifest(*zip);
    EXPECT_EQ(got.mc_version, "1.20.4");
    EXPECT_EQ(got.loader, c.loader);
    EXPECT_EQ(got.loader_version, c.version);
  }
}

// A manifest beyond the bounds is no manifest, however much valid data it also holds; one of a
// big real pack (thousands of files) is read whole.
TEST_F(CurseForgeTest, ManifestsAreReadWithinBoundsThatFitBigPacks) {
  Json files = Json::array();
  for (int i = 1; i <= 6000; ++i) {
    files.push_back({{"projectID", 100000 + i}, {"fileID", 4000000 + i}, {"required", true}});
  }
  const std::string head = R"({"minecraft":{"version":"1.20.1"},"files":[{"projectID":1,)"
                           R"("fileID":2,"required":true}],"extra":)";
  std::string many_values = "[0";
  for (int i = 1; i < 2'000'000; ++i) many_values += ",0";
  many_values += "]";
  struct Case {
    std::string name, text;
    std::string mc;
    size_t files;
  } cases[] = {
      {"6,000 files",
       base::DumpJson(Json{{"minecraft", {{"version", "1.20.1"}}}, {"files", files}}), "1.20.1",
       6000},
      {"200,000 nested arrays",
       head + std::string(200'000, '[') + std::string(200'000, ']') + "}", "", 0},
      {"2,000,000 values", head + many_values + "}", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Dir("bounds.zip");
    kv::testing::WriteArchive(path, ArchiveFormat::kZip, {{"manifest.json", c.text}});
    auto zip = openPackArchive(path);
    ASSERT_TRUE(zip);
    auto got = readCurseForgeManifest(*zip);
    EXPECT_EQ(got.mc_version, c.mc);
    EXPECT_EQ(got.files.size(), c.files);
  }
}

TEST_F(CurseForgeTest, InstallFailures) {
  auto client_pack = [&](const Json& versions, const Json& loaders) {
    Files(Json::array({{{"id", 10},
                        {"displayName", "P"},
                        {"gameVersions", versions},
                        {"downloadUrl", cdn_.URL() + "/p.zip"}}}));
    Json manifest = {{"minecraft", {{"version", "1.20.1"}, {"modLoaders", loaders}}}};
    cdn_.Route("GET /p.zip",
               FakeResponse{200, Zip({{"manifest.json", base::DumpJson(manifest)}}), {}});
  };
  Installer in(PackSettings());
  const ModpackItem by_id{.source = "curseforge", .external_id = "1234"};

  client_pack({"Quilt", "1.20.1"}, Json::array());
  auto r = Install(in, by_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), kQuilt);
  EXPECT_EQ(cdn_.Count("/p.zip"), 0);

  client_pack({"1.20.1"}, {{{"id", "quilt-0.26"}, {"primary", true}}});
  r = Install(in, by_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), kQuilt);

  client_pack({"1.20.1"}, Json::array());
  r = Install(in, by_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "could not detect which mod loader this modpack needs");

  Files(Json::array());
  r = Install(in, by_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "no files available for this modpack on CurseForge");

  r = Install(in, {.source = "curseforge", .external_id = "x", .slug = "nope"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "no CurseForge project found for \"nope\"");

  api_.ClearRequests();
  r = Install(in, {.source = "curseforge", .external_id = "0", .slug = " "});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "this modpack has no CurseForge id or slug");
  EXPECT_TRUE(api_.Requests().empty());

  api_.Route("GET /v1/mods/1234/files", FakeResponse{403, "no", {}});
  r = Install(in, by_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "CurseForge returned 403 Forbidden");

  r = Install(in, {.source = "ftb", .name = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "unsupported modpack source: ftb");
}

TEST_F(CurseForgeTest, TheKeyComesFromTheSettingAndStaysWithTheApi) {
  Settings s = PackSettings();
  s.curseforge_api_key = "";
  Installer keyless(s);
  auto r = Install(keyless, {.source = "curseforge", .external_id = "1234"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "CurseForge modpacks need a CurseForge API key: set CURSEFORGE_API_KEY or the "
            "CurseForge API key setting");
  EXPECT_TRUE(api_.Requests().empty());

  // A redirect would carry the key to another host: it is not followed.
  s.curseforge_api_key = " env-key ";
  Installer keyed(s);
  api_.Route("GET /v1/mods/1234/files",
             FakeResponse{302, "", {{"Location", elsewhere_.URL() + "/v1/mods/1234/files"}}});
  r = Install(keyed, {.source = "curseforge", .external_id = "1234"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "CurseForge returned 302 Found");
  ASSERT_EQ(api_.Requests().size(), 1u);
  EXPECT_EQ(api_.Requests()[0].Header("x-api-key"), "env-key");
  EXPECT_TRUE(elsewhere_.Requests().empty());
}

}  // namespace
}  // namespace kv::install::detail
