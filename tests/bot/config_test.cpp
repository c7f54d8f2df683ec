#include "bot/config.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/paths.h"
#include "support/hostile_folder.h"
#include "support/temp_config.h"

namespace kv::bot {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// A file held open for reading as the bot's runtime holds it: Node.js opens a file with every
// sharing right, deletion included, on Windows.
class OpenReader {
 public:
#ifdef _WIN32
  explicit OpenReader(const std::string& path)
      : h_(::CreateFileW(platform::PathFromUTF8(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OpenReader() {
    if (Open()) ::CloseHandle(h_);
  }
  bool Open() const { return h_ != INVALID_HANDLE_VALUE; }
  std::string Rest() {
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(h_, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
  }

 private:
  HANDLE h_;
#else
  explicit OpenReader(const std::string& path) : in_(path, std::ios::binary) {}
  bool Open() const { return static_cast<bool>(in_); }
  std::string Rest() {
    return std::string(std::istreambuf_iterator<char>(in_), std::istreambuf_iterator<char>());
  }

 private:
  std::ifstream in_;
#endif
};

class BotFilesTest : public kv::testing::ConfigTest {
 protected:
  std::string Folder() const { return config_.Root() + "/bot"; }
  void SetUp() override { fs::create_directories(Folder()); }
  std::string ConfigFile() const { return Folder() + "/bot-config.json"; }
};

TEST_F(BotFilesTest, UnreadableConfigurationsLoadEmpty) {
  const std::string cases[] = {"",     "not json",           "[1,2]",
                               "null", R"({"version":"1"})", R"({"version":1.5})"};
  auto none = LoadBotConfig(Folder());  // no file at all
  EXPECT_EQ(none.version, 1);
  EXPECT_FALSE(none.branding);
  for (const auto& text : cases) {
    WriteAll(ConfigFile(), text);
    auto c = LoadBotConfig(Folder());
    EXPECT_EQ(c.version, 1) << text;
    EXPECT_FALSE(c.branding) << text;
    EXPECT_FALSE(c.modules) << text;
  }
}

TEST_F(BotFilesTest, ConfigurationRoundTripKeepsPartsAsReceived) {
  // No version: loaded as 0, as the file says.
  WriteAll(ConfigFile(), R"({"modules":{"welcome":{"enabled":true},"commands":{"items":[]}}})");
  auto c = LoadBotConfig(Folder());
  EXPECT_EQ(c.version, 0);
  ASSERT_TRUE(c.modules);
  EXPECT_FALSE(c.branding);
  c.version = 1;
  c.branding = base::OrderedJson::parse(R"({"zeta":1,"alpha":{"x":[1,"é"]}})");
  ASSERT_TRUE(SaveBotConfig(Folder(), c));
  EXPECT_EQ(ReadAll(ConfigFile()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"branding\": {\n"
            "    \"zeta\": 1,\n"
            "    \"alpha\": {\n"
            "      \"x\": [\n"
            "        1,\n"
            "        \"é\"\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"modules\": {\n"
            "    \"welcome\": {\n"
            "      \"enabled\": true\n"
            "    },\n"
            "    \"commands\": {\n"
            "      \"items\": []\n"
            "    }\n"
            "  }\n"
            "}");
#ifndef _WIN32  // Windows keeps access lists instead of modes
  struct stat st {};
  ASSERT_EQ(::stat(ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  // Written through a temporary file that does not stay behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(Folder())) ++entries;
  EXPECT_EQ(entries, 1);
  auto again = LoadBotConfig(Folder());
  EXPECT_EQ(base::DumpJson(*again.branding), R"({"zeta":1,"alpha":{"x":[1,"é"]}})");
}

TEST_F(BotFilesTest, AReaderOfTheOldFileNeverSeesItCutOrMixed) {
  const std::string old_text = R"({"version":1,"branding":{"aboutMe":"kept"}})";
  WriteAll(ConfigFile(), old_text);
  // The runtime may be reading while the panel saves: what it opened stays whole.
  auto reader = std::make_unique<OpenReader>(ConfigFile());
  ASSERT_TRUE(reader->Open());
  BotConfig c;
  c.modules = base::OrderedJson::parse(R"({"welcome":{"enabled":false}})");
  auto saved = SaveBotConfig(Folder(), c);
#ifdef _WIN32
  // Windows replaces no file that is open, whatever its sharing: the save is refused whole,
  // with nothing of it left in the folder, and goes through once the reader is done.
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().What().find("rename"), std::string::npos) << saved.error().What();
  EXPECT_EQ(reader->Rest(), old_text);
  EXPECT_EQ(ReadAll(ConfigFile()), old_text);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(Folder())) ++entries;
  EXPECT_EQ(entries, 1);
  reader.reset();
  saved = SaveBotConfig(Folder(), c);
  ASSERT_TRUE(saved) << saved.error().What();
#else
  ASSERT_TRUE(saved) << saved.error().What();
  EXPECT_EQ(reader->Rest(), old_text);
#endif
  EXPECT_FALSE(LoadBotConfig(Folder()).branding);
}

TEST(BotColor, Parse) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {" #ff0000 ", 16711680}, {"##00ff00", 65280},  {"blue", 5793266},
      {"", 5793266},           {"#", 5793266},       {"FFFFFF", 16777215},
      {"000000", 0},           {"1000000", 5793266}, {"-ff", 5793266},
      {"+ff", 5793266},        {"0xff", 5793266},    {"ff ff", 5793266},
      {"0000000000ff", 255},   {"#5865F2", 5793266}, {"ffffffffffffffffffff", 5793266},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseColor(text), want) << text;
}

TEST(BotPayload, FromMessageRecords) {
  const auto at = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(7) +
                  std::chrono::minutes(8) + std::chrono::seconds(9) + std::chrono::milliseconds(10);
  BotEmbed full{.title = "T ",
                .description = " ",
                .color = "#00ff00",
                .author_name = "A",
                .author_icon_url = "https://a/i.png",
                .footer_text = "",
                .footer_icon_url = "https://f/i.png",
                .thumbnail_url = "https://t.png",
                .image_url = " ",
                .timestamp = true,
                .fields = {{"n1", "v1", true}, {"n2", " ", false}, {"", "v3", false}}};
  const struct {
    std::string name;
    std::string type;
    std::string content;
    std::optional<BotEmbed> embed;
    Json want;
  } cases[] = {
      {"text ignores the embed", "text", "hi", full, {{"content", "hi"}}},
      {"blank content is left out", "text", "  ", std::nullopt, Json::object()},
      {"an empty embed has its colour only",
       "embed",
       "",
       BotEmbed{},
       {{"embeds", Json::array({{{"color", 5793266}}})}}},
      {"embed without an embed", "embed", "x", std::nullopt, {{"content", "x"}}},
      {"a full embed",
       "embed",
       " above ",
       full,
       {{"content", " above "},
        {"embeds",
         Json::array(
             {{{"title", "T "},
               {"color", 65280},
               {"author", {{"name", "A"}, {"icon_url", "https://a/i.png"}}},
               {"thumbnail", {{"url", "https://t.png"}}},
               {"fields", Json::array({{{"name", "n1"}, {"value", "v1"}, {"inline", true}}})},
               {"timestamp", "2024-03-05T07:08:09Z"}}})}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildRestPayload(c.type, c.content, c.embed, at), c.want) << c.name;
  }
  // A footer with text gets its icon; all fields blank leaves no "fields".
  BotEmbed footer{.footer_text = "F", .footer_icon_url = "https://f/i.png", .fields = {{"", ""}}};
  EXPECT_EQ(
      BuildRestPayload("embed", "", footer, at)["embeds"][0],
      (Json{{"color", 5793266}, {"footer", {{"text", "F"}, {"icon_url", "https://f/i.png"}}}}));
}

TEST(BotPayload, MessageRecordsDecodeStrictly) {
  auto m = DecodeBotMessage(Json::parse(
      R"({"type":"embed","content":"c","embed":{"title":"t","timestamp":true,"fields":[{"name":"n","value":"v","inline":true}]}})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->embed->fields[0].inline_, true);
  EXPECT_TRUE(DecodeBotMessage(Json(nullptr)));
  for (const char* bad :
       {R"("text")", R"({"content":5})", R"({"embed":[]})", R"({"embed":{"timestamp":"yes"}})",
        R"({"embed":{"fields":{}}})", R"({"embed":{"fields":[{"name":1}]}})"}) {
    EXPECT_FALSE(DecodeBotMessage(Json::parse(bad))) << bad;
  }
}

TEST_F(BotFilesTest, StateGiveawaysReadWhatTheyCan) {
  EXPECT_TRUE(ReadStateGiveaways(Folder()).empty());
  WriteAll(Folder() + "/bot-state.json", "{\"giveaways\": [");
  EXPECT_TRUE(ReadStateGiveaways(Folder()).empty());
  WriteAll(Folder() + "/bot-state.json", R"({
    "giveaways": [
      {"id":"a","messageId":"m","channelId":"c","prize":"Nitro","winners":2,"endAt":1700000000000,
       "entrants":["1","2","3"],"ended":false},
      "junk",
      {"id":"b","winners":"many","ended":true}
    ],
    "ticketCount": 3
  })");
  auto list = ReadStateGiveaways(Folder());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].prize, "Nitro");
  EXPECT_EQ(list[0].entrants, 3);
  EXPECT_EQ(list[0].end_at, 1700000000000);
  EXPECT_EQ(list[1].id, "b");
  EXPECT_EQ(list[1].winners, 0);
  EXPECT_TRUE(list[1].ended);
}

TEST_F(BotFilesTest, APipeOrALinkInTheFilesPlaceReadsAsMissing) {
#ifdef _WIN32
  GTEST_SKIP() << "named pipes in a folder are POSIX's; the platform tests check that Windows "
                  "refuses a symbolic link and a junction";
#else
  std::string outside = config_.Root() + "/outside";
  fs::create_directories(outside);
  WriteAll(outside + "/bot-config.json", R"({"version":1,"branding":{"aboutMe":"outside"}})");
  WriteAll(outside + "/bot-state.json",
           R"({"giveaways":[{"id":"x","prize":"outside","endAt":1,"entrants":[]}]})");
  for (const char* name : {"bot-config.json", "bot-state.json"}) {
    for (bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(name) + (fifo ? " as a pipe" : " as a link outside"));
      std::string planted = Folder() + "/" + name;
      if (fifo) {
        ASSERT_TRUE(kv::testing::MakeFifo(planted));
      } else {
        fs::create_symlink(outside + "/" + name, planted);
      }
      BotConfig c;
      std::vector<StateGiveaway> giveaways;
      EXPECT_TRUE(kv::testing::ReturnsWithoutWriter(planted, [&] {
        c = LoadBotConfig(Folder());
        giveaways = ReadStateGiveaways(Folder());
      }));
      EXPECT_FALSE(c.branding);
      EXPECT_TRUE(giveaways.empty());
      // A save never writes through the link either.
      if (std::string_view(name) == "bot-config.json") {
        EXPECT_FALSE(SaveBotConfig(Folder(), BotConfig{}));
        EXPECT_NE(ReadAll(outside + "/bot-config.json").find("outside"), std::string::npos);
      }
      fs::remove(planted);
    }
  }
#endif
}

TEST_F(BotFilesTest, FilesNestedBeyondABodysBoundsReadAsEmpty) {
  // 400 KB of nesting: copying such a tree recursively takes the whole stack.
  std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  WriteAll(ConfigFile(), R"({"version":1,"branding":)" + deep + "}");
  auto c = LoadBotConfig(Folder());
  EXPECT_EQ(c.version, 1);
  EXPECT_FALSE(c.branding);
  WriteAll(Folder() + "/bot-state.json", R"({"giveaways":[{"id":"a","entrants":)" + deep + "}]}");
  EXPECT_TRUE(ReadStateGiveaways(Folder()).empty());
  // Within the bounds it still loads.
  WriteAll(ConfigFile(), R"({"version":1,"branding":)" + std::string(60, '[') +
                             std::string(60, ']') + "}");
  EXPECT_TRUE(LoadBotConfig(Folder()).branding);
}

}  // namespace
}  // namespace kv::bot
