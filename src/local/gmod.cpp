#include "local/gmod.h"

#include <re2/re2.h>

#include <filesystem>

#include "base/strings.h"
#include "games/catalogue.h"
#include "local/startscript.h"
#include "platform/file_modes.h"
#include "platform/folder_file.h"
#include "platform/paths.h"

namespace kv::local {

namespace fs = std::filesystem;

namespace {

const RE2& srcdsLine() {
  static const RE2 re(
      R"re((?i)^(?:(?:exec|call|@)\s*)?(?:"[^"\r\n]*[\\/]?srcds(?:\.exe|_run|_linux)"|[^\s"]*\bsrcds(?:\.exe|_run|_linux))\s+(.+)$)re");
  return re;
}

// Quoted strings or runs of non-blank characters; quoted ones come back with `quoted` set.
struct Token {
  std::string text;
  bool quoted;
};
std::vector<Token> tokenize(std::string_view s) {
  static const RE2 re(R"x("([^"]*)"|(\S+))x");
  std::vector<Token> out;
  re2::StringPiece in(s.data(), s.size());
  re2::StringPiece q, w;
  while (RE2::FindAndConsume(&in, re, &q, &w)) {
    if (q.data() != nullptr) {
      out.push_back({std::string(q), true});
    } else {
      out.push_back({std::string(w), false});
    }
    q = w = re2::StringPiece();
  }
  return out;
}

std::string trimStr(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Start scripts are small; a larger file is not one.
constexpr std::size_t kGmodMaxScriptBytes = 1 << 20;

// A start script lies in the server folder itself: that folder and the script's name there.
std::pair<std::string, std::string> gmodScriptIn(const std::string& script_path) {
  fs::path p = platform::PathFromUTF8(script_path);
  return {p.parent_path().string(), p.filename().string()};
}

}  // namespace

std::string gmodArgumentsOf(std::string_view script) {
  static const RE2 cont(R"((?:\^|\\)\r?\n)");
  std::string text(script);
  RE2::GlobalReplace(&text, cont, " ");
  for (const auto& raw : base::Split(text, '\n')) {
    std::string line = trimStr(raw);
    std::string args;
    if (!RE2::FullMatch(line, srcdsLine(), &args)) continue;
    int quotes = 0;
    for (char c : args) {
      if (std::string_view("%$&|><;`").find(c) != std::string_view::npos) return "";
      if (c == '"') ++quotes;
    }
    if (quotes % 2 != 0) return "";
    return args;
  }
  return "";
}

std::string gmodArguments(const std::string& folder) {
  for (auto kind :
       {platform::NativeScriptKind(), platform::ScriptKind::Batch, platform::ScriptKind::Shell}) {
    auto text = platform::ReadInFolder(folder, StartScriptName(kind), kGmodMaxScriptBytes);
    if (text) return gmodArgumentsOf(*text);
    if (!Is(text.error(), ErrNotFound)) return "";
  }
  return "";
}

std::pair<std::string, bool> sourceOption(std::string_view args,
                                          std::initializer_list<std::string_view> names) {
  auto toks = tokenize(args);
  std::string value;
  bool found = false;
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    bool named = false;
    for (auto n : names) named = named || base::EqualFold(toks[i].text, n);
    if (!named) continue;
    const Token& next = toks[i + 1];
    if (next.quoted) {
      value = next.text;
      found = true;
    } else if (!next.text.empty() && next.text[0] != '+' && next.text[0] != '-') {
      value = next.text;
      found = true;
    }
  }
  return {value, found};
}

int gmodPort(const std::string& folder, int fallback) {
  auto [v, found] = sourceOption(gmodArguments(folder), {"-port", "+port", "+hostport"});
  if (!found) return fallback;
  auto n = base::ParseInt(v);
  if (!n || *n < 1 || *n > 65535) return fallback;
  return static_cast<int>(*n);
}

Status ensureGmodConsoleLog(const std::string& script_path) {
  auto [folder, name] = gmodScriptIn(script_path);
  auto read = platform::ReadInFolder(folder, name, kGmodMaxScriptBytes);
  if (!read) return Fail(read.error());
  const std::string& text = *read;
  std::string args = gmodArgumentsOf(text);
  static const RE2 condebug(R"((?i)(?:^|\s)-condebug(?:\s|$))");
  if (args.empty() || RE2::PartialMatch(args, condebug)) return Ok();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  for (auto& line : lines) {
    std::string trimmed = trimStr(line);
    std::string line_args;
    if (!RE2::FullMatch(trimmed, srcdsLine(), &line_args) || line_args != args) continue;
    size_t pos = line.find(trimmed);
    line.replace(pos, trimmed.size(), trimmed + " -condebug");
    return platform::ReplaceInFolder(folder, name, base::Join(lines, ""),
                                     platform::kSharedFileMode);
  }
  return Ok();
}

std::string gmodConsoleLogPath(const std::string& folder) {
  return (platform::PathFromUTF8(folder) / "server" / "garrysmod" / "console.log").string();
}

std::int64_t gmodLogOffset(const std::string& folder) {
  auto info = platform::StatInFolder(folder, gmodConsoleLogPath(folder));
  if (!info || info->type != platform::FileType::kFile) return 0;
  return static_cast<std::int64_t>(info->size);
}

void tailGmodLog(const std::string& folder, std::int64_t offset, const Context& stop,
                 const std::function<void(const std::string&)>& sink,
                 std::chrono::milliseconds poll) {
  constexpr size_t kBlock = 32768;
  constexpr size_t kMaxLine = 1 << 20;
  const std::string path = gmodConsoleLogPath(folder);
  std::string pending;
  auto pollOnce = [&] {
    // Only the game's own log file: a link put in its place could show another file in the
    // console, and a pipe would hold this thread.
    auto dir = platform::ConfinedDir::Open(folder);
    if (!dir) return;
    auto rel = platform::InsideFolder(folder, path);
    if (!rel) return;
    auto in = dir->OpenRead(*rel);
    if (!in) return;
    auto info = in->Stat();
    if (!info) return;
    if (static_cast<std::int64_t>(info->size) < offset) {
      offset = 0;
      pending.clear();
    }
    if (!in->Seek(static_cast<std::uint64_t>(offset))) return;
    std::string block(kBlock, '\0');
    for (;;) {
      auto got = in->Read(block.data(), kBlock);
      if (!got) break;
      size_t n = *got;
      if (n == 0) break;
      offset += static_cast<std::int64_t>(n);
      pending.append(block.data(), n);
      size_t from = 0;
      for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string line = pending.substr(from, nl - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        sink(line);
      }
      pending.erase(0, from);
      if (pending.size() > kMaxLine) {
        sink(pending);
        pending.clear();
      }
    }
  };
  while (!stop.WaitFor(poll)) pollOnce();
  pollOnce();
  if (!pending.empty()) sink(pending);
}

int ensureRustQueryPortIn(const std::string& game_slug, const std::string& script_path) {
  if (games::StartRulesOf(game_slug).prepare !=
          games::StartStep::kRustQueryPort ||
      script_path.empty()) {
    return 0;
  }
  auto [folder, name] = gmodScriptIn(script_path);
  auto read = platform::ReadInFolder(folder, name, kGmodMaxScriptBytes);
  if (!read) return 0;
  if (base::ContainsFold(*read, "+server.queryport")) return 0;
  static const RE2 port_re(R"((?i)\+server\.port\s+(\d{1,5}))");
  auto lines = base::Split(*read, '\n');
  for (auto& line : lines) {
    std::string digits;
    if (!RE2::PartialMatch(line, port_re, &digits)) continue;
    auto port = base::ParseInt(digits);
    if (!port || *port < 1 || *port > 65533) return 0;
    int query = static_cast<int>(*port) + 2;
    std::string add = " +server.queryport " + std::to_string(query);
    if (!line.empty() && line.back() == '\r') {
      line.insert(line.size() - 1, add);
    } else {
      line += add;
    }
    auto st =
        platform::ReplaceInFolder(folder, name, base::Join(lines, "\n"), platform::kSharedFileMode);
    return st ? query : 0;
  }
  return 0;
}

}  // namespace kv::local
