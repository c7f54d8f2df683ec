#include "local/server_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "local/helpers.h"
#include "platform/files.h"
#include "platform/script.h"
#include "support/hostile_folder.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using kv::testing::WriteAll;

class ServerSettingsTest : public testing::RuntimeTest {
 protected:
  void SetUp() override { dir_ = ServerDir(); }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    WriteAll(p.string(), text);
  }
  std::string Read(const std::string& rel) {
    auto r = platform::ReadFile((fs::path(dir_) / rel).string());
    return r ? *r : "<missing>";
  }
  std::string dir_;
};

TEST_F(ServerSettingsTest, PortFromGameFiles) {
  struct Case {
    std::string slug, file, text;
    int want;
  } cases[] = {
      {"minecraft", "server.properties", "motd=x\nserver-port=25570\n", 25570},
      {"minecraft", "server.properties", "server-port=0\n", 1111},
      {"minecraft_bedrock", "server.properties", "server-port=70000\n", 1111},
      {"fivem", "server-data/server.cfg",
       "endpoint_add_tcp \"0.0.0.0:30125\"\nendpoint_add_udp 30126\n", 30125},
      {"redm", "server-data/server.cfg", "  endpoint_add_udp 30125\n", 30125},
      {"terraria", "serverconfig.txt", "port=7778\n", 7778},
      {"hytale", "start.sh", "java -jar x.jar --bind 5521\n", 5521},
      {"7daystodie", "server/serverconfig.xml", "<property name=\"ServerPort\" value=\"26910\"/>",
       26910},
      {"projectzomboid", "data/Server/kestrova.ini", "DefaultPort=16262\n", 16262},
      {"cs2", "server.properties", "server-port=25570\n", 1111},
      {"rust", "start.sh", "+server.port 28015\n", 1111},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write(c.file, c.text);
    EXPECT_EQ(ConfiguredServerPort(store_, 1, dir_, " " + c.slug + " ", 1111), c.want)
        << c.slug << c.text;
  }
}

TEST_F(ServerSettingsTest, PortEdgeCases) {
  EXPECT_EQ(ConfiguredServerPort(store_, 1, "  ", "minecraft", 5), 5);
  // Palworld: the folder of the build this system runs first, then the other build's.
  const bool windows = platform::NativeScriptKind() == platform::ScriptKind::Batch;
  const std::string own = windows ? "WindowsServer" : "LinuxServer";
  const std::string other = windows ? "LinuxServer" : "WindowsServer";
  Write("server/Pal/Saved/Config/" + other + "/PalWorldSettings.ini",
        "OptionSettings=(PublicPort=8212,x=1)");
  EXPECT_EQ(ConfiguredServerPort(store_, 1, dir_, "palworld", 1), 8212);
  Write("server/Pal/Saved/Config/" + own + "/PalWorldSettings.ini",
        "OptionSettings=(PublicPort=8213,x=1)");
  EXPECT_EQ(ConfiguredServerPort(store_, 1, dir_, "palworld", 1), 8213);
  // Web server: a start script's --port wins over server.js; without scripts server.js counts.
  Write("server.js", "const port = 3000;\n");
  EXPECT_EQ(ConfiguredServerPort(store_, 1, dir_, "webserver", 1), 3000);
  Write("start.bat", "node server.js --port 8081\n");
  EXPECT_EQ(ConfiguredServerPort(store_, 1, dir_, "webserver", 1), 8081);
  // Garry's Mod reads the srcds line.
  Write("start.bat", "srcds.exe -console -game garrysmod -port 27020 +map gm_construct\n");
  Write("start.sh", "srcds_run -console -game garrysmod -port 27020 +map gm_construct\n");
  EXPECT_EQ(ConfiguredServerPort(store_, 1, dir_, "gmod", 1), 27020);
}

TEST_F(ServerSettingsTest, ReadPortLooksAtFirstMatchOnly) {
  Write("server.properties", "server-port=0\nserver-port=25565\n");
  EXPECT_EQ(readPort(dir_, dir_ + "/server.properties", R"((?im)^\s*server-port\s*=\s*(\d{1,5}))"),
            0);
  EXPECT_EQ(readPort(dir_, dir_ + "/missing", "(\\d+)"), 0);
}

