#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/updates.h"
#include "catalogue_fixture.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::FakeResponse;
using kv::testing::WaitUntil;
using Version = kv::testing::FakeCatalogueHosts::ModrinthVersion;

// Holds a fake's handler until the test lets it go.
class Latch {
 public:
  void Enter() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

class UpdateCheckTest : public testing::CatalogueTest {
 protected:
  ~UpdateCheckTest() override { latch_.Open(); }

  std::shared_ptr<const Catalogue> Shared(bool with_key = true) {
    Settings s = HostSettings();
    if (!with_key) s.curseforge_api_key.clear();
    return std::make_shared<Catalogue>(std::move(s));
  }
  UpdateChecker& Checker(bool with_key = true, int lookups = 4) {
    checker_ = std::make_unique<UpdateChecker>(
        Shared(with_key), UpdateChecker::Options{.max_lookups = lookups, .clock = clock_});
    return *checker_;
  }
  void Later(std::chrono::seconds d) { clock_->Advance(d); }
  // A jar in the server folder with one metadata file.
  void Jar(const std::string& rel, const std::string& meta_name, const std::string& meta) {
    fs::create_directories(fs::path(In(rel)).parent_path());
    kv::testing::WriteAll(In(rel), ZipBytes({{meta_name, meta}}));
  }
  void FabricJar(const std::string& rel, const std::string& id, const std::string& name,
                 const std::string& version) {
    Jar(rel, "fabric.mod.json", Json{{"id", id}, {"name", name}, {"version", version}}.dump());
  }
  Result<Report> Run(UpdateChecker& c, std::string_view type, std::string_view mc,
                     const std::vector<RegisteredAddon>& addons,
                     const Context& ctx = Context::Background()) {
    return c.Check(ctx, 7, root_, type, mc, addons);
  }
  static const AddonUpdate* Row(const Report& r, std::string_view key) {
    for (const auto& u : r.items) {
      if (u.key == key) return &u;
    }
    return nullptr;
  }
  int Requests() {
    return static_cast<int>(hosts_.Modrinth().Requests().size() +
                            hosts_.CurseForge().Requests().size());
  }

  Latch latch_;

