#include "palworld/hostfix.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "palworld/detail/locate.h"
#include "palworld/gvas_builder.h"
#include "palworld/save.h"
#include "palworld/world_fixture.h"
#include "support/hostile_folder.h"

namespace kv::palworld {
namespace {

using kv::testing::ReadAll;
using kv::testing::WriteAll;
using testing::CoopWorld;
using testing::kHost;
using testing::kHostInstance;
using testing::kOtherInstance;
using testing::kPlayerA;
using testing::kPlayerB;
using testing::kThirdInstance;
using testing::LevelLayout;
using testing::LevelPayload;
using testing::PlayerPayload;
using testing::SetTime;
using testing::Tree;
namespace fs = std::filesystem;

constexpr std::string_view kWorldID = "5E5E5E5E5E5E5E5E5E5E5E5E5E5E5E5E";

std::string Packed(const std::string& payload, char type = kZlibTwice) {
  auto file = Compress(payload, type);
  EXPECT_TRUE(file.has_value());
  return file ? *file : "";
}

std::string Chunked(const std::string& file) {
  return std::string(8, '\0') + "CNK" + "\x01" + file.substr(0, 12) + file.substr(12);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class HostFixTest : public testing::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    world_ = Worlds() + "/" + std::string(kWorldID);
    WriteCoop(LevelPayload(CoopWorld()));
  }

  // The world: Level.sav, the host's save, and the saves of A (the host's new, empty
  // character) and B.
  void WriteCoop(const std::string& level_payload, const std::string& host_save = "") {
    testing::WriteWorld(
        world_, Packed(level_payload),
        {{kHost, host_save.empty() ? Packed(PlayerPayload(kHost, kHostInstance)) : host_save},
         {std::string(kPlayerA), Packed(PlayerPayload(kPlayerA, kOtherInstance), kZlibOnce)},
         {std::string(kPlayerB), Packed(PlayerPayload(kPlayerB, kThirdInstance))}});
  }

  std::string Save(std::string_view id) const {
    return world_ + "/Players/" + std::string(id) + ".sav";
  }

  static Decompressed Open(const std::string& path) {
    auto d = Decompress(ReadAll(path));
    EXPECT_TRUE(d.has_value()) << path << ": " << (d ? "" : d.error().What());
    return d ? *d : Decompressed{};
  }

  std::string world_;
};

TEST_F(HostFixTest, MovesTheHostsCharacterToThePlayersID) {
  auto before = Tree(world_);
  auto r = ApplyHostFix(server_, Lower(kPlayerA), true);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->guid, kPlayerA);
  // The guild's handle of the host's character, its admin and its first member.
  EXPECT_EQ(r->guild_fields_patched, 3);

  // The saves still decode, and differ from a world built with the new id only in its ids.
  auto level = Open(world_ + "/Level.sav");
  EXPECT_EQ(level.payload, LevelPayload(CoopWorld(kPlayerA, kPlayerA)));
  EXPECT_EQ(level.type, kZlibTwice);
  auto player = Open(Save(kPlayerA));
  EXPECT_EQ(player.payload, PlayerPayload(kPlayerA, kHostInstance));
  EXPECT_EQ(player.type, kZlibTwice);  // the host save's own type
  EXPECT_FALSE(fs::exists(Save(kHost)));
  EXPECT_EQ(ReadAll(Save(kPlayerB)), before["Players/" + std::string(kPlayerB) + ".sav"]);

  // The backup holds the earlier Level.sav and every player save, and nothing else.
  EXPECT_EQ(fs::path(r->backup).parent_path(), fs::path(Backups()));
  EXPECT_TRUE(std::regex_match(fs::path(r->backup).filename().string(),
                               std::regex("palworld-hostfix-\\d{8}-\\d{6}")))
      << r->backup;
  EXPECT_EQ(Tree(r->backup), before);
  EXPECT_FALSE(fs::exists(world_ + "/Level.sav.kvtmp"));

  // Fixed, the world has no co-op host any more.
  auto again = Inspect(server_);
  EXPECT_FALSE(again.available);
  EXPECT_EQ(again.reason, "No co-op host character in this world. Nothing to fix.");
}

