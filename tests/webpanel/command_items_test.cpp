/*
 * Runs the command-items route of a started panel against real zip archives on disk. The fixture
 * registers three servers and writes two archives before the panel starts, then the tests send
 * requests as the owner, the friend or a browser with no login and compare status and JSON. The
 * last test swaps server 11's archive for a named pipe and floods the route from many threads, so
 * it relies on the second archive that lies beside the server folders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "support/archive_writer.h"
#include "support/hostile_folder.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
using kv::testing::ArchiveEntry;
using kv::testing::ArchiveFormat;
using kv::testing::PngBytes;
using kv::testing::WriteArchive;

// Server 11 is a Hytale server (the friend may send commands), 12 one whose archive sits in
// its parent folder (the friend has files only), 13 a Minecraft server.
class CommandItemsTest : public PanelTest {
 protected:
  // The servers and archives must be in place before StartPanel, which is why it comes last.
  void SetUp() override {
    HostTest::SetUp();
    auto h = ServerJson(11, "Alpha", kThisDevice, Folder(11));
    h["game_slug"] = "hytale";
    auto h2 = ServerJson(12, "Bravo", "", Folder(12));
    // The slug is spelled with a capital here and without one on server 11; both must count as the
    // same game.
    h2["game_slug"] = "Hytale";
    auto mc = ServerJson(13, "Charlie", kThisDevice, Folder(13));
    mc["game_slug"] = "minecraft";
    api_.SetServers(kOwner, base::Json::array({h, h2, mc}));
    // The entries cover three icon outcomes: a PNG, a JPEG, and for Stick a path that matches no
    // entry, which must come back as a null icon.
    std::vector<ArchiveEntry> entries{
        {"Icons/Sword_Iron.png", PngBytes(6)},
        {"Icons/Axe.jpg", "jpeg"},
        {"Items/Sword_Iron.json", R"({"Name":"Iron Sword"})"},
        {"Items/Axe.json", R"({"Name":"Axe"})"},
        {"Items/Stick.json", R"({"Name":"Stick","Icon":"Icons/Nowhere"})"},
    };
    WriteArchive(Folder(11) + "/assets.zip", ArchiveFormat::kZip, entries);
    // This archive serves server 12, and also server 11 once its own archive is gone. Its JSON has
    // no Name, so the label falls back to the id.
    WriteArchive(config_.Root() + "/servers/Assets.zip", ArchiveFormat::kZip,
                 {{"Items/Parent.json", "{}"}});
    StartPanel();
  }
};

TEST_F(CommandItemsTest, SearchesItemsWithInlineIcons) {
  Browser owner = Owner();
  // %2F decodes to a slash, so the first query is "/sword". Only Sword_Iron comes back: the
  // leading slash does not hinder the match, and the second q, which would find Axe, has no
  // effect.
  auto r = owner.Get("/api/server/11/command-items?q=%2Fsword&q=axe");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.Json(),
      (base::Json{{"supported", true},
                  {"items",
                   {{{"id", "Sword_Iron"},
                     {"label", "Iron Sword"},
                     {"icon", "data:image/png;base64," + base::Base64Encode(PngBytes(6))}}}}}));
  auto all = owner.Get("/api/server/11/command-items").Json();
  ASSERT_EQ(all["items"].size(), 3u);
  EXPECT_EQ(
      all["items"][0],
      (base::Json{{"id", "Axe"}, {"label", "Axe"}, {"icon", "data:image/jpeg;base64,anBlZw=="}}));
  // The order follows the label, not the id: "Iron Sword" comes before "Stick", although the id
  // Stick sorts before Sword_Iron.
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
  // Server 12 was answered from this archive a moment ago, so the next reply must reflect the disk
  // and not the earlier result.
  fs::remove(config_.Root() + "/servers/Assets.zip");
  EXPECT_EQ(owner.Get("/api/server/12/command-items").Json(), unsupported);

  Browser fr = Friend();
  // The archive is already gone, yet the friend gets 403 and not an unsupported reply: permission
  // is decided first.
  auto refused = fr.Get("/api/server/12/command-items");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Error(), "Command permission required.");
  EXPECT_EQ(fr.Get("/api/server/11/command-items").status, 200);
  EXPECT_EQ(NewBrowser().Get("/api/server/11/command-items").status, 401);
}

// A shared user plants a pipe where the archive goes and sends a flood of searches: none waits
// on the pipe, so the workers stay free and the owner is served at once.
TEST_F(CommandItemsTest, APipeInTheArchivesPlaceHoldsNoWorker) {
#ifdef _WIN32
  GTEST_SKIP() << "the planted file is a POSIX named pipe (mkfifo)";
#else
  fs::remove(Folder(11) + "/assets.zip");
  const std::string fifo = Folder(11) + "/Assets.zip";
  ASSERT_TRUE(kv::testing::MakeFifo(fifo));
  Browser owner = Owner();
  Browser fr = Friend();
  constexpr int kSearches = 80;
  // Both vectors have their full size before the threads start, and a thread writes only at its
  // own index, so no lock is needed.
  std::vector<int> statuses(kSearches, 0);
  std::vector<std::string> bodies(kSearches);
  int me = 0;
  std::chrono::steady_clock::duration owner_wait{};
  EXPECT_TRUE(kv::testing::ReturnsWithoutWriter(fifo, [&] {
    // The jthreads join when this vector goes out of scope at the end of the lambda, so the
    // results are complete when they are checked below.
    std::vector<std::jthread> flood;
    for (int i = 0; i < kSearches; ++i) {
      flood.emplace_back([&, i] {
        Browser b = fr;
        auto r = b.Get("/api/server/11/command-items?q=a");
        statuses[i] = r.status;
        bodies[i] = r.body;
      });
    }
    // Gives the searches time to reach the panel before the owner's request is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    me = owner.Get("/api/me").status;
    owner_wait = std::chrono::steady_clock::now() - start;
  }));
  EXPECT_EQ(me, 200);
  // The wait is recorded without an upper limit, so a slow machine does not fail the test.
  RecordProperty("owner_wait_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(owner_wait).count()));
  // The pipe is passed over for the archive beside the folder.
  base::Json parent{{"supported", true},
                    {"items", {{{"id", "Parent"}, {"label", "Parent"}, {"icon", nullptr}}}}};
  for (int i = 0; i < kSearches; ++i) {
    EXPECT_EQ(statuses[i], 200) << i;
    EXPECT_EQ(base::ParseJson(bodies[i]).value_or(base::Json()), parent) << i;
  }
#endif
}

}  // namespace
}  // namespace kv::webpanel::testing
