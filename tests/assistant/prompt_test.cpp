#include "assistant/prompt.h"

#include <gtest/gtest.h>

#include "assistant/session.h"

namespace kv::assistant {
namespace {

TEST(AssistantText, TokenNumbersGetThousandsSeparators) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {1234567, "1,234,567"}};
  for (auto [n, want] : cases) EXPECT_EQ(fmtTokens(n), want) << n;
}

TEST(AssistantText, TruncateTextCountsCharacters) {
  EXPECT_EQ(truncateText("  abc  ", 3), "abc");
  EXPECT_EQ(truncateText("abcdef", 4), "abc…");
  EXPECT_EQ(truncateText("ääää", 4), "ääää");
  EXPECT_EQ(truncateText("äääää", 4), "äää…");
}

TEST(AssistantText, ConsoleLinesLoseColourCodesAndLength) {
  EXPECT_EQ(cleanConsoleLine("\x1b[1;31mred\x1b[0m text \r\t ", 160), "red text");
  EXPECT_EQ(cleanConsoleLine("\x1b[?25lhidden", 160), "hidden");
  std::string longer(300, 'x');
  EXPECT_EQ(cleanConsoleLine(longer, 160), std::string(160, 'x') + "…");
  std::string four(400, 'y');
  EXPECT_EQ(cleanConsoleLine(four, 300), std::string(300, 'y') + "…");
}

