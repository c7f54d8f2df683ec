#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "install/detail/pack.h"
#include "install_fixture.h"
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

std::string sha512(const std::string& data) {
  base::Hasher h(base::Hasher::Algorithm::kSha512);
  h.Update(data);
  return h.HexDigest();
}
std::string sha1(const std::string& data) { return base::HexLower(base::Sha1(data)); }

class ModrinthTest : public testing::InstallTest {
 protected:
  Settings PackSettings() {
    Settings s = testing::HostSettings(host_);
    s.modrinth_api_url = api_.URL();
    s.modpack_allow_loopback_http = true;
    return s;
  }
  // A pack archive of `entries`, its bytes.
  std::string Pack(const std::vector<ArchiveEntry>& entries) {
    std::string path = Dir("pack" + std::to_string(packs_++) + ".mrpack");
    kv::testing::WriteArchive(path, ArchiveFormat::kZip, entries);
    return ReadAll(path);
  }
  static ArchiveEntry Index(const Json& deps, const Json& files) {
    Json index = {{"formatVersion", 1},
                  {"game", "minecraft"},
                  {"versionId", "1.0.0"},
                  {"dependencies", deps},
                  {"files", files}};
    return {"modrinth.index.json", base::DumpJson(index)};
  }
  // Serves `pack` as the one release of project "abcd".
  void Publish(const std::string& pack) {
    cdn_.Route("GET /pack.mrpack", FakeResponse{200, pack, {}});
    api_.Route("GET /v2/project/abcd/version",
               FakeResponse::Json(Json::array(
                   {{{"version_number", "1.1.0-beta"},
                     {"version_type", "beta"},
                     {"files", {{{"url", cdn_.URL() + "/beta.mrpack"}, {"primary", true}}}}},
                    {{"version_number", "1.0.0"},
                     {"version_type", "release"},
                     {"files",
                      {{{"url", cdn_.URL() + "/other.zip"}, {"primary", false}},
                       {{"url", cdn_.URL() + "/pack.mrpack"}, {"primary", true}}}}}})));
  }
  kv::Result<InstallResult> Install(const Installer& in, int port = 25570) {
    Options o;
    o.name = "Packed";
    o.game.slug = "minecraft";
    o.game.name = "Minecraft";
    o.path = server_;
    o.port = port;
    o.modpack = ModpackItem{.source = " Modrinth ", .external_id = "abcd", .name = "My Pack"};
    return in.Install(Context::Background(), log_.Fn(), o);
  }
  std::string In(const std::string& rel) const { return server_ + "/" + rel; }

  FakeDownloadHost host_;
  FakeHttpServer api_, cdn_;
  testing::ProgressLog log_;
  std::string server_ = Dir("server");
  int packs_ = 0;
};

