#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "support/archive_writer.h"
#include "webpanel/detail/hytale_items.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
using detail::CommandItem;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;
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
  for (const auto& d : defs) EXPECT_EQ(detail::isHytaleItemDefinition(d.name), d.item) << d.name;

  for (const char* img : {"a/b.PNG", "x.webp", "y.jpg", "z.JPEG"}) {
    EXPECT_TRUE(detail::isImagePath(img)) << img;
  }
  for (const char* other : {"a/b.gif", "png", "a.png/b", "a/.png.txt"}) {
    EXPECT_FALSE(detail::isImagePath(other)) << other;
  }

  EXPECT_EQ(detail::normalizeItemQuery("/Sword-Iron_Long  "), "sword iron long");
  EXPECT_EQ(detail::normalizeItemQuery("  /x"), "/x");  // the slash goes before the trim
  EXPECT_EQ(detail::humanizeID("tool_pickaxe-crude:x"), "Tool Pickaxe Crude X");
  EXPECT_EQ(detail::humanizeID("__--"), "");
  EXPECT_EQ(detail::humanizeID("Weapon__sword"), "Weapon Sword");
  EXPECT_TRUE(detail::looksTranslationKey("server.items.sword"));
  EXPECT_TRUE(detail::looksTranslationKey("hytale:sword"));
  EXPECT_FALSE(detail::looksTranslationKey("Sword v1.2"));
  EXPECT_EQ(detail::normalizeZipPath("A\\B/C.Png"), "a/b/c.png");
}

TEST(HytaleItemText, FirstTextLooksAtOwnMembersBeforeNestedOnes) {
  auto j = base::ParseJson(R"({"Nested":{"ID":"inner"},"Tags":["x"],"Id":"  ","ItemId":"outer"})");
  ASSERT_TRUE(j);
  EXPECT_EQ(detail::firstJSONText(*j, {"id", "itemid"}), "outer");
  auto deep = base::ParseJson(R"({"a":[1,{"b":{"Icon":"Icons/Sword"}}],"icon":7})");
  ASSERT_TRUE(deep);
  EXPECT_EQ(detail::firstJSONText(*deep, {"icon"}), "Icons/Sword");
  EXPECT_EQ(detail::firstJSONText(base::Json("id"), {"id"}), "");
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
  EXPECT_EQ(Ids(detail::queryHytaleItems(items, "/Sword-Iron", 8)),
            (std::vector<std::string>{"Sword_Iron", "Shield", "Weapon_Sword_Iron"}));
  EXPECT_EQ(Ids(detail::queryHytaleItems(items, "iron", 2)),
            (std::vector<std::string>{"Armor_Iron", "Shield"}));
  EXPECT_TRUE(detail::queryHytaleItems(items, "diamond", 8).empty());

  std::vector<CommandItem> many;
  for (char c = 'j'; c >= 'a'; --c) many.push_back({std::string(1, c), std::string(1, c), ""});
  EXPECT_EQ(Ids(detail::queryHytaleItems(many, "", 8)),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
}

std::string IconPng(size_t n, char fill = 'p') {
  return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(n, fill);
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
      {"Common/Icons/ItemsGenerated/Sword_Iron.png", IconPng(10)},
      {"Common/Icons/Shield.webp", "webp"},
      {"Common/Icons/Tool_Pickaxe_Crude.png", IconPng(4)},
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
  auto items = detail::readHytaleItems(path);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items,
            (std::vector<CommandItem>{
                {"dup", "Second", ""},
                {"Sword_Iron", "Sword Iron", "Common/Icons/ItemsGenerated/Sword_Iron.png"},
                {"Tool_Pickaxe_Crude", "Tool Pickaxe Crude", "Common/Icons/Tool_Pickaxe_Crude.png"},
                {"Shield", "Wooden Shield", "Common/Icons/Shield.webp"},
            }));
  EXPECT_FALSE(detail::readHytaleItems(config_.Root() + "/none.zip"));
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
  auto items = detail::readHytaleItems(path);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<CommandItem>{{"Sword", "Sword", ""}}));
}

