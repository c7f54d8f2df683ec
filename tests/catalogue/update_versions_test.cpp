#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/detail/updates.h"
#include "catalogue/updates.h"

namespace kv::catalogue {
namespace {

TEST(UpdateRulesTest, LoaderOfServerTypes) {
  struct Case {
    const char* type;
    const char* loader;
  } cases[] = {{"forge", "forge"},
               {" Fabric ", "fabric"},
               {"NeoForge", "neoforge"},
               {"paper", "paper"},
               {"papermc", "paper"},
               {"Purpur", "paper"},
               {"spigot", "paper"},
               {"bukkit", "paper"},
               {"vanilla", ""},
               {"", ""},
               {"quilt", ""},
               {"bedrock", ""}};
  for (const auto& c : cases) EXPECT_EQ(LoaderOf(c.type), c.loader) << c.type;
}

TEST(UpdateRulesTest, VersionFamilyAddsTheMinorLine) {
  EXPECT_EQ(VersionFamily(""), std::vector<std::string>{""});
  EXPECT_EQ(VersionFamily("  "), std::vector<std::string>{""});
  EXPECT_EQ(VersionFamily("1.20"), std::vector<std::string>{"1.20"});
  EXPECT_EQ(VersionFamily(" 1.20.1 "), (std::vector<std::string>{"1.20.1", "1.20"}));
}

TEST(UpdateRulesTest, VersionTokenIgnoresTheMinecraftVersion) {
  struct Case {
    const char* text;
    const char* mc;
    const char* token;
  } cases[] = {
      {"sodium-fabric-0.5.8+mc1.20.1", "1.20.1", "0.5.8"},
      {"jei-1.20.1-forge-15.2.0.27", "1.20.1", "15.2.0.27"},
      // The minor line of the Minecraft version counts as it too.
      {"create-1.20-0.5.1.f", "1.20.1", "0.5.1"},
      // Only the Minecraft version: it is still the only number there is.
      {"1.20.1", "1.20.1", "1.20.1"},
      // Without a Minecraft version the last dotted run wins.
      {"mod-1.20.1-2.3", "", "2.3"},
      {"build 45", "1.20.1", "45"},
      {"beta", "1.20.1", ""},
      {"", "1.20.1", ""},
      {"v3.1.0", "1.20.1", "3.1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionToken(c.text, c.mc), c.token) << c.text;
}

TEST(UpdateRulesTest, CompareTokensByNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"1.2", "1.2.0", 0},           {"1.10", "1.9", 1},
               {"2.0.9", "2.1", -1},          {"2.1", "2.0.9", 1},
               {"15.2.0.27", "15.2.0.27", 0}, {"1.x", "1.0", 0},
               {"99999999999", "1", 1}};
  for (const auto& c : cases) EXPECT_EQ(CompareTokens(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(UpdateRulesTest, EvaluateTable) {
  struct Case {
    const char* installed;
    const char* latest;
    bool lenient;
    bool update;
    const char* note;
  } cases[] = {
      {"1.0.0", "1.0", false, false, ""},
      {"2.1", "2.0.9", false, false,
       "The installed build is newer than the catalogue's latest release."},
      {"0.5.8", "0.5.9", false, true, ""},
      {"Sodium 0.5.8", "sodium-0.5.8", false, false, ""},
      {"beta", "rc", true, true, ""},
      {"beta", "rc", false, false, "Versions could not be compared: beta against rc."},
      {"1.0", "", true, false, "The catalogue did not report a version."},
      {"", "2.0", true, false, "Installed version unknown. The catalogue has 2.0."},
      {"sodium-fabric-0.5.8+mc1.20.1", "mc1.20.1-0.5.11", false, true, ""},
  };
  for (const auto& c : cases) {
    auto [update, note] = Evaluate(c.installed, c.latest, "1.20.1", c.lenient);
    EXPECT_EQ(update, c.update) << c.installed << " / " << c.latest;
    EXPECT_EQ(note, c.note) << c.installed << " / " << c.latest;
  }
}

TEST(UpdateRulesTest, NamesAreTheSameThing) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Fabric API", "fabric-api", true},
      {"Sodium", "Sodium Extra", false},
      {"Lithium", "lithium", true},
      {"JEI", "jei", true},
      {"abc", "abcde", false},
      {"", "", false},
      {"ÄÖÜ", "", false},
      {"Lithium", "Lithium Fabric Edition", false},
      {"EssentialsX", "EssentialsX Core", true},
      {"Simple Voice Chat", "Simple Voice Chat Mod", true},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::sameThing(c.a, c.b), c.same) << c.a << "|" << c.b;
}

TEST(UpdateRulesTest, SlugCandidateFromModID) {
  struct Case {
    const char* id;
    const char* slug;
  } cases[] = {{"fabric_api", "fabric-api"},
               {" Jei ", "jei"},
               {"my mod", "my-mod"},
               {"-x", ""},
               {"a", ""},
               {"mod.id", ""},
               {"", ""},
               {"ok9", "ok9"}};
  for (const auto& c : cases) EXPECT_EQ(detail::slugCandidate(c.id), c.slug) << c.id;
  EXPECT_EQ(detail::slugCandidate(std::string(64, 'a')), "");
  EXPECT_EQ(detail::slugCandidate(std::string(63, 'a')), std::string(63, 'a'));
}

TEST(UpdateRulesTest, RegisteredAddonFileNameAndModpack) {
  RegisteredAddon a{.file_path = "plugins\\Foo.jar", .plugin_type = " Curseforge-Modpack "};
  EXPECT_EQ(a.FileName(), "Foo.jar");
  EXPECT_TRUE(a.IsModpack());
  a.file_path = "mods/sub/";
  a.plugin_type = "fabric-mod";
  EXPECT_EQ(a.FileName(), "sub");
  EXPECT_FALSE(a.IsModpack());
  a.file_path = "  ";
  EXPECT_EQ(a.FileName(), "");
}

TEST(UpdateRulesTest, ApplyFileNameTakesOneSafeElement) {
  struct Case {
    const char* download;
    const char* installed;
    const char* slug;
    const char* name;
  } cases[] = {
      {"sodium-0.5.9.jar", "sodium-0.5.8.jar", "sodium", "sodium-0.5.9.jar"},
      {"a/b/new.jar", "", "", "new.jar"},
      {"a\\b\\new.jar", "", "", "new.jar"},
      {"..", "old.jar", "", "old.jar"},
      {"", "mods/old.jar", "", "old.jar"},
      {"", "", "cool-mod", "cool-mod.jar"},
      {"", "", "", "mod.jar"},
      {"  ", ".", ".", "mod.jar"},
      {"bad:name?.jar", "", "", "bad_name_.jar"},
  };
  for (const auto& c : cases) {
    AddonUpdate row{.file_name = c.installed, .slug = c.slug, .download_file_name = c.download};
    EXPECT_EQ(applyFileName(row), c.name) << c.download << "|" << c.installed;
  }
}

TEST(UpdateRulesTest, ReportJsonLeavesEmptyFieldsOut) {
  Report r{.supported = true};
  r.items.push_back({.key = "file:a.jar", .name = "A", .matched = false, .match_kind = "none"});
  r.items.push_back({.key = "reg:4",
                     .name = "B",
                     .registration_id = 4,
                     .has_update = true,
                     .matched = true,
                     .match_kind = "registered",
                     .download_hash = {"sha512", "ff"}});
  auto j = ToJson(r);
  EXPECT_EQ(j["items"][0], (base::Json{{"key", "file:a.jar"},
                                       {"name", "A"},
                                       {"hasUpdate", false},
                                       {"matched", false},
                                       {"matchKind", "none"}}));
  EXPECT_EQ(j["items"][1]["registrationId"], 4);
  EXPECT_FALSE(j["items"][1].contains("downloadHash"));
  EXPECT_FALSE(j.contains("modpack"));
  EXPECT_FALSE(j.contains("error"));
  EXPECT_TRUE(j["checkedAt"].is_string());
  EXPECT_EQ(r.UpdateCount(), 1);
  EXPECT_EQ(r.UnmatchedCount(), 1);
  EXPECT_EQ(r.TotalCount(), 2);
}

}  // namespace
}  // namespace kv::catalogue
