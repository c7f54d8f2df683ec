#include "install/detail/minecraft.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "install/install.h"
#include "install/startscript.h"
#include "install_fixture.h"
#include "local/java.h"
#include "local/manager.h"
#include "platform/file_modes.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/script.h"
#include "platform/spawn.h"
#include "support/build_paths.h"
#include "support/temp_config.h"
#include "support/windows/stand_ins.h"
#include "support/wait.h"

namespace kv::install {
namespace {

using kv::testing::ScopedEnv;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::FakeDownloadHost;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using Milestones = std::vector<std::pair<double, std::string>>;

const std::string kEula =
    "#By changing the setting below to TRUE you are indicating your agreement to our EULA "
    "(https://aka.ms/MinecraftEULA).\neula=true\n";

std::string properties(int port) {
  return "#Minecraft server properties (Kestrova defaults)\n"
         "server-port=" +
         std::to_string(port) +
         "\n"
         "query.port=" +
         std::to_string(port) +
         "\n"
         "enable-rcon=false\n"
         "rcon.port=25575\n"
         "rcon.password=\n"
         "gamemode=survival\n"
         "difficulty=easy\n"
         "level-name=world\n"
         "motd=A Minecraft Kestrova Server\n"
         "max-players=20\n"
         "online-mode=true\n"
         "view-distance=10\n"
         "simulation-distance=10\n"
         "allow-flight=false\n"
         "white-list=false\n"
         "spawn-protection=16\n";
}

std::string startBat(const std::string& jar) {
  return "@echo off\r\njava -Xmx2G -Xms1G -jar \"" + jar + "\" nogui\r\n";
}

std::string startSh(const std::string& jar) {
  return "#!/bin/bash\n"
         "if [ -n \"$SNAP_USER_COMMON\" ]; then\n"
         "  mkdir -p \"$SNAP_USER_COMMON/tmp\"\n"
         "  export TMPDIR=\"$SNAP_USER_COMMON/tmp\"\n"
         "fi\n"
         "JAVA_BIN=\"\"\n"
         "if [ -n \"$JAVA_HOME\" ] && [ -x \"$JAVA_HOME/bin/java\" ]; then\n"
         "  JAVA_BIN=\"$JAVA_HOME/bin/java\"\n"
         "elif command -v java >/dev/null 2>&1; then\n"
         "  JAVA_BIN=\"$(command -v java)\"\n"
         "elif [ -x /usr/bin/java ]; then\n"
         "  JAVA_BIN=\"/usr/bin/java\"\n"
         "fi\n"
         "if [ -z \"$JAVA_BIN\" ]; then\n"
         "  echo \"Java was not found. Install Java and retry.\"\n"
         "  exit 127\n"
         "fi\n"
         "exec \"$JAVA_BIN\" -Xmx2G -Xms1G -jar \"" +
         jar + "\" nogui\n";
}

#ifndef _WIN32
int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 0777);
}
#endif

class MinecraftTest : public testing::InstallTest {
 protected:
  kv::Result<InstallResult> InstallMc(const std::string& loader, const std::string& version,
                                      int port = 25570) {
    Options o;
    o.name = "Survival";
    o.game.slug = "minecraft";
    o.game.name = "Minecraft";
    o.path = dir_;
    o.port = port;
    o.minecraft_loader = loader;
    o.minecraft_version = version;
    return installer_.Install(Context::Background(), log_.Fn(), o);
  }
  Milestones MilestonesWithFractions() const {
    Milestones out;
    for (const auto& e : log_.entries) {
      if (!e.second.starts_with("Downloading... ")) out.push_back(e);
    }
    return out;
  }
  // Every download report lies in [from, to], rises, and the last one reaches `to`.
  void ExpectDownloadProgress(double from, double to) const {
    auto downloads = log_.Downloads();
    ASSERT_GE(downloads.size(), 2u);
    double last = from;
    for (const auto& [f, m] : downloads) {
      EXPECT_GE(f, from);
      EXPECT_LE(f, to);
      EXPECT_GE(f, last);
      last = f;
    }
    EXPECT_DOUBLE_EQ(downloads.back().first, to);
    EXPECT_EQ(downloads.front().second, "Downloading... 0MB");
    EXPECT_EQ(downloads.back().second, "Downloading... 1MB");
  }
  std::string In(const std::string& name) const { return dir_ + "/" + name; }

