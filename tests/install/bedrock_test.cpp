#include "install/bedrock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include "install_fixture.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/script.h"
#include "platform/spawn.h"
#include "support/archive_writer.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::ArchiveEntry;
using kv::testing::FakeDownloadHost;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// This system's server program, as its release package names it.
const std::string kProgram(FakeDownloadHost::BedrockProgram());

// The stand-in server program of a release: it tells its version.
std::string programOf(const std::string& version) {
#ifdef _WIN32
  const std::string says = "bedrock " + version + "\n";
  // The stand-in program beside the test program, told what to say (support/windows).
  static const std::string stand_in = [] {
    auto self = platform::ExecutablePath();
    return self ? ReadAll(platform::UTF8Of(platform::PathFromUTF8(*self).parent_path() /
                                           "fake_program.exe"))
                : std::string();
  }();
  return stand_in + says + fmt::format("{:04x}", says.size()) + "KV-SAYS";
#else
  return "#!/bin/bash\necho \"bedrock " + version + "\"\n";
#endif
}

TEST(BedrockVersionTest, FormOrderAndPreserveList) {
  for (const char* v : {"1.21.50.07", "1.21.44", "0.0.0.0"}) EXPECT_TRUE(IsBedrockVersion(v)) << v;
  for (const char* v : {"", "1.21", "1.21.50.07.1", "1.21.50-beta", " 1.21.50", "v1.2.3"}) {
    EXPECT_FALSE(IsBedrockVersion(v)) << v;
  }
  EXPECT_TRUE(BedrockNewer("1.21.50.07", "1.21.44.01"));
  EXPECT_FALSE(BedrockNewer("1.21.44.01", "1.21.50.07"));
  EXPECT_FALSE(BedrockNewer("1.21.50.07", "1.21.50.7"));
  EXPECT_FALSE(BedrockNewer("9.9.9", ""));

  struct Case {
    std::string rel;
    bool kept;
  };
  const Case cases[] = {
      {"worlds/Bedrock level/level.dat", true},
      {"Worlds\\x\\db\\1.ldb", true},
      {"config/default/permissions.json", true},
      {"server.properties", true},
      {"SERVER.PROPERTIES", true},
      {".kestrova-bedrock-version", true},
      {"development_behavior_packs/p/m.json", true},
      {"allowlist.json", true},
      {"bedrock_server.exe", false},
      {"behavior_packs/vanilla/m.json", false},
      {"worlds.txt", false},
      {"configs/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::bedrockPreserve(c.rel), c.kept) << c.rel;
}

TEST(BedrockReleaseTest, FirstStableEntryOfTheSystemInTheArchiveForm) {
  const std::string base = "https://www.minecraft.net";
  auto doc = [](Json links) { return Json{{"result", {{"links", links}}}}; };
  auto r = detail::parseBedrockRelease(
      doc(Json::array(
          {{{"downloadType", "serverBedrockPreviewWindows"},
            {"downloadUrl",
             base + "/bedrockdedicatedserver/bin-win-preview/bedrock-server-1.22.0.1.zip"}},
           {{"downloadType", "serverBedrockWindows"},
            {"downloadUrl",
             "https://elsewhere.test/bedrockdedicatedserver/bin-win/bedrock-server-1.0.0.zip"}},
           {{"downloadType", "serverBedrockWindows"},
            {"downloadUrl",
             base + "/bedrockdedicatedserver/bin-win/bedrock-server-1.21.44.01.zip"}}})),
      true, base);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->version, "1.21.44.01");
  EXPECT_EQ(r->url, base + "/bedrockdedicatedserver/bin-win/bedrock-server-1.21.44.01.zip");
  for (const Json& bad :
       {Json::object(), doc(Json::array()),
        doc(Json::array(
            {{{"downloadType", "serverBedrockLinux"},
              {"downloadUrl",
               base + "/bedrockdedicatedserver/bin-linux/bedrock-server-1.2.3.zip"}}}))}) {
    auto f = detail::parseBedrockRelease(bad, true, base);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().What(),
              "the official Bedrock stable release is unavailable; try again later");
  }
  // The document lists every system's package; each system takes its own.
  auto both = doc(Json::array(
      {{{"downloadType", "serverBedrockWindows"},
        {"downloadUrl", base + "/bedrockdedicatedserver/bin-win/bedrock-server-1.21.44.01.zip"}},
       {{"downloadType", "serverBedrockLinux"},
        {"downloadUrl",
         base + "/bedrockdedicatedserver/bin-linux/bedrock-server-1.21.44.01.zip"}}}));
  for (bool windows : {true, false}) {
    auto r2 = detail::parseBedrockRelease(both, windows, base);
    ASSERT_TRUE(r2) << r2.error().What();
    EXPECT_EQ(r2->url, base + "/bedrockdedicatedserver/" + (windows ? "bin-win" : "bin-linux") +
                           "/bedrock-server-1.21.44.01.zip");
  }
}

