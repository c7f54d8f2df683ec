// "palini": Palworld keeps every setting in one list, OptionSettings=(Name=Value,...). The
// writer rewrites that list and keeps the rest of the file; a server that has no settings file
// yet gets one made from the game's default file (the seed).
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "gameconfig/detail/text.h"
#include "gameconfig/formats.h"
#include "platform/file_modes.h"
#include "platform/folder_file.h"
#include "platform/paths.h"

namespace kv::gameconfig {
namespace {

constexpr std::string_view kSection = "[/Script/Pal.PalGameWorldSettings]";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Where the option list stands: the text strictly between the "(" after "OptionSettings" (any
// letter case) and the ")" that closes it, parentheses inside double quotes not counting.
struct listSpan {
  bool found = false;
  std::size_t begin = 0, end = 0;
};
listSpan optionList(std::string_view text) {
  auto at = base::ToLower(text).find("optionsettings");
  if (at == std::string::npos) return {};
  auto open = text.find('(', at);
  if (open == std::string_view::npos) return {};
  bool quoted = false;
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++depth;
    } else if (!quoted && c == ')' && --depth == 0) {
      return listSpan{true, open + 1, i};
    }
  }
  return {};
}

// Pieces between commas outside double quotes; parentheses do not group.
std::vector<std::string> splitOptions(std::string_view list) {
  std::vector<std::string> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '"') quoted = !quoted;
    if (list[i] == ',' && !quoted) {
      out.emplace_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  out.emplace_back(list.substr(start));
  return out;
}

struct palText {
  std::string text;
  listSpan list;
};

// The settings file when it holds a list, else the seed when it does.
std::optional<palText> settingsText(const std::string& folder, const std::string& file,
                                    const std::string& seed) {
  for (const std::string* path : {&file, &seed}) {
    if (path->empty()) continue;
    auto text = detail::ReadConfigFile(folder, *path);
    if (!text) continue;
    if (auto span = optionList(*text); span.found) return palText{std::move(*text), span};
  }
  return std::nullopt;
}

}  // namespace

Values LoadPalIni(const std::string& folder, const std::string& file, const std::string& seed) {
  Values out;
  auto pal = settingsText(folder, file, seed);
  if (!pal) return out;
  std::string_view list(pal->text);
  list = list.substr(pal->list.begin, pal->list.end - pal->list.begin);
  for (const auto& raw : splitOptions(list)) {
    std::string_view piece = base::TrimSpace(raw);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(base::TrimSpace(piece.substr(0, eq)));
    std::string_view value = base::TrimSpace(piece.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out[name] = std::string(value);
  }
  return out;
}

Status WritePalIni(const std::string& folder, const std::string& file, const std::string& seed,
                   const Schema& schema, const Values& values) {
  // The settings file as it is now: missing is fine (the seed's list starts it), unreadable is
  // not, since replacing it would lose what it holds.
  std::optional<std::string> current;
  if (auto text = detail::ReadConfigFile(folder, file)) {
    current = std::move(*text);
  } else if (!Is(text.error(), ErrNotFound)) {
    return Fail(Wrap(text.error(), "the configuration file cannot be read"));
  }
  listSpan own = current ? optionList(*current) : listSpan{};
  std::string list_text;
  if (own.found) {
    list_text = current->substr(own.begin, own.end - own.begin);
  } else {
    Result<std::string> text = Fail("no default settings file");
    if (!seed.empty()) text = detail::ReadConfigFile(folder, seed);
    listSpan span = text ? optionList(*text) : listSpan{};
    if (!span.found) {
      return Fail("no OptionSettings list in " + file + " or in its default settings file");
    }
    list_text = text->substr(span.begin, span.end - span.begin);
  }

  struct prepared {
    std::string key, text;
    bool used = false;
  };
  std::vector<prepared> wanted;
  for (const auto& field : schema) {
    const std::string* v = detail::Submitted(values, field);
    if (v == nullptr) continue;
    std::string text = *v;
    if (field.Quoted) {
      std::erase(text, '"');
      text = "\"" + text + "\"";
    }
    wanted.push_back({field.Key, std::move(text)});
  }

  std::vector<std::string> pieces;
  if (!base::TrimSpace(list_text).empty()) pieces = splitOptions(list_text);
  for (auto& piece : pieces) {
    auto eq = piece.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name(base::TrimSpace(std::string_view(piece).substr(0, eq)));
    for (auto& w : wanted) {
      if (!base::EqualFold(w.key, name)) continue;
      // A second piece of the same name keeps its text.
      if (!w.used) {
        piece = name + "=" + w.text;
        w.used = true;
      }
      break;
    }
  }
  for (const auto& w : wanted) {
    if (!w.used) pieces.push_back(w.key + "=" + w.text);
  }
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += ',';
    joined += base::TrimSpace(pieces[i]);
  }

  std::string out;
  if (own.found) {
    out = current->substr(0, own.begin) + joined + current->substr(own.end);
  } else if (current) {
    // A settings file without a list keeps its lines; the list goes under the section header,
    // which is added when the file lacks it.
    detail::Lines lines(*current);
    std::string option = "OptionSettings=(" + joined + ")";
    auto& all = lines.All();
    auto header = std::find_if(all.begin(), all.end(), [](const detail::Line& l) {
      return base::EqualFold(base::TrimSpace(l.text), kSection) ||
             (l.text.starts_with(kBOM) &&
              base::EqualFold(base::TrimSpace(std::string_view(l.text).substr(kBOM.size())),
                              kSection));
    });
    if (header != all.end()) {
      if (header->end.empty()) header->end = lines.NewLine();
      all.insert(header + 1, detail::Line{option, lines.NewLine()});
    } else {
      lines.Append(std::string(kSection));
      lines.Append(option);
    }
    out = lines.Join();
  } else {
    out = std::string(kSection) + "\r\nOptionSettings=(" + joined + ")\r\n";
  }
  if (current && out == *current) return Ok();

  auto dir = platform::PathFromUTF8(file).parent_path().string();
  if (!dir.empty()) {
    if (auto st = platform::MkdirInFolder(folder, dir, platform::kSharedDirMode); !st) return st;
  }
  return detail::WriteConfigFile(folder, file, out);
}

}  // namespace kv::gameconfig