  FakeDownloadHost host_;
  Installer installer_{testing::HostSettings(host_)};
  testing::ProgressLog log_;
  std::string dir_ = Dir("servers/survival");
};

TEST_F(MinecraftTest, PaperServerFromTheFakeHost) {
  auto r = InstallMc(" Paper ", "LATEST");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->game_version, "1.21.4");
  EXPECT_EQ(r->server_type, "PaperMC");
  EXPECT_FALSE(r->modpack.has_value());

  const std::string jar = "paper-1.21.4-232.jar";  // first STABLE build
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"eula.txt", jar, "server.properties",
                                                     "start.bat", "start.sh"}));
  EXPECT_EQ(ReadAll(In(jar)), FakeDownloadHost::JarBytes("paper-1.21.4-232"));
  EXPECT_EQ(ReadAll(In("eula.txt")), kEula);
  EXPECT_EQ(ReadAll(In("server.properties")), properties(25570));
  EXPECT_EQ(ReadAll(In("start.bat")), startBat(jar));
  EXPECT_EQ(ReadAll(In("start.sh")), startSh(jar));
#ifndef _WIN32
  EXPECT_EQ(modeOf(In("start.sh")), 0755 & ~Umask());
  EXPECT_EQ(modeOf(In("start.bat")), 0644 & ~Umask());
  EXPECT_EQ(modeOf(In("eula.txt")), 0644 & ~Umask());
#endif

  EXPECT_EQ(MilestonesWithFractions(), (Milestones{
                                           {0.05, "Fetching Paper versions..."},
                                           {0.1, "Fetching Paper builds for 1.21.4..."},
                                           {0.2, "Downloading Paper 1.21.4 build 232..."},
                                           {0.8, "Accepting Minecraft EULA..."},
                                           {0.85, "Creating server.properties..."},
                                           {0.9, "Creating start scripts..."},
                                           {1, "Minecraft 1.21.4 server ready."},
                                       }));
  ExpectDownloadProgress(0.2, 0.75);

  std::vector<std::string> paths;
  for (const auto& req : host_.Paper().Requests()) {
    paths.push_back(req.path);
    EXPECT_EQ(req.Header("User-Agent"), "kestrovago/2.0.0.0");
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/v3/projects/paper",
                                             "/v3/projects/paper/versions/1.21.4/builds",
                                             "/v1/objects/" + jar}));
  EXPECT_EQ(host_.Mojang().Requests().size(), 0u);

  // The runtime finds the command and its heap size where the settings screens look: in the
  // script this system runs.
#ifdef _WIN32
  EXPECT_EQ(ReadStartCommand(dir_), "java -Xmx2G -Xms1G -jar \"" + jar + "\" nogui");
#else
  EXPECT_EQ(ReadStartCommand(dir_), "\"$JAVA_BIN\" -Xmx2G -Xms1G -jar \"" + jar + "\" nogui");
#endif
}

// The Windows layout run for real: start.bat, run through cmd.exe as the runtime runs it, from a
// folder whose name cmd.exe could misread (%, &, beyond ASCII), starts the java.exe found on PATH
// in that folder with the heap the settings chose.
TEST_F(MinecraftTest, TheStartBatchRunsTheJavaOnThePathThroughCmd) {
#ifndef _WIN32
  GTEST_SKIP()
      << "start.bat runs through cmd.exe on Windows; start.sh runs in MinecraftRuntimeTest";
#else
  dir_ = Dir("servers/100% Vanilla & Zoë");
  ASSERT_TRUE(InstallMc("paper", "1.21.4").has_value());
  ASSERT_TRUE(ApplyMemory(dir_, "3g"));
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self) << self.error().What();
  const fs::path bin = platform::PathFromUTF8(Dir("bin"));
  fs::create_directories(bin);
  fs::copy_file(platform::PathFromUTF8(*self).parent_path() / "fake_program.exe", bin / "java.exe");
  const char* path = std::getenv("PATH");
  ScopedEnv env("PATH", platform::UTF8Of(bin) + ";" + (path ? path : ""));
  auto cmd = platform::ScriptCommand(In("start.bat"), dir_);
  ASSERT_TRUE(cmd) << cmd.error().What();
  auto out = platform::RunCaptured(*cmd, 60s);
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(*out, "java stand-in ran\r\n");
  auto lines = base::Split(ReadAll(In("invocation.txt")), '\n');
  ASSERT_EQ(lines.size(), 7u) << ReadAll(In("invocation.txt"));
  EXPECT_TRUE(fs::equivalent(platform::PathFromUTF8(lines[0]), platform::PathFromUTF8(dir_)))
      << lines[0];
  EXPECT_EQ(
      std::vector(lines.begin() + 1, lines.end()),
      (std::vector<std::string>{"-Xmx3G", "-Xms3G", "-jar", "paper-1.21.4-232.jar", "nogui", ""}));
