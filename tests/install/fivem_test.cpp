#include "install/fivem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "install_fixture.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/script.h"
#include "platform/spawn.h"
#include "support/archive_writer.h"
#include "support/wine.h"
#include "support/windows/stand_ins.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

constexpr char kHeader[] =
    "# Only change the IP if you're using a server with multiple network interfaces, otherwise "
    "change the port only.\n";

// The artifact page around one Windows entry of each kind.
std::string Page(const Json& legacy_entry, const Json& enhanced_entry) {
  Json data = {
      {"props",
       {{"pageProps",
         {{"enhanced", {{"windows", Json::array({enhanced_entry})}}},
          {"legacy",
           {{"recommended", {{"windows", Json::array({legacy_entry})}}},
            {"latest",
             {{"windows", Json::array({{{"displayName", "server.7z"},
                                        {"subtitle", "build 200"},
                                        {"downloadURL",
                                         "https://runtime.fivem.net/a/200/server.7z"}}})}}}}}}}}}};
  return "<html><body><SCRIPT type='application/json' id='__NEXT_DATA__'>\n" + data.dump() +
         "\n</SCRIPT></body></html>";
}

Json ArtifactEntry(std::string name, std::string subtitle, std::string url) {
  return {{"displayName", name}, {"subtitle", subtitle}, {"downloadURL", url}};
}

TEST(FXArtifactTest, OnlyTheExpectedFileOnAnAcceptedHost) {
  const Settings s;  // the real origins
  const Json good_legacy = ArtifactEntry("server.7z", "build 12345",
                                         "https://runtime.fivem.net/artifacts/12345-ab/server.7z");
  const Json good_enhanced = ArtifactEntry("cfx-server_win_x64.zip", "build 777",
                                           "https://cdn.cfx.re/x/777/cfx-server_win_x64.zip?sig=1");
  auto ok =
      detail::parseFXArtifact(s, Page(good_legacy, good_enhanced), true, false, "recommended");
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->build, "12345");
  EXPECT_EQ(ok->url, "https://runtime.fivem.net/artifacts/12345-ab/server.7z");
  auto enh = detail::parseFXArtifact(s, Page(good_legacy, good_enhanced), true, true, "");
  ASSERT_TRUE(enh);
  EXPECT_EQ(enh->build, "777");
  auto latest = detail::parseFXArtifact(s, Page(good_legacy, good_enhanced), true, false, "latest");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->build, "200");

  struct Bad {
    std::string name, page;
    std::string channel = "recommended";
    bool windows = true;
  };
  const Bad bad[] = {
      {"http instead of https",
       Page(ArtifactEntry("server.7z", "build 1", "http://runtime.fivem.net/a/1/server.7z"),
            good_enhanced)},
      {"another host", Page(ArtifactEntry("server.7z", "build 1",
                                          "https://runtime.fivem.net.evil.test/a/server.7z"),
                            good_enhanced)},
      {"user part before another host",
       Page(
           ArtifactEntry("server.7z", "build 1", "https://runtime.fivem.net@evil.test/a/server.7z"),
           good_enhanced)},
      {"first entry is another file",
       Page(ArtifactEntry("server.zip", "build 1", "https://runtime.fivem.net/a/1/server.zip"),
            good_enhanced)},
      {"name differs from the path",
       Page(ArtifactEntry("Server.7z", "build 1", "https://runtime.fivem.net/a/1/server.7z"),
            good_enhanced)},
      {"beta subtitle", Page(ArtifactEntry("server.7z", "build 12345 (beta)",
                                           "https://runtime.fivem.net/a/server.7z"),
                             good_enhanced)},
      {"unknown channel", Page(good_legacy, good_enhanced), "nightly"},
      {"no linux list", Page(good_legacy, good_enhanced), "recommended", false},
      {"no script element", "<html><script id=\"other\">{}</script></html>"},
      {"broken JSON", "<script id=\"__NEXT_DATA__\">{\"props\":</script>"},
  };
  for (const auto& b : bad) {
    auto r = detail::parseFXArtifact(s, b.page, b.windows, false, b.channel);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().What(),
              "could not find the Cfx.re artifact for the selected platform/OS: official download "
              "page data is missing or invalid")
        << b.name;
  }
}

