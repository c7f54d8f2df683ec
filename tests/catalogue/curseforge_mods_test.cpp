#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "catalogue/detail/sources.h"
#include "catalogue_fixture.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#ifndef _WIN32
#include "support/hostile_folder.h"
#endif
#include "platform/spawn.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::ArchiveEntry;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// start.sh runs through bash, which Windows lacks; there start.bat is checked as text.
#ifdef _WIN32
constexpr bool kLinuxScripts = false;
#else
constexpr bool kLinuxScripts = true;
#endif

std::string sha1Of(const std::string& bytes) {
  base::Hasher h(base::Hasher::Algorithm::kSha1);
  h.Update(bytes);
  return h.HexDigest();
}

class PalworldTest : public testing::CatalogueTest {
 protected:
  PalworldTest() { fs::create_directories(In("server/Pal/Binaries/Win64")); }

  // Publishes file `file` of mod `mod`, served by the file host with its SHA-1 listed.
  CatalogueItem Publish(std::int64_t mod, std::int64_t file, const std::string& file_name,
                        const std::string& bytes, const std::string& slug = "cool-mod") {
    const std::string url =
        hosts_.ServeFile(fmt::format("/cf/{}/{}/{}", mod, file, file_name), bytes);
    hosts_.CurseForge().Route(
        fmt::format("GET /v1/mods/{}/files/{}", mod, file),
        FakeResponse::Json({{"data",
                             {{"fileName", file_name},
                              {"downloadUrl", url},
                              {"displayName", "v" + std::to_string(file)},
                              {"hashes",
                               {{{"value", "d41d8cd98f00b204e9800998ecf8427e"}, {"algo", 2}},
                                {{"value", sha1Of(bytes)}, {"algo", 1}}}}}}}));
    return {.source = "curseforge",
            .external_id = std::to_string(mod),
            .slug = slug,
            .website_url = "https://cf.test/palworld/mods/" + slug,
            .curseforge_file_id = file};
  }
  void ServeUE4SSRelease() {
    const std::string url =
        hosts_.ServeFile("/ue4ss/UE4SS_v3.0.1.zip", ZipBytes({{"dwmapi.dll", "proxy"},
                                                              {"ue4ss/UE4SS.dll", "ue4ss"},
                                                              {"ue4ss/Mods/mods.txt", "list"}}));
    hosts_.GitHub().Route(
        "GET /repos/UE4SS-RE/RE-UE4SS/releases/tags/experimental-latest",
        FakeResponse::Json({{"assets",
                             {{{"name", "zDEV-UE4SS_v3.0.1.zip"}, {"browser_download_url", "x"}},
                              {{"name", "UE4SS_v3.0.1.zip"}, {"browser_download_url", url}}}}}));
  }
  Result<InstallResult> Install(const CatalogueItem& item) {
    return Cat().Install(Context::Background(), Server("palworld"), item);
  }
  size_t Fetches(const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : hosts_.Files().Requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

TEST_F(PalworldTest, SearchKeepsPakAndScriptModsWithAFile) {
  auto mod = [](std::int64_t id, std::int64_t cls, std::int64_t file) {
    return Json{{"id", id},
                {"name", "Mod " + std::to_string(id)},
                {"slug", "mod-" + std::to_string(id)},
                {"summary", "s"},
                {"classId", cls},
                {"downloadCount", 5},
                {"logo", {{"url", ""}, {"thumbnailUrl", "https://img.test/t.png"}}},
                {"authors", {{{"name", "Ann"}}}},
                {"links", {{"websiteUrl", "https://cf.test/m"}}},
                {"latestFiles", {{{"id", file}}}}};
  };
  hosts_.CurseForge().Route(
      "GET /v1/mods/search",
      FakeResponse::Json({{"data",
                           {mod(1, 6830, 11), mod(2, 6839, 22), mod(3, 6830, 0), mod(4, 9999, 44),
                            mod(5, 6847, 55)}}}));
  auto items = Cat().Search(Context::Background(), "stats ", 200, Server("palworld"));
  ASSERT_TRUE(items) << items.error().What();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].content_type, "palworld-pak");
  EXPECT_EQ((*items)[0].curseforge_file_id, 11);
  EXPECT_EQ((*items)[0].icon_url, "https://img.test/t.png");
  EXPECT_EQ((*items)[0].author, "Ann");
  EXPECT_EQ((*items)[0].website_url, "https://cf.test/m");
  EXPECT_EQ((*items)[1].content_type, "palworld-ue4ss");
  EXPECT_EQ((*items)[2].external_id, "5");
  auto req = hosts_.CurseForge().Requests().back();
  EXPECT_EQ(req.Query("gameId"), "85196");
  EXPECT_EQ(req.Query("pageSize"), "50");
  EXPECT_EQ(req.Query("sortField"), "6");
  EXPECT_EQ(req.Query("searchFilter"), "stats ");
  EXPECT_EQ(req.Query("sortOrder"), "desc");
  EXPECT_EQ(req.Header("x-api-key"), "test-key");