#endif
}

TEST_F(MinecraftTest, ReinstallKeepsServerProperties) {
  ASSERT_TRUE(InstallMc("paper", "1.21.3").has_value());
  const std::string edited = "server-port=25570\nmotd=My own\nlevel-name=castle\n";
  WriteAll(In("server.properties"), edited);
  WriteAll(In("eula.txt"), "eula=false\n");

  for (const char* loader : {"paper", "vanilla", "purpur", "fabric"}) {
    auto r = InstallMc(loader, "1.21.4", 25599);
    ASSERT_TRUE(r.has_value()) << loader << ": " << r.error().What();
    EXPECT_EQ(ReadAll(In("server.properties")), edited) << loader;
    EXPECT_EQ(ReadAll(In("eula.txt")), kEula) << loader;
  }
  EXPECT_EQ(ReadAll(In("start.sh")), startSh("fabric-server-launch.jar"));
}

TEST_F(MinecraftTest, FabricServerFromTheFakeHost) {
  auto r = InstallMc("fabric", "");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->game_version, "1.21.4");  // the manifest's latest release
  EXPECT_EQ(r->server_type, "Fabric");

  const std::string jar = "fabric-server-launch.jar";
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"eula.txt", jar, "server.properties",
                                                     "start.bat", "start.sh"}));
  // The first stable loader and installer builds.
  EXPECT_EQ(ReadAll(In(jar)), FakeDownloadHost::JarBytes("fabric-1.21.4-0.16.10-1.0.1"));
  EXPECT_EQ(ReadAll(In("eula.txt")), kEula);
  EXPECT_EQ(ReadAll(In("server.properties")), properties(25570));
  EXPECT_EQ(ReadAll(In("start.bat")), startBat(jar));
  EXPECT_EQ(ReadAll(In("start.sh")), startSh(jar));

  EXPECT_EQ(MilestonesWithFractions(), (Milestones{
                                           {0.1, "Resolving Fabric loader..."},
                                           {0.2, "Downloading Fabric server launcher..."},
                                           {0.8, "Accepting Minecraft EULA..."},
                                           {0.85, "Creating server.properties..."},
                                           {0.9, "Creating start scripts..."},
                                           {1, "Minecraft 1.21.4 server ready."},
                                       }));
  ExpectDownloadProgress(0.2, 0.75);

  std::vector<std::string> paths;
  for (const auto& req : host_.Fabric().Requests()) paths.push_back(req.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/v2/versions/loader", "/v2/versions/installer",
                                      "/v2/versions/loader/1.21.4/0.16.10/1.0.1/server/jar"}));
  EXPECT_EQ(host_.Mojang().Count("/mc/game/version_manifest_v2.json"), 1);
}