TEST_F(HostFixTest, APipeOrALinkAmongTheSavesIsNeitherWaitedOnNorWrittenThrough) {
  const std::string outside = config_.Root() + "/outside.sav";
  // A pipe where the world's save was: refused at once.
  fs::remove(world_ + "/Level.sav");
  ASSERT_TRUE(kv::testing::MakeFifo(world_ + "/Level.sav"));
  Result<HostFix> r = Fail("not run");
  EXPECT_TRUE(kv::testing::ReturnsWithoutWriter(
      world_ + "/Level.sav", [&] { r = ApplyHostFix(server_, Lower(kPlayerA), true); }));
  EXPECT_FALSE(r.has_value());
  fs::remove(world_ + "/Level.sav");

  // A link planted at the temporary name of the new save: the fix does not write through it.
  WriteCoop(LevelPayload(CoopWorld()));
  kv::testing::WriteAll(outside, "someone else's");
  fs::create_symlink(outside, world_ + "/Level.sav.kvtmp");
  r = ApplyHostFix(server_, Lower(kPlayerA), true);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(ReadAll(outside), "someone else's");
}

// The worlds folder moved outside and a link left in its place: the fix finds no world there,
// so it renames, writes and removes nothing outside the server folder.
TEST_F(HostFixTest, AWorldsFolderLinkedOutsideIsLeftAlone) {
  const std::string elsewhere = config_.Root() + "/elsewhere";
  fs::rename(Worlds(), elsewhere);
  fs::create_directory_symlink(elsewhere, Worlds());
  const auto before = Tree(elsewhere);
  EXPECT_FALSE(Inspect(server_).available);
  auto r = ApplyHostFix(server_, kPlayerA, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "this server has no world yet");
  EXPECT_EQ(Tree(elsewhere), before);
  EXPECT_FALSE(fs::exists(Backups()));
}

TEST_F(HostFixTest, GuildDataIsLeftAloneOnRequestOrWhenThereIsNone) {
  auto r = ApplyHostFix(server_, kPlayerA, false);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->guild_fields_patched, 0);
  EXPECT_EQ(Open(world_ + "/Level.sav").payload, LevelPayload(CoopWorld(kPlayerA, kHost)));

  LevelLayout no_groups = CoopWorld();
  no_groups.group_map = false;
  fs::remove_all(world_);
  WriteCoop(LevelPayload(no_groups));
  r = ApplyHostFix(server_, kPlayerA, true);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->guild_fields_patched, 0);
  no_groups.characters[1].player = kPlayerA;
  EXPECT_EQ(Open(world_ + "/Level.sav").payload, LevelPayload(no_groups));
}

TEST_F(HostFixTest, AHandleOfTheHostsCharacterMovesWhateverItsPlayerID) {
  LevelLayout level = CoopWorld();
  level.groups[1].guild.handles[0].first = kPlayerB;
  fs::remove_all(world_);
  WriteCoop(LevelPayload(level));
  auto r = ApplyHostFix(server_, kPlayerA, true);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->guild_fields_patched, 3);
  LevelLayout want = CoopWorld(kPlayerA, kPlayerA);
  EXPECT_EQ(Open(world_ + "/Level.sav").payload, LevelPayload(want));
}

