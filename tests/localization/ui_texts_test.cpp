// The translations against the texts the terminal UI really passes to the lookup: the texts are
// collected from the sources, so a text added without its translations, a translation left
// behind by a removed text and a translation that lost a placeholder all fail here.
// KV_UI_TEXTS_OUT=<file> writes the collected texts as a JSON list, for translators.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/json.h"
#include "base/strings.h"
#include "localization/localization.h"
#include "support/build_paths.h"
#include "tui/style/text.h"

namespace kv::base {
const EmbeddedFS& Embedded_localization();
}

namespace kv::localization {
namespace {

// The calls whose argument is a text to look up, and how many arguments come before it.
struct LookupCall {
  std::string_view name;
  int skip;
};
constexpr LookupCall kTuiCalls[] = {
    {"uiText", 1},   {"uiFormat", 1}, {"uiKey", 0},          {"Text", 0},      {"Format", 0},
    {"Shortcut", 2}, {"T", 0},        {"DangerShortcut", 2}, {"Translate", 0},
};
// The panel uses the catalogue only through these.
constexpr LookupCall kPanelCalls[] = {{"T", 0}, {"Translate", 0}};

bool isIdent(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A C++ source split into what the collector needs: code with comments blanked, and each
// string literal's position and decoded bytes.
struct Scanned {
  std::string code;  // literals replaced by '"' + blanks, comments by blanks
  std::map<size_t, std::pair<size_t, std::string>> literals;  // start -> (end, bytes)
};

Scanned scan(const std::string& src) {
  Scanned s{src, {}};
  size_t i = 0;
  const size_t n = src.size();
  while (i < n) {
    if (src.compare(i, 2, "//") == 0) {
      while (i < n && src[i] != '\n') s.code[i++] = ' ';
    } else if (src.compare(i, 2, "/*") == 0) {
      size_t end = src.find("*/", i + 2);
      end = end == std::string::npos ? n : end + 2;
      for (; i < end; ++i) s.code[i] = src[i] == '\n' ? '\n' : ' ';
    } else if (src[i] == '\'' && !(i > 0 && isIdent(src[i - 1]))) {
      // A character literal; a digit separator (1'000) follows an identifier character.
      size_t j = i + 1;
      while (j < n && src[j] != '\'') j += src[j] == '\\' ? 2 : 1;
      for (size_t k = i; k <= j && k < n; ++k) s.code[k] = ' ';
      i = j + 1;
    } else if (src[i] == 'R' && i + 1 < n && src[i + 1] == '"' && !(i > 0 && isIdent(src[i - 1]))) {
      size_t open = src.find('(', i + 2);
      std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      size_t end = src.find(close, open);
      end = end == std::string::npos ? n : end + close.size();
      s.literals[i] = {end, src.substr(open + 1, end - close.size() - open - 1)};
      for (size_t k = i + 1; k < end; ++k) s.code[k] = src[k] == '\n' ? '\n' : ' ';
      s.code[i] = '"';
      i = end;
    } else if (src[i] == '"') {
      std::string bytes;
      size_t j = i + 1;
      while (j < n && src[j] != '"') {
        if (src[j] != '\\') {
          bytes += src[j++];
          continue;
        }
        char e = j + 1 < n ? src[j + 1] : '\\';
        j += 2;
        switch (e) {
          case 'n':
            bytes += '\n';
            break;
          case 't':
            bytes += '\t';
            break;
          case 'u':
          case 'U': {
            size_t len = e == 'u' ? 4 : 8;
            base::AppendUTF8(bytes, static_cast<std::uint32_t>(std::stoul(src.substr(j, len), nullptr, 16)));
            j += len;
            break;
          }
          default:
            bytes += e;
        }
      }
      s.literals[i] = {j + 1, bytes};
      for (size_t k = i + 1; k <= j && k < n; ++k) s.code[k] = ' ';
      s.code[i] = '"';
      i = j + 1;
    } else {
      ++i;
    }
  }
  return s;
}

// The texts in the code range [from, to) outside any bracket (a literal inside one is another
// call's argument): adjacent literals join into one text, as the compiler joins them. Each text
// is trimmed, as the lookup trims it.
void textsIn(const Scanned& s, size_t from, size_t to, std::set<std::string>& out) {
  std::string cur;
  bool open = false;
  auto flush = [&] {
    if (!open) return;
    std::string_view core = base::TrimSpace(cur);
    if (!core.empty()) out.emplace(core);
    cur.clear();
    open = false;
  };
  size_t i = from;
  int depth = 0;
  while (i < to) {
    auto lit = s.literals.find(i);
    if (lit != s.literals.end()) {
      if (depth == 0) {
        cur += lit->second.second;
        open = true;
      }
      i = lit->second.first;
      continue;
    }
    char c = s.code[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') flush();
    ++i;
  }
  flush();
}

// The range of argument `index` of the call whose '(' is at `open`, or nothing.
std::optional<std::pair<size_t, size_t>> argument(const std::string& code, size_t open, int index) {
  int depth = 0;
  int arg = 0;
  size_t start = open + 1;
  for (size_t i = open + 1; i < code.size(); ++i) {
    char c = code[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) {
        if (arg == index) return std::pair{start, i};
        return std::nullopt;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      if (arg == index) return std::pair{start, i};
      ++arg;
      start = i + 1;
    }
  }
  return std::nullopt;
}

// The end of the brace block that opens at `open`.
size_t blockEnd(const std::string& code, size_t open) {
  int depth = 0;
  for (size_t i = open; i < code.size(); ++i) {
    if (code[i] == '{') ++depth;
    if (code[i] == '}' && --depth == 0) return i;
  }
  return code.size();
}

// The footer's hints, {"key", "label"} pairs set as `hints = {…}` or returned by a hints()
// function: the label is a text to look up, the key is drawn as it is.
void hintLabels(const Scanned& s, size_t after_name, std::set<std::string>& out) {
  const std::string& code = s.code;
  size_t i = after_name;
  auto skipBlank = [&] {
    while (i < code.size() && (code[i] == ' ' || code[i] == '\n')) ++i;
  };
  skipBlank();
  if (code.compare(i, 2, "()") == 0) {
    i += 2;
    skipBlank();
    if (code.compare(i, 5, "const") == 0) i += 5;
  } else if (i < code.size() && code[i] == '=') {
    ++i;
  } else {
    return;
  }
  skipBlank();
  if (i >= code.size() || code[i] != '{') return;
  const size_t end = blockEnd(code, i);
  for (size_t open = i + 1; open < end; ++open) {
    if (code[open] != '{') continue;
    size_t close = code.find_first_of("{}", open + 1);
    if (close == std::string::npos || code[close] != '}') continue;
    if (auto label = argument(code, open, 1)) textsIn(s, label->first, label->second, out);
  }
}

void collectFile(const std::filesystem::path& path, std::span<const LookupCall> calls,
                 std::set<std::string>& out) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  Scanned s = scan(buf.str());
  const std::string& code = s.code;
  for (size_t i = 0; i < code.size(); ++i) {
    if (!isIdent(code[i]) || (i > 0 && isIdent(code[i - 1]))) continue;
    size_t end = i;
    while (end < code.size() && isIdent(code[end])) ++end;
    std::string_view name(code.data() + i, end - i);
    if (name == "hints") hintLabels(s, end, out);
    size_t open = end;
    while (open < code.size() && (code[open] == ' ' || code[open] == '\n')) ++open;
    if (open < code.size() && code[open] == '(') {
      for (const auto& call : calls) {
        if (call.name != name) continue;
        if (auto arg = argument(code, open, call.skip)) textsIn(s, arg->first, arg->second, out);
      }
    }
    i = end - 1;
  }
}

std::set<std::string> collect(std::string_view folder, std::span<const LookupCall> calls) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(testing::SourcePath(folder))) {
    auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) collectFile(e.path(), calls, out);
  }
  return out;
}