 private:
  std::shared_ptr<kv::testing::ManualClock> clock_ = kv::testing::NewManualClock();
  std::unique_ptr<UpdateChecker> checker_;
};

TEST_F(UpdateCheckTest, UnsupportedServersAskNothing) {
  auto& c = Checker();
  FabricJar("mods/a.jar", "a-mod", "A", "1.0");
  for (const char* type : {"vanilla", "", "bedrock"}) {
    auto r = Run(c, type, "1.20.1", {{.id = 1, .source = "modrinth", .external_id = "x"}});
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_FALSE(r->supported);
    EXPECT_TRUE(r->items.empty());
    EXPECT_FALSE(c.Cached(7));
  }
  EXPECT_EQ(Requests(), 0);
}

TEST_F(UpdateCheckTest, FabricServerRowsFromRegistryAndDisk) {
  FabricJar("mods/Sodium-Fabric-0.5.8+MC1.20.1.jar", "sodium", "Sodium", "0.5.8+mc1.20.1");
  FabricJar("mods/lithium-fabric-mc1.20.1-0.11.2.jar", "lithium", "Lithium", "0.11.2");
  kv::testing::WriteAll(In("mods/mystery.jar"), "not a zip");
  hosts_.PublishModrinthProject("AANobbMI", {{.number = "mc1.20.1-0.5.9",
                                              .loaders = {"fabric"},
                                              .game_versions = {"1.20.1"},
                                              .file_name = "sodium-fabric-0.5.9+mc1.20.1.jar",
                                              .bytes = "new sodium"},
                                             {.number = "mc1.20.1-0.5.8",
                                              .loaders = {"fabric"},
                                              .game_versions = {"1.20.1"},
                                              .file_name = "sodium-fabric-0.5.8+mc1.20.1.jar",
                                              .bytes = "old sodium"}});
  hosts_.PublishModrinthProject("P7dR8mSH", {{.number = "0.92.0+1.20.1",
                                              .loaders = {"fabric"},
                                              .game_versions = {"1.20.1"},
                                              .file_name = "fabric-api-0.92.0+1.20.1.jar"}});
  // Lithium lists only the minor line; the family finds it.
  hosts_.PublishModrinthProject("gvQqBUqZ", {{.number = "mc1.20.1-0.11.2",
                                              .loaders = {"fabric"},
                                              .game_versions = {"1.20"},
                                              .file_name = "lithium.jar"}});
  hosts_.PublishModrinthProject("pack1", {{.number = "1.1",
                                           .loaders = {"fabric"},
                                           .game_versions = {"1.19.2"},
                                           .file_name = "pack.mrpack"}});
  hosts_.Modrinth().Route(
      "GET /v2/project/lithium",
      FakeResponse::Json(
          {{"id", "gvQqBUqZ"}, {"slug", "lithium"}, {"icon_url", "https://cdn.test/l.png"}}));
  hosts_.Modrinth().Route(
      "GET /v2/search",
      FakeResponse::Json({{"hits", {{{"project_id", "zzz"}, {"title", "Mystery Blocks"}}}}}));
  hosts_.CurseForge().Route("GET /v1/mods/search", FakeResponse::Json({{"data", Json::array()}}));

  std::vector<RegisteredAddon> addons = {
      {.id = 11,
       .source = "modrinth",
       .external_id = "AANobbMI",
       .slug = "sodium",
       .name = "Sodium",
       .version = "mc1.20.1-0.5.8",
       .file_path = "mods/sodium-fabric-0.5.8+mc1.20.1.jar",
       .plugin_type = "fabric-mod"},
      {.id = 12,
       .source = "modrinth",
       .external_id = "P7dR8mSH",
       .name = "Fabric API",
       .version = "0.92.0+1.20.1",
       .file_path = "mods\\fabric-api-0.92.0+1.20.1.jar",
       .plugin_type = "fabric-mod"},
      {.id = 13, .source = "github", .external_id = "me/hand", .name = "Hand Made"},
      {.id = 14,
       .source = "modrinth",
       .external_id = "pack1",
       .name = "Pack",
       .version = "1.0",
       .plugin_type = "modrinth-modpack"},
      {.id = 15,
       .source = "modrinth",
       .external_id = "other",
       .name = "Second Pack",
       .plugin_type = "modpack"},
  };
  auto r = Run(Checker(), "Fabric", "1.20.1", addons);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->supported);
  EXPECT_EQ(r->notice, "");

