#include "install/terraria.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "games/catalogue.h"
#include "install_fixture.h"
#include "platform/spawn.h"
#include "support/archive_writer.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::ArchiveEntry;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

constexpr char kServerName[] = "terraria-server-1449.zip";
constexpr char kFallbackPath[] = "/tModLoader/tModLoader/releases/latest/download/tModLoader.zip";

// The install lays out this system's server from the package and the start script it runs.
constexpr bool kOnWindows = games::ThisSystem() == games::System::kWindows;
constexpr const char* kOS = kOnWindows ? "Windows" : "Linux";
constexpr const char* kScript = kOnWindows ? "start.bat" : "start.sh";
const std::string kExe(games::ProgramOf("terraria").On(games::ThisSystem()));

class TerrariaTest : public testing::InstallTest {
 protected:
  TerrariaTest() : in_(Hosts()) {
    Publish({kServerName, "terraria-server-1448.zip"},
            ServerZip("#port=7777\n#maxplayers=8\nworldpath=Worlds\n"));
    github_api_.Route("/repos/tModLoader/tModLoader/releases/latest",
                      FakeResponse::Json(Release(github_.URL() + "/dl/v2025.1/tModLoader.zip")));
    github_.Route("/dl/v2025.1/tModLoader.zip", FakeResponse{.body = TModLoaderZip("release")});
    github_.Route(kFallbackPath, FakeResponse{.body = TModLoaderZip("fallback")});
  }

  Settings Hosts() {
    Settings s;
    s.terraria_url = terraria_.URL();
    s.github_api_url = github_api_.URL();
    s.github_url = github_.URL();
    return s;
  }

  std::string Zip(const std::string& name, const std::vector<ArchiveEntry>& entries) {
    const std::string path = Dir(name);
    kv::testing::WriteArchive(path, kv::testing::ArchiveFormat::kZip, entries);
    return ReadAll(path);
  }

  // A dedicated-server archive laid out as published: one folder per platform, each with its
  // server and the same serverconfig.txt (the zip keeps no executable bit: the install sets it).
  std::string ServerZip(const std::string& config, bool with_this_system = true) {
    std::vector<ArchiveEntry> e = {
        {.name = "1449/Mac/Terraria Server.app/Contents/Info.plist", .data = "plist"},
    };
    if (with_this_system || kOnWindows) {
      e.push_back({.name = "1449/Linux/TerrariaServer.bin.x86_64", .data = "ELF", .perm = 0644});
      e.push_back({.name = "1449/Linux/serverconfig.txt", .data = config});
      e.push_back({.name = "1449/Linux/lib64/libSDL2-2.0.so.0", .data = "ELF lib"});
    }
    if (with_this_system || !kOnWindows) {
      e.push_back({.name = "1449/Windows/TerrariaServer.exe", .data = "MZ terraria"});
      e.push_back({.name = "1449/Windows/serverconfig.txt", .data = config});
      e.push_back({.name = "1449/Windows/Content/Fonts/Item.xnb", .data = "font"});
    }
    return Zip("server.zip", e);
  }

  std::string TModLoaderZip(const std::string& label) {
    return Zip("tml.zip", {{.name = "tModLoader.dll", .data = "tml " + label},
                           {.name = "LaunchUtils/ScriptCaller.sh", .data = "#!/bin/bash\n"}});
  }

  static Json Release(const std::string& url) {
    return {
        {"tag_name", "v2025.1"},
        {"assets", Json::array({{{"name", "tModLoader.Source.zip"}, {"browser_download_url", "x"}},
                                {{"name", "TMODLOADER.ZIP"}, {"browser_download_url", url}}})}};
  }

  void Publish(const Json& names, const std::string& zip) {
    terraria_.Route("/api/get/dedicated-servers-names", FakeResponse::Json(names));
    for (const auto& n : names) {
      terraria_.Route("/api/download/pc-dedicated-server/" + n.get<std::string>(),
                      FakeResponse{.body = zip});
    }
  }

  kv::Result<InstallResult> Install(const std::string& dir, int port = 7777) {
    Options o;
    o.game.slug = "Terraria";
    o.game.name = "Terraria";
    o.path = dir;
    o.port = port;
    log_.entries.clear();
    return in_.Install(Context::Background(), log_.Fn(), o);
  }

  FakeHttpServer terraria_, github_api_, github_;
  Installer in_;
  testing::ProgressLog log_;
};

