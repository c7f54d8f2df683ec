// The managed server-udp-ports lines of a Bedrock server.properties: golden files of every line
// ending round-tripped through the file, the older managed block, and the guards of the
// replacement (foreign edits, bad comments, non-UTF-8, backups).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "support/temp_config.h"
#include "tunnel/nethernet/properties.h"

namespace kv::tunnel::nethernet {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

std::string testdata(const std::string& name) {
  const char* dir = std::getenv("KV_TUNNEL_TESTDATA");
  if (dir == nullptr) ADD_FAILURE() << "KV_TUNNEL_TESTDATA is not set";
  return ReadAll(std::string(dir ? dir : ".") + "/" + name);
}

class ServerFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-props-" + base::HexLower(base::RandomBytes(6)));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string props() const { return (dir_ / "server.properties").string(); }
  void put(const std::string& bytes, fs::perms mode = fs::perms(0640)) {
    WriteAll(props(), bytes);
    fs::permissions(props(), mode);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& n : names()) {
      if (n.starts_with("server.properties.farwire-")) out.push_back(n);
    }
    return out;
  }
  // Turns the mode on or off the way a start does: read, then replace.
  Result<bool> apply(bool on) {
    auto at = bedrockSettingsAt(dir_.string());
    if (!at) return Fail(at.error());
    return writeBedrockSinglePort(props(), at->read_bytes, on);
  }

  fs::path dir_;
};

struct GoldenCase {
  const char* name;
};

class GoldenRoundTrip : public ServerFolder, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenRoundTrip, OnWritesTheGoldenFileAndOffGivesBackEveryByte) {
  std::string name = GetParam().name;
  std::string original = testdata(name + ".properties");
  std::string single = testdata(name + ".single.properties");
  ASSERT_FALSE(original.empty());
  put(original);

  auto on = apply(true);
  ASSERT_TRUE(on) << on.error().What();
  EXPECT_TRUE(*on);
  EXPECT_EQ(ReadAll(props()), single);
  if (kv::testing::kFileModes) {
    EXPECT_EQ(fs::status(props()).permissions(), fs::perms(0640));
  }
  auto saved = backups();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(ReadAll((dir_ / saved[0]).string()), original);
  if (kv::testing::kFileModes) {
    EXPECT_EQ(fs::status(dir_ / saved[0]).permissions(), fs::perms(0640));
  }

