#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "catalogue/detail/sources.h"
#include "catalogue_fixture.h"
#include "install/detail/steamcmd.h"
#include "install/steam.h"
#include "platform/confined.h"
#include "platform/spawn.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::ArchiveEntry;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

class ValheimTest : public testing::CatalogueTest {
 protected:
  ValheimTest() { fs::create_directories(In("server")); }

  // Publishes a package whose latest version is `bytes`, served by the file host.
  void Publish(const std::string& ns, const std::string& name, const std::string& version,
               const std::string& bytes) {
    const std::string path = "/ts/" + ns + "/" + name + "/" + version + ".zip";
    const std::string url = hosts_.ServeFile(path, bytes);
    hosts_.Thunderstore().Route(
        "GET /api/experimental/package/" + ns + "/" + name + "/",
        FakeResponse::Json({{"latest", {{"download_url", url}, {"version_number", version}}}}));
  }
  // Thunderstore's pack as it is published, one zip for both systems: the Windows proxy DLL and
  // Doorstop's settings, the Unix start scripts (unpacked without the executable bit), Doorstop's
  // Unix libraries and the BepInEx core. The server script behaves as the real one does where it
  // matters here: it sets Doorstop's environment and runs the server with the arguments written
  // into it, and it takes none of its own.
  std::string RealPackZip() {
    return ZipBytes({{"icon.png", "png"},
                     {"manifest.json", "{}"},
                     {"README.md", "readme"},
                     {"BepInExPack_Valheim/", "", ArchiveEntry::kDir},
                     {"BepInExPack_Valheim/winhttp.dll", "loader"},
                     {"BepInExPack_Valheim/doorstop_config.ini", "ini"},
                     {"BepInExPack_Valheim/start_game_bepinex.sh", "#!/bin/sh\n",
                      ArchiveEntry::kFile, "", 0644},
                     {"BepInExPack_Valheim/start_server_bepinex.sh", kStartServerBepInEx,
                      ArchiveEntry::kFile, "", 0644},
                     {"BepInExPack_Valheim/doorstop_libs/libdoorstop_x64.so",
                      "\x7f"
                      "ELF"},
                     {"BepInExPack_Valheim/doorstop_libs/libdoorstop_x86.so",
                      "\x7f"
                      "ELF"},
                     {"BepInExPack_Valheim/BepInEx/core/BepInEx.Preloader.dll", "preloader"},
                     {"BepInExPack_Valheim/BepInEx/core/BepInEx.dll", "core"},
                     {"BepInExPack_Valheim/BepInEx/config/BepInEx.cfg", "cfg"},
                     {"BepInExPack_Valheim/changelog.txt", "changes"}});
  }
  static constexpr char kStartServerBepInEx[] = R"SH(#!/bin/sh
export DOORSTOP_ENABLED=1
export DOORSTOP_TARGET_ASSEMBLY=./BepInEx/core/BepInEx.Preloader.dll
export LD_LIBRARY_PATH="./doorstop_libs:$LD_LIBRARY_PATH"
export LD_PRELOAD="libdoorstop_x64.so:$LD_PRELOAD"
export LD_LIBRARY_PATH="./linux64:$LD_LIBRARY_PATH"
export SteamAppId=892970
echo "Starting server PRESS CTRL-C to exit"
exec ./valheim_server.x86_64 -name "My server" -port 2456 -world "Dedicated" -password "secret" -public 1
)SH";
  std::string PackZip() {
    return ZipBytes({{"icon.png", "png"},
                     {"BepInExPack_Valheim/", "", ArchiveEntry::kDir},
                     {"BepInExPack_Valheim/winhttp.dll", "loader"},
                     {"BepInExPack_Valheim/BepInEx/core/BepInEx.dll", "core"},
                     {"BepInExPack_Valheim/doorstop_config.ini", "ini"}});
  }
  size_t Downloads(const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : hosts_.Files().Requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }
  Result<InstallResult> Install(const std::string& ref) {
    return Cat().Install(Context::Background(), Server("valheim"),
                         {.source = "thunderstore", .external_id = ref});
  }
};