TEST_F(HostFixTest, RefusesWithoutTouchingAFile) {
  const std::string host_save = Packed(PlayerPayload(kHost, kHostInstance));
  struct Case {
    const char* name;
    std::string id;
    std::function<void()> arrange;
    std::string error;
  };
  auto level = [&](const LevelLayout& s) {
    return [this, s] { WriteAll(world_ + "/Level.sav", Packed(LevelPayload(s))); };
  };
  auto hostSave = [&](const std::string& bytes) {
    return [this, bytes] { WriteAll(Save(kHost), bytes); };
  };
  LevelLayout slack_after = CoopWorld(), slack_before = CoopWorld(), not_bytes = CoopWorld(),
              wrong_size = CoopWorld(), negative = CoopWorld(), no_host = CoopWorld(),
              moved = CoopWorld();
  slack_after.groups[1].guild.slack = 1;
  slack_before.groups[1].guild.slack = -1;
  not_bytes.groups[1].inner_type = "IntProperty";
  wrong_size.groups[1].size_adjust = 1;
  negative.groups[1].guild.members.clear();
  negative.groups[1].guild.member_count_override = -1;
  no_host.characters.erase(no_host.characters.begin() + 1);
  moved.characters[1].player = kPlayerB;
  const std::string level_shape = "Level.sav is not in a shape this app can edit: ";
  const std::string player_shape = "this player save is not in a shape this app can edit: ";
  std::string cut_level = LevelPayload(CoopWorld());
  cut_level.resize(cut_level.size() - 30);
  std::string vector_uid = PlayerPayload(kHost, kHostInstance);
  {
    std::string from = testing::FStr("Guid");
    // The SaveData.PlayerUId is the first Guid struct after SaveData's own header.
    auto at = vector_uid.find(from, vector_uid.find("PalWorldPlayerSaveData"));
    vector_uid.replace(at, from.size(), testing::FStr("Vect"));
  }
  const Case cases[] = {
      {"the co-op host id", "00000000000000000000000000000001", [] {},
       "the new player id cannot be the co-op host id"},
      {"not an id", "A1B2C3D4", [] {}, "the new player id must be 32 hex characters"},
      {"not hex", "G1B2C3D4E5F60718293A4B5C6D7E8F90", [] {},
       "the new player id must be 32 hex characters"},
      {"no world", std::string(kPlayerA), [this] { fs::rename(Worlds(), Worlds() + "-gone"); },
       "this server has no world yet"},
      {"no host save", std::string(kPlayerA), [this] { fs::remove(Save(kHost)); },
       "no co-op host character in this world, nothing to fix"},
      {"no save for the id", "ABABABABABABABABABABABABABABABAB", [] {},
       "that player id has no save yet, have the host join the server once first"},
      {"chunked host save, Level.sav never read", std::string(kPlayerA),
       [&, this] {
         WriteAll(Save(kHost), Chunked(host_save));
         WriteAll(world_ + "/Level.sav", "not even a save");
       },
       "this player save uses a chunked container this app cannot rewrite"},
      {"host save no save", std::string(kPlayerA), hostSave(std::string(40, 'x')),
       player_shape + "not a Palworld save (missing the PlZ magic)"},
      {"host save of another player", std::string(kPlayerA),
       hostSave(Packed(PlayerPayload(kPlayerB, kHostInstance))),
       "that character is not the co-op host (its player id does not match)"},
      {"individual id of another player", std::string(kPlayerA),
       hostSave(Packed(PlayerPayload(kHost, kHostInstance, kPlayerB))),
       "a field moved between reading and writing; nothing was changed"},
      {"host save without SaveData", std::string(kPlayerA),
       hostSave(Packed(testing::Header() + testing::IntProp("X", 1) + testing::None())),
       player_shape + "this player save has no SaveData.IndividualId block"},
      {"PlayerUId not a Guid", std::string(kPlayerA), hostSave(Packed(vector_uid)),
       player_shape + "expected SaveData.PlayerUId to be a Guid, found \"Vect\""},
      {"chunked Level.sav", std::string(kPlayerA),
       [this] { WriteAll(world_ + "/Level.sav", Chunked(Packed(LevelPayload(CoopWorld())))); },
       "Level.sav uses a chunked container this app cannot rewrite"},
      {"host not in the character list", std::string(kPlayerA), level(no_host),
       "the host's character is not in this world's character list, is this the right world?"},
      {"character entry of another player", std::string(kPlayerA), level(moved),
       "a field moved between reading and writing; nothing was changed"},
      {"guild blob one byte long", std::string(kPlayerA), level(slack_after),
       level_shape + "the guild blob did not decode to exactly its own length"},
      {"guild blob one byte short", std::string(kPlayerA), level(slack_before),
       level_shape + "the guild blob did not decode to exactly its own length"},
      {"group blob not bytes", std::string(kPlayerA), level(not_bytes),
       level_shape + "expected the group blob to be bytes, found \"IntProperty\""},
      {"group blob size", std::string(kPlayerA), level(wrong_size),
       level_shape + "the group blob's length disagrees with its property size"},
      {"negative member count", std::string(kPlayerA), level(negative),
       level_shape + "negative guild member count"},
      {"cut Level.sav", std::string(kPlayerA),
       [&, this] { WriteAll(world_ + "/Level.sav", Packed(cut_level)); },
       level_shape + "save data ended sooner than its structure said it would"},
  };
  for (const auto& c : cases) {
    fs::remove_all(Worlds());
    fs::remove_all(Worlds() + "-gone");
    WriteCoop(LevelPayload(CoopWorld()));
    c.arrange();
    auto before = Tree(server_);
    auto r = ApplyHostFix(server_, c.id, true);
    EXPECT_FALSE(r.has_value()) << c.name;
    if (r) continue;
    EXPECT_EQ(r.error().What(), c.error) << c.name;
    EXPECT_EQ(Tree(server_), before) << c.name;
    EXPECT_FALSE(fs::exists(Backups())) << c.name;
  }
}

