#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install/detail/pack.h"
#include "install_fixture.h"
#include "support/archive_writer.h"
#include "support/temp_config.h"

namespace kv::install::detail {
namespace {

namespace fs = std::filesystem;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using kv::testing::WriteArchive;

class PackArchiveTest : public testing::InstallTest {
 protected:
  void SetUp() override {
    testing::InstallTest::SetUp();
    fs::create_directories(server_);
  }
  // A zip of `entries` at a fresh path, opened.
  PackArchive Zip(const std::vector<ArchiveEntry>& entries) {
    std::string path = Dir("zip" + std::to_string(zips_++) + ".zip");
    WriteArchive(path, ArchiveFormat::kZip, entries);
    auto zip = openPackArchive(path);
    EXPECT_TRUE(zip.has_value()) << zip.error().What();
    return zip.value_or(PackArchive{});
  }
  std::string Jar(const std::string& name, const std::vector<ArchiveEntry>& entries) {
    fs::create_directories(fs::path(Dir("jars")));
    std::string path = Dir("jars/" + name);
    WriteArchive(path, ArchiveFormat::kZip, entries);
    return path;
  }

  std::string server_ = Dir("server");
  int zips_ = 0;
};

TEST_F(PackArchiveTest, SafeJoinKeepsPathsBeneathTheFolder) {
  KV_SKIP_ON_WINDOWS();
  std::string base = fs::absolute(server_).lexically_normal().string();
  struct Case {
    std::string rel;
    std::optional<std::string> want;  // relative to the base
  } cases[] = {
      {"config/a.toml", "config/a.toml"},
      {"config\\sub\\a.toml", "config/sub/a.toml"},
      {"./mods//x.jar", "mods/x.jar"},
      {"a/../b.txt", "b.txt"},
      {"../outside.jar", std::nullopt},
      {"mods/../../outside.jar", std::nullopt},
      {"..\\..\\evil.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\Windows\\system.ini", std::nullopt},
      {"C:\\Windows\\system.ini", std::nullopt},
      {"c:evil.txt", std::nullopt},
      {"x/../C:/Windows/win.ini", std::nullopt},
      {"mods\\..\\d:evil.txt", std::nullopt},
      {"mods/c:evil.txt", "mods/c:evil.txt"},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = packSafeJoin(server_, c.rel);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.rel << " gave " << got.value_or("");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.rel;
    EXPECT_EQ(*got, base + "/" + *c.want) << c.rel;
  }
}

TEST_F(PackArchiveTest, ModFileNamesAndPackNames) {
  struct {
    std::string in, want;
  } names[] = {
      {"  ..\\..\\mods\\My:Mod?.jar  ", "My_Mod_.jar"},
      {"a/b/c<d>e|f*g\"h.jar", "c_d_e_f_g_h.jar"},
      {" . .. . ", "mod.jar"},
      {"..", "mod.jar"},
      {"", "mod.jar"},
      {"jei-1.20.jar", "jei-1.20.jar"},
  };
  for (const auto& n : names) EXPECT_EQ(sanitizeModFileName(n.in), n.want) << n.in;
  EXPECT_EQ(sanitizeModFileName(std::string("a\0b.jar", 7)), "a_b.jar");

  struct {
    ModpackItem item;
    std::string want;
  } packs[] = {
      {{.slug = "atm9", .name = "All the Mods 9"}, "All_the_Mods_9"},
      {{.slug = " my pack ", .name = "  "}, "my_pack"},
      {{}, "modpack"},
  };
  for (const auto& p : packs) EXPECT_EQ(modpackFolderName(p.item), p.want);
}

TEST_F(PackArchiveTest, CommonTopFolder) {
  EXPECT_EQ(packStripPrefix(Zip({{"ServerFiles/", "", ArchiveEntry::kDir},
                                 {"serverfiles/mods/a.jar", "a"},
                                 {"SERVERFILES\\config\\b.toml", "b"}})),
            "ServerFiles/");
  EXPECT_EQ(packStripPrefix(Zip({{"pack/a.txt", "a"}, {"readme.txt", "r"}})), "");
  EXPECT_EQ(packStripPrefix(Zip({{"pack/a.txt", "a"}, {"other/b.txt", "b"}})), "");
  EXPECT_EQ(packStripPrefix(Zip({{"/abs/a.txt", "a"}, {"/abs/b.txt", "b"}})), "");
  EXPECT_EQ(packStripPrefix(Zip({})), "");
}

TEST_F(PackArchiveTest, ServerPackExtractionStripsTheTopFolderAndSkipsEscapes) {
  KV_SKIP_ON_WINDOWS();
  // A link already in the folder must not carry a pack file out of it.
  fs::create_directories(Dir("outside"));
  fs::create_directory_symlink(Dir("outside"), server_ + "/linked");
  auto zip = Zip({
      {"ServerFiles/", "", ArchiveEntry::kDir},
      {"serverfiles/mods/a.jar", "jar-a"},
      {"ServerFiles/config/", "", ArchiveEntry::kDir},
      {"ServerFiles\\config\\b.toml", "b"},
      {"ServerFiles/../../evil.txt", "evil"},
      {"ServerFiles/linked/escape.txt", "escape"},
      {"ServerFiles/link", "", ArchiveEntry::kSymlink, "/etc/passwd"},
  });
  testing::ProgressLog log;
  ASSERT_TRUE(extractPackEntries(zip, server_, log.Fn(), 0.4, 0.55));
  EXPECT_EQ(ReadAll(server_ + "/mods/a.jar"), "jar-a");
  EXPECT_EQ(ReadAll(server_ + "/config/b.toml"), "b");
  EXPECT_FALSE(Exists(Dir("evil.txt")));
  EXPECT_FALSE(Exists(server_ + "/../evil.txt"));
  EXPECT_TRUE(fs::is_empty(Dir("outside")));
  EXPECT_FALSE(Exists(server_ + "/link"));
  ASSERT_FALSE(log.entries.empty());
  for (const auto& [f, m] : log.entries) {
    EXPECT_GE(f, 0.4);
    EXPECT_LE(f, 0.55);
    EXPECT_EQ(m, "Extracting modpack");
  }
  EXPECT_EQ(log.entries.back(), std::make_pair(0.55, std::string("Extracting modpack")));
}

TEST_F(PackArchiveTest, OneTopLevelFileKeepsEveryPath) {
  auto zip = Zip({{"pack/a.txt", "a"}, {"readme.txt", "r"}});
  ASSERT_TRUE(extractPackEntries(zip, server_, {}, 0, 1));
  EXPECT_EQ(ReadAll(server_ + "/pack/a.txt"), "a");
  EXPECT_EQ(ReadAll(server_ + "/readme.txt"), "r");
}

TEST_F(PackArchiveTest, OverridesExtractWithoutTheirPrefix) {
  WriteAll(server_ + "/config/a.toml", "old");
  auto zip = Zip({
      {"overrides/", "", ArchiveEntry::kDir},
      {"Overrides/config/a.toml", "new"},
      {"overrides/../../evil.txt", "evil"},
      {"overrides/..\\..\\evil2.txt", "evil"},
      {"manifest.json", "{}"},
      {"overridesx/other.txt", "x"},
  });
  ASSERT_TRUE(extractZipPrefix(zip, "overrides/", server_));
  EXPECT_EQ(ReadAll(server_ + "/config/a.toml"), "new");
  EXPECT_FALSE(Exists(Dir("evil.txt")));
  EXPECT_FALSE(Exists(Dir("evil2.txt")));
  EXPECT_FALSE(Exists(server_ + "/manifest.json"));
  EXPECT_FALSE(Exists(server_ + "/other.txt"));
  EXPECT_EQ(Listing(server_), (std::vector<std::string>{"config", "config/a.toml"}));
}

TEST_F(PackArchiveTest, ReadEntryIgnoresCaseAndCutsAt16MiB) {
  std::string big(kPackEntryReadLimit + 4096, 'x');
  auto zip =
      Zip({{"META-INF\\MODS.toml", "first"}, {"META-INF/mods.toml", "second"}, {"big.bin", big}});
  EXPECT_EQ(readZipEntry(zip, "meta-inf/mods.toml"), "first");
  EXPECT_EQ(readZipEntry(zip, "fabric.mod.json"), std::nullopt);
  auto read = readZipEntry(zip, "big.bin");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), kPackEntryReadLimit);
}