TEST_F(ModrinthTest, PackBecomesAServerFolder) {
  const std::string a = "jar a", b = "jar b", bad = "tampered";
  auto file = [&](const std::string& path, const std::string& name, Json hashes,
                  Json env = nullptr) {
    Json f = {{"path", path}, {"downloads", {cdn_.URL() + "/" + name}}, {"hashes", hashes}};
    if (!env.is_null()) f["env"] = env;
    return f;
  };
  for (auto [name, data] :
       {std::pair{"a.jar", a}, {"b.jar", b}, {"bad.jar", bad}, {"nohash.jar", a}}) {
    cdn_.Route(std::string("GET /") + name, FakeResponse{200, data, {}});
  }
  Json files = Json::array({
      file("mods/a.jar", "a.jar", {{"sha512", sha512(a)}, {"sha1", sha1(a)}},
           {{"client", "required"}, {"server", "required"}}),
      file("mods/client.jar", "a.jar", {{"sha512", sha512(a)}}, {{"server", "UNSUPPORTED"}}),
      file("../outside.jar", "a.jar", {{"sha512", sha512(a)}}),
      file(Dir("absolute.jar"), "a.jar", {{"sha512", sha512(a)}}),
      file("mods/bad.jar", "bad.jar", {{"sha512", sha512("the real bytes")}}),
      file("mods/a.jar", "a.jar", {{"sha512", sha512(a)}}),
      file("mods/b.jar", "b.jar", {{"sha1", sha1(b)}}, {{"server", "optional"}}),
      file("config/existing.toml", "a.jar", {{"sha512", sha512(a)}}),
      file("mods/nohash.jar", "nohash.jar", Json::object()),
      {{"path", "mods/nodownload.jar"}, {"downloads", Json::array()}},
  });
  Publish(Pack({
      Index({{"minecraft", "1.21.4"}, {"fabric-loader", "0.15.7"}}, files),
      {"overrides/config/existing.toml", "from overrides"},
      {"server-overrides/config/existing.toml", "from server overrides"},
      {"server-overrides/config/server-only.toml", "server only"},
      {"overrides/../../evil.txt", "evil"},
      {"overrides/server.properties", "server-port=25565\nquery.port=255650\nmotd=pack\n"},
  }));
  Installer in(PackSettings());
  auto r = Install(in);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->game_version, "1.21.4");
  EXPECT_EQ(r->server_type, "Fabric");
  ASSERT_TRUE(r->modpack);
  const ModpackResult& m = *r->modpack;
  EXPECT_EQ(m.loader_tag, "fabric");
  EXPECT_EQ(m.mc_version, "1.21.4");
  EXPECT_EQ(m.loader_version, "0.15.7");
  EXPECT_EQ(m.file_path, "modpacks/My_Pack");
  EXPECT_EQ(m.plugin_type, "fabric-modpack");
  EXPECT_EQ(m.version, "1.0.0");
  EXPECT_TRUE(m.removed_client_mods.empty());
  EXPECT_EQ(m.missing_files, (std::vector<std::string>{"mods/bad.jar", "mods/nohash.jar"}));
  EXPECT_EQ(m.warning,
            "Modpack ready, but 2 files could not be downloaded: mods/bad.jar, mods/nohash.jar");
  ASSERT_FALSE(log_.entries.empty());
  EXPECT_EQ(log_.entries.back(), std::make_pair(1.0, m.warning));

  EXPECT_EQ(ReadAll(In("mods/a.jar")), a);
  EXPECT_EQ(ReadAll(In("mods/b.jar")), b);
  EXPECT_EQ(cdn_.Count("/a.jar"), 1);  // listed twice, and once more under other paths
  EXPECT_EQ(cdn_.Count("/beta.mrpack"), 0);
  EXPECT_EQ(cdn_.Count("/pack.mrpack"), 1);
  EXPECT_EQ(ReadAll(In("config/existing.toml")), "from overrides");
  EXPECT_EQ(ReadAll(In("config/server-only.toml")), "server only");
  EXPECT_EQ(ReadAll(In("server.properties")), "server-port=25570\nquery.port=255650\nmotd=pack\n");
  EXPECT_TRUE(ReadAll(In("eula.txt")).ends_with("eula=true\n"));
  EXPECT_TRUE(Exists(In("fabric-server-launch.jar")));
  EXPECT_TRUE(Exists(In("start.sh")));
  for (const char* gone : {"mods/bad.jar", "mods/bad.jar.tmp", "mods/nohash.jar", "mods/client.jar",
                           "mods/nodownload.jar"}) {
    EXPECT_FALSE(Exists(In(gone))) << gone;
  }
  EXPECT_FALSE(Exists(Dir("outside.jar")));
  EXPECT_FALSE(Exists(Dir("absolute.jar")));
  EXPECT_FALSE(Exists(Dir("evil.txt")));

  // A second install keeps what is there and downloads nothing listed again.
  cdn_.ClearRequests();
  auto again = Install(in);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(cdn_.Count("/a.jar"), 0);
  EXPECT_EQ(cdn_.Count("/b.jar"), 0);
  EXPECT_EQ(cdn_.Count("/nohash.jar"), 1);  // still missing, so tried again
}

