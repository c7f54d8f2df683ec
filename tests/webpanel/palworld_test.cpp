/*
 * Drives the panel's Palworld routes over HTTP: listing worlds, importing one, and checking or
 * applying the host fix, plus the script refresh on a power start. The fixture registers the
 * servers and points LOCALAPPDATA into the test's own root before the panel starts. Each test then
 * lays out save folders, sends requests as owner, friend or stranger, and compares the replies.
 * Where files matter, it reads them back from disk as well, both to see a change made and to see a
 * refused request leave the server's tree alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "palworld/gvas_builder.h"
#include "palworld/hostfix.h"
#include "palworld/save.h"
#include "palworld/world_fixture.h"
#include "palworld/worlds.h"
#include "support/temp_config.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
namespace pw = palworld::testing;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// Both ids serve as world folder names and come back as the guid in replies, so they are written
// in the upper case that the comparisons expect.
constexpr std::string_view kWorld = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
constexpr std::string_view kOther = "FEDCBA9876543210FEDCBA9876543210";
// Compared in full with the import reply, so a change to the panel's wording has to be made here
// too.
const std::string kWarning =
    "The world was imported. Everyone except the co-op host keeps their character. The host was "
    "bound to the local session, so they will join as a new character.";

std::string Packed(const std::string& payload, char type = palworld::kZlibTwice) {
  auto file = palworld::Compress(payload, type);
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void. A
  // failed compression is recorded and the caller goes on with an empty string.
  EXPECT_TRUE(file.has_value());
  return file ? *file : "";
}

// A co-op world as the game leaves it: the host's save and Level.sav, and the saves of players
// A and B, who joined the dedicated server once already.
void WriteCoopWorld(const std::string& folder) {
  // Three player saves are written, which is where the player count of 3 in the list and import
  // replies comes from. WorldOption.sav is an extra file that an import must not carry over.
  pw::WriteWorld(
      folder, Packed(pw::LevelPayload(pw::CoopWorld())),
      {{pw::kHost, Packed(pw::PlayerPayload(pw::kHost, pw::kHostInstance))},
       {std::string(pw::kPlayerA), Packed(pw::PlayerPayload(pw::kPlayerA, pw::kOtherInstance))},
       {std::string(pw::kPlayerB), Packed(pw::PlayerPayload(pw::kPlayerB, pw::kThirdInstance))}},
      {{"WorldOption.sav", "options"}});
}

// Server 21 is a Palworld server with its game files (no world yet), 22 one whose slug is
// written PalWorld, 23 a Palworld server that was never installed; 11 stays a Bedrock server.
// The friend holds every share permission on 21. This PC's own saves lie in LOCALAPPDATA.
class PalworldTest : public PanelTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    local_ = config_.Root() + "/localappdata";
    saves_ = local_ + "/Pal/Saved/SaveGames";
    env_.Set("LOCALAPPDATA", local_);
    auto pal = [&](std::int64_t id, const std::string& name, const std::string& slug) {
      auto s = ServerJson(id, name, kThisDevice, Folder(id));
      s["game_slug"] = slug;
      s["game_name"] = "Palworld";
      return s;
    };
    // The folders differ on purpose: 21 and 22 get a server subfolder, while 23 has just its own
    // folder, and that is what makes an import into it fail as not installed.
    WriteFakeServer(Folder(21));
    fs::create_directories(Folder(21) + "/server");
    fs::create_directories(Folder(22) + "/server");
    fs::create_directories(Folder(23));
    api_.SetServers(kOwner,
                    base::Json::array({ServerJson(11, "Alpha", kThisDevice, Folder(11)),
                                       pal(21, "Pals", "palworld"), pal(22, "Capital", "PalWorld"),
                                       pal(23, "Bare", "palworld")}));
    // With full permissions granted, a 403 for the friend can be put down to not being the owner,
    // not to a missing permission.
    api_.SetShares(21, base::Json::array({Share(kFriendID, {1, 1, 1, 1, 1, 1, 1})}));
    // Comes last, so that the environment, the folders and the API's answers are in place when the
    // panel comes up.
    StartPanel();
  }

  std::string Worlds(std::int64_t id) const { return palworld::ServerWorldsFolder(Folder(id)); }
  std::string Path(std::int64_t id, const std::string& rest) const {
    return "/api/server/" + std::to_string(id) + "/palworld/" + rest;
  }
  Reply Import(Browser& b, std::int64_t id, const std::string& path) {
    return b.Post(Path(id, "import"), base::DumpJson(base::Json{{"path", path}}));
  }

  kv::testing::ScopedEnv env_;
  std::string local_;
  std::string saves_;
};

TEST_F(PalworldTest, OnlyTheOwnerOfAPalworldServerGetsIn) {
  Browser owner = Owner();
  Browser fr = Friend();
  Browser nobody = NewBrowser();
  // Every route runs through the same four refusals: 401 without a login, 403 for a friend, 400
  // for the owner on a server of another game, and 404 for an id that is not there. The body is an
  // empty object, so access has to be settled before missing fields are complained about.
  const std::pair<const char*, std::string> routes[] = {
      {"GET", "worlds"}, {"POST", "import"}, {"GET", "hostfix"}, {"POST", "hostfix"}};
  for (const auto& [method, route] : routes) {
    std::string what = std::string(method) + " " + route;
    auto r = nobody.Call(method, Path(21, route), "{}");
    EXPECT_EQ(r.status, 401) << what;
    r = fr.Call(method, Path(21, route), "{}");
    EXPECT_EQ(r.status, 403) << what;
    EXPECT_EQ(r.Error(), "Owner only.") << what;
    r = owner.Call(method, Path(11, route), "{}");
    EXPECT_EQ(r.status, 400) << what;
    EXPECT_EQ(r.Error(), "Not a Palworld server.") << what;
    r = owner.Call(method, Path(99, route), "{}");
    EXPECT_EQ(r.status, 404) << what;
  }
  // The slug of 22 is PalWorld, so a 200 shows that the game is recognised whatever the case of
  // its letters.
  auto r = owner.Get(Path(22, "worlds"));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(PalworldTest, ListsTheLocalWorldsBesideTheServersWorld) {
  Browser owner = Owner();
  auto r = owner.Get(Path(21, "worlds"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Nothing has been written under LOCALAPPDATA yet. That is an ordinary empty answer, not an
  // error, and the save root is then reported as an empty string.
  EXPECT_EQ(r.Json(),
            (base::Json{{"current", nullptr}, {"worlds", base::Json::array()}, {"saveRoot", ""}}));

  const std::string older = saves_ + "/76561198000000001/" + std::string(kWorld);
  const std::string newer = saves_ + "/76561198000000002/" + std::string(kOther);
  WriteCoopWorld(older);
  // The level here is 1536 filler letters, not a packed save, and the world is still listed. Its
  // size gives the text as 1536 / 1024 = 1.5 KB.
  pw::WriteWorld(newer, std::string(1536, 'L'));
  // The extra 250 milliseconds give the time a fraction, which must be printed as .25 and not as
  // .250.
  const auto t =
      std::chrono::system_clock::from_time_t(1'700'000'000) + std::chrono::milliseconds(250);
  pw::SetTime(older + "/Level.sav", t);
  // Set two hours later so the order is certain: the list puts the most recently played world
  // first, against the order in which the two were written.
  pw::SetTime(newer + "/Level.sav", t + std::chrono::hours(2));
  r = owner.Get(Path(21, "worlds"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(NormalPath(j["saveRoot"]), NormalPath(saves_));
  EXPECT_EQ(j["current"], nullptr);
  ASSERT_EQ(j["worlds"].size(), 2u);
  auto first = j["worlds"][0];
  EXPECT_EQ(NormalPath(first["path"]), NormalPath(newer));
  // The path was already compared in normalised form, so the test's own spelling is put in to let
  // the whole object be compared. The time is matched with itself here, and its format is checked
  // on the second world.
  first["path"] = newer;
  EXPECT_EQ(first, (base::Json{{"guid", kOther},
                               {"path", newer},
                               {"lastPlayed", first["lastPlayed"]},
                               {"sizeBytes", 1536},
                               {"sizeText", "1.5 KB"},
                               {"players", 0}}));
  auto second = j["worlds"][1];
  EXPECT_EQ(second["guid"], kWorld);
  EXPECT_EQ(second["players"], 3);
  // The local time with its offset, the fraction without trailing zeros.
  std::string when = second["lastPlayed"];
  // Accepts either Z or a numeric offset, so the test holds in whatever time zone the machine
  // uses.
  EXPECT_TRUE(
      std::regex_match(when, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.25(Z|[+-]\d\d:\d\d))")))
      << when;
  EXPECT_TRUE(r.body.find("\"guid\"") < r.body.find("\"lastPlayed\"")) << r.body;
  EXPECT_EQ(r.body.find("steam"), std::string::npos);
}

// Imports twice into the same server. The first path is the account folder with spaces around it,
// which must be trimmed, and the second is the world folder itself.
TEST_F(PalworldTest, ImportsAWorldAndTellsTheNewCurrentWorld) {
  Browser owner = Owner();
  const std::string account = saves_ + "/76561198000000001";
  const std::string world = account + "/" + std::string(kWorld);
  WriteCoopWorld(world);

  // The account folder holds exactly one world: that one is imported.
  auto r = Import(owner, 21, "  " + account + "  ");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["guid"], kWorld);
  EXPECT_EQ(j["players"], 3);
  // The server had no world before this import, so there was nothing to back up.
  EXPECT_EQ(j["backedUp"], false);
  EXPECT_EQ(j["warning"], kWarning);
  EXPECT_EQ(j["current"]["guid"], kWorld);
  EXPECT_EQ(NormalPath(j["current"]["path"]), NormalPath(Worlds(21) + "/" + std::string(kWorld)));
  EXPECT_TRUE(r.body.starts_with(R"({"ok":true,"guid":)")) << r.body;
  // The source world does contain this file, so its absence shows that the import leaves it out.
  EXPECT_FALSE(fs::exists(Worlds(21) + "/" + std::string(kWorld) + "/WorldOption.sav"));
  // Copying the files is not enough: the name of the world the server is set to use must follow
  // the import as well.
  EXPECT_EQ(palworld::ReadDedicatedServerName(Folder(21)), kWorld);

  // Again, straight from the world folder: the server's world is backed up first.
  r = Import(owner, 21, world);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["backedUp"], true);
  EXPECT_EQ(r.Json()["current"]["guid"], kWorld);
  ASSERT_TRUE(fs::is_directory(Folder(21) + "/.kv-backup"));

  r = owner.Get(Path(21, "worlds"));
  EXPECT_EQ(r.Json()["current"]["guid"], kWorld);
  EXPECT_EQ(r.Json()["current"]["players"], 3);
}

TEST_F(PalworldTest, RefusesImportsItCannotDo) {
  Browser owner = Owner();
  WriteCoopWorld(saves_ + "/two/" + std::string(kWorld));
  WriteCoopWorld(saves_ + "/two/" + std::string(kOther));
  WriteCoopWorld(saves_ + "/one/" + std::string(kWorld));
  // The world lies three folders below deep, beyond where the search looks. A single world one
  // level down is found, as the account folder import shows.
  fs::create_directories(saves_ + "/deep/a/b/" + std::string(kWorld));
  WriteCoopWorld(saves_ + "/deep/a/b/" + std::string(kWorld));
  const std::string no_world = "No Palworld world in that folder (no Level.sav inside).";
  struct Case {
    const char* name;
    std::int64_t id;
    std::string body;
    int status;
    std::string error;
  };
  // Two worlds in one folder get the same answer as none, since the panel does not choose between
  // them. The last case spells its key Path and still gets as far as the install check, so key
  // case does not matter. Its source holds exactly one world, which leaves the missing server
  // files as the reason.
  const Case cases[] = {
      {"no body", 21, "", 400, "No world folder given."},
      {"blank path", 21, R"({"path":"   "})", 400, "No world folder given."},
      {"path not text", 21, R"({"path":5})", 400, "No world folder given."},
      {"two worlds", 21, base::DumpJson(base::Json{{"path", saves_ + "/two"}}), 400, no_world},
      {"three levels down", 21, base::DumpJson(base::Json{{"path", saves_ + "/deep"}}), 400,
       no_world},
      {"missing folder", 21, base::DumpJson(base::Json{{"path", saves_ + "/nowhere"}}), 400,
       no_world},
      {"not installed", 23, base::DumpJson(base::Json{{"Path", saves_ + "/one"}}), 400,
       "server files not found, install the server before importing a world"},
  };
  for (const auto& c : cases) {
    auto r = owner.Post(Path(c.id, "import"), c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Error(), c.error) << c.name;
  }
  // A refused import must not even leave an empty worlds folder behind.
  EXPECT_FALSE(fs::exists(Worlds(21)));
}

TEST_F(PalworldTest, ARunningServerIsNeitherImportedIntoNorFixed) {
  Browser owner = Owner();
  WriteCoopWorld(Worlds(21) + "/" + std::string(kWorld));
  // Taken before the start, so the comparison at the end covers the refused import, the refused
  // fix and the read-only check together.
  auto before = pw::Tree(Folder(21) + "/server");
  auto p = manager_->GetOrCreate(21, Folder(21), "palworld", 8211);
  ASSERT_TRUE(p->Start().has_value());
  ASSERT_TRUE(WaitUntil([&] { return p->IsRunning(); }));

  // Sent without a body: the running server has to be noticed first, or the answer would be a 400
  // for the missing folder.
  auto r = owner.Post(Path(21, "import"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "Stop the server before importing a world.");
  r = owner.Post(Path(21, "hostfix"), base::DumpJson(base::Json{{"guid", pw::kPlayerA}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "Stop the server before fixing the host character.");
  // The check is only a look.
  r = owner.Get(Path(21, "hostfix"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["available"], true);
  ASSERT_TRUE(p->Kill().has_value());
  ASSERT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
  EXPECT_EQ(pw::Tree(Folder(21) + "/server"), before);
}

// While another lifecycle operation holds the server (a start, a stop, another import or fix),
// an import or a fix is turned away instead of running beside it.
TEST_F(PalworldTest, ImportAndFixTakeTheServersLifecycleLock) {
  Browser owner = Owner();
  WriteCoopWorld(saves_ + "/one/" + std::string(kWorld));
  WriteCoopWorld(Worlds(21) + "/" + std::string(kWorld));
  auto before = pw::Tree(Folder(21) + "/server");
  auto p = manager_->GetOrCreate(21, Folder(21), "palworld", 8211);
  // Shared between the test thread and the holder, hence atomic. One says that the lock is taken,
  // the other lets the callback return and so give it up.
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    (void)p->WithStopped([&] {
      holding = true;
      while (!release) std::this_thread::sleep_for(5ms);
      return Ok();
    });
  });
  // Without this wait the import could reach the server before the holder does and go through.
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  const std::string busy =
      "This server is busy with another start, stop or change. Try again when it has finished.";
  auto r = Import(owner, 21, saves_ + "/one");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), busy);
  r = owner.Post(Path(21, "hostfix"), base::DumpJson(base::Json{{"guid", pw::kPlayerA}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), busy);
  release = true;
  // Joining makes sure WithStopped has returned, so the import below finds the lock free. It is
  // the same request as before, and its success shows that the lock was what stood in the way.
  holder.join();
  EXPECT_EQ(pw::Tree(Folder(21) + "/server"), before);
  r = Import(owner, 21, saves_ + "/one");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(PalworldTest, ChecksAndAppliesTheHostFix) {
  Browser owner = Owner();
  auto r = owner.Get(Path(21, "hostfix"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"available", false},
                                  {"reason", "This server has no world yet."},
                                  {"worldGuid", ""},
                                  {"candidates", base::Json::array()}}));

  const std::string world = Worlds(21) + "/" + std::string(kWorld);
  WriteCoopWorld(world);
  // The saves were written moments apart. Moving A's time far back makes B surely the newer one,
  // and the candidates come newest first.
  pw::SetTime(world + "/Players/" + std::string(pw::kPlayerA) + ".sav",
              std::chrono::system_clock::from_time_t(1'700'000'000));
  r = owner.Get(Path(21, "hostfix"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["reason"], "");
  EXPECT_EQ(j["worldGuid"], kWorld);
  // Three saves exist but two are offered, because the host's own save is what the fix moves away
  // from.
  ASSERT_EQ(j["candidates"].size(), 2u);
  EXPECT_EQ(j["candidates"][0]["guid"], pw::kPlayerB);  // written last
  EXPECT_EQ(j["candidates"][1]["guid"], pw::kPlayerA);
  EXPECT_EQ(j["candidates"][1]["sizeBytes"],
            fs::file_size(world + "/Players/" + std::string(pw::kPlayerA) + ".sav"));
  EXPECT_TRUE(j["candidates"][1]["lastWrite"].is_string());

  // The spaces are trimmed before the id is judged, so the error is about the host id itself and
  // not about its format.
  r = owner.Post(Path(21, "hostfix"), R"({"guid":"  00000000000000000000000000000001 "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "the new player id cannot be the co-op host id");

  // Without guildFix the guild data moves too; the id may come in lower case.
  std::string lower(pw::kPlayerA);
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r = owner.Post(Path(21, "hostfix"),
                 base::DumpJson(base::Json{{"guid", " " + lower + " "}, {"guildFix", nullptr}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // The id is answered in upper case although it was sent in lower case, and a null guildFix
  // counts as not given.
  EXPECT_EQ(
      r.Json(),
      (base::Json{
          {"ok", true}, {"guid", pw::kPlayerA}, {"guildFieldsPatched", 3}, {"backedUp", true}}));
  auto level = palworld::Decompress(ReadAll(world + "/Level.sav"));
  ASSERT_TRUE(level.has_value());
  // Compared after unpacking, against a world built with A in the host's place and in the guild
  // data. A change anywhere else in the level would fail this too.
  EXPECT_EQ(level->payload, pw::LevelPayload(pw::CoopWorld(pw::kPlayerA, pw::kPlayerA)));
  auto save =
      palworld::Decompress(ReadAll(world + "/Players/" + std::string(pw::kPlayerA) + ".sav"));
  ASSERT_TRUE(save.has_value());
  // A's save started out with kOtherInstance. It now carries the host's instance under A's id, so
  // A plays the host's character, and the host's save is gone.
  EXPECT_EQ(save->payload, pw::PlayerPayload(pw::kPlayerA, pw::kHostInstance));
  EXPECT_FALSE(fs::exists(world + "/Players/" + pw::kHost + ".sav"));

  r = owner.Get(Path(21, "hostfix"));
  EXPECT_EQ(r.Json()["available"], false);
  EXPECT_EQ(r.Json()["reason"], "No co-op host character in this world. Nothing to fix.");

  // guildFix false leaves the guilds as they were.
  fs::remove_all(world);
  WriteCoopWorld(world);
  r = owner.Post(Path(21, "hostfix"),
                 base::DumpJson(base::Json{{"GUID", pw::kPlayerA}, {"GuildFix", false}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["guildFieldsPatched"], 0);
  level = palworld::Decompress(ReadAll(world + "/Level.sav"));
  ASSERT_TRUE(level.has_value());
  // The second argument stays kHost: the character has moved to A while the guild data still names
  // the host. The request's keys were in other letter cases and were read all the same.
  EXPECT_EQ(level->payload, pw::LevelPayload(pw::CoopWorld(pw::kPlayerA, pw::kHost)));
}

// The panel brings a Steam game's start script up to date before it starts the server; a
// server without a game keeps its script and starts all the same.
TEST_F(PalworldTest, StartRefreshesTheStartScriptFirst) {
  Browser owner = Owner();
#ifdef _WIN32
  WriteAll(Folder(21) + "/start.bat", "@echo off\r\n\"OldServer.exe\" -port=8211 -log\r\n");
  auto r = owner.Post("/api/server/21/power", R"({"action":"start"})");
  const std::string refreshed = ReadAll(Folder(21) + "/start.bat");
  EXPECT_NE(refreshed.find("PalServer"), std::string::npos) << refreshed << r.body;
  EXPECT_EQ(refreshed.find("OldServer"), std::string::npos) << refreshed;
#else
  WriteAll(Folder(21) + "/start.sh", "#!/bin/bash\nexec \"./OldServer.sh\" -port=8211 -log\n");
  auto r = owner.Post("/api/server/21/power", R"({"action":"start"})");
  // The whole script is compared: the executable is replaced, while the port and the other
  // arguments stay as they were.
  EXPECT_EQ(ReadAll(Folder(21) + "/start.sh"),
            "#!/bin/bash\nexec \"./PalServer.sh\" -port=8211 -log\n")
      << r.body;
#endif
  // The start may not have produced a process, so the pointer is checked before the kill.
  if (auto p = manager_->Get(21)) (void)p->Kill();

  auto bare = ServerJson(24, "Bare", kThisDevice, Folder(24));
  bare["game_slug"] = "";
  WriteFakeServer(Folder(24));
  // Read before the start, to be compared with the file once the server is running.
  const std::string script = ReadAll(Folder(24) + "/" + local::NativeStartScriptName());
  api_.SetServers(kOwner, base::Json::array({bare}));
  ColdCatalogue();
  r = owner.Post("/api/server/24/power", R"({"action":"start"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto p = manager_->Get(24);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return p->IsRunning(); }));
  EXPECT_EQ(ReadAll(Folder(24) + "/" + local::NativeStartScriptName()), script);
  (void)p->Kill();
  // Waits for the process to end, so that it does not outlive the test that started it.
  EXPECT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
}

}  // namespace
}  // namespace kv::webpanel::testing
