#include "install/addons.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/detail/addons.h"
#include "install/install_fixture.h"
#include "support/archive_writer.h"
#include "support/run_binary.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;
using kv::testing::WriteArchive;

class AddonsTest : public testing::InstallTest {
 protected:
  std::string Server() {
    std::string s = Dir("srv");
    fs::create_directories(s);
    return s;
  }
  // A jar in the server's `folder`.
  std::string Jar(const std::string& folder, const std::string& name,
                  const std::vector<ArchiveEntry>& entries) {
    fs::create_directories(fs::path(Server()) / folder);
    std::string path = (fs::path(Server()) / folder / name).string();
    WriteArchive(path, ArchiveFormat::kZip, entries);
    return path;
  }
};

TEST(AddonFolderTest, TypesAndFolders) {
  struct Case {
    std::string type;
    std::string folder;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"  Paper ", "plugins", true}, {"papermc", "plugins", true}, {"SPIGOT", "plugins", true},
      {"bukkit", "plugins", true},   {"purpur", "plugins", true},  {"forge", "mods", true},
      {"NeoForge", "mods", true},    {"fabric", "mods", true},     {"quilt", "mods", false},
      {"vanilla", "mods", false},    {"", "mods", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddonFolderFor(c.type), c.folder) << c.type;
    EXPECT_EQ(SupportsAddons(c.type), c.supported) << c.type;
  }
}

TEST_F(AddonsTest, CountsOnlyJarFilesAndMissingFolderIsEmpty) {
  const std::string srv = Server();
  EXPECT_EQ(CountAddons(srv, "fabric"), 0);
  const auto none = ScanAddons(srv, "fabric");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(base::DumpJson(ToJson(none)), "[]");
  EXPECT_EQ(CountAddons("", "fabric"), 0);

  fs::create_directories(fs::path(srv) / "mods" / "x.jar");
  kv::testing::WriteAll(srv + "/mods/a.JAR", "not a zip");
  kv::testing::WriteAll(srv + "/mods/b.jar", "not a zip");
  kv::testing::WriteAll(srv + "/mods/readme.txt", "hi");
  EXPECT_EQ(CountAddons(srv, "forge"), 2);
  EXPECT_EQ(CountAddons(srv, "paper"), 0);  // plugins folder missing
  // A file where the folder should be is no folder.
  kv::testing::WriteAll(srv + "/plugins", "");
  EXPECT_EQ(CountAddons(srv, "paper"), 0);
  EXPECT_TRUE(ScanAddons(srv, "paper").empty());
}

TEST_F(AddonsTest, ReadsEachMetadataKindAndSortsByNameIgnoringCase) {
  Jar("mods", "one.jar",
      {{.name = "META-INF/mods.toml",
        .data = "modLoader=\"javafml\"\n[[mods]]\nmodId=\"gammamod\"\n"
                "version=\"${file.jarVersion}\"\ndisplayName=\"gamma\"\n"}});
  Jar("mods", "two.jar",
      {{.name = "fabric.mod.json",
        .data = R"({"schemaVersion": 1, "id" : "beta", "version":"2.0", "name": "Beta"})"}});
  Jar("mods", "three.jar",
      {{.name = "META-INF/neoforge.mods.toml",
        .data = "[[mods]]\n  MODID = 'alpha'\n  Version = \"1.2\"\n  displayName = 'alpha'\n"}});
  const std::string srv = Server();
  const auto got = ScanAddons(srv, "forge");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "alpha");
  EXPECT_EQ(got[0].mod_id, "alpha");
  EXPECT_EQ(got[0].version, "1.2");
  EXPECT_EQ(got[0].file_name, "three.jar");
  EXPECT_EQ(got[1].name, "Beta");
  EXPECT_EQ(got[1].mod_id, "beta");
  EXPECT_EQ(got[1].version, "2.0");
  EXPECT_EQ(got[2].name, "gamma");
  EXPECT_EQ(got[2].mod_id, "gammamod");
  EXPECT_EQ(got[2].version, "") << "a build placeholder is no version";
  EXPECT_EQ(got[2].size, static_cast<std::int64_t>(fs::file_size(srv + "/mods/one.jar")));

  const auto j = ToJson(got[1]);
  EXPECT_EQ(base::DumpJson(j), base::DumpJson(base::Json{{"fileName", "two.jar"},
                                                         {"name", "Beta"},
                                                         {"version", "2.0"},
                                                         {"modId", "beta"},
                                                         {"size", got[1].size}}));
}