const std::set<std::string>& uiTexts() {
  static const std::set<std::string> texts = [] {
    std::set<std::string> all = collect("src/tui", kTuiCalls);
    all.merge(collect("src/webpanel", kPanelCalls));
    return all;
  }();
  return texts;
}

// The {name} placeholders of a text, in order of appearance, sorted.
std::multiset<std::string> placeholders(std::string_view text) {
  std::multiset<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    size_t j = i + 1;
    while (j < text.size() && isIdent(text[j])) ++j;
    if (j > i + 1 && j < text.size() && text[j] == '}')
      out.insert(std::string(text.substr(i, j - i + 1)));
  }
  return out;
}

struct LanguageFile {
  std::string code;
  std::map<std::string, std::string> texts;
};

std::vector<LanguageFile> languageFiles() {
  std::vector<LanguageFile> out;
  for (const auto& l : Languages()) {
    if (l.code == kFallbackLanguage) continue;
    auto bytes = base::Embedded_localization().Read("translations/" + l.code + ".json");
    if (!bytes) continue;
    auto doc = base::ParseJson(*bytes);
    if (!doc || !doc->is_object()) continue;
    LanguageFile f{l.code, {}};
    for (const auto& [key, text] : doc->items()) {
      f.texts[key] = text.is_string() ? text.get<std::string>() : std::string();
    }
    out.push_back(std::move(f));
  }
  return out;
}