  auto ark = Cat().Search(Context::Background(), "", 0, Server("ark_ascended"));
  ASSERT_TRUE(ark) << ark.error().What();
  EXPECT_EQ(ark->size(), 5u);
  EXPECT_EQ((*ark)[0].content_type, "ark-mod");
  EXPECT_EQ((*ark)[0].curseforge_file_id, 0);
  req = hosts_.CurseForge().Requests().back();
  EXPECT_EQ(req.Query("gameId"), "83374");
  EXPECT_EQ(req.Query("classId"), "6072");
  EXPECT_EQ(req.Query("pageSize"), "30") << "a limit below 1 asks for 30";
  EXPECT_EQ(req.Query("sortField"), "2");
  EXPECT_EQ(req.raw_query.find("searchFilter"), std::string::npos);
}

TEST_F(PalworldTest, PakFilesAndZipsOfPaksLandFlatInMods) {
  auto pak = Install(Publish(10, 100, "MyMod_P.pak", "pak-bytes"));
  ASSERT_TRUE(pak) << pak.error().What();
  EXPECT_EQ(pak->file_path, "server/Pal/Content/Paks/~mods/MyMod_P.pak");
  EXPECT_EQ(pak->plugin_type, "palworld-pak");
  EXPECT_EQ(pak->version, "v100");
  EXPECT_EQ(ReadAll(In("server/Pal/Content/Paks/~mods/MyMod_P.pak")), "pak-bytes");

  auto zipped = Install(Publish(11, 110, "Bundle.zip",
                                ZipBytes({{"MyMod/readme.txt", "r"},
                                          {"MyMod/Other_P.utoc", "utoc"},
                                          {"MyMod/Other_P.pak", "pak"},
                                          {"MyMod\\Other_P.ucas", "ucas"}})));
  ASSERT_TRUE(zipped) << zipped.error().What();
  EXPECT_EQ(zipped->file_path, "server/Pal/Content/Paks/~mods/Other_P.pak");
  for (const char* f : {"Other_P.pak", "Other_P.ucas", "Other_P.utoc"}) {
    EXPECT_TRUE(Exists(In(std::string("server/Pal/Content/Paks/~mods/") + f))) << f;
  }
  EXPECT_FALSE(Exists(In("server/Pal/Content/Paks/~mods/readme.txt")));
  EXPECT_FALSE(Exists(In("server/Pal/Binaries/Win64/dwmapi.dll"))) << "paks need no UE4SS";

  // A file whose published SHA-1 does not match is refused and leaves nothing.
  CatalogueItem tampered = Publish(12, 120, "Bad_P.pak", "good");
  hosts_.ServeFile("/cf/12/120/Bad_P.pak", "evil");
  auto refused = Install(tampered);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), sources::ErrHashMismatch)) << refused.error().What();
  EXPECT_FALSE(Exists(In("server/Pal/Content/Paks/~mods/Bad_P.pak")));
}

