#include "tui/localization_ui.h"

#include <map>

#include "base/strings.h"

namespace kv::tui {

namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isNameChar(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::string uiText(const Locale& loc, std::string_view text) {
  std::string_view core = base::TrimSpace(text);
  if (core.empty()) return std::string(text);
  size_t lead = static_cast<size_t>(core.data() - text.data());
  std::string out(text.substr(0, lead));
  out += loc.T(core);
  out += text.substr(lead + core.size());
  return out;
}

std::string uiFormat(const Locale& loc, std::string_view tmpl, FormatPairs pairs) {
  std::map<std::string_view, std::string_view> values;
  for (const auto& [name, value] : pairs) values[name] = value.text;
  std::string text = uiText(loc, tmpl);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{' && i + 1 < text.size() && isLetter(text[i + 1])) {
      size_t j = i + 1;
      while (j < text.size() && isNameChar(text[j])) ++j;
      if (j < text.size() && text[j] == '}') {
        auto it = values.find(std::string_view(text).substr(i + 1, j - i - 1));
        if (it != values.end()) {
          out += it->second;
          i = j + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

std::string ShellServices::Text(std::string_view english) const { return uiText(*locale, english); }

std::string ShellServices::Format(std::string_view tmpl, FormatPairs pairs) const {
  return uiFormat(*locale, tmpl, pairs);
}

std::string Services::Text(std::string_view english) const { return uiText(*locale, english); }

std::string Services::Format(std::string_view tmpl, FormatPairs pairs) const {
  return uiFormat(*locale, tmpl, pairs);
}

}  // namespace kv::tui