  std::vector<std::string> keys;
  for (const auto& u : r->items) keys.push_back(u.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"reg:11", "reg:12", "reg:13",
                                            "file:lithium-fabric-mc1.20.1-0.11.2.jar",
                                            "file:mystery.jar"}));
  EXPECT_EQ(r->UpdateCount(), 1);

  const AddonUpdate* sodium = Row(*r, "reg:11");
  ASSERT_NE(sodium, nullptr);
  EXPECT_TRUE(sodium->has_update);
  EXPECT_TRUE(sodium->matched);
  EXPECT_EQ(sodium->match_kind, "registered");
  EXPECT_EQ(sodium->file_name, "Sodium-Fabric-0.5.8+MC1.20.1.jar");  // the jar's own
  EXPECT_EQ(sodium->mod_id, "sodium");
  EXPECT_FALSE(sodium->file_missing);
  EXPECT_EQ(sodium->latest_version, "mc1.20.1-0.5.9");
  EXPECT_EQ(sodium->download_file_name, "sodium-fabric-0.5.9+mc1.20.1.jar");
  EXPECT_EQ(sodium->download_url, hosts_.Files().URL() +
                                      "/modrinth/AANobbMI/mc1.20.1-0.5.9/"
                                      "sodium-fabric-0.5.9+mc1.20.1.jar");
  EXPECT_EQ(sodium->download_hash.algorithm, "sha512");

  const AddonUpdate* api = Row(*r, "reg:12");
  ASSERT_NE(api, nullptr);
  // A record whose file is gone is reported so, never as up to date.
  EXPECT_TRUE(api->file_missing);
  EXPECT_EQ(api->file_name, "fabric-api-0.92.0+1.20.1.jar");
  EXPECT_EQ(api->mod_id, "");
  EXPECT_FALSE(api->matched);
  EXPECT_FALSE(api->has_update);
  EXPECT_EQ(api->note, "Its file is missing from the server folder; install it again or remove it.");

  const AddonUpdate* hand = Row(*r, "reg:13");
  ASSERT_NE(hand, nullptr);
  EXPECT_FALSE(hand->matched);
  EXPECT_EQ(hand->match_kind, "registered");
  EXPECT_EQ(hand->note, "Updates are not tracked for github items.");

  const AddonUpdate* lithium = Row(*r, "file:lithium-fabric-mc1.20.1-0.11.2.jar");
  ASSERT_NE(lithium, nullptr);
  EXPECT_TRUE(lithium->matched);
  EXPECT_EQ(lithium->match_kind, "modid");
  EXPECT_EQ(lithium->source, "modrinth");
  EXPECT_EQ(lithium->external_id, "gvQqBUqZ");
  EXPECT_EQ(lithium->project_url, "https://modrinth.test/project/lithium");
  EXPECT_EQ(lithium->icon_url, "https://cdn.test/l.png");
  EXPECT_EQ(lithium->registration_id, 0);
  EXPECT_FALSE(lithium->has_update);
  EXPECT_EQ(lithium->note, "");

  const AddonUpdate* mystery = Row(*r, "file:mystery.jar");
  ASSERT_NE(mystery, nullptr);
  EXPECT_FALSE(mystery->matched);
  EXPECT_EQ(mystery->match_kind, "none");
  EXPECT_EQ(mystery->note,
            "Could not match this file to Modrinth or CurseForge. Check it yourself.");

  // Only the first registered pack is looked at, with no Minecraft version filter.
  ASSERT_TRUE(r->modpack.has_value());
  EXPECT_EQ(r->modpack->registration_id, 14);
  EXPECT_EQ(r->modpack->latest_version, "1.1");
  EXPECT_TRUE(r->modpack->has_update);
  EXPECT_EQ(hosts_.Modrinth().Count("/v2/project/other/version"), 0);

  // Sodium's question: the loader and the version family as JSON lists.
  bool asked = false;
  for (const auto& req : hosts_.Modrinth().Requests()) {
    if (req.path != "/v2/project/AANobbMI/version") continue;
    asked = true;
    EXPECT_EQ(req.Query("loaders"), R"(["fabric"])");
    EXPECT_EQ(req.Query("game_versions"), R"(["1.20.1","1.20"])");
  }
  EXPECT_TRUE(asked);
  // The mystery jar was searched on CurseForge by name once, with the mods class.
  auto cf = hosts_.CurseForge().Requests();
  ASSERT_EQ(cf.size(), 1u);
  EXPECT_EQ(cf[0].Query("searchFilter"), "mystery");
  EXPECT_EQ(cf[0].Query("classId"), "6");
  EXPECT_EQ(cf[0].Query("gameId"), "432");
  EXPECT_EQ(cf[0].Header("x-api-key"), "test-key");
}