// The Windows row: UE4SS in Pal/Binaries/Win64.
TEST_F(PalworldTest, UE4SSModsWithTheLoaderOnce) {
  system_ = games::System::kWindows;
  ServeUE4SSRelease();
  struct Case {
    std::string what;
    std::vector<ArchiveEntry> entries;
    std::string folder;              // below ue4ss/Mods
    std::vector<std::string> files;  // below that folder
  };
  const std::vector<Case> cases = {
      {"no wrapper: the derived name",
       {{"Scripts/main.lua", "lua"}},
       "CoolMod",
       {"Scripts/main.lua", "enabled.txt"}},
      {"one wrapper",
       {{"Wrapped/Scripts/main.lua", "lua"}, {"Wrapped/enabled.txt", ""}},
       "Wrapped",
       {"Scripts/main.lua", "enabled.txt"}},
      {"a folder entry is no wrapper",
       {{"Listed/", "", ArchiveEntry::kDir}, {"Listed/Scripts/main.lua", "lua"}},
       "CoolMod",
       {"Listed/Scripts/main.lua", "enabled.txt"}},
      {"Scripts on top is no wrapper",
       {{"Scripts/a/main.lua", "lua"}},
       "CoolMod",
       {"Scripts/a/main.lua", "enabled.txt"}},
      {"its own Mods tree",
       {{"readme.txt", "r"},
        {"x/ue4ss/Mods/TreeMod/Scripts/main.lua", "lua"},
        {"x/ue4ss/Mods/TreeMod/dlls/main.dll", "dll"}},
       "TreeMod",
       {"Scripts/main.lua", "dlls/main.dll", "enabled.txt"}},
  };
  std::int64_t file = 200;
  for (const auto& c : cases) {
    fs::remove_all(In("server/Pal/Binaries/Win64/ue4ss/Mods/CoolMod"));
    auto r = Install(Publish(20, ++file, "cool.zip", ZipBytes(c.entries)));
    ASSERT_TRUE(r) << c.what << ": " << r.error().What();
    EXPECT_EQ(r->file_path, "server/Pal/Binaries/Win64/ue4ss/Mods/" + c.folder) << c.what;
    EXPECT_EQ(r->plugin_type, "palworld-ue4ss") << c.what;
    for (const auto& f : c.files) {
      EXPECT_TRUE(Exists(In("server/Pal/Binaries/Win64/ue4ss/Mods/" + c.folder + "/" + f)))
          << c.what << ": " << f;
    }
  }
  EXPECT_EQ(ReadAll(In("server/Pal/Binaries/Win64/ue4ss/UE4SS.dll")), "ue4ss");
  EXPECT_EQ(Fetches("/ue4ss/"), 1u) << "the loader is fetched once";
  EXPECT_EQ(detail::deriveModName({.slug = "better-pal-stats"}), "BetterPalStats");
  EXPECT_EQ(detail::deriveModName({.slug = " ", .name = "--"}), "PalworldMod");
}