TEST_F(MinecraftTest, VanillaAndPurpur) {
  auto r = InstallMc("", "1.20.1");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->game_version, "1.20.1");
  EXPECT_EQ(r->server_type, "Vanilla");
  EXPECT_EQ(ReadAll(In("server.jar")), FakeDownloadHost::JarBytes("vanilla-1.20.1"));
  EXPECT_EQ(ReadAll(In("start.sh")), startSh("server.jar"));
  EXPECT_EQ(MilestonesWithFractions(), (Milestones{
                                           {0.05, "Fetching Mojang version manifest..."},
                                           {0.15, "Resolving Minecraft 1.20.1..."},
                                           {0.2, "Downloading vanilla server.jar..."},
                                           {0.8, "Accepting Minecraft EULA..."},
                                           {0.85, "Creating server.properties..."},
                                           {0.9, "Creating start scripts..."},
                                           {1, "Minecraft 1.20.1 server ready."},
                                       }));
  ExpectDownloadProgress(0.2, 0.75);

  log_.entries.clear();
  r = InstallMc("PURPUR", "latest");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->game_version, "1.21.4");
  EXPECT_EQ(r->server_type, "Purpur");
  EXPECT_EQ(ReadAll(In("purpur.jar")), FakeDownloadHost::JarBytes("purpur-1.21.4-2400"));
  EXPECT_EQ(ReadAll(In("start.bat")), startBat("purpur.jar"));
  EXPECT_EQ(MilestonesWithFractions(), (Milestones{
                                           {0.05, "Fetching Purpur versions..."},
                                           {0.1, "Fetching Purpur build for 1.21.4..."},
                                           {0.2, "Downloading Purpur 1.21.4 (build 2400)..."},
                                           {0.8, "Accepting Minecraft EULA..."},
                                           {0.85, "Creating server.properties..."},
                                           {0.9, "Creating start scripts..."},
                                           {1, "Minecraft 1.21.4 server ready."},
                                       }));
  ExpectDownloadProgress(0.2, 0.8);
}

TEST_F(MinecraftTest, UnknownVanillaVersionFailsBeforeAnyDownload) {
  auto r = InstallMc("vanilla", " 9.9 ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "minecraft version \"9.9\" not found");
  EXPECT_EQ(host_.Mojang().Requests().size(), 1u);
  EXPECT_TRUE(Listing(dir_).empty());
}

TEST_F(MinecraftTest, UnknownLoader) {
  auto r = InstallMc("quilt", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "minecraft loader \"quilt\" is not implemented in the CLI yet");
}

TEST_F(MinecraftTest, PaperBuildChoice) {
  // No STABLE build: the first build is taken.
  host_.Paper().Route("GET /v3/projects/paper/versions/{version}/builds", [this](net::Request&) {
    return FakeResponse::Json(base::Json::array(
        {{{"id", 9},
          {"channel", "beta"},
          {"downloads",
           {{"server:default",
             {{"name", "nested/dir/paper-beta.jar"},
              {"url", host_.Paper().URL() + "/v1/objects/paper-beta.jar"}}}}}},
         {{"id", 8}, {"channel", "alpha"}, {"downloads", base::Json::object()}}}));
  });
  auto r = InstallMc("paper", "1.21.4");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_TRUE(Exists(In("paper-beta.jar")));
  EXPECT_EQ(ReadAll(In("start.bat")), startBat("paper-beta.jar"));

  // A build without a name gets one made from the version and the build.
  host_.Paper().Route("GET /v3/projects/paper/versions/{version}/builds", [this](net::Request&) {
    return FakeResponse::Json(base::Json::array(
        {{{"id", 5},
          {"channel", "STABLE"},
          {"downloads",
           {{"server:default", {{"url", host_.Paper().URL() + "/v1/objects/any.jar"}}}}}}}));
  });
  r = InstallMc("paper", "1.21.4");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_TRUE(Exists(In("paper-1.21.4-5.jar")));

  // No server download at all.
  host_.Paper().Route(
      "GET /v3/projects/paper/versions/{version}/builds",
      FakeResponse::Json(base::Json::array(
          {{{"id", 5}, {"channel", "STABLE"}, {"downloads", base::Json::object()}}})));
  r = InstallMc("paper", "1.21.4");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "Paper server download not found");

  host_.Paper().Route("GET /v3/projects/paper/versions/{version}/builds",
                      FakeResponse::Json(base::Json::array()));
  r = InstallMc("paper", "1.19");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "no Paper builds for 1.19");
}

TEST_F(MinecraftTest, UnsafeJarNamesNeverReachAStartScript) {
  for (const char* name : {"paper\" & calc.exe & \".jar", "paper;rm -rf ~.jar", "paper.jar.exe",
                           "$(reboot).jar", "paper jar.jar"}) {
    host_.Paper().Route(
        "GET /v3/projects/paper/versions/{version}/builds", [this, name](net::Request&) {
          return FakeResponse::Json(base::Json::array(
              {{{"id", 1},
                {"channel", "STABLE"},
                {"downloads",
                 {{"server:default",
                   {{"name", name}, {"url", host_.Paper().URL() + "/v1/objects/x.jar"}}}}}}}));
        });
    auto r = InstallMc("paper", "1.21.4");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().What().starts_with("Paper server download has an unsafe file name: "))
        << r.error().What();
    EXPECT_TRUE(Listing(dir_).empty()) << name;
  }
  EXPECT_FALSE(detail::finalizeMinecraft(dir_, 25565, "1.21.4", "a\"b.jar", {}).has_value());
  EXPECT_TRUE(detail::safeJarName("paper-1.21.4+build.7_x.jar"));
}