class BedrockTest : public testing::InstallTest {
 protected:
  BedrockTest() : tmp_("TMPDIR", Dir("tmp")), in_(testing::HostSettings(host_)) {
    fs::create_directories(Dir("tmp"));
  }

  // A release archive as the package of this system holds it: its program (only this system's
  // one), stock packs and the default settings.
  std::string Zip(const std::string& version, std::vector<ArchiveEntry> extra = {}) {
    std::vector<ArchiveEntry> e = {
        {.name = kProgram, .data = programOf(version), .perm = 0755},
        {.name = "behavior_packs/vanilla/manifest.json", .data = "pack " + version},
        {.name = "config/default/permissions.json", .data = "stock permissions"},
        {.name = "server.properties", .data = "server-name=Dedicated Server\nserver-port=19132\n"},
        {.name = "allowlist.json", .data = "[]"},
    };
    e.insert(e.end(), extra.begin(), extra.end());
    std::string path = Dir("zip-" + version + ".zip");
    kv::testing::WriteArchive(path, kv::testing::ArchiveFormat::kZip, e);
    return ReadAll(path);
  }

  std::string InstallAt(const std::string& dir, const std::string& version) {
    host_.SetBedrockRelease(version, Zip(version));
    Options o;
    o.game.slug = "minecraft_bedrock";
    o.game.name = "Minecraft Bedrock";
    o.path = dir;
    o.port = 19140;
    auto r = in_.Install(Context::Background(), log_.Fn(), o);
    EXPECT_TRUE(r) << r.error().What();
    return r ? r->game_version : "";
  }

  // What the server's start script prints.
  std::string Started(const std::string& dir) {
#ifdef _WIN32
    auto cmd = platform::ScriptCommand(dir + "/start.bat", dir);
    if (!cmd) return "failed: " + cmd.error().What();
    auto out = platform::RunCaptured(*cmd, std::chrono::seconds(20));
    if (out) std::erase(*out, '\r');
#else
    auto out = platform::RunCaptured(
        {.program = platform::LookPath("bash"), .args = {dir + "/start.sh"}, .dir = dir},
        std::chrono::seconds(20));
#endif
    return out ? *out : "failed: " + out.error().What();
  }

  kv::Result<InstallResult> Update(const std::string& dir, std::string_view requested,
                                   std::string_view recorded = "") {
    log_.entries.clear();
    return UpdateBedrock(in_, Context::Background(), dir, requested, recorded, log_.Fn());
  }

  kv::testing::ScopedEnv tmp_;
  kv::testing::FakeDownloadHost host_;
  Installer in_;
  testing::ProgressLog log_;
};

TEST_F(BedrockTest, InstallLaysOutTheReleaseAndStarts) {
  const std::string dir = Dir("bedrock");
  EXPECT_EQ(InstallAt(dir, "1.21.44.01"), "1.21.44.01");
  EXPECT_EQ(ReadAll(dir + "/.kestrova-bedrock-version"), "1.21.44.01");
  EXPECT_EQ(ReadAll(dir + "/start.bat"), "@echo off\r\nbedrock_server.exe\r\n");
  EXPECT_EQ(
      ReadAll(dir + "/start.sh"),
      "#!/bin/bash\nexport LD_LIBRARY_PATH=\".:${LD_LIBRARY_PATH:-}\"\nexec ./bedrock_server\n");
  EXPECT_EQ(ReadAll(dir + "/server.properties"),
            "server-name=Dedicated Server\nserver-port=19140\n");
  EXPECT_FALSE(Exists(dir + "/bedrock-server.zip"));
  EXPECT_EQ(log_.Milestones(), (std::vector<std::string>{
                                   "Fetching Bedrock download link...",
                                   "Downloading Bedrock server...", "Extracting Bedrock server...",
                                   "Creating start scripts...", "Bedrock server ready."}));
  EXPECT_EQ(Started(dir), "bedrock 1.21.44.01\n");
}