TEST_F(ModrinthTest, ChoosesTheNewestReleaseElseTheNewestVersion) {
  Installer in(PackSettings());
  auto version = [](const char* number, const char* type, Json files) {
    return Json{{"version_number", number}, {"version_type", type}, {"files", files}};
  };
  struct Case {
    Json reply;
    std::string url, number, error;
  } cases[] = {
      {Json::array({version("2.0b", "beta", {{{"url", "b2"}, {"primary", true}}}),
                    version("1.0", "Release", {{{"url", "r1"}, {"primary", true}}})}),
       "r1", "1.0", ""},
      {Json::array({version("2.0b", "beta", {{{"url", "first"}}, {{"url", "second"}}}),
                    version("1.0a", "alpha", {{{"url", "a1"}}})}),
       "first", "2.0b", ""},
      {Json::array({version("3.0", "release", Json::array()),
                    version("2.0", "release", {{{"url", ""}, {"primary", true}}, {{"url", "x"}}})}),
       "", "", "no downloadable files found for this modpack"},
  };
  for (const auto& c : cases) {
    api_.Route("GET /v2/project/abcd/version", FakeResponse::Json(c.reply));
    auto got = resolveModrinthModpackFile(in, Context::Background(), {.external_id = " abcd "});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->version, c.number);
  }
  // The slug stands in for a missing id, as one path segment.
  api_.Route("GET /v2/project/{key}/version", FakeResponse{500, "down", {}});
  auto failed = resolveModrinthModpackFile(in, Context::Background(), {.slug = "a b"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "failed to resolve the modpack on Modrinth: GET " + api_.URL() +
                                       "/v2/project/a%20b/version returned 500 Internal Server "
                                       "Error");
  auto none = resolveModrinthModpackFile(in, Context::Background(), {.slug = "  "});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "this modpack has no Modrinth id or slug");
}