TEST_F(PalworldTest, Refusals) {
  system_ = games::System::kWindows;
  struct Case {
    std::string what;
    CatalogueItem item;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no file id", {.source = "curseforge", .external_id = "5"}, "invalid CurseForge item"},
      {"no mod id",
       {.source = "curseforge", .external_id = "x", .curseforge_file_id = 1},
       "invalid CurseForge item"},
      {"unknown file",
       {.source = "curseforge", .external_id = "5", .curseforge_file_id = 9},
       "failed to resolve CurseForge file: CurseForge returned 404 Not Found"},
      {"a rar", Publish(30, 300, "Mod.rar", "rar"),
       "this mod ships as a .rar archive; download it from https://cf.test/palworld/mods/cool-mod "
       "and extract it manually"},
      {"no layout", Publish(31, 310, "odd.zip", ZipBytes({{"notes/readme.txt", "r"}})),
       "couldn't recognise this mod's layout (no .pak and no UE4SS Scripts/dlls)"},
      {"traversal", Publish(32, 320, "t.zip", ZipBytes({{"Scripts/../../../../evil.lua", "x"}})),
       "zip entry escapes destination: Scripts/../../../../evil.lua"},
  };
  ServeUE4SSRelease();
  for (const auto& c : cases) {
    auto r = Install(c.item);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().What(), c.error) << c.what;
  }
  EXPECT_FALSE(Exists(config_.Root() + "/evil.lua"));
  EXPECT_FALSE(Exists(In("server/Pal/Binaries/evil.lua")));
  fs::remove_all(In("server/Pal/Binaries"));
  auto no_server = Install(Publish(33, 330, "s.zip", ZipBytes({{"Scripts/main.lua", "x"}})));
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error().What(),
            "server files not found; install or verify the Palworld server before adding UE4SS "
            "mods");
}

// The Linux row: UE4SS has no Linux build, so a script mod is refused with that reason (before
// any download when the catalogue names it one), whatever the server folder holds; pak mods
// still install.
TEST_F(PalworldTest, UE4SSModsAreRefusedOnLinuxWithTheReason) {
  system_ = games::System::kLinux;
  ServeUE4SSRelease();
  fs::remove_all(In("server/Pal/Binaries/Win64"));
  fs::create_directories(In("server/Pal/Binaries/Linux"));
  const std::string reason =
      "UE4SS mods need the Windows server: UE4SS has no Linux build, so the Linux Palworld "
      "server cannot load them. Pak mods work on both.";
  auto named = Publish(40, 400, "cool.zip", ZipBytes({{"Scripts/main.lua", "lua"}}));
  named.content_type = "palworld-ue4ss";
  auto up_front = Install(named);
  ASSERT_FALSE(up_front);
  EXPECT_EQ(up_front.error().What(), reason);
  EXPECT_EQ(Fetches("/cf/40/"), 0u);

  for (const auto& entries : std::vector<std::vector<ArchiveEntry>>{
           {{"Scripts/main.lua", "lua"}}, {{"x/ue4ss/Mods/TreeMod/Scripts/main.lua", "lua"}}}) {
    auto r = Install(Publish(41, 410, "cool.zip", ZipBytes(entries)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), reason);
  }
  EXPECT_FALSE(Exists(In("server/Pal/Binaries/Win64")));
  EXPECT_EQ(Fetches("/ue4ss/"), 0u);
  auto odd = Install(Publish(42, 420, "odd.zip", ZipBytes({{"notes/readme.txt", "r"}})));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().What(),
            "couldn't recognise this mod's layout (no .pak and no UE4SS Scripts/dlls)");

  auto pak = Install(Publish(43, 430, "Good_P.pak", "pak"));
  ASSERT_TRUE(pak) << pak.error().What();
  EXPECT_EQ(ReadAll(In("server/Pal/Content/Paks/~mods/Good_P.pak")), "pak");
}

// ~mods named by path is reached without following a link planted there.
TEST_F(PalworldTest, ALinkedModsFolderReceivesNothing) {
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  const std::string outside = config_.Root() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(In("server/Pal/Content/Paks"));
  fs::create_directory_symlink(outside, In("server/Pal/Content/Paks/~mods"));
  for (const auto& item :
       {Publish(44, 440, "Good_P.pak", "pak"),
        Publish(45, 450, "paks.zip", ZipBytes({{"A_P.pak", "a"}}))}) {
    auto r = Install(item);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), platform::ErrOutsideFolder)) << r.error().What();
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

