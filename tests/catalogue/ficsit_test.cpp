#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/detail/sources.h"
#include "catalogue_fixture.h"
#include "platform/confined.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

class SatisfactoryTest : public testing::CatalogueTest {
 protected:
  SatisfactoryTest() {
    fs::create_directories(In("server/FactoryGame"));
    hosts_.Ficsit().Route("POST /v2/query", [this](net::Request& req) {
      auto body = Json::parse(req.body);
      std::lock_guard lk(mu_);
      bodies_.push_back(body);
      const std::string q = body.value("query", "");
      if (q.find("getMods") != std::string::npos) return FakeResponse::Json(search_reply_);
      const std::string ref = body["variables"].value("ref", "");
      auto it = versions_.find(ref);
      Json versions = it == versions_.end() ? Json::array() : it->second;
      return FakeResponse::Json({{"data", {{"getModByReference", {{"versions", versions}}}}}});
    });
  }
  // The newest version of `ref` with a server build whose archive is `bytes`.
  void Publish(const std::string& ref, const std::string& version, const std::string& bytes,
               const std::string& target = "WindowsServer") {
    const std::string link = "/v1/version/" + ref + "-" + version + "/" + target + "/download";
    hosts_.Ficsit().Route("GET " + link, FakeResponse{200, bytes, {}});
    std::lock_guard lk(mu_);
    versions_[ref] = Json::array({{{"version", version},
                                   {"targets",
                                    {{{"targetName", "Windows"}, {"link", "/v1/client"}},
                                     {{"targetName", target}, {"link", link}}}}}});
  }
  Result<InstallResult> Install(const std::string& ref) {
    return Cat().Install(Context::Background(), Server("satisfactory"),
                         {.source = "ficsit", .external_id = ref});
  }
  std::vector<Json> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }

  std::mutex mu_;
  std::vector<Json> bodies_;
  std::map<std::string, Json> versions_;
  Json search_reply_ = Json::object();
};

TEST_F(SatisfactoryTest, SearchQueryAndItems) {
  search_reply_ = {{"data",
                    {{"getMods",
                      {{"mods",
                        {{{"name", "Pak Util"},
                          {"short_description", "Utility"},
                          {"logo", "https://img.test/l.png"},
                          {"mod_reference", "PakUtil"},
                          {"downloads", 42}},
                         {{"name", "No ref"}, {"mod_reference", ""}}}}}}}}};
  auto items = Cat().Search(Context::Background(), "pak\" } evil", 200, Server("satisfactory"));
  ASSERT_TRUE(items) << items.error().What();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].external_id, "PakUtil");
  EXPECT_EQ((*items)[0].slug, "PakUtil");
  EXPECT_EQ((*items)[0].downloads, 42);
  EXPECT_EQ((*items)[0].content_type, "satisfactory-mod");
  EXPECT_EQ((*items)[0].website_url, "https://ficsit.test/mod/PakUtil");
  Json sent = Bodies().back();
  EXPECT_EQ(sent["query"],
            "query Search($q: String!, $limit: Int!) { getMods(filter: {search: $q, offset: 0, "
            "limit: $limit, order_by: popularity, order: desc}) { mods { name short_description "
            "logo mod_reference downloads } } }");
  EXPECT_EQ(sent["variables"], Json({{"limit", 50}, {"q", "pak\" } evil"}}));

  ASSERT_TRUE(Cat().Search(Context::Background(), " ", 0, Server("satisfactory")));
  sent = Bodies().back();
  EXPECT_EQ(sent["query"],
            "query Search($limit: Int!) { getMods(filter: {offset: 0, limit: $limit, order_by: "
            "popularity, order: desc}) { mods { name short_description logo mod_reference "
            "downloads } } }");
  EXPECT_EQ(sent["variables"], Json({{"limit", 30}}));

  hosts_.Ficsit().Route("POST /v2/query", FakeResponse{502, "", {}});
  auto down = Cat().Search(Context::Background(), "", 5, Server("satisfactory"));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().What().starts_with("ficsit.test is temporarily unreachable: "))
      << down.error().What();
}