TEST_F(MinecraftTest, VersionsGoIntoAddressesAsOneSegment) {
  // The fake host refuses encoded slashes itself; the address in the error shows the escaping.
  auto r = InstallMc("paper", "1.21/../../v2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "GET " + host_.Paper().URL() +
                                  "/v3/projects/paper/versions/1.21%2F..%2F..%2Fv2/builds "
                                  "returned 400 Bad Request");

  // The builds are read; the jar name the fake makes from this version is then refused.
  r = InstallMc("paper", "1.21 x?y#z");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(),
            "Paper server download has an unsafe file name: \"paper-1.21 x?y#z-232.jar\"");
  auto reqs = host_.Paper().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v3/projects/paper/versions/1.21%20x%3Fy%23z/builds");

  r = InstallMc("purpur", "1.21?x");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  reqs = host_.Purpur().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v2/purpur/1.21%3Fx");
  EXPECT_EQ(reqs[1].target, "/v2/purpur/1.21%3Fx/2400/download");
}

TEST_F(MinecraftTest, ServiceFailuresEndTheInstall) {
  host_.Fabric().Route("GET /v2/versions/loader", FakeResponse::Json(base::Json::array()));
  auto r = InstallMc("fabric", "1.21.4");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "no Fabric loaders returned");

  host_.Fabric().Route(
      "GET /v2/versions/loader",
      FakeResponse::Json(base::Json::array({{{"version", "0.1"}, {"stable", false}}})));
  host_.Fabric().Route("GET /v2/versions/installer", FakeResponse{500, "oops", {}});
  r = InstallMc("fabric", "1.21.4");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "GET " + host_.Fabric().URL() +
                                  "/v2/versions/installer returned 500 Internal Server Error");

  host_.Purpur().Route("GET /v2/purpur/{version}",
                       FakeResponse::Json({{"builds", {{"latest", ""}}}}));
  r = InstallMc("purpur", "1.21.4");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "no Purpur build for 1.21.4");

  host_.Mojang().Route("GET /v1/packages/{file}",
                       FakeResponse::Json({{"downloads", {{"client", {}}}}}));
  r = InstallMc("vanilla", "1.21.3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "no server jar for Minecraft 1.21.3");

  host_.Mojang().Route("GET /jars/{id}/server.jar", FakeResponse{404, "", {}});
  host_.Mojang().Route("GET /v1/packages/{file}", [this](net::Request&) {
    return FakeResponse::Json(
        {{"downloads", {{"server", {{"url", host_.Mojang().URL() + "/jars/x/server.jar"}}}}}});
  });
  r = InstallMc("vanilla", "1.21.3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "download returned 404 Not Found");
  EXPECT_FALSE(Exists(In("start.sh")));
}

TEST_F(MinecraftTest, VersionLists) {
  auto ctx = Context::Background();
  auto v = installer_.MinecraftVersions(ctx, "", false);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (std::vector<std::string>{"1.21.4", "1.21.3", "1.20.1"}));
  v = installer_.MinecraftVersions(ctx, "vanilla", true);
  EXPECT_EQ(*v, (std::vector<std::string>{"25w02a", "1.21.4", "1.21.3", "1.20.1"}));
  v = installer_.MinecraftVersions(ctx, " Paper ", true);
  EXPECT_EQ(*v, (std::vector<std::string>{"1.21.4", "1.21.3", "1.20.6", "1.20.1"}));
  v = installer_.MinecraftVersions(ctx, "fabric", false);
  EXPECT_EQ(*v, (std::vector<std::string>{"1.21.4", "1.21.3"}));
  v = installer_.MinecraftVersions(ctx, "fabric", true);
  EXPECT_EQ(*v, (std::vector<std::string>{"25w02a", "1.21.4", "1.21.3"}));
  v = installer_.MinecraftVersions(ctx, "purpur", false);
  EXPECT_EQ(*v, (std::vector<std::string>{"1.21.4", "1.21.3", "1.20.1"}));
  EXPECT_FALSE(installer_.MinecraftVersions(ctx, "forge", false).has_value());

  // Paper as a plain list, sorted newest first; the groups de-duplicated.
  host_.Paper().Route("GET /v3/projects/paper",
                      FakeResponse::Json({{"versions", {"1.9", "1.21.4-pre1", "1.10", "1.21.3"}}}));
  v = detail::paperVersions(installer_, ctx);
  EXPECT_EQ(*v, (std::vector<std::string>{"1.21.4-pre1", "1.21.3", "1.10", "1.9"}));
  host_.Paper().Route(
      "GET /v3/projects/paper",
      FakeResponse::Json(
          {{"versions",
            {{"1.20", {"1.20.1", "1.20"}}, {"1.21", {"1.21.4"}}, {"dup", {"1.21.4"}}}}}));
  v = detail::paperVersions(installer_, ctx);
  EXPECT_EQ(*v, (std::vector<std::string>{"1.21.4", "1.20.1", "1.20"}));
  host_.Paper().Route("GET /v3/projects/paper",
                      FakeResponse::Json({{"versions", base::Json::array()}}));
  EXPECT_FALSE(detail::paperVersions(installer_, ctx).has_value());

  // Fabric with nothing stable offers everything.
  host_.Fabric().Route(
      "GET /v2/versions/game",
      FakeResponse::Json(base::Json::array(
          {{{"version", "a"}, {"stable", false}}, {{"version", "b"}, {"stable", false}}})));
  v = installer_.MinecraftVersions(ctx, "fabric", false);
  EXPECT_EQ(*v, (std::vector<std::string>{"a", "b"}));
}