TEST_F(TerrariaTest, InstallsThisSystemsServerAndTModLoaderSideBySide) {
  const std::string dir = Dir("terraria");
  auto r = Install(dir, 7780);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->game_version, "1449");
  EXPECT_EQ(r->server_type, "Terraria");
  const std::vector<std::string> windows = {
      "Content",          "Content/Fonts",      "Content/Fonts/Item.xnb", "LaunchUtils",
      "LaunchUtils/ScriptCaller.sh", "Mods", "Mods/enabled.json", "TerrariaServer.exe",
      "serverconfig.txt", "start.bat",          "tModLoader.dll"};
  const std::vector<std::string> linux = {"LaunchUtils",
                                          "LaunchUtils/ScriptCaller.sh",
                                          "Mods",
                                          "Mods/enabled.json",
                                          "TerrariaServer.bin.x86_64",
                                          "lib64",
                                          "lib64/libSDL2-2.0.so.0",
                                          "serverconfig.txt",
                                          "start.sh",
                                          "tModLoader.dll"};
  EXPECT_EQ(Listing(dir), kOnWindows ? windows : linux);
  EXPECT_EQ(ReadAll(dir + "/serverconfig.txt"), "port=7780\n#maxplayers=8\nworldpath=Worlds\n");
  EXPECT_EQ(ReadAll(dir + "/tModLoader.dll"), "tml release");
  EXPECT_EQ(ReadAll(dir + "/Mods/enabled.json"), "[]\n");
  EXPECT_EQ(ReadAll(dir + "/" + kScript), kOnWindows ? detail::buildTerrariaStartBat(7780)
                                                     : detail::buildTerrariaStartSh(7780));
  if (!kOnWindows) {
    EXPECT_EQ(fs::status(dir + "/" + kExe).permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
  }
  EXPECT_EQ(terraria_.Count("/api/download/pc-dedicated-server/terraria-server-1449.zip"), 1);
  EXPECT_EQ(github_.Count(kFallbackPath), 0);
  for (const auto& req : terraria_.Requests()) {
    EXPECT_EQ(req.Header("User-Agent"), "kestrovago/2.0.0.0");
  }
  EXPECT_EQ(log_.Milestones(),
            (std::vector<std::string>{"Finding the latest Terraria server build...",
                                      "Downloading terraria-server-1449.zip...", "Extracting...",
                                      "Downloading tModLoader...", "Extracting tModLoader...",
                                      "Creating start scripts...", "Terraria server ready."}));
  EXPECT_EQ(log_.entries.back().first, 1.0);
}

// The default server folder lies beneath the user's home, whose name is often beyond ASCII.
TEST_F(TerrariaTest, InstallsIntoAFolderNamedBeyondASCII) {
  const std::string dir = Dir("Jos\xc3\xa9/Kestrova Servers/Terraria");
  auto r = Install(dir);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(ReadAll(testing::InFolder(dir, kExe)), kOnWindows ? "MZ terraria" : "ELF");
  EXPECT_FALSE(Exists(testing::InFolder(dir, ".terraria-dl")));
}