TEST(UiTextsTest, TheCollectorFindsTheTextsOfTheScreens) {
  const auto& texts = uiTexts();
  if (const char* path = std::getenv("KV_UI_TEXTS_OUT")) {
    std::ofstream(path) << base::Json(texts).dump(2, ' ', false) << "\n";
  }
  // A few texts of different call forms, so a broken collector cannot pass everything else.
  for (const char* want : {"Language", "Apply", "Settings"}) {
    EXPECT_TRUE(texts.contains(want)) << want;
  }
  for (const std::string& t : texts) {
    EXPECT_EQ(base::TrimSpace(t), t);
    EXPECT_FALSE(t.empty());
  }
}

TEST(UiTextsTest, CollectorReadsEveryCallForm) {
  auto tmp = std::filesystem::temp_directory_path() / "kv_ui_texts_collector.cpp";
  std::ofstream(tmp) << R"src(
    s.Text("One");  svc_->Format(" Two {value1} ", {{"value1", "not a key"}});
    uiText(loc, ok ? "Three" : "Four");  svc.Text(EqualFold(slug, "not this") ? "A" : "B");  uiFormat(*loc, "Five " "joined", {{"x", "no"}});
    kLabels[] = {uiKey("Six"), "not marked"};  styles.Shortcut(loc, "Esc", "Seven");
    // Text("commented out")
    /* uiText(loc, "also commented") */  ErrText("not a lookup");  c = '"'; Text("Eight\u00e9\n");
    label.Text();
    p.hints = {{"Esc", "Nine"}, {"q", ok ? "Ten" : "Eleven"}};
    std::vector<Hint> X::hints() const {
      if (a) return {{"Enter", "Twelve"}};
      return {{"↑↓", "Thirteen"}};
    }
  )src";
  std::set<std::string> got;
  collectFile(tmp, kTuiCalls, got);
  std::filesystem::remove(tmp);
  std::set<std::string> want = {"One",    "Two {value1}", "Three",       "Four", "Five joined",
                                "Six",    "Seven",        "Eight\u00e9", "Nine", "Ten",
                                "Eleven", "Twelve",       "Thirteen",    "A",    "B"};
  EXPECT_EQ(got, want);
}