  // Already on: nothing to do, so nothing is written.
  auto again = apply(true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(backups().size(), 1u);

  auto off = apply(false);
  ASSERT_TRUE(off) << off.error().What();
  EXPECT_TRUE(*off);
  EXPECT_EQ(ReadAll(props()), original);
  EXPECT_EQ(backups().size(), 2u);
  for (const auto& n : names()) EXPECT_FALSE(n.ends_with(".tmp")) << n;
}

INSTANTIATE_TEST_SUITE_P(LineEndings, GoldenRoundTrip,
                         ::testing::Values(GoldenCase{"crlf"}, GoldenCase{"lf"}, GoldenCase{"cr"},
                                           GoldenCase{"no_final_newline"}, GoldenCase{"bom"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BedrockRewriteTest, CommentHoldsTheWholeLineWithItsTerminator) {
  std::string line = "server-udp-ports=19132\r\n";
  auto on = rewriteBedrockSinglePort("a=1\n" + line, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, "a=1\n" + std::string(kSinglePortPrefix) + base::Base64Encode(line) + "\r\n");
}

TEST_F(ServerFolder, OlderManagedBlockIsRemovedAndSavedLinesComeBack) {
  put(testdata("legacy.properties"));
  auto off = apply(false);
  ASSERT_TRUE(off) << off.error().What();
  EXPECT_EQ(ReadAll(props()), testdata("legacy.restored.properties"));
}

TEST(BedrockRewriteTest, OlderManagedBlockWhileTurningOnIsCleanedThenCommented) {
  std::string text =
      "# kestrova: farwire NetherNet begin\nserver-udp-ports=1\n# kestrova: farwire NetherNet "
      "end\n# kestrova: saved NetherNet property | " +
      base::Base64Encode("server-udp-ports=2\n") + "\n";
  auto on = rewriteBedrockSinglePort(text, true);
  ASSERT_TRUE(on) << on.error().What();
  EXPECT_EQ(*on,
            std::string(kSinglePortPrefix) + base::Base64Encode("server-udp-ports=2\n") + "\n");
}

TEST(BedrockRewriteTest, EditedOlderBlockIsRefusedInBothModes) {
  const std::string begin = "# kestrova: farwire NetherNet begin\n";
  const std::string end = "# kestrova: farwire NetherNet end\n";
  struct Case {
    const char* what;
    std::string text;
    std::string_view error;
  };
  const Case cases[] = {
      {"end marker missing", begin + "server-udp-ports=1\n", kErrLegacyBlockEdited},
      {"second begin marker", begin + begin + "server-udp-ports=1\n" + end, kErrLegacyBlockEdited},
      {"other property inside", begin + "server-port=1\n" + end, kErrLegacyBlockEdited},
      {"end marker alone", "a=1\n" + end, kErrLegacyBlockEdited},
      {"block too long", begin + "server-udp-ports=1\nb=2\n" + end, kErrLegacyBlockEdited},
      {"active line outside", begin + "server-udp-ports=1\n" + end + "server-udp-ports=2\n",
       kErrEditedOutsideBlock},
  };
  for (const auto& c : cases) {
    for (bool on : {true, false}) {
      auto got = rewriteBedrockSinglePort(c.text, on);
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().What(), c.error) << c.what << " on=" << on;
    }
  }
}

TEST(BedrockRewriteTest, FinalNewlineMarkerOnlyTrimsWhenItIsTheLastLine) {
  auto last = rewriteBedrock("a=1\r\n# kestrova: restore missing final newline\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "a=1");
  auto middle = rewriteBedrock("a=1\n# kestrova: restore missing final newline\nb=2\n");
  ASSERT_TRUE(middle);
  EXPECT_EQ(*middle, "a=1\nb=2\n");
  auto alone = rewriteBedrock("# kestrova: restore missing final newline\n");
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, "");
}

TEST(BedrockRewriteTest, UserLineWrittenWhileOnWinsOverTheSavedOne) {
  std::string text = std::string(kSinglePortPrefix) + base::Base64Encode("server-udp-ports=1\n") +
                     "\nserver-udp-ports = 2\n";
  auto off = rewriteBedrockSinglePort(text, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, "server-udp-ports = 2\n");
}

TEST(BedrockRewriteTest, BrokenCommentsFailTheRestore) {
  std::string other = std::string(kSinglePortPrefix) + base::Base64Encode("server-port=1\n") + "\n";
  auto edited = rewriteBedrockSinglePort(other, false);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().What(), kErrCommentEdited);
  // Turning on leaves present comments as they are, whatever they hold.
  auto on = rewriteBedrockSinglePort(other, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, other);

  auto garbage = rewriteBedrockSinglePort(std::string(kSinglePortPrefix) + "not*base64\n", false);
  EXPECT_FALSE(garbage);
  auto saved = rewriteBedrockSinglePort(std::string(kLegacySavedPrefix) + "%%%\n", false);
  EXPECT_FALSE(saved);
}

// A file that ended in server-udp-ports without a line break keeps that line's comment without
// one; a line added below it while the mode was on must stay a line of its own when it is off.
TEST(BedrockRewriteTest, LineAddedBelowAnUnterminatedCommentStaysItsOwnLine) {
  const std::string comment =
      std::string(kSinglePortPrefix) + base::Base64Encode("server-udp-ports=19132");
  struct Case {
    const char* what;
    std::string text;
    std::string off;
  };
  const Case cases[] = {
      {"LF below", "a=1\n" + comment + "\nlevel-name=x\n",
       "a=1\nserver-udp-ports=19132\nlevel-name=x\n"},
      {"CR LF below", comment + "\r\nlevel-name=x", "server-udp-ports=19132\r\nlevel-name=x"},
      {"lone CR below", comment + "\rlevel-name=x\r", "server-udp-ports=19132\rlevel-name=x\r"},
      {"still the last line", "a=1\n" + comment, "a=1\nserver-udp-ports=19132"},
  };
  for (const auto& c : cases) {
    auto off = rewriteBedrockSinglePort(c.text, false);
    ASSERT_TRUE(off) << c.what << ": " << off.error().What();
    EXPECT_EQ(*off, c.off) << c.what;
    auto again = rewriteBedrockSinglePort(*off, false);
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(*again, *off) << c.what;
  }
}

// Only one line ever goes into a comment: one that holds more would add lines to the file.
TEST(BedrockRewriteTest, CommentHoldingMoreThanOneLineIsRefused) {
  for (std::string saved : {"server-udp-ports=1\nmotd=x\n", "server-udp-ports=1\r\r\n",
                            "server-udp-ports=1\rlevel-name=y"}) {
    auto off = rewriteBedrockSinglePort(
        std::string(kSinglePortPrefix) + base::Base64Encode(saved) + "\n", false);
    ASSERT_FALSE(off) << saved;
    EXPECT_EQ(off.error().What(), kErrCommentEdited) << saved;
  }
}

TEST(BedrockRewriteTest, ActiveLinePattern) {
  struct Case {
    std::string line;
    bool commented;
  };
  const Case cases[] = {
      {"server-udp-ports=1\n", true},    {" \tserver-udp-ports \t= 1\n", true},
      {"Server-udp-ports=1\n", false},   {"#server-udp-ports=1\n", false},
      {"server-udp-ports-x=1\n", false}, {"server-udp-ports\n", false},
      {"xserver-udp-ports=1\n", false},
  };
  for (const auto& c : cases) {
    auto on = rewriteBedrockSinglePort(c.line, true);
    ASSERT_TRUE(on);
    EXPECT_EQ(*on != c.line, c.commented) << c.line;
  }
}

TEST(BedrockRewriteTest, SavedPropertyClassification) {
  auto unrelated =
      bedrockSavedUnrelated(std::string(kLegacySavedPrefix) + base::Base64Encode("a=1\n") + "\r\n");
  ASSERT_TRUE(unrelated);
  EXPECT_EQ(unrelated->first, "a=1\n");
  EXPECT_TRUE(unrelated->second);
  auto udp = bedrockSavedUnrelated(std::string(kLegacySavedPrefix) +
                                   base::Base64Encode("server-udp-ports=1\n") + "\n");
  ASSERT_TRUE(udp);
  EXPECT_FALSE(udp->second);
  auto plain = bedrockSavedUnrelated("a=1\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->first, "");
  EXPECT_FALSE(plain->second);
  EXPECT_FALSE(bedrockSavedUnrelated(std::string(kLegacySavedPrefix) + "!!\n"));
}

TEST_F(ServerFolder, NothingToChangeWritesNothingInEitherMode) {
  put("server-name=x\nserver-port=19132\n");
  for (bool on : {true, false}) {
    auto r = apply(on);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"server.properties"});
}

TEST_F(ServerFolder, FileChangedAfterReadingIsRefusedWithoutBackup) {
  put("server-udp-ports=1\n");
  auto at = bedrockSettingsAt(dir_.string());
  ASSERT_TRUE(at);
  put("server-udp-ports=1\nmotd=edited meanwhile\n");
  auto r = writeBedrockSinglePort(props(), at->read_bytes, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), kErrChangedDuringPreparation);
  EXPECT_EQ(ReadAll(props()), "server-udp-ports=1\nmotd=edited meanwhile\n");
  EXPECT_EQ(names(), std::vector<std::string>{"server.properties"});
}