TEST_F(ModrinthTest, LoaderFromTheIndex) {
  struct Case {
    Json deps;
    std::string mc, loader, version;
  } cases[] = {
      {{{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.7"}, {"forge", "47.2.0"}},
       "1.20.1",
       "forge",
       "47.2.0"},
      {{{"minecraft", "1.21.1"}, {"neoforge", "21.1.1"}}, "1.21.1", "neoforge", "21.1.1"},
      {{{"minecraft", "1.21"}, {"forge", ""}, {"quilt-loader", "0.26"}}, "1.21", "quilt", "0.26"},
      {{{"minecraft", "1.21"}}, "1.21", "", ""},
  };
  for (const auto& c : cases) {
    std::string path = Dir("deps.mrpack");
    kv::testing::WriteArchive(path, ArchiveFormat::kZip, {Index(c.deps, Json::array())});
    auto d = parseMrpackDependencies(path);
    EXPECT_EQ(d.mc_version, c.mc);
    EXPECT_EQ(d.loader, c.loader);
    EXPECT_EQ(d.loader_version, c.version);
  }
  auto broken = parseMrpackDependencies(Dir("missing.mrpack"));
  EXPECT_EQ(broken.loader, "");
}

// The index of a big pack (20,000 files of a dozen values each) is read; one nested beyond the
// bounds is no index.
TEST_F(ModrinthTest, TheIndexIsReadWithinBoundsThatFitBigPacks) {
  Json files = Json::array();
  for (int i = 0; i < 20'000; ++i) {
    files.push_back({{"path", "mods/m" + std::to_string(i) + ".jar"},
                     {"hashes", {{"sha1", std::string(40, 'a')}, {"sha512", std::string(128, 'b')}}},
                     {"env", {{"client", "required"}, {"server", "required"}}},
                     {"downloads", {"https://cdn.modrinth.com/data/x/m.jar"}},
                     {"fileSize", 1000}});
  }
  const Json deps = {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.7"}};
  std::string nested = base::DumpJson(Json{{"dependencies", deps}});
  nested.insert(nested.size() - 1, R"(,"x":)" + std::string(200'000, '[') +
                                       std::string(200'000, ']'));
  struct Case {
    std::string name;
    ArchiveEntry index;
    std::string mc;
  } cases[] = {
      {"20,000 files", Index(deps, files), "1.20.1"},
      {"200,000 nested arrays", {"modrinth.index.json", nested}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Dir("bounds.mrpack");
    kv::testing::WriteArchive(path, ArchiveFormat::kZip, {c.index});
    EXPECT_EQ(parseMrpackDependencies(path).mc_version, c.mc);
  }
}

TEST_F(ModrinthTest, PacksThatCannotBeInstalled) {
  struct Case {
    std::vector<ArchiveEntry> entries;
    std::string error;
  } cases[] = {
      {{{"overrides/a.txt", "a"}}, "could not detect which mod loader this modpack needs"},
      {{{"modrinth.index.json", "not json"}, {"overrides/a.txt", "a"}},
       "could not detect which mod loader this modpack needs"},
      {{Index({{"minecraft", "1.21"}, {"quilt-loader", "0.26"}}, Json::array()),
        {"overrides/a.txt", "a"}},
       "This modpack needs the Quilt loader, which is not supported yet. Pick a Forge, NeoForge "
       "or Fabric pack."},
  };
  Installer in(PackSettings());
  for (const auto& c : cases) {
    Publish(Pack(c.entries));
    auto r = Install(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    EXPECT_TRUE(Listing(server_).empty()) << "nothing is written before the loader is known";
  }
  EXPECT_TRUE(host_.Fabric().Requests().empty());
}

TEST_F(ModrinthTest, PackFilesComeOverHttpsOnly) {
  Publish(Pack({Index({{"minecraft", "1.21.4"}, {"fabric-loader", "0.15.7"}}, Json::array())}));
  Settings s = PackSettings();
  s.modpack_allow_loopback_http = false;
  auto r = Install(Installer(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "downloading the modpack failed: " + cdn_.URL() +
                                  "/pack.mrpack: modpack files are only fetched over https");
  EXPECT_TRUE(cdn_.Requests().empty());

  // Index files: even with loopback http allowed, another host over http is refused.
  Json files =
      Json::array({{{"path", "mods/x.jar"},
                    {"downloads", {"http://localhost:" + std::to_string(cdn_.Port()) + "/a.jar"}},
                    {"hashes", {{"sha1", sha1("x")}}}}});
  cdn_.Route("GET /a.jar", FakeResponse{200, "x", {}});
  Publish(Pack({Index({{"minecraft", "1.21.4"}, {"fabric-loader", "0.15.7"}}, files)}));
  auto r2 = Install(Installer(PackSettings()));
  ASSERT_TRUE(r2) << r2.error().What();
  EXPECT_EQ(r2->modpack->missing_files, (std::vector<std::string>{"mods/x.jar"}));
  EXPECT_EQ(cdn_.Count("/a.jar"), 0);
}

TEST_F(ModrinthTest, AnIndexWithoutFilesInstallsLoaderAndOverrides) {
  Publish(Pack({Index({{"minecraft", "1.21.4"}, {"fabric-loader", "0.15.7"}}, Json::array()),
                {"overrides/config/a.toml", "a"}}));
  auto r = Install(Installer(PackSettings()));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(ReadAll(In("config/a.toml")), "a");
  EXPECT_TRUE(Exists(In("fabric-server-launch.jar")));
  EXPECT_EQ(r->modpack->warning, "");
  EXPECT_EQ(log_.entries.back(), std::make_pair(1.0, std::string("Modpack ready.")));
  // The milestones of the whole install, in order.
  std::vector<std::string> milestones;
  for (const auto& m : log_.Milestones()) {
    if (milestones.empty() || milestones.back() != m) milestones.push_back(m);
  }
  EXPECT_EQ(milestones.front(), "Resolving modpack requirements...");
  EXPECT_NE(std::find(milestones.begin(), milestones.end(), "Installing modpack files"),
            milestones.end());
  for (const auto& [f, m] : log_.entries) {
    EXPECT_GE(f, 0.0);
    EXPECT_LE(f, 1.0);
  }
}

}  // namespace
}  // namespace kv::install::detail