// The Windows row: the WindowsServer targets.
TEST_F(SatisfactoryTest, ModWithSMLFirstThenReplacedOnlyByAWholeArchive) {
  system_ = games::System::kWindows;
  Publish("SML", "3.8.0", ZipBytes({{"SML.uplugin", "{}"}, {"Binaries/Win64/SML.dll", "sml"}}));
  Publish("PakUtil", "1.0.0",
          ZipBytes({{"PakUtil.uplugin", "{}"}, {"Content/Paks/WindowsServer/P.pak", "v1"}}));
  auto r = Install(" PakUtil ");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->file_path, "server/FactoryGame/Mods/PakUtil");
  EXPECT_EQ(r->plugin_type, "satisfactory-mod");
  EXPECT_EQ(r->version, "1.0.0");
  EXPECT_EQ(ReadAll(In("server/FactoryGame/Mods/SML/Binaries/Win64/SML.dll")), "sml");
  EXPECT_EQ(ReadAll(In("server/FactoryGame/Mods/PakUtil/Content/Paks/WindowsServer/P.pak")), "v1");
  // The reference is a variable, never part of the query's text.
  for (const auto& b : Bodies()) {
    EXPECT_EQ(b["query"].get<std::string>().find("PakUtil"), std::string::npos);
  }

  // A newer build replaces the whole folder; SML, present, is left alone.
  WriteAll(In("server/FactoryGame/Mods/PakUtil/stale.txt"), "old");
  WriteAll(In("server/FactoryGame/Mods/SML/marker"), "kept");
  Publish("PakUtil", "1.1.0", ZipBytes({{"PakUtil.uplugin", "{}"}}));
  ASSERT_TRUE(Install("PakUtil"));
  EXPECT_FALSE(Exists(In("server/FactoryGame/Mods/PakUtil/stale.txt")));
  EXPECT_TRUE(Exists(In("server/FactoryGame/Mods/SML/marker")));

  // Broken archives leave the installed mod as it was.
  const auto before = Tree();
  for (const std::string& bad :
       {std::string("not a zip"), ZipBytes({{"ok.txt", "x"}, {"../../escape.txt", "x"}})}) {
    Publish("PakUtil", "1.2.0", bad);
    auto broken = Install("PakUtil");
    ASSERT_FALSE(broken);
    EXPECT_EQ(Tree(), before);
  }
  EXPECT_FALSE(Exists(In("server/FactoryGame/escape.txt")));

  // SML itself is always laid out again.
  auto sml = Install("sml");
  ASSERT_TRUE(sml) << sml.error().What();
  EXPECT_EQ(sml->file_path, "server/FactoryGame/Mods/SML");
  EXPECT_EQ(sml->plugin_type, "satisfactory-sml");
  EXPECT_EQ(sml->version, "3.8.0");
  EXPECT_FALSE(Exists(In("server/FactoryGame/Mods/SML/marker")));

  api::InstalledPluginInfo rec;
  rec.file_path = r->file_path;
  rec.plugin_type = r->plugin_type;
  ASSERT_TRUE(Cat().Uninstall(Server("satisfactory"), rec));
  EXPECT_FALSE(Exists(In("server/FactoryGame/Mods/PakUtil")));
  EXPECT_TRUE(Exists(In("server/FactoryGame/Mods/SML/SML.uplugin")));
}