TEST_F(AddonsTest, FirstPresentEntryWinsEvenWhenItsFieldsAreEmpty) {
  struct Case {
    std::string what;
    std::vector<ArchiveEntry> entries;
    std::string name, version, id;
  };
  const std::string fabric = R"({"id":"fab","version":"3","name":"Fabric Name"})";
  const std::vector<Case> cases = {
      {"mods.toml before fabric.mod.json",
       {{.name = "fabric.mod.json", .data = fabric},
        {.name = "META-INF/mods.toml", .data = "displayName=\"Forge Name\"\nmodId=\"fg\"\n"}},
       "Forge Name",
       "",
       "fg"},
      {"an empty mods.toml still wins",
       {{.name = "META-INF/mods.toml", .data = "nothing here"},
        {.name = "fabric.mod.json", .data = fabric}},
       "",
       "",
       ""},
      {"names are case-sensitive",
       {{.name = "meta-inf/MODS.TOML", .data = "displayName=\"Wrong\""},
        {.name = "fabric.mod.json", .data = fabric}},
       "Fabric Name",
       "3",
       "fab"},
      {"the first of two entries with one name",
       {{.name = "plugin.yml", .data = "name: First\nversion: 1\n"},
        {.name = "plugin.yml", .data = "name: Second\nversion: 2\n"}},
       "First",
       "1",
       "First"},
      {"paper-plugin.yml last",
       {{.name = "paper-plugin.yml", .data = "name: PaperOnly\nversion: '9'\n"},
        {.name = "plugin.yml", .data = "name: Bukkit\n"}},
       "Bukkit",
       "",
       "Bukkit"},
      {"paper-plugin.yml alone",
       {{.name = "paper-plugin.yml", .data = "name: PaperOnly\nversion: '9'\n"}},
       "PaperOnly",
       "9",
       "PaperOnly"},
      {"a folder of that name is no entry",
       {{.name = "META-INF/mods.toml/", .type = ArchiveEntry::kDir},
        {.name = "plugin.yml", .data = "name: Dir\n"}},
       "Dir",
       "",
       "Dir"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string jar = Jar("mods", "case" + std::to_string(n++) + ".jar", c.entries);
    const auto m = detail::readJarMetadata(jar);
    EXPECT_EQ(m.name, c.name) << c.what;
    EXPECT_EQ(m.version, c.version) << c.what;
    EXPECT_EQ(m.id, c.id) << c.what;
  }
}

TEST_F(AddonsTest, HugeEntryIsReadOnlyUpToTheCap) {
  const std::size_t cap = detail::kMaxJarMetadataBytes;
  // Highly compressible: a few KiB on disk unpack to sixteen times the cap.
  const std::string padding(16 * cap, ' ');
  const std::string tail_only = padding + "\ndisplayName=\"Hidden\"\n";
  const std::string head_and_tail = "displayName=\"Seen\"\n" + padding + "version=\"9\"\n";
  // Up to the cap a value is found, the byte after it is never looked at.
  const std::string at_edge = std::string(cap - 10, ' ') + "\nmodId=\"e\"" + "\nversion=\"x\"";
  ASSERT_EQ(at_edge.find("\nversion"), cap);

  const std::string a = Jar("mods", "tail.jar",
                            {{.name = "META-INF/mods.toml", .data = tail_only},
                             {.name = "fabric.mod.json", .data = R"({"name":"Fallback"})"}});
  const std::string b =
      Jar("mods", "head.jar", {{.name = "META-INF/mods.toml", .data = head_and_tail}});
  const std::string c = Jar("mods", "edge.jar", {{.name = "META-INF/mods.toml", .data = at_edge}});
  EXPECT_LT(fs::file_size(a), 1u << 20);

  auto ma = detail::readJarMetadata(a);
  EXPECT_EQ(ma.name, "") << "cut off at the cap; later candidates are not consulted";
  auto mb = detail::readJarMetadata(b);
  EXPECT_EQ(mb.name, "Seen");
  EXPECT_EQ(mb.version, "");
  auto mc = detail::readJarMetadata(c);
  EXPECT_EQ(mc.id, "e");
  EXPECT_EQ(mc.version, "");

  // A huge entry early in the jar does not hide a better candidate behind it.
  const std::string d = Jar("mods", "order.jar",
                            {{.name = "plugin.yml", .data = "name: Plug\n" + padding},
                             {.name = "fabric.mod.json", .data = R"({"name":"Fab"})"}});
  EXPECT_EQ(detail::readJarMetadata(d).name, "Fab");
  const std::string e = Jar("mods", "order2.jar",
                            {{.name = "fabric.mod.json", .data = R"({"name":"Fab"})" + padding},
                             {.name = "META-INF/neoforge.mods.toml", .data = "displayName='Neo'"}});
  EXPECT_EQ(detail::readJarMetadata(e).name, "Neo");

  const auto listed = ScanAddons(Server(), "fabric");
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].name, "edge");  // from the file name: no displayName within the cap
}