TEST_F(ServerFolder, EditedCommentLeavesTheFileAsItWas) {
  std::string text = std::string(kSinglePortPrefix) + base::Base64Encode("server-name=x\n") + "\n";
  put(text);
  auto r = apply(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), kErrCommentEdited);
  EXPECT_EQ(ReadAll(props()), text);
  EXPECT_EQ(names(), std::vector<std::string>{"server.properties"});
}

TEST_F(ServerFolder, NonUTF8FileIsRefused) {
  put("server-name=\xff\xfe\nserver-udp-ports=1\n");
  auto r = apply(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), kErrNotUTF8);
  EXPECT_EQ(names(), std::vector<std::string>{"server.properties"});
}

// Saved bytes that are not UTF-8 would become a file that every later start refuses: the file
// stays as it is and the error names the edited managed lines.
TEST_F(ServerFolder, SavedLinesThatAreNotUTF8AreRefusedAndTheFileKept) {
  struct Case {
    const char* what;
    std::string text;
    bool on;
    std::string_view error;
  };
  const Case cases[] = {
      {"older saved property",
       "a=1\n" + std::string(kLegacySavedPrefix) + base::Base64Encode("motd=\xa2\x8a\n") + "\n",
       true, kErrLegacyBlockEdited},
      {"older saved property, off",
       std::string(kLegacySavedPrefix) + base::Base64Encode("\xff\n") + "\r\n", false,
       kErrLegacyBlockEdited},
      {"comment", std::string(kSinglePortPrefix) + base::Base64Encode("server-udp-ports=\xc0\n"),
       false, kErrCommentEdited},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = apply(c.on);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().What(), c.error) << c.what;
    EXPECT_EQ(ReadAll(props()), c.text) << c.what;
    EXPECT_EQ(names(), std::vector<std::string>{"server.properties"}) << c.what;
  }
}