TEST_F(ValheimTest, SearchListsPackagesAsEntries) {
  hosts_.Thunderstore().Route(
      "GET /api/experimental/frontend/c/valheim/packages/",
      FakeResponse::Json(
          {{"packages",
            {{{"namespace", "ExampleTeam"},
              {"package_name", "Some_Mod"},
              {"description", "Does things"},
              {"image_src", "https://img.test/a.png"},
              {"download_count", 1234},
              {"team_name", "Example Team"}},
             {{"namespace", ""}, {"package_name", "NoTeam"}},
             {{"namespace", "solo"}, {"package_name", "Other"}, {"download_count", "7"}},
             {{"namespace", "more"}, {"package_name", "Beyond_The_Limit"}}}}}));
  auto items = Cat().Search(Context::Background(), " trees ", 2, Server("valheim"));
  ASSERT_TRUE(items) << items.error().What();
  ASSERT_EQ(items->size(), 2u);
  const CatalogueItem& a = (*items)[0];
  EXPECT_EQ(a.source, "thunderstore");
  EXPECT_EQ(a.external_id, "ExampleTeam/Some_Mod");
  EXPECT_EQ(a.slug, "Some_Mod");
  EXPECT_EQ(a.name, "Some Mod");
  EXPECT_EQ(a.author, "Example Team");
  EXPECT_EQ(a.downloads, 1234);
  EXPECT_EQ(a.content_type, "valheim-mod");
  EXPECT_EQ(a.website_url, hosts_.Thunderstore().URL() + "/c/valheim/p/ExampleTeam/Some_Mod/");
  EXPECT_EQ((*items)[1].author, "solo");
  EXPECT_EQ((*items)[1].downloads, 7);
  auto req = hosts_.Thunderstore().Requests().back();
  EXPECT_EQ(req.Query("q"), "trees");
  EXPECT_EQ(req.Query("ordering"), "most-downloaded");
  EXPECT_EQ(req.Query("page"), "1");

  ASSERT_TRUE(Cat().Search(Context::Background(), "  ", 0, Server("valheim")));
  EXPECT_EQ(hosts_.Thunderstore().Requests().back().raw_query.find("q="), std::string::npos);

  hosts_.Thunderstore().Route("GET /api/experimental/frontend/c/valheim/packages/",
                              FakeResponse{503, "down", {}});
  auto down = Cat().Search(Context::Background(), "", 5, Server("valheim"));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().What().starts_with("Thunderstore is temporarily unreachable: "))
      << down.error().What();
}