TEST(AssistantText, ConsoleTailKeepsNewestLinesWithinBudget) {
  std::vector<std::string> lines = {std::string(100, 'a'), std::string(100, 'b'),
                                    std::string(100, 'c')};
  EXPECT_TRUE(sanitizeTail(lines, 199).empty());
  auto two = sanitizeTail(lines, 202);  // 101 bytes a line
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0][0], 'b');
  EXPECT_EQ(two[1][0], 'c');
  EXPECT_EQ(sanitizeTail(lines, 10'000).size(), 3u);
}

TEST(AssistantText, TunnelAddressFollowsItsFallbacks) {
  auto t = [](const char* status) {
    api::ServerTunnelResp r;
    r.status = status;
    return r;
  };
  auto a = t("Active");
  a.connection_host = "relay.example";  // remote port 0: skipped
  a.ip = "198.51.100.4";
  a.port = api::FlexInt(25565);
  EXPECT_EQ(tunnelRespAddress(a), "198.51.100.4:25565");
  a.status = "pending";
  EXPECT_EQ(tunnelRespAddress(a), "");
  auto b = t("active");
  b.connection_host = "relay.example";
  b.remote_port = api::FlexInt(4000);
  EXPECT_EQ(tunnelRespAddress(b), "relay.example:4000");
  b.address = "addr.example:1";
  EXPECT_EQ(tunnelRespAddress(b), "addr.example:1");
  b.connection_address = "conn.example:2";
  EXPECT_EQ(tunnelRespAddress(b), "conn.example:2");
}

TEST(AssistantText, LanguageNameOfLocale) {
  const std::pair<const char*, const char*> cases[] = {
      {"de_DE.UTF-8", "German"}, {"pt-BR", "Portuguese"}, {"fr_FR@euro", "French"}, {"", "English"},
      {"C", "English"},          {" posix ", "English"},  {"!!", "English"}};
  for (auto [locale, want] : cases) EXPECT_EQ(languageName(locale), want) << locale;
}

TEST(AssistantText, NetworkLine) {
  EXPECT_EQ(networkLine("192.0.2.5", 25565, "", false),
            "Network: local 192.0.2.5:25565 \u00b7 LAN 192.0.2.5:25565 \u00b7 public unknown "
            "\u00b7 farwire not active");
  EXPECT_EQ(networkLine("", 7777, "tun.example:9", true),
            "Network: local localhost:7777 \u00b7 LAN unknown \u00b7 public tun.example:9 "
            "\u00b7 farwire ACTIVE (public address above is the tunnel)");
}

TEST(AssistantPrompt, ServerSectionCutsFieldsAndHidesBotFolders) {
  PromptFacts f;
  f.server.name = std::string(3000, 'n');
  f.server.path = "/srv/" + std::string(3000, 'p');
  f.server.game_slug = "minecraft";
  f.server.port = api::FlexInt(25565);
  f.status = "online";
  f.network_line = networkLine("192.0.2.5", 25565, "", false);
  std::string p = buildSystemPrompt(f);
  EXPECT_NE(p.find("Name:" + std::string(256, 'n') + " Game:minecraft"), std::string::npos);
  EXPECT_EQ(p.find(std::string(257, 'n')), std::string::npos);
  EXPECT_NE(p.find("bytes trimmed here"), std::string::npos);  // the path's middle cut
  EXPECT_NE(p.find("Status:online"), std::string::npos);
  EXPECT_NE(p.find("If unclear (very short message, code/IDs only), reply in English."),
            std::string::npos);

  f.server.game_slug = "discordbot";
  p = buildSystemPrompt(f);
  EXPECT_EQ(p.find("Path:"), std::string::npos);
  EXPECT_NE(p.find("Discord bot"), std::string::npos);
}

TEST(AssistantPrompt, AccountQuotaAndGames) {
  PromptFacts f;
  f.server_count = 3;
  f.games = {"Minecraft", "Rust"};
  f.quota = api::AiQuotaInfo{.used_tokens = 1234,
                             .limit_tokens = 100000,
                             .base_weekly_limit = 90000,
                             .extra_tokens = 10000,
                             .resets_at_utc = "2026-01-05 00:00"};
  std::string p = buildSystemPrompt(f);
  EXPECT_NE(p.find("Servers on this device: 3."), std::string::npos);
  EXPECT_NE(p.find("AI quota: 1,234 of 100,000 tokens used this week (weekly base 90,000 + "
                   "10,000 currently available extra tokens). Weekly quota resets at "
                   "2026-01-05 00:00 (UTC)."),
            std::string::npos);
  EXPECT_NE(p.find("# Supported games\n- Minecraft, Rust\n"), std::string::npos);
  // Games come before the account section.
  EXPECT_LT(p.find("# Supported games"), p.find("# Account"));
  f.quota->limit_tokens.reset();
  p = buildSystemPrompt(f);
  EXPECT_NE(p.find("AI used this week: 1,234 tokens."), std::string::npos);
}

TEST(AssistantPrompt, ConsoleBlockOnlyWithRoom) {
  PromptFacts f;
  f.console = {"\x1b[32m[INFO] Done (3.2s)!\x1b[0m", "player joined"};
  f.online = true;
  std::string p = buildSystemPrompt(f);
  EXPECT_NE(p.find("ONLINE"), std::string::npos);
  EXPECT_NE(p.find("```\n[INFO] Done (3.2s)!\nplayer joined\n```\n"), std::string::npos);
  EXPECT_LE(p.size(), 10'900u);
  f.online = false;
  EXPECT_NE(buildSystemPrompt(f).find("OFFLINE"), std::string::npos);
}

TEST(AssistantRules, ModeRule) {
  const std::pair<const char*, const char*> cases[] = {{" Bypass ", "auto"}, {"auto", "auto"},
                                                       {"SAFE", "safe"},     {"", "ask"},
                                                       {"ask", "ask"},       {"yolo", "ask"}};
  for (auto [in, want] : cases) EXPECT_EQ(aiMode(in), want) << in;
}

TEST(AssistantRules, ChatTitles) {
  std::string sixty(60, 't');
  EXPECT_EQ(aiChatTitle(sixty), sixty);
  std::string sixty_one(61, 't');
  EXPECT_EQ(aiChatTitle(sixty_one), std::string(57, 't') + "…");
  std::string umlauts;
  for (int i = 0; i < 61; ++i) umlauts += "ü";
  std::string want;
  for (int i = 0; i < 57; ++i) want += "ü";
  EXPECT_EQ(aiChatTitle(umlauts), want + "…");
  EXPECT_EQ(aiChatTitle(""), "");
}

TEST(AssistantRules, TooBigReplies) {
  const std::tuple<const char*, int, bool> cases[] = {
      {"", 413, true},
      {"Request Entity Too Large", 400, true},
      {"context exceeds the window", 500, true},
      {"hit the size limit", 400, true},
      {"message too long", 400, true},
      {"rate limited", 429, false},
  };
  for (auto [text, status, want] : cases) EXPECT_EQ(aiPayloadTooBig(text, status), want) << text;
}

api::AiMessage msg(const char* role, std::size_t size, char fill = 'x') {
  return {.role = role, .content = std::string(size, fill)};
}

TEST(AssistantTrim, LongMessagesAreCutInTheMiddle) {
  std::vector<api::AiMessage> h = {msg("user", 10), msg("tool", 9000)};
  trimHistoryForSend(h);
  EXPECT_LE(h[1].content.size(), 8000u);
  EXPECT_NE(h[1].content.find("bytes trimmed here"), std::string::npos);
  EXPECT_EQ(h[0].content.size(), 10u);
}

TEST(AssistantTrim, OverTheTotalOldToolResultsGoFirstNewestSixStay) {
  // 60,001 bytes: an old 200-byte tool result goes, the same among the newest six stays.
  std::vector<api::AiMessage> h = {msg("tool", 200, 'o')};
  for (int i = 0; i < 7; ++i) h.push_back(msg("assistant", 7'900));
  h.push_back(msg("tool", 200, 'n'));
  std::size_t total = 0;
  for (auto& m : h) total += m.content.size();
  h.push_back(msg("user", 60'001 - total));
  trimHistoryForSend(h);
  EXPECT_TRUE(h[0].content.starts_with("(older tool result dropped"));
  EXPECT_EQ(h[0].content.size(), 114u);
  EXPECT_EQ(h[8].content, std::string(200, 'n'));
  EXPECT_EQ(h[1].content.size(), 7'900u);  // the total fits again after the tool result
}

TEST(AssistantTrim, OlderMessagesShrinkWhenToolResultsAreNotEnough) {
  std::vector<api::AiMessage> h;
  for (int i = 0; i < 14; ++i) h.push_back(msg("assistant", 7'000));
  trimHistoryForSend(h);
  std::size_t total = 0;
  for (auto& m : h) total += m.content.size();
  EXPECT_LE(total, 60'000u);
  EXPECT_LE(h[0].content.size(), 1'000u);
  EXPECT_EQ(h[13].content.size(), 7'000u);
}

TEST(AssistantTrim, CompactionReachesTheNewestToolResults) {
  std::vector<api::AiMessage> h = {msg("tool", 114), msg("tool", 115), msg("assistant", 500)};
  compactToolResults(h);
  EXPECT_EQ(h[0].content.size(), 114u);
  EXPECT_TRUE(h[1].content.starts_with("(older tool result dropped"));
  EXPECT_EQ(h[2].content.size(), 500u);
}

TEST(AssistantItems, StoredMessagesBecomeBrowserItems) {
  std::vector<api::AiMessage> h = {
      {.role = "user", .content = ""},
      {.role = "assistant", .content = ""},
      {.role = "assistant", .content = "Hi"},
      {.role = "tool", .content = "ERROR: no such file\nmore", .tool_name = "read_file"},
      {.role = "tool", .content = "USER_REJECTED: nope"},
      {.role = "tool", .content = "fine"},
      {.role = "system", .content = "x"},
  };
  auto items = aiHistoryToItems(h);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]["type"], "user");
  EXPECT_EQ(items[1]["text"], "Hi");
  EXPECT_EQ(items[2]["summary"], "ERROR: no such file");
  EXPECT_EQ(items[2]["status"], "error");
  EXPECT_EQ(items[2]["name"], "read_file");
  EXPECT_EQ(items[3]["status"], "rejected");
  EXPECT_EQ(items[3]["name"], "tool");
  EXPECT_EQ(items[4]["status"], "done");
  EXPECT_TRUE(aiHistoryToItems({}).is_array());
}

TEST(AssistantTools, CatalogueOrderAndShape) {
  const auto& tools = aiAllTools();
  const char* names[] = {"list_files",       "read_file",           "propose_file_patch",
                         "apply_file_patch", "rollback_file_patch", "read_console",
                         "control_server",   "send_command",        "install_plugin"};
  ASSERT_EQ(tools.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(tools[i]["name"], names[i]);
  EXPECT_TRUE(tools[5]["parameters"]["required"].is_null());
  EXPECT_EQ(tools[6]["parameters"]["properties"]["action"]["enum"].size(), 4u);
  EXPECT_EQ(tools[2]["parameters"]["required"].size(), 4u);
}

}  // namespace
}  // namespace kv::assistant