TEST_F(ServerFolder, LinkInPlaceOfTheFileIsNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "a link takes a right on Windows that users seldom hold, and Wine makes none; "
                  "the platform tests check that the confined open refuses one";
#endif
  fs::path elsewhere = dir_ / "real";
  fs::create_directories(elsewhere);
  WriteAll((elsewhere / "target").string(), "server-udp-ports=1\n");
  fs::create_symlink(elsewhere / "target", props());
  auto r = writeBedrockSinglePort(props(), "server-udp-ports=1\n", true);
  EXPECT_FALSE(r);
  EXPECT_EQ(ReadAll((elsewhere / "target").string()), "server-udp-ports=1\n");
  EXPECT_TRUE(fs::is_symlink(props()));
}

TEST_F(ServerFolder, OnlyTheNewestBackupsAreKept) {
  put("server-udp-ports=1\n");
  for (int i = 0; i < 12; ++i) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2020010100%04d.000000000", i);
    WriteAll((dir_ / ("server.properties.farwire-" + std::string(stamp) + ".bak")).string(), "old");
  }
  // The user's own files that only look like backups are neither counted nor removed.
  const std::vector<std::string> mine = {"server.properties.farwire-notes.txt",
                                         "server.properties.farwire-mine.bak",
                                         "server.properties.farwire-1.bak"};
  for (const auto& n : mine) WriteAll((dir_ / n).string(), "mine");
  auto r = apply(true);
  ASSERT_TRUE(r) << r.error().What();
  auto left = backups();
  ASSERT_EQ(left.size(), 10u + mine.size());
  for (const auto& n : mine) EXPECT_EQ(std::count(left.begin(), left.end(), n), 1) << n;
  std::erase_if(left, [&](const std::string& n) {
    return std::find(mine.begin(), mine.end(), n) != mine.end();
  });
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& n) { return n.find("20200101000000") != n.npos; }),
            0);
  // The backup just written holds the bytes before the change.
  auto newest = *std::max_element(left.begin(), left.end());
  EXPECT_EQ(ReadAll((dir_ / newest).string()), "server-udp-ports=1\n");
}

TEST(BedrockRewriteTest, BackupStampHasFourteenDigitsAPointAndNine) {
  std::string stamp = bedrockBackupStamp(1'700'000'000, 4'200'000);
  ASSERT_EQ(stamp.size(), 24u);
  EXPECT_EQ(stamp[14], '.');
  EXPECT_TRUE(stamp.ends_with(".004200000")) << stamp;
  EXPECT_TRUE(std::all_of(stamp.begin(), stamp.begin() + 14, ::isdigit)) << stamp;
}

}  // namespace
}  // namespace kv::tunnel::nethernet
