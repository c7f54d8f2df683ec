#include "sources/curseforge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/fake_http_server.h"

namespace kv::sources {
namespace {

using base::Json;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;

class CurseForgeClientTest : public ::testing::Test {
 protected:
  CurseForgeClientTest() {
    api_.Route("GET /v1/mods/{project}/files/{file}", [this](net::Request& req) {
      auto it = mod_files_.find(req.Param("project") + "/" + req.Param("file"));
      if (it == mod_files_.end()) return FakeResponse{404, "no such file", {}};
      return FakeResponse::Json({{"data", it->second}});
    });
  }
  CurseForge Make(const std::string& key = "k") {
    return CurseForge(Http(client_, {.user_agent = "test-agent"}),
                      {.api_url = api_.URL(), .web_url = cdn_.URL(), .key = key});
  }

  net::HttpClient client_;
  FakeHttpServer api_, cdn_;
  std::map<std::string, Json> mod_files_;
};

TEST_F(CurseForgeClientTest, ChoosingThePackFile) {
  auto cf = Make();
  struct Case {
    Json file;
    Json alternate;  // file 31, when set
    std::int64_t file_id;
    bool server;
    std::string loader, mc;
  } cases[] = {
      // An alternate file named like a server pack counts as one.
      {{{"id", 30}, {"gameVersions", {"NeoForge", "1.21.1", "1.21"}}, {"alternateFileId", 31}},
       {{"id", 31}, {"fileName", "Pack-Server-1.0.zip"}},
       31,
       true,
       "neoforge",
       "1.21.1"},
      // One that neither says so nor is named so does not.
      {{{"id", 30}, {"gameVersions", {"Forge", "Fabric", "1.20.1"}}, {"alternateFileId", 31}},
       {{"id", 31}, {"fileName", "Pack-1.0-extras.zip"}, {"isServerPack", false}},
       30,
       false,
       "fabric",
       "1.20.1"},
      // A server-pack lookup that fails leaves the client pack.
      {{{"id", 30}, {"gameVersions", {"Forge", "1.19.2"}}, {"serverPackFileId", 99}},
       nullptr,
       30,
       false,
       "forge",
       "1.19.2"},
  };
  for (const auto& c : cases) {
    api_.Route("GET /v1/mods/1234/files", FakeResponse::Json({{"data", Json::array({c.file})}}));
    mod_files_.erase("1234/31");
    if (!c.alternate.is_null()) mod_files_["1234/31"] = c.alternate;
    auto got = cf.ResolveModpackFile(Context::Background(), "1234", "");
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->file_id, c.file_id);
    EXPECT_EQ(got->server_pack, c.server);
    EXPECT_EQ(got->loader, c.loader);
    EXPECT_EQ(got->mc_version, c.mc);
    EXPECT_EQ(got->url,
              cdn_.URL() + "/api/v1/mods/1234/files/" + std::to_string(c.file_id) + "/download");
  }
  auto req = api_.Requests().front();
  EXPECT_EQ(req.Header("x-api-key"), "k");
  EXPECT_EQ(req.Header("User-Agent"), "test-agent");
  EXPECT_EQ(req.raw_query, "pageSize=20");
}

TEST_F(CurseForgeClientTest, FileDownloadAndSlugLookup) {
  auto cf = Make();
  mod_files_["5/6"] = {{"id", 6}, {"fileName", "mod.jar"}, {"downloadUrl", "https://cdn/x.jar"}};
  mod_files_["5/7"] = {{"id", 7}};
  EXPECT_EQ(cf.FileDownload(Context::Background(), 5, 6),
            std::make_pair(std::string("https://cdn/x.jar"), std::string("mod.jar")));
  EXPECT_EQ(
      cf.FileDownload(Context::Background(), 5, 7),
      std::make_pair(cdn_.URL() + "/api/v1/mods/5/files/7/download", std::string("mod_5_7.jar")));
  EXPECT_EQ(cf.FileDownload(Context::Background(), 5, 8),
            std::make_pair(std::string(), std::string()));

  api_.Route("GET /v1/mods/search", [](net::Request& req) {
    if (req.Query("slug") != "my pack") return FakeResponse::Json({{"data", Json::array()}});
    return FakeResponse::Json({{"data", {{{"id", "77"}}}}});
  });
  auto id = cf.ModpackProjectBySlug(Context::Background(), " my pack ");
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(*id, 77);
  auto none = cf.ModpackProjectBySlug(Context::Background(), "other");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no CurseForge project found for \"other\"");

  // Without a key nothing is asked.
  api_.ClearRequests();
  Json out;
  auto keyless = Make("  ");
  EXPECT_FALSE(keyless.HasKey());
  auto refused = keyless.GetJSON(Context::Background(), keyless.APIURL("/games"), out);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrNoCurseForgeKey));
  EXPECT_TRUE(api_.Requests().empty());
}

}  // namespace
}  // namespace kv::sources