// The host serves only this system's package, as the game's maker does for each system: a server
// installed from it is reinstalled at its own version and updated to the newest, and starts the
// new program after each.
TEST_F(BedrockTest, ReinstallAndUpdateTakeThisSystemsPackage) {
  const std::string dir = Dir("srv");
  InstallAt(dir, "1.21.44.01");
  auto latest = LatestBedrockRelease(in_, Context::Background());
  ASSERT_TRUE(latest) << latest.error().What();
  EXPECT_EQ(latest->url, host_.BedrockFiles().URL() + "/bedrockdedicatedserver/" +
                             std::string(FakeDownloadHost::BedrockFolder()) +
                             "/bedrock-server-1.21.44.01.zip");
  auto again = Update(dir, BedrockInstalledVersion(dir, ""));
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(Started(dir), "bedrock 1.21.44.01\n");

  host_.SetBedrockRelease("1.21.50.07", Zip("1.21.50.07"));
  auto newer = Update(dir, "");
  ASSERT_TRUE(newer) << newer.error().What();
  EXPECT_EQ(newer->game_version, "1.21.50.07");
  EXPECT_EQ(Started(dir), "bedrock 1.21.50.07\n");
}

TEST_F(BedrockTest, UpdateKeepsWorldsAndSettingsAndBacksUpEverything) {
  const std::string dir = Dir("srv");
  InstallAt(dir, "1.21.44.01");
  fs::create_directories(dir + "/worlds/Bedrock level");
  WriteAll(dir + "/worlds/Bedrock level/level.dat", "my world");
  WriteAll(dir + "/config/default/permissions.json", "my permissions");
  WriteAll(dir + "/server.properties", "server-name=Mine\n");
  const auto before = Listing(dir);

  host_.SetBedrockRelease(
      "1.21.50.07",
      Zip("1.21.50.07", {{.name = "worlds/Bedrock level/level.dat", .data = "stock world"},
                         {.name = "config/default/new.json", .data = "new config"}}));
  auto r = Update(dir, "");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->game_version, "1.21.50.07");
  EXPECT_EQ(ReadAll(dir + "/" + kProgram), programOf("1.21.50.07"));
  EXPECT_EQ(ReadAll(dir + "/behavior_packs/vanilla/manifest.json"), "pack 1.21.50.07");
  EXPECT_EQ(ReadAll(dir + "/worlds/Bedrock level/level.dat"), "my world");
  EXPECT_EQ(ReadAll(dir + "/config/default/permissions.json"), "my permissions");
  EXPECT_EQ(ReadAll(dir + "/config/default/new.json"), "new config");
  EXPECT_EQ(ReadAll(dir + "/server.properties"), "server-name=Mine\n");
  EXPECT_EQ(ReadAll(dir + "/.kestrova-bedrock-version"), "1.21.50.07");

  // One backup holding the whole former folder.
  auto backups = Listing(dir + ".backups");
  ASSERT_FALSE(backups.empty());
  const std::string backup = testing::InFolder(dir + ".backups", backups.front());
  EXPECT_TRUE(RE2::FullMatch(backups.front(), "bedrock-[0-9]{8}-[0-9]{6}-[0-9]+"))
      << backups.front();
  EXPECT_EQ(Listing(backup), before);
  EXPECT_EQ(ReadAll(backup + "/" + kProgram), programOf("1.21.44.01"));
  EXPECT_EQ(ReadAll(backup + "/.kestrova-bedrock-version"), "1.21.44.01");
  EXPECT_EQ(log_.Milestones().back(), "Bedrock 1.21.50.07 installed. Full backup: " + backup);
  EXPECT_TRUE(Listing(Dir("tmp")).empty());
}