using kv::testing::WaitUntil;

bool consoleHas(local::Process& p, const std::string& line) {
  auto lines = p.Tail(0);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class MinecraftRuntimeTest : public MinecraftTest {
 protected:
  void SetUp() override {
    MinecraftTest::SetUp();
#ifdef _WIN32
    // A Java 21 runtime whose java.exe is the stand-in: it answers the version and settings
    // probes, records its arguments and then is the server's console.
    java_home_ = Dir("jdks/jdk-21.0.14+7");
    const fs::path bin = platform::PathFromUTF8(java_home_) / "bin";
    fs::create_directories(bin);
    fs::copy_file(platform::PathFromUTF8(kv::testing::WindowsStandIn("fake_program.exe")),
                  bin / "java.exe");
    WriteAll(testing::InFolder(java_home_, "release"), "JAVA_VERSION=\"21.0.14\"\n");
    // No other java anywhere: only the runtime's can answer start.bat's "java".
    const char* path = std::getenv("PATH");
    env_.Set("JAVA_HOME", java_home_);
    env_.Set("PATH", Dir("empty-bin") + ";" + (path ? path : ""));
#else
    // A Java 21 stand-in: answers the version probe, records its arguments, then behaves like
    // the fake game server.
    java_home_ = Dir("jdks/jdk-21.0.5+11");
    fs::create_directories(java_home_ + "/bin");
    // It answers the launch mitigation's properties probe as an unaffected runtime would.
    WriteAll(java_home_ + "/bin/java",
             std::string("#!/bin/sh\n"
                         "if [ \"$1\" = \"-version\" ]; then\n"
                         "  echo 'openjdk version \"21.0.5\"' >&2\n"
                         "  exit 0\n"
                         "fi\n"
                         "if [ \"$1\" = -XshowSettings:properties ]; then\n"
                         "  echo 'openjdk version \"21.0.5\"' >&2\n"
                         "  printf '    os.arch = amd64\\n    "
                         "java.runtime.version = 21.0.14+7\\n'\n"
                         "  exit 0\n"
                         "fi\n"
                         "printf '%s\\n' \"$@\" > java-args.txt\n"
                         "exec '") +
                 kv::testing::FakeGameServerPath() + "' --banner \"fake java in $(pwd)\"\n");
    EXPECT_TRUE(kv::platform::SetMode(java_home_ + "/bin/java", kv::platform::kExecutableMode));
    env_.Set("JAVA_HOME", java_home_);
    env_.Set("PATH", Dir("empty-bin") + ":/usr/bin:/bin");
#endif
  }
  // No Java search or download outside the test's own folders.
  std::shared_ptr<local::JavaRuntimes> Java() {
    return std::make_shared<local::JavaRuntimes>(
        local::JavaSettings{.adoptium_base_url = "http://127.0.0.1:9",
                            .corretto_base_url = "http://127.0.0.1:9",
                            .system_roots = std::vector<std::string>{},
                            .cache_root = Dir("java-cache")});
  }

  std::string java_home_;
  ScopedEnv env_;
};

TEST_F(MinecraftRuntimeTest, InstalledPaperServerStartsAndStopsThroughTheRuntime) {
  ASSERT_TRUE(InstallMc("paper", "1.21.4").has_value());
  local::Manager manager(local::Manager::Options{
      .stop_grace = 5s, .java = Java(), .store = std::make_shared<session::Store>()});
  auto p = manager.GetOrCreate(31, dir_, "minecraft", 25570);
  auto started = p->Start();
  ASSERT_TRUE(started) << started.error().What() << "\n" << ::testing::PrintToString(p->Tail(0));
#ifdef _WIN32
  // start.bat through cmd.exe in its job, its "java" the chosen runtime's java.exe.
  ASSERT_TRUE(WaitUntil([&] { return consoleHas(*p, "java stand-in ran"); }, 30s))
      << ::testing::PrintToString(p->Tail(0));
  auto ran = base::Split(ReadAll(In("invocation.txt")), '\n');
  ASSERT_EQ(ran.size(), 7u) << ReadAll(In("invocation.txt"));
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(platform::PathFromUTF8(ran[0]), platform::PathFromUTF8(dir_), ec))
      << ran[0];
  EXPECT_EQ(std::vector(ran.begin() + 1, ran.end()),
            (std::vector<std::string>{"-Xmx2G", "-Xms1G", "-jar", "paper-1.21.4-232.jar", "nogui",
                                      ""}));
#else
  ASSERT_TRUE(WaitUntil([&] { return consoleHas(*p, "fake java in " + dir_); }, 15s))
      << ::testing::PrintToString(p->Tail(0));
  EXPECT_EQ(ReadAll(In("java-args.txt")), "-Xmx2G\n-Xms1G\n-jar\npaper-1.21.4-232.jar\nnogui\n");
#endif
  ASSERT_TRUE(p->SendCommand("say hello"));
  EXPECT_TRUE(WaitUntil([&] { return consoleHas(*p, "echo: say hello"); }, 15s));

  ASSERT_TRUE(p->Stop());
  EXPECT_TRUE(WaitUntil([&] { return !p->IsRunning(); }, 15s));
  EXPECT_TRUE(consoleHas(*p, "stopping")) << ::testing::PrintToString(p->Tail(0));
}

