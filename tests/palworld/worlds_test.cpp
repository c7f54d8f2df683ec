#include "palworld/worlds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>

#include "palworld/detail/files.h"
#include "palworld/world_fixture.h"
#include "support/hostile_folder.h"

namespace kv::palworld {
namespace {

using kv::testing::ReadAll;
using kv::testing::WriteAll;
using testing::SetTime;
using testing::Tree;
using testing::WriteWorld;
namespace fs = std::filesystem;
using std::chrono::system_clock;

const system_clock::time_point kMonday = system_clock::from_time_t(1'700'000'000);

TEST(FormatSizeTest, PicksTheUnitBeforeRounding) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},     {1024, "1 KB"},
      {1536, "1.5 KB"},    {1048575, "1024 KB"}, {1048576, "1 MB"},
      {12582912, "12 MB"}, {1073741824, "1 GB"}, {1610612736, "1.5 GB"},
      {-5, "-5 B"},        {5368709120, "5 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatSize(bytes), text) << bytes;
}

class WorldsTest : public testing::WorldTest {};

TEST_F(WorldsTest, FindsTheLocalWorldsNewestFirst) {
  const std::string a = saves_ + "/76561198000000001";
  const std::string b = saves_ + "/76561198000000002";
  WriteWorld(
      a + "/0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A", "level-1",
      {{"00000000000000000000000000000001", "host"}, {"A1B2C3D4E5F60718293A4B5C6D7E8F90", "pp"}},
      {{"WorldOption.sav", "opt"}, {"backup/world/old.sav", "12345"}});
  WriteWorld(a + "/1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B", "newer");
  WriteWorld(b + "/2C2C2C2C2C2C2C2C2C2C2C2C2C2C2C2C", "same-time");
  fs::create_directories(a + "/NotAWorld/Players");
  fs::create_directories(b + "/FolderLevel/Level.sav");
  WriteAll(saves_ + "/UserOption.sav", "x");
  SetTime(a + "/0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A/Level.sav", kMonday);
  SetTime(a + "/1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B/Level.sav", kMonday + std::chrono::hours(1));
  SetTime(b + "/2C2C2C2C2C2C2C2C2C2C2C2C2C2C2C2C/Level.sav", kMonday);

  EXPECT_EQ(LocalSaveRoot(), saves_);
  auto worlds = FindLocalWorlds();
  ASSERT_EQ(worlds.size(), 3u);
  EXPECT_EQ(worlds[0].guid, "1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B");
  // Equal times keep the folder order.
  EXPECT_EQ(worlds[1].guid, "0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A");
  EXPECT_EQ(worlds[2].guid, "2C2C2C2C2C2C2C2C2C2C2C2C2C2C2C2C");
  EXPECT_EQ(worlds[1].steam_id, "76561198000000001");
  EXPECT_EQ(worlds[2].steam_id, "76561198000000002");
  EXPECT_EQ(worlds[1].path, a + "/0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A");
  EXPECT_EQ(worlds[1].player_count, 2);
  EXPECT_EQ(worlds[1].size_bytes, 7 + 4 + 2 + 3 + 5);
  ASSERT_TRUE(worlds[1].last_played.has_value());
  EXPECT_EQ(*worlds[1].last_played, kMonday);
  EXPECT_EQ(worlds[0].player_count, 0);
}

TEST_F(WorldsTest, WithoutTheGamesSaveFolderThereAreNoLocalWorlds) {
  fs::remove_all(local_ + "/Pal");
  EXPECT_EQ(LocalSaveRoot(), "");
  EXPECT_TRUE(FindLocalWorlds().empty());
  env_.Set("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(LocalSaveRoot(), "");
}

TEST_F(WorldsTest, DescribesAFolder) {
  std::string w = config_.Root() + "/loose/MyWorld";
  WriteWorld(w, "abc", {{"x", "1"}, {"y", "2"}},
             {{"Players/notes.txt", "n"}, {"Players/Z.SAV", "3"}});
  fs::create_directories(w + "/Players/dir.sav");
  auto d = Describe(w + "/");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->guid, "MyWorld");
  EXPECT_EQ(d->path, w + "/");
  EXPECT_EQ(d->steam_id, "");
  EXPECT_EQ(d->player_count, 3);  // x.sav, y.sav, Z.SAV; not the folder, not the text file
  EXPECT_FALSE(Describe(config_.Root() + "/loose").has_value());
  EXPECT_FALSE(LooksLikeWorldFolder(""));
}

TEST_F(WorldsTest, TellsTheServersCurrentWorld) {
  EXPECT_FALSE(CurrentServerWorld(server_).has_value());  // no worlds folder
  const std::string one = Worlds() + "/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string two = Worlds() + "/BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  WriteWorld(one, "1");
  auto only = CurrentServerWorld(server_);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->guid, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  WriteWorld(two, "2");
  EXPECT_FALSE(CurrentServerWorld(server_).has_value());  // two worlds, none named

  struct Case {
    const char* name;
    std::string settings;
    std::string read;
    std::string current;  // "" for none
  };
  const Case cases[] = {
      {"named",
       "[/Script/"
       "Pal.PalGameLocalSettings]\r\nDedicatedServerName=BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\r\n",
       "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"},
      {"padded, any section",
       "[Other]\n \tDedicatedServerName \t= \tAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA \t\r\n",
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"empty value does not count",
       "DedicatedServerName=\nDedicatedServerName=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"two words do not count", "DedicatedServerName=AAAA BBBB\n", "", ""},
      {"a name that is not a world", "DedicatedServerName=CCCC\n", "CCCC", ""},
      {"a path is no name", "DedicatedServerName=../../../elsewhere\n", "", ""},
      {"the parent is no name", "DedicatedServerName=..\n", "", ""},
      {"commented", ";DedicatedServerName=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", "", ""},
  };
  fs::create_directories(fs::path(Settings()).parent_path());
  for (const auto& c : cases) {
    WriteAll(Settings(), c.settings);
    EXPECT_EQ(ReadDedicatedServerName(server_), c.read) << c.name;
    auto cur = CurrentServerWorld(server_);
    EXPECT_EQ(cur ? cur->guid : "", c.current) << c.name;
  }
}

TEST_F(WorldsTest, WritesDedicatedServerNameKeepingTheFile) {
  const std::string id = "ABCDEF0123456789ABCDEF0123456789";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no file
    std::string after;
  };
  const Case cases[] = {
      {"no file", std::nullopt,
       "[/Script/Pal.PalGameLocalSettings]\r\nDedicatedServerName=" + id + "\r\n"},
      {"section in CR LF form",
       "[/Script/Engine.Foo]\r\nA=1\r\n[/Script/Pal.PalGameLocalSettings]\r\nB=2\r\n",
       "[/Script/Engine.Foo]\r\nA=1\r\n[/Script/Pal.PalGameLocalSettings]\r\nDedicatedServerName=" +
           id + "\r\nB=2\r\n"},
      {"one line without a line end", "a=1",
       "a=1\n\n[/Script/Pal.PalGameLocalSettings]\nDedicatedServerName=" + id},
      {"blank last line", "a=1\n",
       "a=1\n\n[/Script/Pal.PalGameLocalSettings]\nDedicatedServerName=" + id},
      {"empty value replaced in place", "[x]\nDedicatedServerName=\nc=3\n",
       "[x]\nDedicatedServerName=" + id + "\nc=3\n"},
      {"old value replaced", "  DedicatedServerName = OLD\r\n",
       "DedicatedServerName=" + id + "\r\n"},
      {"section found trimmed and in any case", "  [/script/pal.palgamelocalsettings]  \nq=1",
       "  [/script/pal.palgamelocalsettings]  \nDedicatedServerName=" + id + "\nq=1"},
  };
  for (const auto& c : cases) {
    fs::remove_all(fs::path(Settings()).parent_path());
    if (c.before) {
      fs::create_directories(fs::path(Settings()).parent_path());
      WriteAll(Settings(), *c.before);
    }
    ASSERT_TRUE(detail::writeDedicatedServerName(server_, id).has_value()) << c.name;
    EXPECT_EQ(ReadAll(Settings()), c.after) << c.name;
    EXPECT_EQ(ReadDedicatedServerName(server_), id) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(Settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(WorldsTest, ImportsAWorldUnderItsOwnIdInUpperCase) {
  const std::string src = saves_ + "/765/0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  WriteWorld(src, "level",
             {{"00000000000000000000000000000001", "h"}, {"A1B2C3D4E5F60718293A4B5C6D7E8F90", "a"}},
             {{"WorldOption.sav", "options"}, {"backup/world/x.sav", "older"}});
  auto before = Tree(src);
  auto r = Migrate(src, server_);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->guid, "0A1B2C3D4E5F60718293A4B5C6D7E8F9");
  EXPECT_EQ(r->backup, "");  // nothing to back up
  EXPECT_EQ(r->players, 2);
  EXPECT_FALSE(fs::exists(Backups()));
  auto copied = Tree(Worlds() + "/" + r->guid);
  before.erase("WorldOption.sav");
  EXPECT_EQ(copied, before);
  EXPECT_EQ(Tree(src).count("WorldOption.sav"), 1u);  // the source keeps it
  EXPECT_EQ(ReadDedicatedServerName(server_), r->guid);
  auto cur = CurrentServerWorld(server_);
  ASSERT_TRUE(cur.has_value());
  EXPECT_EQ(cur->guid, r->guid);
}

TEST_F(WorldsTest, AWorldWithAnotherNameGetsAFreshId) {
  const std::string src = config_.Root() + "/loose/MyWorld";
  WriteWorld(src, "level");
  auto r = Migrate(src, server_);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_TRUE(std::regex_match(r->guid, std::regex("[0-9A-F]{32}"))) << r->guid;
  auto again = Migrate(src, server_);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->guid, r->guid);
  EXPECT_TRUE(fs::is_directory(Worlds() + "/" + again->guid));
}

TEST_F(WorldsTest, ReplacesTheSameWorldAndBacksUpAll) {
  const std::string id = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  WriteWorld(Worlds() + "/" + id, "old level", {{"A1B2C3D4E5F60718293A4B5C6D7E8F90", "old"}},
             {{"stale.txt", "stale"}});
  WriteWorld(Worlds() + "/FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "other level");
  auto before = Tree(Worlds());
  const std::string src = saves_ + "/765/" + id;
  WriteWorld(src, "new level");
  auto r = Migrate(src, server_);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->players, 0);
  EXPECT_TRUE(std::regex_match(fs::path(r->backup).filename().string(),
                               std::regex("palworld-saves-\\d{8}-\\d{6}")))
      << r->backup;
  EXPECT_EQ(fs::path(r->backup).parent_path(), fs::path(Backups()));
  EXPECT_EQ(Tree(r->backup), before);
  EXPECT_EQ(Tree(Worlds() + "/" + id), Tree(src));  // replaced whole: stale.txt is gone
  EXPECT_EQ(ReadAll(Worlds() + "/FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF/Level.sav"), "other level");
  auto cur = CurrentServerWorld(server_);
  ASSERT_TRUE(cur.has_value());
  EXPECT_EQ(cur->guid, id);
}

TEST_F(WorldsTest, RefusesWhatCannotBeImported) {
  const std::string id = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  const std::string current = Worlds() + "/" + id;
  WriteWorld(current, "current", {{"A1B2C3D4E5F60718293A4B5C6D7E8F90", "p"}});
  WriteWorld(current + "/nested/" + id, "nested");
  fs::create_directories(config_.Root() + "/odd/server/Pal/Saved/SaveGames/0");
  WriteAll(config_.Root() + "/odd/Level.sav", "odd");
  const std::string odd_server = config_.Root() + "/odd";
  fs::create_directories(config_.Root() + "/empty/Level.sav");
  const std::string overlap =
      "that folder overlaps the server's world folder it would replace, pick a world from "
      "outside the server's world folder";
  struct Case {
    const char* name;
    std::string world;
    std::string server;
    std::string error;
  };
  const Case cases[] = {
      {"not a world", config_.Root() + "/empty", server_,
       "that folder is not a Palworld world (no Level.sav inside)"},
      {"no server files", current, config_.Root() + "/nothing",
       "server files not found, install the server before importing a world"},
      {"the server's own world", current, server_, overlap},
      {"the same world through a detour", Worlds() + "/../0/./" + id + "/", server_, overlap},
      {"a world inside the one it replaces", current + "/nested/" + id, server_, overlap},
      // The target would lie inside the world and be copied into itself.
      {"a world holding the server", odd_server, odd_server, overlap},
  };
  auto before = Tree(server_);
  for (const auto& c : cases) {
    auto r = Migrate(c.world, c.server);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().What(), c.error) << c.name;
    EXPECT_EQ(Tree(server_), before) << c.name;  // nothing removed, nothing backed up
  }
  EXPECT_FALSE(fs::exists(odd_server + "/.kv-backup"));
}

TEST_F(WorldsTest, CopiesNoLinksAndNoPipes) {
  const std::string src = saves_ + "/765/0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  WriteWorld(src, "level", {{"A1B2C3D4E5F60718293A4B5C6D7E8F90", "a"}});
  WriteAll(config_.Root() + "/secret.txt", "secret");
  fs::create_directories(config_.Root() + "/elsewhere");
  WriteAll(config_.Root() + "/elsewhere/big.bin", "outside");
  fs::create_symlink(config_.Root() + "/secret.txt", src + "/Players/link.sav");
  fs::create_directory_symlink(config_.Root() + "/elsewhere", src + "/linked-folder");
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  auto r = Migrate(src, server_);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  auto copied = Tree(Worlds() + "/" + r->guid);
  EXPECT_EQ(copied, (std::map<std::string, std::string>{
                        {"Level.sav", "level"},
                        {"Players/", ""},
                        {"Players/A1B2C3D4E5F60718293A4B5C6D7E8F90.sav", "a"},
                    }));
  EXPECT_EQ(r->players, 1);
}

TEST_F(WorldsTest, ALevelSavThatIsALinkOrAPipeIsNoWorld) {
  WriteAll(config_.Root() + "/other-Level.sav", "someone else's world");
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a pipe" : "a link to a file outside");
    const std::string src = saves_ + "/765/" + (fifo ? "0A1B2C3D4E5F60718293A4B5C6D7E8F9"
                                                     : "1A1B2C3D4E5F60718293A4B5C6D7E8F9");
    fs::create_directories(src + "/Players");
    WriteAll(src + "/Players/A1B2C3D4E5F60718293A4B5C6D7E8F90.sav", "a");
    if (fifo) {
      ASSERT_TRUE(kv::testing::MakeFifo(src + "/Level.sav"));
    } else {
      fs::create_symlink(config_.Root() + "/other-Level.sav", src + "/Level.sav");
    }
    bool looks = true;
    Result<Imported> r = Fail("not run");
    EXPECT_TRUE(kv::testing::ReturnsWithoutWriter(fifo ? src + "/Level.sav" : src + "/Players", [&] {
      looks = LooksLikeWorldFolder(src);
      r = Migrate(src, server_);
    }));
    EXPECT_FALSE(looks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "that folder is not a Palworld world (no Level.sav inside)");
    EXPECT_FALSE(fs::exists(Worlds()));
  }
}

