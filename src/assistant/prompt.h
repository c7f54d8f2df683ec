// The system prompt of one assistant turn: fixed rules in the product's words, then the live
// facts about the server (account usage, server record, network line, editor block, newest
// console lines), each within its byte budget. Everything here is pure text work; the session
// gathers the facts (session.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/cloud.h"
#include "api/records.h"
#include "assistant/editor_context.h"

namespace kv::assistant {

inline constexpr long kPromptBudget = 11'000;
inline constexpr long kPromptEditorBudget = 3'000;
inline constexpr long kPromptServerBudget = 2'048;
inline constexpr long kPromptGamesBudget = 1'000;
inline constexpr long kPromptConsoleUpTo = 10'700;
inline constexpr int kPromptConsoleLines = 40;

// What the prompt says about the server and the account.
struct PromptFacts {
  std::string language = "English";  // hostLanguage
  std::vector<std::string> games;    // names the account offers
  int server_count = 0;
  std::optional<api::AiQuotaInfo> quota;
  api::Server server;        // an empty record when the server is gone
  std::string status;        // "online", "offline", the catalogue's text or "?"
  std::string network_line;  // networkLine
  const EditorAIContext* editor = nullptr;
  std::vector<std::string> console;  // newest lines of the server's buffer, oldest first
  bool online = false;
};

std::string buildSystemPrompt(const PromptFacts& facts);

// The fixed rules (identity, language, conduct, tools, features, tunnels) for a host language.
std::string promptFixedRules(std::string_view language);

// "1,234,567".
std::string fmtTokens(std::int64_t n);
// Trimmed; more than n characters keep n-1 and "…".
std::string truncateText(std::string_view text, std::size_t n);
// A console line without terminal control sequences and trailing blanks, cut to `max_chars`
// characters and "…".
std::string cleanConsoleLine(std::string_view line, std::size_t max_chars);
// The newest lines that fit `budget` bytes (each line's bytes plus one), cleaned and cut to 160
// characters; none for a budget below 200.
std::vector<std::string> sanitizeTail(const std::vector<std::string>& lines, long budget);
// The address a tunnel record shares, "" unless it is active.
std::string tunnelRespAddress(const api::ServerTunnelResp& t);
// The English name of a locale's language ("de_DE.UTF-8" gives "German"); "English" for an
// empty, "C" or "POSIX" locale and for anything that does not parse.
std::string languageName(std::string_view locale);
// languageName of the host's locale, worked out once per process.
std::string hostLanguage();
// "Network: local A:P · LAN A:P · public X · farwire S".
std::string networkLine(std::string_view lan_ipv4, std::int64_t port, std::string_view public_addr,
                        bool tunnel_active);

}  // namespace kv::assistant