TEST_F(TerrariaTest, PortTurnsTheDefaultIntoAnActiveSetting) {
  struct Case {
    std::string config;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {"#port=7777\nmotd=hi\n", 7777, "port=7777\nmotd=hi\n"},
      {"#port=7777\nmotd=hi\n", 7780, "port=7780\nmotd=hi\n"},
      {"port=7777\n", 7780, "port=7780\n"},
      {"maxplayers=8\n#port=8888\n", 7780, "maxplayers=8\n#port=8888\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + " on " + std::to_string(c.port));
    Publish({kServerName}, ServerZip(c.config));
    const std::string dir = Dir("port" + std::to_string(n++));
    ASSERT_TRUE(Install(dir, c.port));
    EXPECT_EQ(ReadAll(dir + "/serverconfig.txt"), c.want);
  }
}

TEST_F(TerrariaTest, ReinstallKeepsTheEnabledModList) {
  const std::string dir = Dir("mods");
  ASSERT_TRUE(Install(dir));
  WriteAll(dir + "/Mods/enabled.json", "[\"CalamityMod\"]");
  ASSERT_TRUE(Install(dir));
  EXPECT_EQ(ReadAll(dir + "/Mods/enabled.json"), "[\"CalamityMod\"]");
}

TEST_F(TerrariaTest, ArchiveWithoutThisSystemsServerFailsAndLeavesNoScratchFolder) {
  Publish({kServerName}, ServerZip("", false));
  const std::string dir = Dir("nowin");
  auto r = Install(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            std::string("couldn't find the ") + kOS + " server in the Terraria download");
  EXPECT_FALSE(Exists(dir + "/.terraria-dl"));
  EXPECT_TRUE(Listing(dir).empty());
  EXPECT_EQ(github_api_.Requests().size(), 0u);
}

TEST_F(TerrariaTest, FindsThisSystemsFolderInAnyCase) {
  Publish({kServerName}, Zip("lower.zip", {{.name = "1449/" + base::ToLower(kOS) + "/" + kExe,
                                             .data = "lower"}}));
  const std::string dir = Dir("lower");
  ASSERT_TRUE(Install(dir));
  EXPECT_EQ(ReadAll(dir + "/" + kExe), "lower");
}

TEST_F(TerrariaTest, UnusableBuildListsFailBeforeAnyDownload) {
  struct Case {
    std::string name;
    FakeResponse reply;
    std::string error;
  };
  const Case cases[] = {
      {"empty list", FakeResponse::Json(Json::array()), "no Terraria server builds returned"},
      {"name leaving the scratch folder", FakeResponse::Json(Json::array({"../../start.bat"})),
       "unexpected Terraria server build name \"../../start.bat\""},
      {"name that is a folder step", FakeResponse::Json(Json::array({".."})),
       "unexpected Terraria server build name \"..\""},
      {"not a list", FakeResponse::Json(Json::object()),
       "decode Terraria server builds: not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terraria_.ClearRequests();
    terraria_.Route("/api/get/dedicated-servers-names", c.reply);
    auto r = Install(Dir("bad"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    EXPECT_EQ(terraria_.Requests().size(), 1u);
    EXPECT_FALSE(Exists(Dir("bad/.terraria-dl")));
  }
}

TEST_F(TerrariaTest, TModLoaderFallsBackToTheFixedLatestReleaseAddress) {
  struct Case {
    std::string name;
    FakeResponse reply;
  };
  const Case cases[] = {
      {"release lookup fails", FakeResponse{.status = 500, .body = "down"}},
      {"no tModLoader.zip asset",
       FakeResponse::Json({{"assets", Json::array({{{"name", "tModLoader.Source.zip"},
                                                    {"browser_download_url", "x"}}})}})},
      {"not a release", FakeResponse{.body = "<html>rate limited</html>"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    github_api_.Route("/repos/tModLoader/tModLoader/releases/latest", c.reply);
    const std::string dir = Dir("fallback" + std::to_string(n++));
    auto r = Install(dir);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(ReadAll(dir + "/tModLoader.dll"), "tml fallback");
  }
  EXPECT_EQ(github_.Count(kFallbackPath), 3);
}

TEST_F(TerrariaTest, FailedTModLoaderDownloadEndsTheInstallKeepingTheServer) {
  github_.Route("/dl/v2025.1/tModLoader.zip", FakeResponse{.status = 404});
  const std::string dir = Dir("notml");
  auto r = Install(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "download returned 404 Not Found");
  EXPECT_TRUE(Exists(dir + "/" + kExe));
  EXPECT_FALSE(Exists(dir + "/" + kScript));
  EXPECT_FALSE(Exists(dir + "/.terraria-dl"));
}

TEST(TerrariaStartBatTest, ChoosesTheFirstRunnerThatExists) {
  const std::string bat = detail::buildTerrariaStartBat(7780);
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = bat.find("\r\n", from)) != std::string::npos; from = at + 2) {
    lines.push_back(bat.substr(from, at - from));
  }
  EXPECT_EQ(from, bat.size()) << "every line ends in CR LF";
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  auto at = [&](const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    EXPECT_NE(it, lines.end()) << "missing: " << line;
    return it - lines.begin();
  };
  const std::string args =
      "-server -config serverconfig.txt -port 7780 -autocreate 1 -world "
      "\"%~dp0Worlds\\Kestrova.wld\" -worldname \"Kestrova\" -nosteam -savedirectory \"%~dp0.\" "
      "-modpath \"%~dp0Mods\"";
  EXPECT_EQ(at("@echo off"), 0);
  EXPECT_EQ(at("cd /d \"%~dp0\""), 1);
  // tModLoader wins over the vanilla server; a folder with neither says so and ends with 1.
  EXPECT_LT(at("if exist \"tModLoader.dll\" goto tmodloader"),
            at("if not exist \"TerrariaServer.exe\" goto missing"));
  EXPECT_EQ(at("echo TerrariaServer.exe/tModLoader.dll is missing. Reinstall from Kestrova.") + 1,
            at("exit /b 1"));
  at("TerrariaServer.exe -config serverconfig.txt -port 7780 -autocreate 1 -world "
     "\"%~dp0Worlds\\Kestrova.wld\" -worldname \"Kestrova\"");
  at("if not exist \"Mods\\enabled.json\" echo []>\"Mods\\enabled.json\"");
  // Bundled runtime, then the launch utilities, then dotnet from the path.
  const auto bundled = at("if exist \"dotnet\\dotnet.exe\" goto tml_bundled");
  const auto busybox =
      at("if exist \"LaunchUtils\\busybox64.exe\" if exist \"LaunchUtils\\ScriptCaller.sh\" goto "
         "tml_busybox");
  const auto on_path = at("dotnet tModLoader.dll " + args);
  EXPECT_LT(bundled, busybox);
  EXPECT_EQ(busybox + 1, on_path);
  EXPECT_EQ(at(":tml_bundled") + 1, at("set DOTNET_ROLL_FORWARD=Disable"));
  EXPECT_EQ(at("set DOTNET_ROLL_FORWARD=Disable") + 1,
            at("\"dotnet\\dotnet.exe\" tModLoader.dll " + args));
  EXPECT_EQ(at(":tml_busybox") + 1,
            at("LaunchUtils\\busybox64.exe bash ./LaunchUtils/ScriptCaller.sh -server -config "
               "serverconfig.txt -port 7780 -autocreate 1 -world \"Worlds/Kestrova.wld\" "
               "-worldname \"Kestrova\" -nosteam -savedirectory \".\" -modpath \"Mods\""));
  // The server's input stays open: a pause would never return.
  EXPECT_EQ(bat.find("pause"), std::string::npos);

  EXPECT_NE(detail::buildTerrariaStartBat(0).find("-port 7777 "), std::string::npos);
  EXPECT_NE(detail::buildTerrariaStartBat(-5).find("-port 7777 "), std::string::npos);
}

}  // namespace
}  // namespace kv::install

namespace kv::install {
namespace {

// The Linux start script run by bash in a folder of stand-ins that print what they were given:
// tModLoader's bundled runtime, then its launch utilities, then dotnet from the PATH, else the
// vanilla server; a folder with neither says so.
TEST(TerrariaStartShTest, RunsTheFirstRunnerThatExists) {
  if (kOnWindows) GTEST_SKIP() << "start.sh is the Linux script";
  kv::testing::TempConfig tmp;
  struct Case {
    std::string name;
    std::vector<std::string> files;  // made as stand-ins printing their name and arguments
    std::string want;                // the first line printed
  };
  const std::string tml =
      " tModLoader.dll -server -config serverconfig.txt -port 7781 -autocreate 1 -world "
      "{dir}/Worlds/Kestrova.wld -worldname Kestrova -nosteam -savedirectory {dir} -modpath "
      "{dir}/Mods";
  const Case cases[] = {
      {"vanilla", {"TerrariaServer.bin.x86_64"},
       "TerrariaServer.bin.x86_64 -config serverconfig.txt -port 7781 -autocreate 1 -world "
       "{dir}/Worlds/Kestrova.wld -worldname Kestrova"},
      {"bundled runtime",
       {"TerrariaServer.bin.x86_64", "tModLoader.dll", "dotnet/dotnet", "LaunchUtils/ScriptCaller.sh"},
       "dotnet/dotnet Disable" + tml},
      {"launch utilities", {"tModLoader.dll", "LaunchUtils/ScriptCaller.sh"},
       "LaunchUtils/ScriptCaller.sh" + tml.substr(std::string(" tModLoader.dll").size())},
      {"dotnet on the path", {"tModLoader.dll", "bin/dotnet"}, "bin/dotnet" + tml},
      {"nothing", {}, "TerrariaServer.bin.x86_64/tModLoader.dll is missing. Reinstall from Kestrova."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.ConfigDir() + "/t" + std::to_string(n++);
    fs::create_directories(dir);
    kv::testing::WriteAll(dir + "/start.sh", detail::buildTerrariaStartSh(7781));
    for (const auto& f : c.files) {
      fs::create_directories(fs::path(dir + "/" + f).parent_path());
      kv::testing::WriteAll(
          dir + "/" + f,
          f == "tModLoader.dll"
              ? std::string("dll")
              : "#!/bin/bash\necho \"" + f + (f == "dotnet/dotnet" ? " $DOTNET_ROLL_FORWARD" : "") +
                    " $*\"\n");
      fs::permissions(dir + "/" + f, fs::perms::owner_all);
    }
    platform::Command cmd{.program = "/bin/bash", .args = {dir + "/start.sh"}};
    cmd.env = std::vector<std::string>{"PATH=" + dir + "/bin:/usr/bin:/bin"};
    auto out = platform::RunCaptured(cmd, std::chrono::seconds(20));
    std::string want = c.want;
    for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir);
    ASSERT_TRUE(out.has_value()) << out.error().What();
    EXPECT_EQ(out->substr(0, out->find('\n')), want);
    EXPECT_TRUE(fs::is_directory(dir + "/Worlds"));
    const bool tml = std::find(c.files.begin(), c.files.end(), "tModLoader.dll") != c.files.end();
    EXPECT_EQ(fs::exists(dir + "/Mods/enabled.json"), tml);
  }
}

}  // namespace
}  // namespace kv::install