TEST_F(WorldsTest, AnImportNeverWritesThroughALinkInTheServerFolder) {
  const std::string src = saves_ + "/765/0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  WriteWorld(src, "level", {{"A1B2C3D4E5F60718293A4B5C6D7E8F90", "a"}});
  // A shared user with file access points the saves folder somewhere else.
  const std::string elsewhere = config_.Root() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(server_ + "/server/Pal");
  fs::create_directory_symlink(elsewhere, server_ + "/server/Pal/Saved");
  auto r = Migrate(src, server_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(WorldsTest, ABackupNeverGoesThroughALinkInTheServerFolder) {
  const std::string id = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  WriteWorld(Worlds() + "/" + id, "current");
  const std::string src = saves_ + "/765/" + id;
  WriteWorld(src, "level");
  const std::string elsewhere = config_.Root() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, Backups());
  auto r = Migrate(src, server_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(ReadAll(Worlds() + "/" + id + "/Level.sav"), "current");
}

// A worlds folder that is a link to a folder outside lists no world and is not copied into the
// server's backups, where a shared user could read what it holds.
TEST_F(WorldsTest, AWorldsFolderLinkedOutsideIsNeitherListedNorBackedUp) {
  const std::string id = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  const std::string elsewhere = config_.Root() + "/elsewhere";
  WriteWorld(elsewhere + "/" + id, "someone else's");
  fs::create_directories(fs::path(Worlds()).parent_path());
  fs::create_directory_symlink(elsewhere, Worlds());
  EXPECT_FALSE(CurrentServerWorld(server_).has_value());
  const std::string src = saves_ + "/765/" + id;
  WriteWorld(src, "level");
  auto r = Migrate(src, server_);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(Backups()));
  EXPECT_EQ(ReadAll(elsewhere + "/" + id + "/Level.sav"), "someone else's");
}

TEST_F(WorldsTest, BackupsOfOneSecondDoNotShareAFolder) {
  // The folders of this second and the next few are taken already.
  // The clock is read once: read in the loop, a second that ends between two reads would leave
  // one of the seconds untaken.
  std::vector<std::string> taken;
  const std::time_t now = std::time(nullptr);
  for (int s = 0; s < 3; ++s) {
    std::time_t t = now + s;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    taken.push_back(std::string("palworld-saves-") + buf);
    fs::create_directories(Backups() + "/" + taken.back());
    WriteAll(Backups() + "/" + taken.back() + "/Level.sav", "earlier backup");
  }
  auto made = detail::newBackupFolder(server_, "palworld-saves-");
  ASSERT_TRUE(made.has_value()) << made.error().What();
  std::string name = fs::path(*made).filename().string();
  EXPECT_TRUE(std::find(taken.begin(), taken.end(), name.substr(0, name.size() - 2)) != taken.end())
      << name;
  EXPECT_TRUE(name.ends_with("-2")) << name;
  EXPECT_TRUE(fs::is_directory(*made));
  for (const auto& t : taken)
    EXPECT_EQ(ReadAll(Backups() + "/" + t + "/Level.sav"), "earlier backup");
}

}  // namespace
}  // namespace kv::palworld