TEST_F(BedrockTest, DowngradesOnlyWhenAsked) {
  const std::string dir = Dir("srv");
  InstallAt(dir, "1.21.44.01");
  WriteAll(dir + "/.kestrova-bedrock-version", "1.21.50.07\n");
  auto r = Update(dir, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "installed version is newer than stable; downgrades are blocked");
  EXPECT_FALSE(Exists(dir + ".backups"));

  // A malformed marker falls back to the recorded version; with neither usable it proceeds.
  WriteAll(dir + "/.kestrova-bedrock-version", "garbage");
  EXPECT_FALSE(Update(dir, "", "1.21.50.07"));
  ASSERT_TRUE(Update(dir, "", "unknown"));

  host_.AddBedrockArchive("1.21.40.03", Zip("1.21.40.03"));
  auto older = Update(dir, "1.21.40.03");
  ASSERT_TRUE(older) << older.error().What();
  EXPECT_EQ(ReadAll(dir + "/" + kProgram), programOf("1.21.40.03"));

  auto bad = Update(dir, "1.21; rm -rf /");
  ASSERT_FALSE(bad);
  EXPECT_EQ(host_.BedrockFiles().Count("GET /bedrockdedicatedserver/" +
                                       std::string(FakeDownloadHost::BedrockFolder()) +
                                       "/bedrock-server-1.21; rm -rf /.zip"),
            0);
}

TEST_F(BedrockTest, ConflictRollsBackEveryReplacedFile) {
  const std::string dir = Dir("srv");
  InstallAt(dir, "1.21.44.01");
  fs::create_directories(dir + "/zz_conflict/inside");
  host_.SetBedrockRelease("1.21.50.07",
                          Zip("1.21.50.07", {{.name = "added_first.txt", .data = "new"},
                                             {.name = "zz_conflict", .data = "a file"}}));
  auto r = Update(dir, "");
  ASSERT_FALSE(r);
  auto backups = Listing(dir + ".backups");
  ASSERT_FALSE(backups.empty());
  EXPECT_EQ(r.error().What(), "update failed; previous files restored; full backup: " +
                                  testing::InFolder(dir + ".backups", backups.front()) +
                                  ": folder conflicts with package file: zz_conflict");
  EXPECT_EQ(ReadAll(dir + "/" + kProgram), programOf("1.21.44.01"));
  EXPECT_EQ(ReadAll(dir + "/behavior_packs/vanilla/manifest.json"), "pack 1.21.44.01");
  EXPECT_FALSE(Exists(dir + "/added_first.txt"));
  EXPECT_EQ(ReadAll(dir + "/.kestrova-bedrock-version"), "1.21.44.01");
}

TEST_F(BedrockTest, NoPreservedFileIsAddedOutsideConfig) {
  const std::string dir = Dir("srv");
  InstallAt(dir, "1.21.44.01");
  fs::remove(dir + "/server.properties");
  fs::remove(dir + "/allowlist.json");
  host_.SetBedrockRelease("1.21.50.07", Zip("1.21.50.07"));
  ASSERT_TRUE(Update(dir, ""));
  EXPECT_FALSE(Exists(dir + "/server.properties"));
  EXPECT_FALSE(Exists(dir + "/allowlist.json"));
}

TEST_F(BedrockTest, LinksAndSpecialFilesStopTheUpdateBeforeTheBackup) {
#ifdef _WIN32
  GTEST_SKIP() << "the special files are a symbolic link and a POSIX named pipe (mkfifo)";
#else
  host_.SetBedrockRelease("1.21.50.07", Zip("1.21.50.07"));
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> make;
    std::string want;  // "" when the message ends in the path
  };
  const Case cases[] = {
      {"link inside",
       [](const std::string& d) { fs::create_symlink("/etc/passwd", d + "/worlds/link"); },
       "Bedrock updates require regular files: "},
      {"pipe inside", [](const std::string& d) { ::mkfifo((d + "/worlds/fifo").c_str(), 0600); },
       "Bedrock updates require regular files: "},
  };
  for (const auto& c : cases) {
    const std::string dir = Dir("srv-" + std::to_string(&c - cases));
    InstallAt(dir, "1.21.44.01");
    fs::create_directories(dir + "/worlds");
    c.make(dir);
    auto r = Update(dir, "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().What().starts_with(c.want + dir + "/worlds/")) << r.error().What();
    EXPECT_FALSE(Exists(dir + ".backups")) << c.name;
    EXPECT_EQ(ReadAll(dir + "/" + kProgram), programOf("1.21.44.01"));
  }
  // A linked folder on the way to the server.
  const std::string real = Dir("real");
  InstallAt(real + "/srv", "1.21.44.01");
  fs::create_directory_symlink(real, Dir("linked"));
  auto r = Update(Dir("linked") + "/srv", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "Bedrock updates do not follow linked folders");
#endif
}

}  // namespace
}  // namespace kv::install
