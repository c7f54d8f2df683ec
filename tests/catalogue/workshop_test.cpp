#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/detail/sources.h"
#include "catalogue_fixture.h"
#include "support/fake_steamcmd.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::ArchiveEntry;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// The Workshop items the SteamCMD stand-in (support/fake_steamcmd.h) hands out, as the real one
// lays them out: versioned folders of .tmod files, or the files at the top.
const std::vector<std::pair<std::string, std::string>> kWorkshopFiles = {
    {"100/2023.10/Calamity.tmod", "old\n"},
    {"100/2024.5/Calamity.tmod", "new\n"},
    {"100/1.4.4/Calamity.tmod", "mid\n"},
    {"200/Beta.tmod", "b\n"},
    {"200/Zed.TMOD", "z\n"},
    {"300/2024.1/readme.txt", "readme\n"},
    {"500/99999999999999999999999.1/Long.tmod", "long\n"},
    {"500/2024.1/Long.tmod", "short\n"},
};

class WorkshopTest : public testing::CatalogueTest {
 protected:
  WorkshopTest() : content_("FAKE_STEAM_CONTENT", config_.Root() + "/steam-content") {
    fs::create_directories(In("Mods"));
    WriteAll(In("Mods/enabled.json"), "[]");
    const std::string items = config_.Root() + "/steam-content/workshop/1281930/";
    for (const auto& [rel, text] : kWorkshopFiles) {
      fs::create_directories(fs::path(items + rel).parent_path());
      WriteAll(items + rel, text);
    }
    hosts_.ServeFile(kv::testing::kSteamCmdLinuxPath,
                     kv::testing::FakeSteamCmdPackage(config_.Root() + "/steamcmd.tar.gz"));
  }
  kv::testing::ScopedEnv content_;
  std::string Shared() { return config_.Root() + "/cache/steamcmd"; }
  Result<InstallResult> Install(const std::string& id, Catalogue* cat = nullptr) {
    return (cat != nullptr ? *cat : Cat())
        .Install(Context::Background(), Server("terraria"),
                 {.source = "steamworkshop", .external_id = id, .version = "1.1"});
  }
  Json Enabled() { return Json::parse(ReadAll(In("Mods/enabled.json"))); }
};

TEST_F(WorkshopTest, SearchSendsItsQueryAndListsUsableItems) {
  hosts_.Steam().Route(
      "GET /IPublishedFileService/QueryFiles/v1/",
      FakeResponse::Json({{"response",
                           {{"total", 4},
                            {"publishedfiledetails",
                             {{{"result", 1},
                               {"publishedfileid", "2824688072"},
                               {"title", "Calamity"},
                               {"short_description", "Big"},
                               {"preview_url", "https://img.test/c.png"},
                               {"subscriptions", 900}},
                              {{"result", 2}, {"publishedfileid", "1"}, {"title", "gone"}},
                              {{"result", 1}, {"publishedfileid", "2"}, {"banned", true}},
                              {{"result", 1}, {"publishedfileid", ""}}}}}}}));
  auto items = Cat().Search(Context::Background(), "cala ", 80, Server("terraria"));
  ASSERT_TRUE(items) << items.error().What();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].external_id, "2824688072");
  EXPECT_EQ((*items)[0].slug, "2824688072");
  EXPECT_EQ((*items)[0].downloads, 900);
  EXPECT_EQ((*items)[0].content_type, "terraria-mod");
  EXPECT_EQ((*items)[0].website_url,
            "https://steamcommunity.test/sharedfiles/filedetails/?id=2824688072");
  auto req = hosts_.Steam().Requests().back();
  EXPECT_EQ(req.Query("key"), "test-steam-key");
  EXPECT_EQ(req.Query("appid"), "1281930");
  EXPECT_EQ(req.Query("query_type"), "9");
  EXPECT_EQ(req.Query("search_text"), "cala ");
  EXPECT_EQ(req.Query("numperpage"), "50");
  ASSERT_TRUE(Cat().Search(Context::Background(), "", 5, Server("terraria")));
  req = hosts_.Steam().Requests().back();
  EXPECT_EQ(req.Query("query_type"), "0");
  EXPECT_EQ(req.raw_query.find("search_text"), std::string::npos);

  // A failure names the cause but never the key.
  hosts_.Steam().Route("GET /IPublishedFileService/QueryFiles/v1/", FakeResponse{500, "", {}});
  auto down = Cat().Search(Context::Background(), "", 5, Server("terraria"));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().What().starts_with("Steam Workshop is temporarily unreachable: "));
  EXPECT_EQ(down.error().What().find("test-steam-key"), std::string::npos) << down.error().What();

  Settings keyless = HostSettings();
  keyless.steam_web_api_key = "";
  auto none = Catalogue(keyless).Search(Context::Background(), "", 5, Server("terraria"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(),
            "Steam Workshop search needs a Steam Web API key; set STEAM_WEB_API_KEY and try again");
}