// The Windows row: BepInEx is there when winhttp.dll and BepInEx/core are.
TEST_F(ValheimTest, ModWithTheLoaderLaidOutAndUninstalled) {
  system_ = games::System::kWindows;
  Publish("denikson", "BepInExPack_Valheim", "5.4.2333", PackZip());
  Publish("ns", "Cool_Mod", "1.2.0",
          ZipBytes({{"manifest.json", "{}"},
                    {"icon.png", "png"},
                    {"README.md", "readme"},
                    {"plugins/", "", ArchiveEntry::kDir},
                    {"plugins/Mod.dll", "mod"},
                    {"config/mod.cfg", "cfg"},
                    {"Mod2.dll", "mod2"},
                    {"BepInEx/patchers/P.dll", "patcher"},
                    {"SomeFolder/BepInEx/core/x.dll", "x"},
                    {"docs/readme.md", "docs"},
                    {"Monomod\\Hook.dll", "hook"}}));
  auto r = Install("ns/Cool_Mod");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->file_path, "server/BepInEx/plugins/ns-Cool_Mod");
  EXPECT_EQ(r->plugin_type, "valheim-mod");
  EXPECT_EQ(r->version, "1.2.0");
  EXPECT_EQ(Tree(), (std::vector<std::string>{
                        "server",
                        "server/BepInEx",
                        "server/BepInEx/Monomod",
                        "server/BepInEx/Monomod/ns-Cool_Mod",
                        "server/BepInEx/Monomod/ns-Cool_Mod/Hook.dll",
                        "server/BepInEx/config",
                        "server/BepInEx/config/mod.cfg",
                        "server/BepInEx/core",
                        "server/BepInEx/core/BepInEx.dll",
                        "server/BepInEx/core/x.dll",
                        "server/BepInEx/patchers",
                        "server/BepInEx/patchers/ns-Cool_Mod",
                        "server/BepInEx/patchers/ns-Cool_Mod/P.dll",
                        "server/BepInEx/plugins",
                        "server/BepInEx/plugins/ns-Cool_Mod",
                        "server/BepInEx/plugins/ns-Cool_Mod/Mod.dll",
                        "server/BepInEx/plugins/ns-Cool_Mod/Mod2.dll",
                        "server/BepInEx/plugins/ns-Cool_Mod/docs",
                        "server/BepInEx/plugins/ns-Cool_Mod/docs/readme.md",
                        "server/doorstop_config.ini",
                        "server/winhttp.dll",
                    }));
  EXPECT_EQ(ReadAll(In("server/winhttp.dll")), "loader");
  EXPECT_EQ(Downloads("/ts/denikson/"), 1u);

  // The loader is there now: a second mod does not fetch it again.
  Publish("ns", "Other", "0.1", ZipBytes({{"Other.dll", "o"}}));
  ASSERT_TRUE(Install("ns/Other"));
  EXPECT_EQ(Downloads("/ts/denikson/"), 1u);

  // The pack itself is always laid out again.
  auto pack = Install("denikson/BepInExPack_Valheim");
  ASSERT_TRUE(pack) << pack.error().What();
  EXPECT_EQ(pack->file_path, "server/BepInEx");
  EXPECT_EQ(pack->plugin_type, "valheim-bepinex");
  EXPECT_EQ(pack->version, "5.4.2333");
  EXPECT_EQ(Downloads("/ts/denikson/"), 2u);

  api::InstalledPluginInfo rec;
  rec.file_path = r->file_path;
  rec.plugin_type = r->plugin_type;
  ASSERT_TRUE(Cat().Uninstall(Server("valheim"), rec));
  EXPECT_FALSE(Exists(In("server/BepInEx/plugins/ns-Cool_Mod")));
  EXPECT_TRUE(Exists(In("server/BepInEx/config/mod.cfg")));
  EXPECT_TRUE(Exists(In("server/BepInEx/plugins/ns-Other/Other.dll")));
}

TEST_F(ValheimTest, BadArchivesLeaveTheInstalledModAsItWas) {
  system_ = games::System::kWindows;
  WriteAll(In("server/winhttp.dll"), "loader");
  fs::create_directories(In("server/BepInEx/core"));
  Publish("ns", "Mod", "1", ZipBytes({{"Mod.dll", "v1"}}));
  ASSERT_TRUE(Install("ns/Mod"));
  const auto before = Tree();
  struct Case {
    std::string what, bytes, error;
  };
  const std::vector<Case> cases = {
      {"traversal", ZipBytes({{"Mod.dll", "v2"}, {"plugins/../../../evil.dll", "x"}}),
       "zip entry escapes destination: plugins/../../../evil.dll"},
      {"traversal through the loader's folder", ZipBytes({{"x/BepInEx/../../../evil.dll", "x"}}),
       "zip entry escapes destination: x/BepInEx/../../../evil.dll"},
      {"a link", ZipBytes({{"Mod.dll", "v2"}, {"l", "", ArchiveEntry::kSymlink, "/etc/passwd"}}),
       "zip entry is a link: l"},
      {"not a zip", "garbage", ""},
  };
  for (const auto& c : cases) {
    Publish("ns", "Mod", "2", c.bytes);
    auto r = Install("ns/Mod");
    ASSERT_FALSE(r) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().What(), c.error) << c.what;
    }
    EXPECT_EQ(Tree(), before) << c.what;
    EXPECT_EQ(ReadAll(In("server/BepInEx/plugins/ns-Mod/Mod.dll")), "v1") << c.what;
    EXPECT_FALSE(Exists(config_.Root() + "/evil.dll")) << c.what;
  }
}