class FiveMInstallTest : public testing::InstallTest {
 protected:
  FiveMInstallTest() : tmp_("TMPDIR", Dir("tmp")), in_(testing::HostSettings(host_)) {
    fs::create_directories(Dir("tmp"));
    std::string legacy = Dir("server.7z"), enhanced = Dir("enhanced.zip"), data = Dir("data.zip");
    kv::testing::WriteArchive(legacy, ArchiveFormat::kSevenZip,
                              {{.name = "FXServer.exe", .data = "MZ legacy"},
                               {.name = "citizen/scripting/lua/init.lua", .data = "-- lua"}});
    kv::testing::WriteArchive(enhanced, ArchiveFormat::kZip,
                              {{.name = "cfx-server.exe", .data = "MZ enhanced"}});
    kv::testing::WriteArchive(
        data, ArchiveFormat::kZip,
        {{.name = "cfx-server-data-master/resources/[system]/chat/fxmanifest.lua", .data = "fx"}});
    host_.SetCfxArtifacts("12345", ReadAll(legacy), ReadAll(enhanced));
    host_.SetCfxServerData(ReadAll(data));
  }

  kv::Result<InstallResult> Install(const std::string& slug, const std::string& path, int port,
                                    bool enhanced, const std::string& key = "") {
    Options o;
    o.game.slug = slug;
    o.game.name = slug == "fivem" ? "FiveM" : "RedM";
    o.path = path;
    o.port = port;
    o.fivem_enhanced = enhanced;
    o.cfx_key = key;
    return in_.Install(Context::Background(), log_.Fn(), o);
  }

  static std::string Cfg(const std::string& dir) {
    return ReadAll(dir + "/server-data/server.cfg");
  }

  kv::testing::ScopedEnv tmp_;
  kv::testing::FakeDownloadHost host_;
  Installer in_;
  testing::ProgressLog log_;
};

// The Windows layout run for real: the artifacts' programs (the stand-in, which records where it
// runs and its arguments) come out of server.7z and cfx-server_win_x64.zip, and start.bat, run
// through cmd.exe as the runtime runs it from a folder whose name cmd.exe could misread, starts
// the Legacy server's FXServer.exe and, after a reinstall as Enhanced, its cfx-server.exe, each in
// server-data on its configuration.
TEST_F(FiveMInstallTest, TheStartBatchRunsFXServerInServerData) {
#ifndef _WIN32
  GTEST_SKIP() << "start.bat runs through cmd.exe on Windows";
#else
  const std::string program = ReadAll(kv::testing::WindowsStandIn("fake_program.exe"));
  const std::string legacy = Dir("server-program.7z"), enhanced = Dir("enhanced-program.zip");
  kv::testing::WriteArchive(legacy, ArchiveFormat::kSevenZip,
                            {{.name = "FXServer.exe", .data = program},
                             {.name = "citizen/scripting/lua/init.lua", .data = "-- lua"}});
  kv::testing::WriteArchive(enhanced, ArchiveFormat::kZip,
                            {{.name = "cfx-server.exe", .data = program}});
  host_.SetCfxArtifacts("12345", ReadAll(legacy), ReadAll(enhanced));
  for (const std::string name : {"fxserver", "RP & co (test)", "100% RP", "a^b!c"}) {
    // Wine's cmd.exe expands the % that %~dp0 brings in once more; Windows' does not.
    if (name.contains('%') && kv::testing::UnderWine()) continue;
    const std::string dir = Dir(name);
    for (bool as_enhanced : {false, true}) {
      const std::string build = as_enhanced ? "Enhanced" : "Legacy";
      auto r = Install("fivem", dir, 30125, as_enhanced);
      ASSERT_TRUE(r) << name << " " << build << ": " << r.error().What();
      EXPECT_EQ(r->server_type, build);
      const std::string record = testing::InFolder(dir, "server-data/invocation.txt");
      std::error_code ec;
      fs::remove(platform::PathFromUTF8(record), ec);
      auto cmd = platform::ScriptCommand(testing::InFolder(dir, "start.bat"), dir);
      ASSERT_TRUE(cmd) << cmd.error().What();
      auto out = platform::RunCaptured(*cmd, std::chrono::seconds(60));
      ASSERT_TRUE(out) << name << ": " << out.error().What();
      EXPECT_EQ(*out, "java stand-in ran\r\n") << name << " " << build;
      auto lines = base::Split(ReadAll(record), '\n');
      ASSERT_EQ(lines.size(), 4u) << name << " " << build << ": " << *out;
      EXPECT_TRUE(fs::equivalent(platform::PathFromUTF8(lines[0]),
                                 platform::PathFromUTF8(testing::InFolder(dir, "server-data")), ec))
          << lines[0];
      EXPECT_EQ(std::vector(lines.begin() + 1, lines.end()),
                (std::vector<std::string>{"+exec", "server.cfg", ""}));
      EXPECT_EQ(Exists(testing::InFolder(dir, "server/FXServer.exe")), !as_enhanced);
      EXPECT_EQ(Exists(testing::InFolder(dir, "server/cfx-server.exe")), as_enhanced);
    }
  }
#endif
}