TEST_F(SatisfactoryTest, Refusals) {
  system_ = games::System::kWindows;
  Publish("ClientOnly", "1.0", ZipBytes({{"a", "a"}}), "Windows");
  Publish("Elsewhere", "1.0", ZipBytes({{"a", "a"}}));
  versions_["Elsewhere"][0]["targets"][1]["link"] = "//evil.test/x.zip";
  Publish("NeedsSML", "1.0", ZipBytes({{"a", "a"}}));
  struct Case {
    std::string ref, error;
  };
  const std::vector<Case> cases = {
      {"  ", "invalid mod reference"},
      {"Unknown", "this mod has no dedicated-server build for its latest version"},
      {"ClientOnly", "this mod has no dedicated-server build for its latest version"},
      {"Elsewhere", "this mod has no dedicated-server build for its latest version"},
      {"NeedsSML", "could not resolve SML (mod loader) from ficsit.test"},
  };
  for (const auto& c : cases) {
    auto r = Install(c.ref);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_EQ(r.error().What(), c.error) << c.ref;
  }
  fs::remove_all(In("server"));
  auto r = Install("NeedsSML");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "server files not found; install or verify the Satisfactory server first");
  EXPECT_TRUE(Tree().empty());
}

// The Linux row: SML and mods from their LinuxServer targets, never the Windows DLLs; a mod
// published for the Windows server only is refused on Linux.
TEST_F(SatisfactoryTest, LinuxServerTargetsOnLinux) {
  system_ = games::System::kLinux;
  auto both = [this](const std::string& ref, const std::string& version, const std::string& win,
                     const std::string& linux_zip) {
    Publish(ref, version, win, "WindowsServer");
    const Json windows_target = versions_[ref][0]["targets"][1];
    Publish(ref, version, linux_zip, "LinuxServer");
    std::lock_guard lk(mu_);
    versions_[ref][0]["targets"].push_back(windows_target);
  };
  both("SML", "3.8.0", ZipBytes({{"SML.uplugin", "{}"}, {"Binaries/Win64/SML.dll", "sml"}}),
       ZipBytes({{"SML.uplugin", "{}"},
                 {"Binaries/Linux/libFactoryServer-SML-Linux-Shipping.so", "sml-linux"}}));
  both("PakUtil", "1.0.0",
       ZipBytes({{"PakUtil.uplugin", "{}"}, {"Content/Paks/WindowsServer/P.pak", "win"}}),
       ZipBytes({{"PakUtil.uplugin", "{}"}, {"Content/Paks/LinuxServer/P.pak", "linux"}}));
  auto r = Install("PakUtil");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->file_path, "server/FactoryGame/Mods/PakUtil");
  EXPECT_EQ(Tree(), (std::vector<std::string>{
                        "server",
                        "server/FactoryGame",
                        "server/FactoryGame/Mods",
                        "server/FactoryGame/Mods/PakUtil",
                        "server/FactoryGame/Mods/PakUtil/Content",
                        "server/FactoryGame/Mods/PakUtil/Content/Paks",
                        "server/FactoryGame/Mods/PakUtil/Content/Paks/LinuxServer",
                        "server/FactoryGame/Mods/PakUtil/Content/Paks/LinuxServer/P.pak",
                        "server/FactoryGame/Mods/PakUtil/PakUtil.uplugin",
                        "server/FactoryGame/Mods/SML",
                        "server/FactoryGame/Mods/SML/Binaries",
                        "server/FactoryGame/Mods/SML/Binaries/Linux",
                        "server/FactoryGame/Mods/SML/Binaries/Linux/"
                        "libFactoryServer-SML-Linux-Shipping.so",
                        "server/FactoryGame/Mods/SML/SML.uplugin",
                    }));

  Publish("WindowsOnly", "1.0", ZipBytes({{"a", "a"}}), "WindowsServer");
  auto refused = Install("WindowsOnly");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "this mod has no dedicated-server build for its latest version");
  EXPECT_FALSE(Exists(In("server/FactoryGame/Mods/WindowsOnly")));
}

// The Mods folder named by path is reached without following links: one planted there to a
// folder outside receives nothing.
TEST_F(SatisfactoryTest, ALinkedModsFolderIsRefused) {
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  system_ = games::System::kWindows;
  const std::string outside = config_.Root() + "/outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, In("server/FactoryGame/Mods"));
  Publish("SML", "3.8.0", ZipBytes({{"SML.uplugin", "{}"}}));
  auto r = Install("SML");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), platform::ErrOutsideFolder)) << r.error().What();
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace kv::catalogue
