// "yaml": a line walker over block mappings, enough for plugin config files. Lines are only ever
// rewritten in place, so comments and everything the form does not show stay as they are.
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "gameconfig/detail/text.h"
#include "gameconfig/formats.h"

namespace kv::gameconfig {
namespace {

using Visit = std::function<void(const std::string& key, std::string_view value, std::size_t line)>;

// Calls `visit` for every scalar "key: value" line with the dotted path of its parents. List
// items and the lines nested under them are not visited and leave the parents as they are.
void walkYAML(const std::vector<detail::Line>& lines, const Visit& visit) {
  struct Parent {
    std::string key;
    std::size_t indent;
  };
  std::vector<Parent> stack;
  // Indentation of the list item being passed over: deeper lines belong to it.
  std::optional<std::size_t> item;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view text = lines[i].text;
    std::string_view content = detail::TrimIndent(text);
    std::size_t indent = text.size() - content.size();
    if (content.empty() || content.front() == '#') continue;
    if (item && indent > *item) continue;
    item.reset();
    if (content.front() == '-') {
      item = indent;
      continue;
    }
    while (!stack.empty() && stack.back().indent >= indent) stack.pop_back();
    auto colon = content.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string key(base::TrimSpace(content.substr(0, colon)));
    std::string_view rest = content.substr(colon + 1);
    rest = rest.substr(0, detail::InlineComment(rest));
    std::string_view value = base::TrimSpace(rest);
    if (value.empty()) {
      stack.push_back({std::move(key), indent});
      continue;
    }
    std::string dotted;
    for (const auto& p : stack) dotted += p.key + ".";
    dotted += key;
    visit(dotted, value, i);
  }
}

// The line with its value replaced: indentation and key stay byte for byte, an inline comment
// follows two blanks after the new value.
std::string replaceYAMLValue(std::string_view line, std::string_view value) {
  std::string_view content = detail::TrimIndent(line);
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  std::size_t key_end = line.size() - content.size() + colon;
  std::string out(line.substr(0, key_end));
  out += ": ";
  out += value;
  std::string_view rest = line.substr(key_end + 1);
  if (auto hash = detail::InlineComment(rest); hash != std::string_view::npos) {
    out += "  ";
    out += rest.substr(hash);
  }
  return out;
}

}  // namespace

Values LoadYAML(const std::string& folder, const std::string& file) {
  Values out;
  auto text = detail::ReadConfigFile(folder, file);
  if (!text) return out;
  detail::Lines lines(*text);
  walkYAML(lines.All(), [&](const std::string& key, std::string_view value, std::size_t) {
    out[key] = std::string(value);
  });
  return out;
}

Status WriteYAML(const std::string& folder, const std::string& file, const Schema& schema,
                 const Values& values) {
  auto text = detail::ReadForSave(folder, file);
  if (!text) return Fail(text.error());
  detail::Lines lines(*text);
  std::unordered_map<std::string, std::size_t> at;
  walkYAML(lines.All(),
           [&](const std::string& key, std::string_view, std::size_t line) { at[key] = line; });
  for (const auto& field : schema) {
    const std::string* v = detail::Submitted(values, field);
    if (v == nullptr) continue;
    auto it = at.find(field.FieldKey());
    if (it == at.end()) continue;
    auto& line = lines.All()[it->second];
    line.text = replaceYAMLValue(line.text, *v);
  }
  std::string out = lines.Join();
  if (out == *text) return Ok();
  return detail::WriteConfigFile(folder, file, out);
}

}  // namespace kv::gameconfig