TEST_F(ValheimTest, RefusalsBeforeAnyDownload) {
  struct Case {
    std::string ref, error;
  };
  const std::vector<Case> cases = {
      {"NoSlash", "invalid Thunderstore package reference"},
      {"/Name", "invalid Thunderstore package reference"},
      {"ns/", "invalid Thunderstore package reference"},
      {"ns/a/b", "invalid Thunderstore package reference"},
      {"ns/..", "invalid Thunderstore package reference"},
      {"../x", "invalid Thunderstore package reference"},
      {"ns/a\\b", "invalid Thunderstore package reference"},
      {"ns/Unknown", "failed to resolve the mod download from Thunderstore"},
  };
  for (const auto& c : cases) {
    auto r = Install(c.ref);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_EQ(r.error().What(), c.error) << c.ref;
  }
  Publish("ns", "Mod", "1", ZipBytes({{"Mod.dll", "v1"}}));
  fs::remove_all(In("server"));
  auto r = Install("ns/Mod");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "server files not found; install or verify the Valheim server first");
  EXPECT_TRUE(hosts_.Files().Requests().empty());
}

TEST_F(ValheimTest, LoaderFallbackIsFetchedOnlyAsThePinnedFile) {
  system_ = games::System::kWindows;
  const std::string pack = PackZip();
  hosts_.Thunderstore().Route("GET /package/download/denikson/BepInExPack_Valheim/5.4.2333/",
                              FakeResponse{200, pack, {}});
  Publish("ns", "Mod", "1", ZipBytes({{"Mod.dll", "v1"}}));

  auto unpinned = Install("ns/Mod");
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().What(),
            "could not resolve BepInExPack_Valheim from Thunderstore, and no SHA-256 is pinned "
            "for its fallback download");
  EXPECT_FALSE(Exists(In("server/BepInEx")));

  Settings wrong = HostSettings();
  wrong.bepinex_fallback_sha256 = std::string(64, 'a');
  auto mismatch = Catalogue(wrong).Install(Context::Background(), Server("valheim"),
                                           {.source = "thunderstore", .external_id = "ns/Mod"});
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(Is(mismatch.error(), sources::ErrHashMismatch)) << mismatch.error().What();
  EXPECT_FALSE(Exists(In("server/winhttp.dll")));

  Settings pinned = HostSettings();
  base::Hasher h(base::Hasher::Algorithm::kSha256);
  h.Update(pack);
  pinned.bepinex_fallback_sha256 = h.HexDigest();
  auto ok = Catalogue(pinned).Install(Context::Background(), Server("valheim"),
                                      {.source = "thunderstore", .external_id = "ns/Mod"});
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ReadAll(In("server/winhttp.dll")), "loader");
  EXPECT_EQ(ReadAll(In("server/BepInEx/plugins/ns-Mod/Mod.dll")), "v1");
}