// Fails the n-th rename, or the removal of the host's save.
struct FailingFiles : detail::HostFixFiles {
  int fail_rename = 0;
  bool fail_remove = false;
  mutable int renames = 0;
  Status Rename(const platform::ConfinedDir& world, const std::string& from,
                const std::string& to) const override {
    if (++renames == fail_rename) return Fail("rename refused by the test");
    return HostFixFiles::Rename(world, from, to);
  }
  Status Remove(const platform::ConfinedDir& world, const std::string& rel) const override {
    if (fail_remove) return Fail("remove refused by the test");
    return HostFixFiles::Remove(world, rel);
  }
};

TEST_F(HostFixTest, AFailureAfterTheFirstRenamePutsTheSavesBack) {
  struct Case {
    const char* name;
    int fail_rename;
    bool fail_remove;
    std::string error;  // before the backup's sentence
    bool restored;
  };
  const Case cases[] = {
      {"Level.sav not replaced", 1, false, "rename refused by the test", false},
      {"the player's save not replaced", 2, false, "rename refused by the test", true},
      {"the host's save not removed", 0, true, "remove refused by the test", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(Worlds());
    fs::remove_all(Backups());
    WriteCoop(LevelPayload(CoopWorld()));
    auto before = Tree(world_);
    FailingFiles files;
    files.fail_rename = c.fail_rename;
    files.fail_remove = c.fail_remove;
    auto r = detail::applyHostFix(server_, kPlayerA, true, files);
    ASSERT_FALSE(r.has_value()) << c.name;
    auto backups = BackupFolders();
    ASSERT_EQ(backups.size(), 1u) << c.name;
    std::string backup = Backups() + "/" + backups[0];
    std::string want = c.error;
    if (c.restored) want += "; the saves were put back from the backup in " + backup;
    EXPECT_EQ(r.error().What(), want) << c.name;
    // Whatever happened, the world is as it was, without temporaries, and the backup holds it.
    EXPECT_EQ(Tree(world_), before) << c.name;
    EXPECT_EQ(Tree(backup), before) << c.name;
  }
}

TEST_F(HostFixTest, InspectOffersThePlayerSaves) {
  auto r = Inspect(server_);
  EXPECT_TRUE(r.available);
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.world_guid, kWorldID);
  ASSERT_EQ(r.candidates.size(), 2u);

  // Newest first; equal times keep the name order. A lower-case name is offered in upper case;
  // names that are no ids are not offered.
  const auto t = std::chrono::system_clock::from_time_t(1'700'000'000);
  WriteAll(world_ + "/Players/" + Lower("CDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCD") + ".sav", "12345");
  WriteAll(world_ + "/Players/notes.sav", "x");
  WriteAll(world_ + "/Players/" + std::string(kPlayerA) + ".txt", "x");
  SetTime(Save(kPlayerA), t);
  SetTime(Save(kPlayerB), t);
  SetTime(world_ + "/Players/cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd.sav", t + std::chrono::seconds(5));
  r = Inspect(server_);
  ASSERT_EQ(r.candidates.size(), 3u);
  EXPECT_EQ(r.candidates[0].guid, "CDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCD");
  EXPECT_EQ(r.candidates[0].size_bytes, 5);
  EXPECT_EQ(r.candidates[0].last_write, t + std::chrono::seconds(5));
  EXPECT_EQ(r.candidates[0].path, world_ + "/Players/cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd.sav");
  EXPECT_EQ(r.candidates[1].guid, kPlayerB);  // "0F1E..." sorts before "A1B2..."
  EXPECT_EQ(r.candidates[2].guid, kPlayerA);

  // The lower-case name is found as the target too.
  auto fixed = ApplyHostFix(server_, "CDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCD", false);
  ASSERT_TRUE(fixed.has_value()) << fixed.error().What();
  EXPECT_EQ(Open(world_ + "/Players/cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd.sav").payload,
            PlayerPayload("CDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCD", kHostInstance));
}

TEST_F(HostFixTest, InspectSaysWhyNot) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
    std::string world;
  };
  const Case cases[] = {
      {"no world", [this] { fs::remove_all(Worlds()); }, "This server has no world yet.", ""},
      {"no host save", [this] { fs::remove(Save(kHost)); },
       "No co-op host character in this world. Nothing to fix.", std::string(kWorldID)},
      {"host save is a folder",
       [this] {
         fs::remove(Save(kHost));
         fs::create_directories(Save(kHost));
       },
       "No co-op host character in this world. Nothing to fix.", std::string(kWorldID)},
      {"only the host",
       [this] {
         fs::remove(Save(kPlayerA));
         fs::remove(Save(kPlayerB));
       },
       "Have the host join the server once, so it creates their character, then come back.",
       std::string(kWorldID)},
  };
  for (const auto& c : cases) {
    fs::remove_all(Worlds());
    WriteCoop(LevelPayload(CoopWorld()));
    c.arrange();
    auto r = Inspect(server_);
    EXPECT_FALSE(r.available) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.world_guid, c.world) << c.name;
    EXPECT_TRUE(r.candidates.empty()) << c.name;
  }
}