TEST_F(MinecraftRuntimeTest, StartScriptRunsUnderBashWithAChangedHeap) {
#ifdef _WIN32
  GTEST_SKIP() << "start.sh under bash; start.bat with a changed heap runs in "
                  "TheStartBatchRunsTheJavaOnThePathThroughCmd";
#endif
  ASSERT_TRUE(InstallMc("fabric", "1.21.4").has_value());
  ASSERT_TRUE(ApplyMemory(dir_, "3g").has_value());
  auto cmd = *platform::ScriptCommand(In("start.sh"), dir_);
  auto child = platform::Spawn(cmd, platform::Stdio{.in = true, .out = true, .err_to_out = true});
  ASSERT_TRUE(child.has_value()) << child.error().What();
  auto in = (*child)->TakeStdin();
  auto out = (*child)->TakeStdout();
  ASSERT_TRUE(in->Write("stop\n"));
  in->Close();
  std::string text = testing::ReadToEnd(*out);
  EXPECT_EQ((*child)->WaitExit(), 0);
  (*child)->Release();
  EXPECT_TRUE(text.starts_with("fake java in " + dir_ + "\n")) << text;
  EXPECT_TRUE(text.ends_with("stopping\n")) << text;
  EXPECT_EQ(ReadAll(In("java-args.txt")),
            "-Xmx3G\n-Xms3G\n-jar\nfabric-server-launch.jar\nnogui\n");
}

}  // namespace
}  // namespace kv::install