TEST_F(FiveMInstallTest, LegacyThenEnhancedReinstall) {
  const std::string dir = Dir("fivem");
  auto r = Install("fivem", dir, 30125, false, "cfxk_Abc-123");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->game_version, "12345");
  EXPECT_EQ(r->server_type, "Legacy");
  EXPECT_EQ(ReadAll(dir + "/server/FXServer.exe"), "MZ legacy");
  EXPECT_TRUE(Exists(dir + "/server-data/resources/[system]/chat/fxmanifest.lua"));
  std::string want = detail::fxServerTemplate();
  ASSERT_TRUE(want.starts_with(std::string(kHeader) +
                               "endpoint_add_tcp \"0.0.0.0:30120\"\nendpoint_add_udp "
                               "\"0.0.0.0:30120\"\n\n# These resources will start by default.\n"));
  ASSERT_TRUE(want.ends_with("set steam_webApiKey \"\"\nsv_licenseKey swapthis\n"));
  for (auto [from, to] :
       {std::pair{"0.0.0.0:30120", "0.0.0.0:30125"}, std::pair{"0.0.0.0:30120", "0.0.0.0:30125"},
        std::pair{"swapthis", "cfxk_Abc-123"}}) {
    want.replace(want.find(from), std::string(from).size(), to);
  }
  EXPECT_EQ(Cfg(dir), want);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/server-data/server.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(ReadAll(dir + "/start.bat"),
            "@echo off\r\ncd /d \"%~dp0server-data\"\r\n\"..\\server\\FXServer.exe\" +exec "
            "server.cfg\r\n");
  EXPECT_EQ(log_.Milestones(),
            (std::vector<std::string>{"Finding latest FXServer artifact...",
                                      "Downloading FXServer...", "Extracting FXServer...",
                                      "Downloading cfx-server-data...", "Creating server.cfg...",
                                      "Creating start scripts...", "FiveM server ready."}));
  EXPECT_FALSE(FXUsesEnhanced("fivem", dir, ""));
  EXPECT_TRUE(Listing(Dir("tmp")).empty());

  // Enhanced over it: the old program goes, server data and settings stay.
  WriteAll(dir + "/server-data/server.cfg", Cfg(dir) + "sv_hostname \"Mine\"\n");
  log_.entries.clear();
  auto e = Install("fivem", dir, 30125, true);
  ASSERT_TRUE(e) << e.error().What();
  EXPECT_EQ(e->server_type, "Enhanced");
  EXPECT_FALSE(Exists(dir + "/server/FXServer.exe"));
  EXPECT_EQ(ReadAll(dir + "/server/cfx-server.exe"), "MZ enhanced");
  EXPECT_TRUE(Cfg(dir).ends_with("sv_hostname \"Mine\"\n"));
  EXPECT_EQ(host_.GitHub().Count("/citizenfx/cfx-server-data/archive/refs/heads/master.zip"), 1);
  EXPECT_EQ(ReadAll(dir + "/start.bat"),
            "@echo off\r\ncd /d \"%~dp0server-data\"\r\n\"..\\server\\cfx-server.exe\" +exec "
            "server.cfg\r\n");
  EXPECT_EQ(log_.Milestones().front(), "Finding latest FiveM for GTAV Enhanced artifact...");
  EXPECT_TRUE(FXUsesEnhanced("FiveM", dir, ""));
}

