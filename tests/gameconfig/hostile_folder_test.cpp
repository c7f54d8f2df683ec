// The editor in a server folder that a shared user with file access has prepared: links that
// lead outside, pipes where files should be, odd names, and files whose modes matter. Nothing
// outside the folder may be read, written or created, no call may hang, and every save keeps
// the mode of the file it replaces.
#include "support/hostile_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "gameconfig/gameconfig.h"
#include "gameconfig/helpers.h"
#include "local/server_settings.h"

namespace kv::gameconfig {
namespace {

namespace fs = std::filesystem;
using kv::testing::MakeFifo;
using kv::testing::ModeOf;
using kv::testing::ReturnsWithoutWriter;

class HostileFolderTest : public testing::FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    fs::create_directories(outside_ + "/cfg");
    Put(outside_ + "/secret.properties", "motd=secret motd\nserver-port=1234\n", 0640);
    Put(outside_ + "/cfg/server.cfg", "hostname \"outside\"\nsv_password \"outside\"\n", 0600);
    Put(outside_ + "/settings.json", "{\"nethernet_single_public_port\": true}", 0644);
    fs::create_directories(outside_ + "/Geyser-Spigot");
    Put(outside_ + "/Geyser-Spigot/config.yml", "bedrock:\n  port: 19140\n", 0644);
    before_ = Snapshot();
  }

  static void Put(const std::string& path, const std::string& text, int mode) {
    fs::create_directories(fs::path(path).parent_path());
    kv::testing::WriteAll(path, text);
    fs::permissions(path, static_cast<fs::perms>(mode));
  }

  // Every entry below the outside folder with its kind, mode and content.
  std::map<std::string, std::pair<int, std::string>> Snapshot() const {
    std::map<std::string, std::pair<int, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) {
      std::string content = e.is_regular_file() ? kv::testing::ReadAll(e.path().string()) : "";
      out[e.path().string()] = {ModeOf(e.path().string()), content};
    }
    return out;
  }

  CfgSource Source(const std::string& slug, const std::string& id = "server") {
    for (auto& s : ConfigSources(store_, 7, slug, dir_)) {
      if (s.ID == id) return s;
    }
    ADD_FAILURE() << "no source " << id << " for " << slug;
    return {};
  }

  // The values the editor shows, read while nobody writes to any pipe in the folder.
  Values LoadWithin(const CfgSource& src, const std::string& fifo) {
    Values out;
    EXPECT_TRUE(ReturnsWithoutWriter(fifo, [&] { out = LoadValues(src); }));
    return out;
  }

  std::string outside_ = config_.Root() + "/outside";
  std::map<std::string, std::pair<int, std::string>> before_;
};