TEST_F(HytaleArchive, IconsAreReadOnlyWhenSmallEnough) {
  std::string big = IconPng(detail::kMaxItemIconBytes);  // compresses well, declared beyond the cap
  std::string path =
      Zip({{"Icons/A.png", IconPng(3)}, {"Icons/B.jpg", big}, {"Icons/C.png", IconPng(5)}});
  std::vector<CommandItem> items{
      {"A", "A", "Icons/A.png"}, {"B", "B", "Icons\\B.jpg"}, {"X", "X", ""}};
  auto icons = detail::readHytaleIcons(path, items);
  EXPECT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons["icons/a.png"], IconPng(3));
  EXPECT_EQ(detail::iconDataURL("Icons/A.png", "abc"), "data:image/png;base64,YWJj");
  EXPECT_EQ(detail::iconDataURL("x.d/Icons\\B.JPEG", "abc"), "data:image/jpeg;base64,YWJj");
  EXPECT_EQ(detail::iconDataURL("c.webp", ""), "data:image/webp;base64,");
  EXPECT_EQ(detail::iconDataURL("x.d/noext", "a"), "data:image/png;base64,YQ==");
}

TEST_F(HytaleArchive, TheCacheRebuildsOnlyWhenTheModificationTimeChanges) {
  detail::HytaleItemCache cache;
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

// Server 11 is a Hytale server (the friend may send commands), 12 one whose archive sits in
// its parent folder (the friend has files only), 13 a Minecraft server.
class CommandItemsTest : public PanelTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    auto h = ServerJson(11, "Alpha", kThisDevice, Folder(11));
    h["game_slug"] = "hytale";
    auto h2 = ServerJson(12, "Bravo", "", Folder(12));
    h2["game_slug"] = "Hytale";
    auto mc = ServerJson(13, "Charlie", kThisDevice, Folder(13));
    mc["game_slug"] = "minecraft";
    api_.SetServers(kOwner, base::Json::array({h, h2, mc}));
    std::vector<ArchiveEntry> entries{
        {"Icons/Sword_Iron.png", IconPng(6)},
        {"Icons/Axe.jpg", "jpeg"},
        {"Items/Sword_Iron.json", R"({"Name":"Iron Sword"})"},
        {"Items/Axe.json", R"({"Name":"Axe"})"},
        {"Items/Stick.json", R"({"Name":"Stick","Icon":"Icons/Nowhere"})"},
    };
    WriteArchive(Folder(11) + "/assets.zip", ArchiveFormat::kZip, entries);
    WriteArchive(config_.Root() + "/servers/Assets.zip", ArchiveFormat::kZip,
                 {{"Items/Parent.json", "{}"}});
    StartPanel();
  }
};

TEST_F(CommandItemsTest, SearchesItemsWithInlineIcons) {
  Browser owner = Owner();
  auto r = owner.Get("/api/server/11/command-items?q=%2Fsword&q=axe");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.Json(),
      (base::Json{{"supported", true},
                  {"items",
                   {{{"id", "Sword_Iron"},
                     {"label", "Iron Sword"},
                     {"icon", "data:image/png;base64," + base::Base64Encode(IconPng(6))}}}}}));
  auto all = owner.Get("/api/server/11/command-items").Json();
  ASSERT_EQ(all["items"].size(), 3u);
  EXPECT_EQ(
      all["items"][0],
      (base::Json{{"id", "Axe"}, {"label", "Axe"}, {"icon", "data:image/jpeg;base64,anBlZw=="}}));
  EXPECT_EQ(all["items"][1]["id"], "Sword_Iron");
  EXPECT_EQ(all["items"][2], (base::Json{{"id", "Stick"}, {"label", "Stick"}, {"icon", nullptr}}));
}

TEST_F(CommandItemsTest, OtherGamesAndMissingArchivesAreUnsupportedAndCommandsAreRequired) {
  Browser owner = Owner();
  auto parent = owner.Get("/api/server/12/command-items?q=par").Json();
  EXPECT_EQ(parent["supported"], true);
  EXPECT_EQ(parent["items"][0]["id"], "Parent");
  base::Json unsupported{{"supported", false}, {"items", base::Json::array()}};
  EXPECT_EQ(owner.Get("/api/server/13/command-items").Json(), unsupported);
  fs::remove(config_.Root() + "/servers/Assets.zip");
  EXPECT_EQ(owner.Get("/api/server/12/command-items").Json(), unsupported);

  Browser fr = Friend();
  auto refused = fr.Get("/api/server/12/command-items");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Error(), "Command permission required.");
  EXPECT_EQ(fr.Get("/api/server/11/command-items").status, 200);
  EXPECT_EQ(NewBrowser().Get("/api/server/11/command-items").status, 401);
}

}  // namespace
}  // namespace kv::webpanel::testing