TEST_F(UpdateCheckTest, PaperServerCurseForgeFamilyAndNameSearch) {
  Jar("plugins/worldedit-bukkit-7.2.15.jar", "plugin.yml", "name: WorldEdit\nversion: 7.2.15\n");
  Jar("plugins/EssentialsX-2.20.1.jar", "plugin.yml", "name: EssentialsX\nversion: 2.20.1\n");
  hosts_.CurseForge().Route("GET /v1/mods/31043/files", [](net::Request& req) {
    if (req.Query("gameVersion") != "1.20") return FakeResponse::Json({{"data", Json::array()}});
    return FakeResponse::Json({{"data",
                                {{{"id", 5001},
                                  {"fileName", "worldedit-bukkit-7.3.0.jar"},
                                  {"displayName", "WorldEdit 7.3.0"},
                                  {"downloadUrl", ""}}}}});
  });
  hosts_.CurseForge().Route("GET /v1/mods/search", FakeResponse::Json({{"data", Json::array()}}));
  hosts_.Modrinth().Route(
      "GET /v2/search",
      FakeResponse::Json(
          {{"hits",
            {{{"project_id", "other"}, {"title", "EssentialsX Discord Bridge"}},
             {{"project_id", "hXiIvTyT"}, {"slug", "essentialsx"}, {"title", "EssentialsX"}}}}}));
  hosts_.PublishModrinthProject("hXiIvTyT", {{.number = "2.20.1",
                                              .loaders = {"paper"},
                                              .game_versions = {"1.20.4"},
                                              .file_name = "EssentialsX-2.20.1.jar"}});
  auto r = Run(Checker(), "paper", "1.20.4",
               {{.id = 21,
                 .source = "curseforge",
                 .external_id = " 31043 ",
                 .name = "WorldEdit",
                 .version = "7.2.15",
                 .file_path = "plugins/worldedit-bukkit-7.2.15.jar",
                 .plugin_type = "paper-plugin"}});
  ASSERT_TRUE(r) << r.error().What();

  const AddonUpdate* we = Row(*r, "reg:21");
  ASSERT_NE(we, nullptr);
  EXPECT_TRUE(we->has_update);
  EXPECT_EQ(we->latest_version, "WorldEdit 7.3.0");
  EXPECT_EQ(we->download_url, hosts_.Files().URL() + "/api/v1/mods/31043/files/5001/download");
  EXPECT_EQ(we->download_file_name, "worldedit-bukkit-7.3.0.jar");
  std::vector<std::string> families;
  for (const auto& req : hosts_.CurseForge().Requests()) {
    if (req.path != "/v1/mods/31043/files") continue;
    families.push_back(req.Query("gameVersion"));
    EXPECT_EQ(req.Query("modLoaderType"), "");  // none for plugins
    EXPECT_EQ(req.Query("pageSize"), "20");
  }
  EXPECT_EQ(families, (std::vector<std::string>{"1.20.4", "1.20"}));

  // The plugin's name as a slug was tried on both catalogues before the name search.
  const AddonUpdate* ess = Row(*r, "file:EssentialsX-2.20.1.jar");
  ASSERT_NE(ess, nullptr);
  EXPECT_EQ(ess->match_kind, "name");
  EXPECT_EQ(ess->external_id, "hXiIvTyT");
  EXPECT_EQ(ess->project_url, "https://modrinth.test/project/essentialsx");
  EXPECT_FALSE(ess->has_update);
  EXPECT_EQ(hosts_.Modrinth().Count("/v2/project/essentialsx"), 1);
  bool slug_on_cf = false;
  for (const auto& req : hosts_.CurseForge().Requests()) {
    if (req.Query("slug") == "essentialsx") {
      slug_on_cf = true;
      EXPECT_EQ(req.Query("classId"), "5");
    }
  }
  EXPECT_TRUE(slug_on_cf);
}

TEST_F(UpdateCheckTest, RowsWithUpdatesComeFirstThenByNameKeepingTies) {
  for (const char* id : {"Z", "A1", "B", "A2"}) {
    hosts_.PublishModrinthProject(id, {{.number = "2.0", .loaders = {"fabric"}}});
  }
  auto addon = [](std::int64_t id, const char* project, const char* name, const char* version) {
    return RegisteredAddon{
        .id = id, .source = "modrinth", .external_id = project, .name = name, .version = version};
  };
  auto r = Run(Checker(), "fabric", "",
               {addon(1, "Z", "zeta", "2.0"), addon(2, "A1", "Alpha", "2.0"),
                addon(3, "B", "beta", "1.0"), addon(4, "A2", "alpha", "2.0")});
  ASSERT_TRUE(r) << r.error().What();
  std::vector<std::string> keys;
  for (const auto& u : r->items) keys.push_back(u.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"reg:3", "reg:2", "reg:4", "reg:1"}));
}

TEST_F(UpdateCheckTest, SearchedRegisteredRowIsComparedStrictly) {
  // A Modrinth registration without a project id is searched like a jar from disk.
  FabricJar("mods/thing.jar", "thing", "Thing", "beta");
  hosts_.Modrinth().Route("GET /v2/project/thing",
                          FakeResponse::Json({{"id", "T1"}, {"slug", "thing"}}));
  hosts_.PublishModrinthProject(
      "T1", {{.number = "rc", .loaders = {"fabric"}, .file_name = "thing-rc.jar"}});
  auto r = Run(Checker(), "fabric", "",
               {{.id = 3, .source = "modrinth", .name = "Thing", .file_path = "mods/thing.jar"}});
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].match_kind, "modid");
  EXPECT_FALSE(r->items[0].has_update);
  EXPECT_EQ(r->items[0].note, "Versions could not be compared: beta against rc.");
}