TEST_F(HostileFolderTest, LinkedFilesAreNeitherShownNorWritten) {
  struct Case {
    const char* name;
    std::string slug, link, target;
    Values save;
  } cases[] = {
      {"server.properties linked to a file outside",
       "minecraft",
       "server.properties",
       outside_ + "/secret.properties",
       {{"motd", "changed"}}},
      {"the cfg folder linked outside",
       "cs2",
       "server/game/csgo/cfg",
       outside_ + "/cfg",
       {{"hostname", "changed"}}},
      {"server.cfg linked through a relative path",
       "gmod",
       "server/garrysmod/cfg/server.cfg",
       "../../../../outside/cfg/server.cfg",
       {{"hostname", "changed"}}},
      {"Palworld's config folder linked outside",
       "palworld",
       "server/Pal/Saved/Config",
       outside_ + "/cfg",
       {{"ServerName", "changed"}}},
      {"Hytale's Server folder linked outside",
       "hytale",
       "Server",
       outside_ + "/cfg",
       {{"ServerName", "changed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(fs::path(Path(c.link)).parent_path());
    fs::create_symlink(c.target, Path(c.link));
    CfgSource src = Source(c.slug);
    Values loaded = LoadValues(src);
    for (const auto& [key, value] : loaded) EXPECT_EQ(value.find("outside"), std::string::npos);
    EXPECT_EQ(loaded.count("motd"), 0u);
    auto st = SaveSource(c.slug, src, c.save);
    EXPECT_FALSE(st);
    EXPECT_TRUE(fs::is_symlink(Path(c.link)));
    EXPECT_EQ(Snapshot(), before_);
  }
}

TEST_F(HostileFolderTest, LinkedPluginFoldersAreNotOffered) {
  Write("server.properties", "motd=A\n");
  fs::create_directories(Path("plugins"));
  fs::create_symlink(outside_ + "/Geyser-Spigot", Path("plugins/Geyser-Spigot"));
  EXPECT_EQ(ConfigSources(store_, 7, "minecraft", dir_).size(), 1u);
  fs::remove_all(Path("plugins"));
  fs::create_symlink(outside_, Path("plugins"));
  EXPECT_EQ(ConfigSources(store_, 7, "minecraft", dir_).size(), 1u);
  EXPECT_EQ(FindGeyserConfig(dir_), "");
}

TEST_F(HostileFolderTest, PipesNeverHoldAReadOrASave) {
  struct Case {
    const char* name;
    std::string slug, fifo;
    Values save;
  } cases[] = {
      {"server.properties", "minecraft", "server.properties", {{"motd", "x"}}},
      {"Hytale's config.json", "hytale", "Server/config.json", {{"ServerName", "x"}}},
      {"FiveM's server.cfg", "fivem", "server-data/server.cfg", {{"max-players", "3"}}},
      {"Bedrock's .kestrova.json",
       "minecraft_bedrock",
       ".kestrova.json",
       {{kSinglePortKey, "false"}, {"server-name", "B"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(fs::path(Path(c.fifo)).parent_path());
    if (c.slug == "minecraft_bedrock") Write("server.properties", "server-name=A\n");
    ASSERT_TRUE(MakeFifo(Path(c.fifo)));
    CfgSource src = Source(c.slug);
    LoadWithin(src, Path(c.fifo));
    Status st = Ok();
    EXPECT_TRUE(ReturnsWithoutWriter(Path(c.fifo), [&] { st = SaveSource(c.slug, src, c.save); }));
    EXPECT_FALSE(st);
    EXPECT_TRUE(fs::is_fifo(Path(c.fifo)));
    int port = 0;
    EXPECT_TRUE(ReturnsWithoutWriter(
        Path(c.fifo), [&] { port = local::ConfiguredServerPort(store_, 7, dir_, c.slug, 4242); }));
    EXPECT_EQ(port, 4242);
  }
}

TEST_F(HostileFolderTest, SavesKeepEveryFilesMode) {
  struct Case {
    const char* name;
    std::string slug, id, rel, text;
    int mode;
    Values save;
    std::string after;
  } cases[] = {
      {"a 0600 server.cfg holding a licence key",
       "fivem",
       "server",
       "server-data/server.cfg",
       "sv_licenseKey abc\nsv_maxclients 8\n",
       0600,
       {{"max-players", "9"}},
       "sv_licenseKey abc\nsv_maxclients 9\n"},
      {"a 0755 serverconfig.txt",
       "terraria",
       "server",
       "serverconfig.txt",
       "maxplayers=8\n",
       0755,
       {{"maxplayers", "9"}},
       "maxplayers=9\n"},
      {"a 0640 config.yml under an odd folder name",
       "minecraft",
       "geyser",
       "plugins/Geyser- odd \xC3\xA9:*?\\ name/config.yml",
       "motd:\n  primary-motd: A\n",
       0640,
       {{"motd.primary-motd", "B"}},
       "motd:\n  primary-motd: B\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    Write(c.rel, c.text);
    fs::permissions(Path(c.rel), static_cast<fs::perms>(c.mode));
    CfgSource src = Source(c.slug, c.id);
    ASSERT_EQ(src.File, Path(c.rel));
    auto st = SaveSource(c.slug, src, c.save);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(Read(c.rel), c.after);
    EXPECT_EQ(ModeOf(Path(c.rel)), c.mode);
    // The temporary file of the save is gone.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      EXPECT_EQ(e.path().filename().string().find(".kestrova-save-"), std::string::npos);
    }
  }
  EXPECT_EQ(Snapshot(), before_);
}

TEST_F(HostileFolderTest, ALinkedBedrockSettingsFileIsLeftAlone) {
  Write("server.properties", "server-name=A\n");
  fs::create_symlink(outside_ + "/settings.json", Path(".kestrova.json"));
  CfgSource src = Source("minecraft_bedrock");
  EXPECT_FALSE(SaveSource("minecraft_bedrock", src, {{kSinglePortKey, "false"}}));
  EXPECT_TRUE(fs::is_symlink(Path(".kestrova.json")));
  EXPECT_EQ(Snapshot(), before_);
}

}  // namespace
}  // namespace kv::gameconfig