TEST_F(WorkshopTest, NewestTmodIsCopiedEnabledOnceAndUninstalled) {
#ifdef _WIN32
  GTEST_SKIP() << "the SteamCMD stand-in is a bash script";
#endif
  auto r = Install("100");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->file_path, "Mods/Calamity.tmod");
  EXPECT_EQ(r->plugin_type, "terraria-mod");
  EXPECT_EQ(r->version, "1.1");
  EXPECT_EQ(ReadAll(In("Mods/Calamity.tmod")), "new\n");
  EXPECT_EQ(ReadAll(Shared() + "/args.txt"),
            "+@sSteamCmdForcePlatformType\nlinux\n+login\nanonymous\n+workshop_download_item\n"
            "1281930\n100\n+quit\n");
  // The client updated itself first and was started again by steamcmd.sh.
  EXPECT_EQ(ReadAll(Shared() + "/runs.txt"), "run\n");
  EXPECT_EQ(ReadAll(Shared() + "/cwd.txt"), Shared() + "\n");
  ASSERT_TRUE(Install("100"));
  EXPECT_EQ(ReadAll(In("Mods/enabled.json")), "[\n  \"Calamity\"\n]");
  EXPECT_EQ(hosts_.Files().Requests().size(), 1u) << "SteamCMD is fetched once";

  auto upper = Install("200");
  ASSERT_TRUE(upper) << upper.error().What();
  EXPECT_EQ(upper->file_path, "Mods/Zed.TMOD") << "the later name wins a tie";
  EXPECT_EQ(Enabled(), Json({"Calamity", "Zed.TMOD"}));

  api::InstalledPluginInfo rec;
  rec.file_path = r->file_path;
  rec.plugin_type = r->plugin_type;
  ASSERT_TRUE(Cat().Uninstall(Server("terraria"), rec));
  EXPECT_FALSE(Exists(In("Mods/Calamity.tmod")));
  EXPECT_EQ(Enabled(), Json({"Zed.TMOD"}));
  // Gone already: the name still leaves the list; a name not there leaves the file alone.
  WriteAll(In("Mods/enabled.json"), "[\"Zed.TMOD\", \"Calamity\"]");
  ASSERT_TRUE(Cat().Uninstall(Server("terraria"), rec));
  EXPECT_EQ(Enabled(), Json({"Zed.TMOD"}));
  WriteAll(In("Mods/enabled.json"), "[ \"Zed.TMOD\" ]");
  ASSERT_TRUE(Cat().Uninstall(Server("terraria"), rec));
  EXPECT_EQ(ReadAll(In("Mods/enabled.json")), "[ \"Zed.TMOD\" ]");
}

TEST_F(WorkshopTest, RanksCompareAsListsOfNumbers) {
#ifdef _WIN32
  GTEST_SKIP() << "the SteamCMD stand-in is a bash script";
#endif
  auto r = Install("500");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(ReadAll(In("Mods/Long.tmod")), "long\n");
  const std::string item = config_.Root() + "/item";
  for (const auto& [folder, text] : std::vector<std::pair<std::string, std::string>>{
           {"1.4.4", "a"}, {"2024.5", "b"}, {"2024.10", "c"}, {"x.y", "d"}}) {
    fs::create_directories(item + "/" + folder);
    WriteAll(item + "/" + folder + "/M.tmod", text);
  }
  EXPECT_EQ(detail::newestTmod(item, "7"), item + "/2024.10/M.tmod");
  WriteAll(item + "/Top.tmod", "top");
  EXPECT_EQ(detail::newestTmod(item, "99999"), item + "/Top.tmod");
  EXPECT_EQ(detail::newestTmod(config_.Root() + "/none", "1"), "");
}

TEST_F(WorkshopTest, Failures) {
#ifdef _WIN32
  GTEST_SKIP() << "the SteamCMD stand-in is a bash script";
#endif
  struct Case {
    std::string id, error;
  };
  const std::vector<Case> cases = {
      {"abc", "invalid Workshop id"},
      {"1 2", "invalid Workshop id"},
      {"-5", "invalid Workshop id"},
      {"99999999999999999999", "invalid Workshop id"},
      {"300", "the Workshop item contains no .tmod file"},
      {"400",
       "failed to download the mod from the Steam Workshop: steamcmd did not produce the mod "
       "content"},
  };
  for (const auto& c : cases) {
    auto r = Install(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().What(), c.error) << c.id;
  }
  EXPECT_EQ(Enabled(), Json::array());

  Settings accented = HostSettings();
  accented.steamcmd_dir = config_.Root() + "/Usuários/café/steamcmd";
  Catalogue cat(accented);
  auto r = Install("100", &cat);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "failed to download the mod from the Steam Workshop: SteamCMD cannot work in this "
            "folder because its path is not plain ASCII:\n  " +
                accented.steamcmd_dir +
                "\nThis is a SteamCMD limitation (accents and other non-English characters, "
                "usually from the account name). Create this server in a folder such as "
                "C:\\Kestrova instead.");

  hosts_.ServeFile(kv::testing::kSteamCmdLinuxPath, "not a tarball");
  Settings fresh = HostSettings();
  fresh.steamcmd_dir = config_.Root() + "/other-steamcmd";
  Catalogue broken(fresh);
  auto setup = Install("100", &broken);
  ASSERT_FALSE(setup);
  EXPECT_TRUE(setup.error().What().starts_with("could not set up steamcmd: "))
      << setup.error().What();
}

}  // namespace
}  // namespace kv::catalogue