TEST_F(UpdateCheckTest, NoFileForTheLoaderStillMatches) {
  hosts_.PublishModrinthProject("F1", {{.number = "1.0", .loaders = {"forge"}}});
  std::vector<RegisteredAddon> addons = {
      {.id = 5, .source = "modrinth", .external_id = "F1", .name = "Forge Only", .version = "1.0"}};
  auto r = Run(Checker(), "fabric", "1.20.1", addons);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_TRUE(r->items[0].matched);
  EXPECT_EQ(r->items[0].note, "No fabric release for Minecraft 1.20.1 on modrinth.");

  auto& other = Checker();
  r = Run(other, "fabric", "", addons);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->items[0].note, "No fabric release found on modrinth.");
}

TEST_F(UpdateCheckTest, WithoutACurseForgeKeyOnlyModrinthIsAsked) {
  if (const char* env = std::getenv("CURSEFORGE_API_KEY"); env != nullptr && *env != '\0') {
    GTEST_SKIP() << "a CurseForge key is set in the environment";
  }
  fs::create_directories(In("mods"));
  kv::testing::WriteAll(In("mods/unknown-1.0.jar"), "x");
  auto r = Run(
      Checker(/*with_key=*/false), "forge", "1.20.1",
      {{.id = 8, .source = "curseforge", .external_id = "238222", .name = "JEI", .version = "15.0"},
       {.id = 9,
        .source = "curseforge",
        .external_id = "nope",
        .name = "Pack",
        .plugin_type = "curseforge-modpack"}});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_NE(r->notice.find("CURSEFORGE_API_KEY"), std::string::npos);
  const AddonUpdate* jei = Row(*r, "reg:8");
  ASSERT_NE(jei, nullptr);
  EXPECT_FALSE(jei->matched);
  EXPECT_EQ(jei->note, "No CurseForge API key is set, so this CurseForge project is not checked.");
  ASSERT_TRUE(r->modpack);
  EXPECT_EQ(r->modpack->note, "Could not reach the pack's catalogue page.");
  EXPECT_EQ(hosts_.CurseForge().Requests().size(), 0u);
}

TEST_F(UpdateCheckTest, ParallelChecksShareOneRequestSet) {
  hosts_.PublishModrinthProject(
      "S1", {{.number = "2.0", .loaders = {"fabric"}, .file_name = "s.jar", .bytes = "s"}});
  std::vector<RegisteredAddon> addons = {
      {.id = 1, .source = "modrinth", .external_id = "S1", .name = "S", .version = "1.0"}};
  auto& c = Checker();
  hosts_.Modrinth().Route("GET /v2/project/S1/version", [&](net::Request&) {
    latch_.Enter();
    return FakeResponse::Json(Json::array({{{"version_number", "2.0"}, {"files", Json::array()}}}));
  });
  Result<Report> a, b;
  std::jthread first([&] { a = Run(c, "fabric", "", addons); });
  ASSERT_TRUE(WaitUntil([&] { return latch_.Entered() == 1; }));
  std::jthread second([&] { b = Run(c, "fabric", "", addons); });
  latch_.Open();
  first.join();
  second.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hosts_.Modrinth().Count("/v2/project/S1/version"), 1);
  EXPECT_EQ(a->checked_at, b->checked_at);
  EXPECT_TRUE(b->items.at(0).has_update);
}

TEST_F(UpdateCheckTest, AtMostFourRowsAreLookedUpAtOnce) {
  std::vector<RegisteredAddon> addons;
  for (int i = 0; i < 6; ++i) {
    addons.push_back({.id = i + 1,
                      .source = "modrinth",
                      .external_id = fmt::format("M{}", i),
                      .name = fmt::format("Mod {}", i),
                      .version = "1.0"});
  }
  std::mutex mu;
  int in_flight = 0;
  int most = 0;
  hosts_.Modrinth().Route("GET /v2/project/{id}/version", [&](net::Request&) {
    {
      std::lock_guard lk(mu);
      most = std::max(most, ++in_flight);
    }
    latch_.Enter();
    {
      std::lock_guard lk(mu);
      --in_flight;
    }
    return FakeResponse::Json(Json::array());
  });
  auto& c = Checker();
  Result<Report> r;
  std::jthread check([&] { r = Run(c, "fabric", "", addons); });
  // Four rows are asked for at once, and the others wait for one of them to end.
  ASSERT_TRUE(WaitUntil([&] { return latch_.Entered() >= 4; }));
  latch_.Open();
  check.join();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->items.size(), 6u);
  EXPECT_EQ(latch_.Entered(), 6);
  std::lock_guard lk(mu);
  EXPECT_EQ(most, 4);
}