TEST_F(AddonsTest, NamesFromFileNamesWhenTheJarSaysNothing) {
  struct Case {
    std::string file, want;
  };
  const std::vector<Case> cases = {
      {"sodium-fabric-0.5.8+mc1.20.4.jar", "sodium fabric"},
      {"EssentialsX-2.20.1.jar", "EssentialsX"},
      {"my_cool-mod.jar", "my cool mod"},
      {"lithium+1.2.jar", "lithium"},
      {"-1thing.jar", "1thing"},
      {"plain.JAR", "plain"},
      {"noext", "noext"},
      {".jar", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::prettyFromFileName(c.file), c.want) << c.file;
  }
  const std::string srv = Server();
  fs::create_directories(srv + "/plugins");
  kv::testing::WriteAll(srv + "/plugins/sodium-fabric-0.5.8+mc1.20.4.jar", "garbage");
  Jar("plugins", "EssentialsX-2.20.1.jar", {{.name = "plugin.yml", .data = "version: 1\n"}});
  const auto got = ScanAddons(srv, "paper");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "EssentialsX");
  EXPECT_EQ(got[0].version, "1");
  EXPECT_EQ(got[1].name, "sodium fabric");
  EXPECT_EQ(got[1].version, "");
}

TEST(AddonParsersTest, PluginYmlAndToml) {
  auto w = detail::parsePluginYml("main: x.Y\nname: 'WorldEdit' # the editor\nversion: \"7.3\"\n");
  EXPECT_EQ(w.name, "WorldEdit");
  EXPECT_EQ(w.id, "WorldEdit");
  EXPECT_EQ(w.version, "7.3");
  auto u = detail::parsePluginYml("  NAME:Spaced Name  \r\nVersion : 1.0-SNAPSHOT#c\n");
  EXPECT_EQ(u.name, "Spaced Name");
  EXPECT_EQ(u.version, "1.0-SNAPSHOT");
  EXPECT_EQ(detail::parsePluginYml("description: name: no\n").name, "");

  // Only the first [[mods]] block counts.
  auto t = detail::parseModsToml(
      "version=\"outer\"\n[[mods]]\nmodId=\"first\"\n[[mods]]\nmodId=\"second\"\n"
      "version=\"2\"\n");
  EXPECT_EQ(t.id, "first");
  EXPECT_EQ(t.version, "");
  EXPECT_EQ(detail::parseModsToml("version=\"outer\"").version, "outer");
  EXPECT_EQ(detail::tomlValue("x = \"it's\"\ndisplayname = \"ok\"", "displayName"), "ok");
  EXPECT_EQ(detail::tomlValue("key.x = \"no\"", "key"), "");
  EXPECT_EQ(detail::tomlValue("a.b = 'dotted'", "a.b"), "dotted");
  EXPECT_EQ(detail::tomlValue("ab = 'no'", "a.b"), "") << "keys are matched literally";

  auto f = detail::parseFabricJSON("{\"ID\":\"upper\",\"custom\":{\"name\":\"Inner\"}}");
  EXPECT_EQ(f.id, "");
  EXPECT_EQ(f.name, "Inner");
}

// A pipe named like a jar is listed by its file name and never opened: opening it would wait for
// a writer that never comes.
TEST_F(AddonsTest, PipeNamedLikeAJarIsNotOpened) {
  const std::string srv = Server();
  fs::create_directories(srv + "/mods");
  auto r = kv::testing::RunCommand({"mkfifo", srv + "/mods/stuck-mod-1.0.jar"});
  if (r.exit_code != 0) GTEST_SKIP() << "no mkfifo";
  Jar("mods", "a.jar", {{.name = "plugin.yml", .data = "name: Able\n"}});
  const auto got = ScanAddons(srv, "fabric");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Able");
  EXPECT_EQ(got[1].name, "stuck mod");
  EXPECT_EQ(got[1].size, 0);
  EXPECT_EQ(CountAddons(srv, "fabric"), 2);
}

// A jar made by the JDK's own tool reads like one made by libarchive.
TEST_F(AddonsTest, JarFromTheJdkTool) {
  if (kv::testing::RunCommand({"jar", "--version"}).exit_code != 0) GTEST_SKIP() << "no jar";
  const std::string src = Dir("jarsrc");
  fs::create_directories(src + "/META-INF");
  kv::testing::WriteAll(src + "/META-INF/mods.toml",
                        "[[mods]]\nmodId=\"jdkmod\"\nversion=\"4.5\"\ndisplayName=\"JDK Mod\"\n");
  fs::create_directories(Server() + "/mods");
  const std::string jar = Server() + "/mods/jdk-mod-4.5.jar";
  auto r = kv::testing::RunCommand({"jar", "--create", "--file", jar, "-C", src, "META-INF"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto got = ScanAddons(Server(), "neoforge");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "JDK Mod");
  EXPECT_EQ(got[0].version, "4.5");
  EXPECT_EQ(got[0].mod_id, "jdkmod");
}

}  // namespace
}  // namespace kv::install