class ArkTest : public testing::CatalogueTest {
 protected:
  ArkTest() {
    fs::create_directories(In("server/ShooterGame/Binaries/Win64"));
    fs::create_directories(In("server-logs"));
    // The game stand-in prints its arguments, one a line.
    WriteAll(In("server/ShooterGame/Binaries/Win64/ArkAscendedServer.exe"),
             "#!/bin/bash\nprintf '%s\\n' \"$@\"\n");
    fs::permissions(In("server/ShooterGame/Binaries/Win64/ArkAscendedServer.exe"),
                    fs::perms::owner_all);
    WriteAll(In("start.sh"),
             "#!/bin/bash\ncd \"$(dirname \"$0\")/server\" || exit 1\n"
             "exec ./ShooterGame/Binaries/Win64/ArkAscendedServer.exe "
             "\"TheIsland_WP?listen?SessionName=ARK Server?Port=7777\" -server -log\n");
    EXPECT_TRUE(kv::platform::SetMode(In("start.sh"), kv::platform::kPrivateExecutableMode));
    WriteAll(In("start.bat"),
             "@echo off\r\ncd /d \"%~dp0server\"\r\nShooterGame\\Binaries\\Win64\\"
             "ArkAscendedServer.exe -logdir=..\\server-logs \"TheIsland_WP?listen\" -server "
             "-log\r\n");
  }
  // The arguments start.sh passes to the game, as bash runs it.
  std::vector<std::string> StartArgs() {
    auto out = platform::RunCaptured(
        {.program = "/bin/bash", .args = {In("start.sh")}, .dir = root_}, std::chrono::seconds(60));
    EXPECT_TRUE(out);
    if (!out) return {};
    auto lines = base::Split(*out, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  Status Add(const std::string& id) {
    auto r = Cat().Install(Context::Background(), Server("ark_ascended"),
                           {.source = "curseforge", .external_id = id, .version = "1.0"});
    if (!r) return Fail(r.error());
    EXPECT_EQ(r->plugin_type, "ark-mod");
    EXPECT_EQ(r->version, "1.0");
    return Ok();
  }
  void Remove(const std::string& id) {
    api::InstalledPluginInfo rec;
    rec.file_path = "activemods/" + id;
    rec.plugin_type = "ark-mod";
    ASSERT_TRUE(Cat().Uninstall(Server("ark_ascended"), rec));
  }
};

TEST_F(ArkTest, ActiveModsFollowAddsAndRemovalsIntoTheStartScripts) {
  const std::vector<std::string> base_args = {
      "TheIsland_WP?listen?SessionName=ARK Server?Port=7777", "-server", "-log"};
  ASSERT_TRUE(Add("111"));
  ASSERT_TRUE(Add(" 0222 "));
  ASSERT_TRUE(Add("111"));
  EXPECT_EQ(ReadAll(In("activemods.txt")), "111,222");
  auto args = base_args;
  args.push_back("-mods=111,222");
  if (kLinuxScripts) {
    EXPECT_EQ(StartArgs(), args);
  }
  EXPECT_EQ(ReadAll(In("start.bat")),
            "@echo off\r\ncd /d \"%~dp0server\"\r\nShooterGame\\Binaries\\Win64\\"
            "ArkAscendedServer.exe -logdir=..\\server-logs \"TheIsland_WP?listen\" -server -log "
            "-mods=111,222\r\n");

  Remove("111");
  EXPECT_EQ(ReadAll(In("activemods.txt")), "222");
  args.back() = "-mods=222";
  if (kLinuxScripts) {
    EXPECT_EQ(StartArgs(), args);
  }
  Remove("222");
  EXPECT_EQ(ReadAll(In("activemods.txt")), "");
  if (kLinuxScripts) {
    EXPECT_EQ(StartArgs(), base_args);
  }
  EXPECT_EQ(ReadAll(In("start.bat")).find("-mods"), std::string::npos);

  for (const std::string bad : {"12abc", "", "-5", "0", "1e3", "99999999999999999999999"}) {
    EXPECT_FALSE(Add(bad)) << bad;
  }
  EXPECT_EQ(ReadAll(In("activemods.txt")), "");
}

TEST_F(ArkTest, ListReadLenientlyAndOnlyNumbersReachTheScripts) {
  WriteAll(In("activemods.txt"), "111\r\n111, 222\t$(touch pwned)\n;rm\n");
  EXPECT_EQ(detail::readArkActiveMods(root_), (std::vector<std::string>{"111", "222"}));
  ASSERT_TRUE(Add("333"));
  EXPECT_EQ(ReadAll(In("activemods.txt")), "111,222,333");

  // A script without "-log" only loses its old argument.
  EXPECT_EQ(detail::withArkModsArgument("run.exe -mods=1,2 -server\n", {"5"}), "run.exe -server\n");
  EXPECT_EQ(detail::withArkModsArgument("run.exe -logfile=x -log", {"5"}),
            "run.exe -logfile=x -log -mods=5");
  EXPECT_EQ(detail::withArkModsArgument("cd server-logs\nrun.exe \"-log\"", {"5"}),
            "cd server-logs\nrun.exe \"-log -mods=5\"");
}

TEST_F(ArkTest, ConcurrentAddsKeepEveryId) {
  Cat();  // made once, before the threads share it
  std::vector<std::thread> threads;
  for (int i = 1; i <= 8; ++i) {
    threads.emplace_back([this, i] { EXPECT_TRUE(Add(std::to_string(1000 + i))); });
  }
  for (auto& t : threads) t.join();
  auto ids = detail::readArkActiveMods(root_);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1001", "1002", "1003", "1004", "1005", "1006", "1007",
                                           "1008"}));
  EXPECT_NE(ReadAll(In("start.sh")).find("-mods="), std::string::npos);
}

