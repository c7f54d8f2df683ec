#include "gameconfig/hytale_items.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/crypto.h"
#include "support/archive_writer.h"
#include "support/hostile_folder.h"
#include "support/temp_config.h"

namespace kv::gameconfig {
namespace {

namespace fs = std::filesystem;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;
using kv::testing::PngBytes;
using kv::testing::WriteArchive;

TEST(HytaleItemText, DefinitionsImagesQueriesAndLabels) {
  struct Def {
    const char* name;
    bool item;
  } defs[] = {
      {"Server/Item/Items/Sword.json", true}, {"items/Sword.json", true},
      {"/Items/\\Weapons\\Axe.JSON", true},   {"Server\\Items\\Axe.json", true},
      {"Items/Recipes/Sword.json", false},    {"Items/Loot_Tables/Chest.json", false},
      {"Items/LootBag.json", false},          {"Items/Sword.png", false},
      {"Itemsx/Sword.json", false},           {"Blocks/Sword.json", false},
  };
  for (const auto& d : defs) EXPECT_EQ(isHytaleItemDefinition(d.name), d.item) << d.name;

  for (const char* img : {"a/b.PNG", "x.webp", "y.jpg", "z.JPEG"}) {
    EXPECT_TRUE(isImagePath(img)) << img;
  }
  for (const char* other : {"a/b.gif", "png", "a.png/b", "a/.png.txt"}) {
    EXPECT_FALSE(isImagePath(other)) << other;
  }

  EXPECT_EQ(normalizeItemQuery("/Sword-Iron_Long  "), "sword iron long");
  EXPECT_EQ(normalizeItemQuery("  /x"), "/x");  // the slash goes before the trim
  EXPECT_EQ(humanizeID("tool_pickaxe-crude:x"), "Tool Pickaxe Crude X");
  EXPECT_EQ(humanizeID("__--"), "");
  EXPECT_EQ(humanizeID("Weapon__sword"), "Weapon Sword");
  EXPECT_TRUE(looksTranslationKey("server.items.sword"));
  EXPECT_TRUE(looksTranslationKey("hytale:sword"));
  EXPECT_FALSE(looksTranslationKey("Sword v1.2"));
  EXPECT_EQ(normalizeZipPath("A\\B/C.Png"), "a/b/c.png");
}

TEST(HytaleItemText, FirstTextLooksAtOwnMembersBeforeNestedOnes) {
  auto j = base::ParseJson(R"({"Nested":{"ID":"inner"},"Tags":["x"],"Id":"  ","ItemId":"outer"})");
  ASSERT_TRUE(j);
  EXPECT_EQ(firstJSONText(*j, {"id", "itemid"}), "outer");
  auto deep = base::ParseJson(R"({"a":[1,{"b":{"Icon":"Icons/Sword"}}],"icon":7})");
  ASSERT_TRUE(deep);
  EXPECT_EQ(firstJSONText(*deep, {"icon"}), "Icons/Sword");
  EXPECT_EQ(firstJSONText(base::Json("id"), {"id"}), "");
}

std::vector<CommandItem> Items(std::initializer_list<std::pair<const char*, const char*>> l) {
  std::vector<CommandItem> out;
  for (auto [id, label] : l) out.push_back({id, label, ""});
  return out;
}

std::vector<std::string> Ids(const std::vector<CommandItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

TEST(HytaleItemQuery, ScoresIdStartThenLabelStartThenAnywhere) {
  auto items = Items({{"Weapon_Sword_Iron", "Weapon of iron"},
                      {"Armor_Iron", "Aaa"},
                      {"Sword_Iron", "Zzz"},
                      {"Shield", "Sword iron shield"},
                      {"Other", "Nothing"}});
  EXPECT_EQ(Ids(queryHytaleItems(items, "/Sword-Iron", 8)),
            (std::vector<std::string>{"Sword_Iron", "Shield", "Weapon_Sword_Iron"}));
  EXPECT_EQ(Ids(queryHytaleItems(items, "iron", 2)),
            (std::vector<std::string>{"Armor_Iron", "Shield"}));
  EXPECT_TRUE(queryHytaleItems(items, "diamond", 8).empty());

  std::vector<CommandItem> many;
  for (char c = 'j'; c >= 'a'; --c) many.push_back({std::string(1, c), std::string(1, c), ""});
  EXPECT_EQ(Ids(queryHytaleItems(many, "", 8)),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
}

class HytaleArchive : public kv::testing::ConfigTest {
 protected:
  std::string Zip(const std::vector<ArchiveEntry>& entries,
                  const std::string& name = "Assets.zip") {
    std::string path = config_.Root() + "/" + name;
    WriteArchive(path, ArchiveFormat::kZip, entries);
    return path;
  }
};

TEST_F(HytaleArchive, BuildsItemsFromDefinitionsAndResolvesIcons) {
  std::string path = Zip({
      {"Common/Icons/ItemsGenerated/Sword_Iron.png", PngBytes(10)},
      {"Common/Icons/Shield.webp", "webp"},
      {"Common/Icons/Tool_Pickaxe_Crude.png", PngBytes(4)},
      {"Server/Item/Items/Weapons/Sword.json",
       R"({"Id":"Sword_Iron","TranslationProperties":{"Name":"server.items.sword.name"},"Icon":"Common/Icons/ItemsGenerated/Sword_Iron"})"},
      {"Server/Item/Items/Tool_Pickaxe_Crude.json", R"({"Quality":"Common"})"},
      {"Server/Item/Items/Shield.json",
       R"({"DisplayName":"Wooden Shield","Icon":"Missing/Folder/shield.png"} trailing)"},
      {"Server/Item/Items/Bad.json", "{not json"},
      {"Server/Item/Recipes/Sword.json", R"({"Id":"Recipe_Sword"})"},
      {"Server/Item/Items/dup.json", R"({"Id":"DUP","Name":"First"})"},
      {"Server/Item/Items/dup2.json", R"({"Id":"dup","Name":"Second"})"},
      {"Server/Item/Items/Huge.json",
       "{\"Id\":\"Huge\",\"x\":\"" + std::string(1 << 20, 'x') + "\"}"},
  });
  auto items = readHytaleItems(path);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items,
            (std::vector<CommandItem>{
                {"dup", "Second", ""},
                {"Sword_Iron", "Sword Iron", "Common/Icons/ItemsGenerated/Sword_Iron.png"},
                {"Tool_Pickaxe_Crude", "Tool Pickaxe Crude", "Common/Icons/Tool_Pickaxe_Crude.png"},
                {"Shield", "Wooden Shield", "Common/Icons/Shield.webp"},
            }));
  EXPECT_FALSE(readHytaleItems(config_.Root() + "/none.zip"));
}

TEST_F(HytaleArchive, ADefinitionNestedBeyondReasonIsSkippedNotFollowed) {
  // 400,000 brackets compress to a couple of kilobytes; walking them would take the stack.
  std::string path = Zip({
      {"Server/Item/Items/Deep.json", std::string(400'000, '[') + std::string(400'000, ']')},
      {"Server/Item/Items/DeepObject.json",
       "{\"Id\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}"},
      {"Server/Item/Items/Sword.json", R"({"Id":"Sword","Name":"Sword"})"},
  });
  EXPECT_LT(fs::file_size(path), 16u << 10);
  auto items = readHytaleItems(path);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<CommandItem>{{"Sword", "Sword", ""}}));
}

TEST_F(HytaleArchive, IconsAreReadOnlyWhenSmallEnough) {
  std::string big = PngBytes(kMaxItemIconBytes);  // compresses well, declared beyond the cap
  std::string path =
      Zip({{"Icons/A.png", PngBytes(3)}, {"Icons/B.jpg", big}, {"Icons/C.png", PngBytes(5)}});
  std::vector<CommandItem> items{
      {"A", "A", "Icons/A.png"}, {"B", "B", "Icons\\B.jpg"}, {"X", "X", ""}};
  auto icons = readHytaleIcons(path, items);
  EXPECT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons["icons/a.png"], PngBytes(3));
  EXPECT_EQ(iconDataURL("Icons/A.png", "abc"), "data:image/png;base64,YWJj");
  EXPECT_EQ(iconDataURL("x.d/Icons\\B.JPEG", "abc"), "data:image/jpeg;base64,YWJj");
  EXPECT_EQ(iconDataURL("c.webp", ""), "data:image/webp;base64,");
  EXPECT_EQ(iconDataURL("x.d/noext", "a"), "data:image/png;base64,YQ==");
}

TEST_F(HytaleArchive, TheCacheRebuildsOnlyWhenTheModificationTimeChanges) {
  HytaleItemCache cache;
  std::string path = Zip({{"Items/One.json", "{}"}});
  auto t = fs::last_write_time(path);
  auto first = cache.Load(path);
  ASSERT_EQ(first->size(), 1u);

  Zip({{"Items/One.json", "{}"}, {"Items/Two.json", "{}"}});
  fs::last_write_time(path, t);
  EXPECT_EQ(cache.Load(path), first);  // same time: the stored list

  fs::last_write_time(path, t - std::chrono::seconds(5));  // earlier counts as changed too
  EXPECT_EQ(cache.Load(path)->size(), 2u);

  std::ofstream(path, std::ios::trunc) << "not a zip";
  fs::last_write_time(path, t + std::chrono::seconds(5));
  EXPECT_TRUE(cache.Load(path)->empty());
  Zip({{"Items/Three.json", "{}"}});
  fs::last_write_time(path, t + std::chrono::seconds(5));
  EXPECT_EQ(cache.Load(path)->size(), 1u);  // the failed rebuild stored nothing
}

TEST_F(HytaleArchive, APipeOrALinkInTheArchivesPlaceIsNoArchive) {
  // The server folder sits in a parent folder whose own Assets.zip is the fallback.
  std::string parent = config_.Root() + "/hytale";
  std::string folder = parent + "/server";
  fs::create_directories(folder);
  std::string outside = Zip({{"Items/Secret.json", R"({"Id":"Secret"})"}}, "outside.zip");

  struct Case {
    const char* name;
    std::string planted;  // where the pipe or link stands
    bool fifo;
  } cases[] = {
      {"pipe in the folder", folder + "/Assets.zip", true},
      {"lower-case pipe in the folder", folder + "/assets.zip", true},
      {"pipe beside the folder", parent + "/Assets.zip", true},
      {"link in the folder to a zip outside", folder + "/Assets.zip", false},
      {"link beside the folder to a zip outside", parent + "/Assets.zip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fifo) {
      ASSERT_TRUE(kv::testing::MakeFifo(c.planted));
    } else {
      fs::create_symlink(outside, c.planted);
    }
    HytaleItemCache cache;
    std::string found = "unset";
    std::optional<std::vector<CommandItem>> items;
    HytaleItemCache::List cached;
    std::map<std::string, std::string> icons;
    auto readAll = [&] {
      found = findHytaleAssets(folder);
      // Also the path itself, as if the file had been swapped after it was found.
      items = readHytaleItems(c.planted);
      cached = cache.Load(c.planted);
      icons = readHytaleIcons(c.planted, {{"Secret", "Secret", "Items/Secret.json"}});
    };
    if (c.fifo) {
      EXPECT_TRUE(kv::testing::ReturnsWithoutWriter(c.planted, readAll));
    } else {
      readAll();
    }
    EXPECT_EQ(found, "");
    EXPECT_FALSE(items);
    EXPECT_TRUE(cached->empty());
    EXPECT_TRUE(icons.empty());
    fs::remove(c.planted);
  }

  // A real archive beside the folder is still found.
  Zip({{"Items/Sword.json", R"({"Id":"Sword"})"}}, "hytale/Assets.zip");
  EXPECT_EQ(findHytaleAssets(folder), parent + "/Assets.zip");
  EXPECT_EQ(findHytaleAssets(folder + "/"), parent + "/Assets.zip");
  EXPECT_EQ(HytaleItemCache().Load(findHytaleAssets(folder))->size(), 1u);
}

}  // namespace
}  // namespace kv::gameconfig