// Every cut and every changed byte of the saves gives an answer or an error, never a read
// outside the payload (the sanitizers watch).
TEST(LocateTest, DamagedPayloadsFailCleanly) {
  const Guid host = *ParseGuid(kHostID);
  const Guid instance = *ParseGuid(kHostInstance);
  const std::string player = PlayerPayload(kHost, kHostInstance);
  const std::string level = LevelPayload(CoopWorld());
  auto ok = detail::locateLevel(level, instance, host, true);
  ASSERT_TRUE(ok.has_value()) << ok.error().What();
  EXPECT_GE(ok->character, 0);
  EXPECT_EQ(ok->handles.size(), 1u);
  EXPECT_EQ(ok->guild_ids.size(), 2u);
  // The walks stop at the end of SaveData and of worldSaveData: the closing None and the four
  // bytes after it are not read.
  for (size_t n = 0; n + 13 < player.size(); ++n) {
    EXPECT_FALSE(detail::locatePlayer(player.substr(0, n)).has_value()) << n;
  }
  for (size_t n = 0; n + 13 < level.size(); ++n) {
    EXPECT_FALSE(detail::locateLevel(level.substr(0, n), instance, host, true).has_value()) << n;
  }
  for (size_t i = 0; i < level.size(); ++i) {
    for (std::uint8_t v : {0x00, 0x80, 0xFF}) {
      std::string bent = level;
      bent[i] = static_cast<char>(v);
      (void)detail::locateLevel(bent, instance, host, true);
    }
  }
  for (size_t i = 0; i < player.size(); ++i) {
    std::string bent = player;
    bent[i] = static_cast<char>(0xFF);
    (void)detail::locatePlayer(bent);
  }
}

}  // namespace
}  // namespace kv::palworld