TEST_F(FiveMInstallTest, RedMIsLegacyAndNamesItsGameOnce) {
  const std::string dir = Dir("redm");
  for (int i = 0; i < 2; ++i) {
    auto r = Install("redm", dir, 30120, true);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->server_type, "");
    EXPECT_EQ(r->game_version, "12345");
  }
  EXPECT_TRUE(Exists(dir + "/server/FXServer.exe"));
  const std::string cfg = Cfg(dir);
  EXPECT_TRUE(cfg.starts_with(std::string(kHeader) +
                              "endpoint_add_tcp \"0.0.0.0:30120\"\n"
                              "endpoint_add_udp \"0.0.0.0:30120\"\n\n# RedM / RDR3\n"
                              "set gamename rdr3\n\n# These resources"))
      << cfg;
  EXPECT_EQ(cfg.find("set gamename rdr3"), cfg.rfind("set gamename rdr3"));
  EXPECT_TRUE(cfg.ends_with("sv_licenseKey swapthis\n"));  // no key given
}

// A server.cfg kept from before that cannot be edited fails the install: the server would start
// on the default port, without the licence key it was given.
TEST_F(FiveMInstallTest, AServerCfgThatCannotBeEditedFailsTheInstall) {
  const std::string dir = Dir("kept-cfg");
  fs::create_directories(dir + "/server-data");
  // Larger than any configuration the installer edits.
  WriteAll(dir + "/server-data/server.cfg",
           "endpoint_add_tcp \"0.0.0.0:30120\"\nsv_licenseKey swapthis\n" +
               std::string(17 << 20, '#'));
  auto r = Install("fivem", dir, 30125, false, "cfxk_Abc-123");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("the port could not be written to server.cfg: "))
      << r.error().What();
  EXPECT_EQ(log_.Milestones().back(), "Creating server.cfg...");
}

TEST_F(FiveMInstallTest, KeyThatCouldAddConfigLinesIsRefusedBeforeAnything) {
  const std::string dir = Dir("bad-key");
  for (const char* key : {"abc\nrcon_password x", "abc def", "k\"ey"}) {
    auto r = Install("fivem", dir, 30120, false, key);
    ASSERT_FALSE(r) << key;
    EXPECT_NE(r.error().What().find("Cfx.re server key"), std::string::npos);
  }
  EXPECT_TRUE(Listing(dir).empty());
  EXPECT_EQ(host_.CfxDocs().Count("/docs/server-download/"), 0);
}

TEST_F(FiveMInstallTest, UnreachablePageAndForeignArtifact) {
  host_.CfxDocs().Route("GET /docs/server-download/", kv::testing::FakeResponse{.status = 503});
  auto r = Install("fivem", Dir("a"), 30120, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("could not reach the Cfx.re download page: "))
      << r.error().What();
  // An artifact on another host is never downloaded.
  host_.SetCfxPage(Json{{"props",
                         {{"pageProps",
                           {{"legacy",
                             {{"recommended",
                               {{"windows", Json::array({ArtifactEntry(
                                                "server.7z", "build 5",
                                                host_.GitHub().URL() + "/a/server.7z")})}}}}}}}}}}
                       .dump());
  r = Install("fivem", Dir("b"), 30120, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("could not find the Cfx.re artifact"));
  EXPECT_EQ(host_.GitHub().Count("/a/server.7z"), 0);
}

TEST_F(FiveMInstallTest, EnhancedDetection) {
  const std::string dir = Dir("detect");
  struct Case {
    std::string slug, type;
    std::string file;  // made under the folder
    bool want;
  };
  const Case cases[] = {
      {"fivem", "Enhanced", "", true},
      {"fivem", " enhanced ", "", true},
      {"redm", "Enhanced", "", false},
      {"fivem", "Legacy", "", false},
      {"fivem", "", "server/cfx-server.exe", true},
      {"fivem", "", "server/alpine/opt/cfx-server/cfx-server", true},
      {"fivem", "", "server/FXServer.exe", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!c.file.empty()) {
      fs::create_directories(fs::path(dir + "/" + c.file).parent_path());
      WriteAll(dir + "/" + c.file, "x");
    }
    EXPECT_EQ(FXUsesEnhanced(c.slug, dir, c.type), c.want) << c.slug << c.type << c.file;
  }
  fs::create_directories(dir + "/server/cfx-server.exe/x");
  fs::remove_all(dir + "/server/alpine");
  EXPECT_FALSE(FXIsEnhancedInstall(dir));  // a folder of that name is not the program
  EXPECT_FALSE(FXIsEnhancedInstall("  "));
}

}  // namespace
}  // namespace kv::install