TEST_F(UpdateCheckTest, ASecondCallerGivesUpWhileTheFirstHoldsTheGate) {
  std::vector<RegisteredAddon> addons = {
      {.id = 1, .source = "modrinth", .external_id = "S1", .name = "S", .version = "1.0"}};
  auto& c = Checker();
  hosts_.Modrinth().Route("GET /v2/project/S1/version", [&](net::Request&) {
    latch_.Enter();
    return FakeResponse::Json(Json::array());
  });
  Result<Report> a;
  std::jthread first([&] { a = Run(c, "fabric", "", addons); });
  ASSERT_TRUE(WaitUntil([&] { return latch_.Entered() == 1; }));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto b = Run(c, "fabric", "", addons, ctx);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrDeadlineExceeded)) << b.error().What();
  // A caller whose request is cancelled (the browser went away) stops waiting too.
  auto waiting = WithCancel(Context::Background());
  std::jthread leaves([&] { waiting.second(); });
  b = Run(c, "fabric", "", addons, waiting.first);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrCanceled)) << b.error().What();
  EXPECT_EQ(hosts_.Modrinth().Count("/v2/project/S1/version"), 1);
  latch_.Open();
  first.join();
  ASSERT_TRUE(a);
  EXPECT_TRUE(c.Cached(7));
}

TEST_F(UpdateCheckTest, StoredReportServesFiveMinutesUntilInvalidated) {
  hosts_.PublishModrinthProject("S1", {{.number = "2.0", .loaders = {"fabric"}}});
  std::vector<RegisteredAddon> addons = {
      {.id = 1, .source = "modrinth", .external_id = "S1", .name = "S", .version = "1.0"}};
  auto& c = Checker();
  EXPECT_FALSE(c.Cached(7));
  ASSERT_TRUE(Run(c, "fabric", "", addons));
  EXPECT_EQ(Requests(), 1);
  Later(std::chrono::seconds(299));
  ASSERT_TRUE(Run(c, "fabric", "", addons));
  EXPECT_EQ(Requests(), 1);
  EXPECT_TRUE(c.Cached(7));
  EXPECT_FALSE(c.Cached(8));  // per server
  c.Invalidate(7);
  EXPECT_FALSE(c.Cached(7));
  ASSERT_TRUE(Run(c, "fabric", "", addons));
  EXPECT_EQ(Requests(), 2);
  Later(std::chrono::seconds(300));
  EXPECT_FALSE(c.Cached(7));
  ASSERT_TRUE(Run(c, "fabric", "", addons));
  EXPECT_EQ(Requests(), 3);
}

TEST_F(UpdateCheckTest, CancelledCheckStoresNothingAndStopsAsking) {
  for (const char* id : {"a-mod", "b-mod", "c-mod"}) {
    FabricJar(std::string("mods/") + id + ".jar", id, id, "1.0");
  }
  hosts_.Modrinth().Route("GET /v2/project/{slug}", [&](net::Request&) {
    latch_.Enter();
    return FakeResponse::Json({{"id", "X"}});
  });
  auto& c = Checker(true, /*lookups=*/1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<Report> r;
  std::jthread check([&] { r = Run(c, "fabric", "", {}, ctx); });
  ASSERT_TRUE(WaitUntil([&] { return latch_.Entered() == 1; }));
  cancel();
  check.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().What();
  EXPECT_FALSE(c.Cached(7));
  latch_.Open();
  // The two rows that had not had their turn asked nothing.
  EXPECT_EQ(hosts_.Modrinth().Requests().size(), 1u);
}

}  // namespace
}  // namespace kv::catalogue