// activemods.txt, the start scripts and the lock named by path, planted as links to files
// outside (or as a pipe), lead no read or write out of the server folder and stall nothing.
TEST_F(ArkTest, PlantedLinksAndPipesLeadNowhere) {
#ifdef _WIN32
  GTEST_SKIP() << "the planted files are symbolic links and a POSIX named pipe (mkfifo)";
#else
  const std::string outside = config_.Root() + "/outside";
  fs::create_directories(outside);
  for (const char* name : {"activemods.txt", "start.sh", "secret"}) {
    WriteAll(outside + "/" + name, std::string("outside ") + name);
  }
  fs::remove(In("start.sh"));
  fs::create_symlink(outside + "/start.sh", In("start.sh"));
  fs::create_symlink(outside + "/activemods.txt", In("activemods.txt"));
  ASSERT_TRUE(Add("111"));
  EXPECT_EQ(ReadAll(outside + "/activemods.txt"), "outside activemods.txt");
  EXPECT_EQ(ReadAll(outside + "/start.sh"), "outside start.sh");
  // The link is left as it is, never followed.
  EXPECT_TRUE(fs::is_symlink(In("activemods.txt")));

  fs::remove(In("activemods.txt"));
  fs::create_symlink(outside + "/secret", In("activemods.txt"));
  EXPECT_TRUE(detail::readArkActiveMods(root_).empty()) << "a link's target is never read";
  fs::remove(In("activemods.txt"));
  ASSERT_TRUE(kv::testing::MakeFifo(In("activemods.txt")));
  EXPECT_TRUE(kv::testing::ReturnsWithoutWriter(
      In("activemods.txt"), [&] { EXPECT_TRUE(detail::readArkActiveMods(root_).empty()); }));
  fs::remove(In("activemods.txt"));

  fs::remove(In(".kestrova-activemods.lock"));
  fs::create_symlink(outside + "/lock", In(".kestrova-activemods.lock"));
  auto locked = Add("222");
  EXPECT_FALSE(locked);
  EXPECT_FALSE(fs::exists(outside + "/lock")) << "no lock file made outside";
#endif
}

}  // namespace
}  // namespace kv::catalogue