// The Linux row: Thunderstore's pack, found installed by its Unix files, and the server's start
// script, run by real bash, setting what the pack's server script sets and starting the game with
// the server's own arguments rather than the ones written into that script.
TEST_F(ValheimTest, OnLinuxTheServerStartsWithBepInExsEnvironment) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux start scripts run through bash";
#endif
  system_ = games::System::kLinux;
  // The server as the installer leaves it: the Linux program and the start scripts.
  WriteAll(In("server/valheim_server.x86_64"),
           "#!/bin/bash\necho \"game $*\"\necho \"doorstop=${DOORSTOP_ENABLED:-0} "
           "target=${DOORSTOP_TARGET_ASSEMBLY:-none} app=${SteamAppId:-none}\"\n"
           "echo \"preload=${LD_PRELOAD:-none}\"\necho \"libs=${LD_LIBRARY_PATH:-none}\"\n");
  fs::permissions(In("server/valheim_server.x86_64"), fs::perms::owner_all);
  ASSERT_TRUE(install::detail::writeSteamStartScripts(
      root_, In("server"), 2456, install::steamGames().at("valheim"), games::System::kLinux));
  auto run = [this] {
    auto out = platform::RunCaptured({.program = "/bin/bash", .args = {In("start.sh")}},
                                     std::chrono::seconds(20));
    EXPECT_TRUE(out) << (out ? "" : out.error().What());
    return out ? *out : "";
  };
  const std::string before = run();
  EXPECT_NE(before.find("game -nographics -batchmode -name Valheim Server -port 2456"),
            std::string::npos)
      << before;
  EXPECT_NE(before.find("doorstop=0 target=none app=none\npreload=none\n"), std::string::npos)
      << before;

  Publish("denikson", "BepInExPack_Valheim", "5.4.2333", RealPackZip());
  Publish("ns", "Cool_Mod", "1.2.0", ZipBytes({{"plugins/Mod.dll", "mod"}}));
  auto r = Install("ns/Cool_Mod");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(ReadAll(In("server/BepInEx/plugins/ns-Cool_Mod/Mod.dll")), "mod");
  EXPECT_EQ(fs::status(In("server/start_server_bepinex.sh")).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  const std::string server = fs::canonical(In("server")).string();
  const std::string with = run();
  EXPECT_NE(with.find("game -nographics -batchmode -name Valheim Server -port 2456"),
            std::string::npos)
      << with;
  EXPECT_EQ(with.find("My server"), std::string::npos) << with;
  EXPECT_NE(with.find("doorstop=1 target=" + server +
                      "/BepInEx/core/BepInEx.Preloader.dll "
                      "app=892970\npreload=libdoorstop_x64.so:\nlibs=" +
                      server + "/linux64:" + server + "/doorstop_libs:\n"),
            std::string::npos)
      << with;

  // Found installed by its Unix files: the next mod does not fetch the pack again.
  Publish("ns", "Other", "0.1", ZipBytes({{"Other.dll", "o"}}));
  ASSERT_TRUE(Install("ns/Other"));
  EXPECT_EQ(Downloads("/ts/denikson/"), 1u);

  // A start script written before BepInEx came is given the line, once.
  WriteAll(In("start.sh"),
           "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nexec \"./valheim_server.x86_64\" "
           "-port 2457\n");
  ASSERT_TRUE(Install("ns/Other"));
  ASSERT_TRUE(Install("ns/Other"));
  EXPECT_EQ(ReadAll(In("start.sh")),
            "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nif [ -f \"./start_server_bepinex.sh\" ] "
            "&& [ -f \"./doorstop_libs/libdoorstop_x64.so\" ] && [ -d \"./BepInEx/core\" ]; then "
            "export DOORSTOP_ENABLED=1 "
            "DOORSTOP_TARGET_ASSEMBLY=\"$PWD/BepInEx/core/BepInEx.Preloader.dll\" "
            "LD_LIBRARY_PATH=\"$PWD/linux64:$PWD/doorstop_libs:$LD_LIBRARY_PATH\" "
            "LD_PRELOAD=\"libdoorstop_x64.so:$LD_PRELOAD\" SteamAppId=892970; fi\n"
            "exec \"./valheim_server.x86_64\" -port 2457\n");
  EXPECT_NE(run().find("game -port 2457\ndoorstop=1"), std::string::npos);

  // Without the pack's Unix files the server starts plainly again.
  fs::remove(In("server/doorstop_libs/libdoorstop_x64.so"));
  EXPECT_NE(run().find("game -port 2457\ndoorstop=0"), std::string::npos);

  // A pack that holds only the Windows files is no BepInEx on Linux.
  fs::remove_all(In("server"));
  fs::create_directories(In("server"));
  Publish("denikson", "BepInExPack_Valheim", "5.4.2333", PackZip());
  auto windows_only = Install("ns/Other");
  ASSERT_FALSE(windows_only);
  EXPECT_EQ(windows_only.error().What(), "the BepInEx pack holds no BepInEx for Linux");
}

// The BepInEx folder named by path is reached without following a link planted there.
TEST_F(ValheimTest, ALinkedBepInExFolderReceivesNothing) {
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  system_ = games::System::kWindows;
  const std::string outside = config_.Root() + "/outside";
  fs::create_directories(outside + "/core");
  WriteAll(In("server/winhttp.dll"), "loader");
  fs::create_directory_symlink(outside, In("server/BepInEx"));
  Publish("denikson", "BepInExPack_Valheim", "5.4.2333", PackZip());
  Publish("ns", "Mod", "1", ZipBytes({{"Mod.dll", "v1"}}));
  auto r = Install("ns/Mod");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), platform::ErrOutsideFolder)) << r.error().What();
  EXPECT_TRUE(fs::is_symlink(In("server/BepInEx")));
  EXPECT_EQ(fs::directory_iterator(outside + "/core"), fs::directory_iterator());
}

}  // namespace
}  // namespace kv::catalogue