TEST(UiTextsTest, EveryLanguageButEnglishHasItsFile) {
  std::vector<std::string> have;
  for (const auto& f : languageFiles()) have.push_back(f.code);
  std::vector<std::string> want;
  for (const auto& l : Languages()) {
    if (l.code != kFallbackLanguage) want.push_back(l.code);
  }
  EXPECT_EQ(have, want);
  EXPECT_EQ(want.size(), 14u);
}

TEST(UiTextsTest, EveryLanguageHasEveryTextAndNoOther) {
  const auto& texts = uiTexts();
  for (const auto& f : languageFiles()) {
    SCOPED_TRACE(f.code);
    for (const auto& t : texts) {
      auto it = f.texts.find(t);
      EXPECT_TRUE(it != f.texts.end() && !it->second.empty()) << "missing: " << t;
    }
    for (const auto& [key, text] : f.texts) {
      EXPECT_TRUE(texts.contains(key)) << "no code uses: " << key;
    }
  }
}

TEST(UiTextsTest, TranslationsKeepTheirPlaceholders) {
  for (const auto& f : languageFiles()) {
    for (const auto& [key, text] : f.texts) {
      EXPECT_EQ(placeholders(text), placeholders(key)) << f.code << ": " << key << " -> " << text;
    }
  }
}

// Names of products, games and services: a translation writes them as the English text does.
TEST(UiTextsTest, TranslationsKeepTheNamesOfProductsAndGames) {
  const char* names[] = {"Kestrova",   "Farwire",  "Discord",  "Minecraft", "Bedrock",
                         "FiveM",      "RedM",     "txAdmin",  "SteamCMD",  "Steam",
                         "CurseForge", "Modrinth", "MySQL",    "Terraria",  "Rust",
                         "Java",       "Windows",  "NetherNet"};
  auto hasWord = [](std::string_view text, std::string_view word) {
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      bool before = at > 0 && isIdent(text[at - 1]);
      bool after = at + word.size() < text.size() && isIdent(text[at + word.size()]);
      if (!before && !after) return true;
    }
    return false;
  };
  for (const auto& f : languageFiles()) {
    for (const auto& [key, text] : f.texts) {
      for (const char* name : names) {
        if (hasWord(key, name) && text.find(name) == std::string::npos) {
          ADD_FAILURE() << f.code << ": " << key << " -> " << text << " (lost " << name << ")";
        }
      }
    }
  }
}

// The global settings draw these rows one under another, each a label, blanks, and its value:
// the values stand in one column in every language, as wide characters take it on screen.
TEST(UiTextsTest, RowsThatLineUpInEnglishLineUpInEveryLanguage) {
  const std::vector<std::vector<std::string>> families = {
      {"UI preference     {value1}{value2}{value3}", "MySQL port        {value1}",
       "MySQL tunnel      {value1}", "Web Panel tunnel  {value1}", "Web panel         port {port}"},
  };
  // The width of the label and the blanks after it, or -1 when the text has no such gap.
  auto column = [](const std::string& text) {
    size_t gap = text.find("  ");
    if (gap == std::string::npos) return -1;
    size_t value = text.find_first_not_of(' ', gap);
    return value == std::string::npos ? -1 : tui::Width(std::string_view(text).substr(0, value));
  };
  const auto& texts = uiTexts();
  for (const auto& family : families) {
    std::set<int> english;
    for (const auto& key : family) {
      ASSERT_TRUE(texts.contains(key)) << "no code uses: " << key;
      english.insert(column(key));
    }
    ASSERT_EQ(english.size(), 1u) << family.front();
    for (const auto& f : languageFiles()) {
      std::map<int, std::string> seen;
      for (const auto& key : family) {
        auto it = f.texts.find(key);
        if (it == f.texts.end()) continue;  // reported by the completeness check
        int c = column(it->second);
        EXPECT_GE(c, 0) << f.code << ": " << it->second;
        seen.emplace(c, it->second);
      }
      EXPECT_EQ(seen.size(), 1u) << f.code << ": " << family.front();
    }
  }
}

}  // namespace
}  // namespace kv::localization