TEST_F(PackArchiveTest, ClientOnlyJars) {
  const std::string deps_client =
      "modLoader=\"javafml\"\n[[mods]]\nmodId=\"create\"\n"
      "[[dependencies.create]]\nmodId=\"forge\"\nside=\"CLIENT\"\n";
  const std::string own_client = "[[mods]]\nmodId=\"fancyhud\"\nside = \"client\"\n";
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    bool want;
  } cases[] = {
      // Another mod's side in a dependency table says nothing about this jar.
      {"create.jar", {{"META-INF/mods.toml", deps_client}}, false},
      {"fancyhud.jar", {{"META-INF/mods.toml", own_client}}, true},
      {"x.jar", {{"META-INF/mods.toml", "[[mods]]\nmodId=\"JEI\"\n"}}, true},
      {"y.jar", {{"META-INF/neoforge.mods.toml", "[[mods]]\nmodId=\"oculus\"\n"}}, true},
      {"z.jar", {{"fabric.mod.json", R"({"id":"minihud","environment":"client"})"}}, true},
      {"w.jar", {{"fabric.mod.json", R"({"id":"sodium","environment":"*"})"}}, true},
      {"lithium.jar", {{"fabric.mod.json", R"({"id":"lithium","environment":"*"})"}}, false},
      {"Sodium-Fabric-0.5.8.jar", {{"a.txt", "a"}}, true},
      {"sodium_extra.jar", {{"a.txt", "a"}}, true},
      {"jei.jar", {{"a.txt", "a"}}, true},
      {"sodiumextras.jar", {{"a.txt", "a"}}, false},
      {"ijei.jar", {{"a.txt", "a"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isClientOnlyJar(Jar(c.name, c.entries)), c.want) << c.name;
  }
  WriteAll(Dir("jars/notazip.jar"), "not a zip");
  EXPECT_FALSE(isClientOnlyJar(Dir("jars/notazip.jar")));
}

TEST_F(PackArchiveTest, ClientOnlyModsAreMovedAside) {
  std::string mods = server_ + "/mods/";
  fs::create_directories(mods + "removed_clientside");
  WriteArchive(mods + "jei-1.0.jar", ArchiveFormat::kZip, {{"a.txt", "new"}});
  WriteArchive(mods + "create.jar", ArchiveFormat::kZip,
               {{"META-INF/mods.toml", "[[mods]]\nmodId=\"create\"\n"}});
  WriteArchive(mods + "Oculus.JAR", ArchiveFormat::kZip, {{"a.txt", "o"}});
  WriteAll(mods + "sodium.zip", "z");
  WriteAll(mods + "jei.jar.disabled", "d");
  WriteAll(mods + "removed_clientside/jei-1.0.jar", "old copy");
  fs::create_directories(mods + "iris.jar");  // a folder is not a jar

  auto moved = removeClientOnlyMods(server_);
  EXPECT_EQ(moved, (std::vector<std::string>{"Oculus.JAR", "jei-1.0.jar"}));
  EXPECT_NE(ReadAll(mods + "removed_clientside/jei-1.0.jar"), "old copy");
  EXPECT_TRUE(Exists(mods + "create.jar"));
  EXPECT_TRUE(Exists(mods + "sodium.zip"));
  EXPECT_TRUE(Exists(mods + "jei.jar.disabled"));
  EXPECT_FALSE(Exists(mods + "jei-1.0.jar"));
  EXPECT_TRUE(removeClientOnlyMods(Dir("nothing-here")).empty());
}

}  // namespace
}  // namespace kv::install::detail