// The port comes from the server's own files only: a link to a file elsewhere counts as no file,
// and a pipe in place of one neither holds the caller nor gives a port.
TEST_F(ServerSettingsTest, PortIsReadFromTheFoldersOwnFilesOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "the planted files are symbolic links and POSIX named pipes (mkfifo)";
#else
  Write("../elsewhere/server.properties", "server-port=1234\n");
  fs::create_symlink(dir_ + "/../elsewhere/server.properties", dir_ + "/server.properties");
  EXPECT_EQ(ConfiguredServerPort(store_, 1, dir_, "minecraft", 25565), 25565);
  fs::remove(dir_ + "/server.properties");
  fs::create_symlink(dir_ + "/../elsewhere", dir_ + "/server");
  Write("../elsewhere/serverconfig.xml", R"(<property name="ServerPort" value="1234"/>)");
  EXPECT_EQ(ConfiguredServerPort(store_, 1, dir_, "7daystodie", 26900), 26900);
  for (const char* rel : {"server.properties", ".kestrova.json"}) {
    SCOPED_TRACE(rel);
    ASSERT_TRUE(kv::testing::MakeFifo(dir_ + "/" + rel));
    int port = 0;
    ServerConfig cfg{.CPUCores = 9};
    EXPECT_TRUE(kv::testing::ReturnsWithoutWriter(dir_ + "/" + rel, [&] {
      port = ConfiguredServerPort(store_, 1, dir_, "minecraft", 25565);
      cfg = LoadServerConfig(dir_);
    }));
    EXPECT_EQ(port, 25565);
    EXPECT_EQ(cfg.CPUCores, 0);
    fs::remove(dir_ + "/" + rel);
  }
  // A linked settings file is neither read nor replaced.
  Write("../elsewhere/settings.json", R"({"cpu_cores": 3})");
  fs::create_symlink(dir_ + "/../elsewhere/settings.json", dir_ + "/.kestrova.json");
  EXPECT_EQ(LoadServerConfig(dir_).CPUCores, 0);
  EXPECT_FALSE(SaveServerConfig(dir_, ServerConfig{.CPUCores = 1}));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/.kestrova.json"));
  EXPECT_EQ(Read("../elsewhere/settings.json"), R"({"cpu_cores": 3})");
#endif
}

// A settings file that anyone with file access may have written: a few hundred kilobytes of
// nesting would be a tree of tens of megabytes (and a stack-deep walk for the save's encoding),
// so it is refused as it is read, within the bounds of a request body.
TEST_F(ServerSettingsTest, NestingBeyondABodysBoundsIsNoSettings) {
  std::string deep = std::string(400'000, '[') + std::string(400'000, ']');
  Write(".kestrova.json", R"({"cpu_cores": 2, "zeta": )" + deep + "}");
  EXPECT_EQ(LoadServerConfig(dir_).CPUCores, 0);
  auto saved = SaveServerConfig(dir_, ServerConfig{.CPUCores = 1});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().What().find("invalid JSON"), std::string::npos);
}

TEST_F(ServerSettingsTest, SaveKeepsForeignKeysAndSortsThem) {
  Write(".kestrova.json", R"({"zeta": 1, "cpu_cores": 2, "nethernet_single_public_port": false})");
  ServerConfig cfg = LoadServerConfig(dir_);
  EXPECT_EQ(cfg.CPUCores, 2);
  ASSERT_TRUE(cfg.NetherNetSinglePort.has_value());
  EXPECT_FALSE(*cfg.NetherNetSinglePort);

  ASSERT_TRUE(SaveServerConfig(dir_, ServerConfig{.CPUCores = 4}));
  EXPECT_EQ(Read(".kestrova.json"),
            "{\n  \"cpu_cores\": 4,\n  \"nethernet_single_public_port\": false,\n  \"zeta\": 1\n}");
  ASSERT_TRUE(SaveServerConfig(dir_, ServerConfig{}));
  EXPECT_EQ(Read(".kestrova.json"),
            "{\n  \"nethernet_single_public_port\": false,\n  \"zeta\": 1\n}");
  ASSERT_TRUE(SetBedrockSinglePortEnabled(dir_, true));
  EXPECT_EQ(LoadServerConfig(dir_).NetherNetSinglePort, std::optional<bool>(true));
  EXPECT_EQ(LoadServerConfig(dir_).CPUCores, 0);
#ifndef _WIN32  // modes are POSIX's
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/.kestrova.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  EXPECT_FALSE(fs::exists(dir_ + "/.kestrova.json.tmp"));
}

TEST_F(ServerSettingsTest, BadContentFailsSaveButLoadsAsZero) {
  for (std::string bad : {"[1, 2]", "{broken"}) {
    Write(".kestrova.json", bad);
    EXPECT_FALSE(SaveServerConfig(dir_, ServerConfig{.CPUCores = 3}));
    EXPECT_EQ(Read(".kestrova.json"), bad);
    EXPECT_EQ(LoadServerConfig(dir_).CPUCores, 0);
    EXPECT_FALSE(LoadServerConfig(dir_).NetherNetSinglePort.has_value());
  }
  fs::remove(dir_ + "/.kestrova.json");
  EXPECT_EQ(LoadServerConfig(dir_).CPUCores, 0);
  ASSERT_TRUE(SaveServerConfig(dir_, ServerConfig{.CPUCores = 1}));
  EXPECT_EQ(Read(".kestrova.json"), "{\n  \"cpu_cores\": 1\n}");
}

TEST_F(ServerSettingsTest, BedrockVersionObserved) {
  ObserveBedrockVersion(dir_, "[2025-01-01 10:00:00:000 INFO] Version: 1.21.50.07");
  EXPECT_EQ(Read(".kestrova-bedrock-version"), "1.21.50.07");
  ObserveBedrockVersion(dir_, "Version: 1.21");
  ObserveBedrockVersion(dir_, "some Version: 1.22.0.1");
  EXPECT_EQ(Read(".kestrova-bedrock-version"), "1.21.50.07");
  ObserveBedrockVersion(dir_, "Version: 1.22.0");
  EXPECT_EQ(Read(".kestrova-bedrock-version"), "1.22.0");
}

}  // namespace
}  // namespace kv::local
