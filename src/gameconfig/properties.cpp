// "properties": key=value lines as Minecraft and Terraria write them. Nothing is unescaped, so
// backslashes are ordinary characters, and blanks after "=" belong to the value.
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "gameconfig/detail/text.h"
#include "gameconfig/formats.h"

namespace kv::gameconfig {
namespace {

std::optional<std::pair<std::string, std::string>> property(std::string_view line) {
  line = detail::TrimIndent(line);
  if (line.empty() || line.front() == '#' || line.front() == '!') return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return std::pair{std::string(base::TrimSpace(line.substr(0, eq))),
                   std::string(line.substr(eq + 1))};
}

}  // namespace

Values LoadProperties(const std::string& file) {
  Values out;
  auto text = detail::ReadConfigFile(file);
  if (!text) return out;
  detail::Lines lines(*text);
  for (const auto& line : lines.All()) {
    if (auto kv = property(line.text)) out[kv->first] = std::move(kv->second);
  }
  return out;
}

Status WriteProperties(const std::string& file, const Schema& schema, const Values& values) {
  auto text = detail::ReadForSave(file);
  if (!text) return Fail(text.error());
  detail::Lines lines(*text);
  // A key written twice is read from its last line, so that is the line to change.
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < lines.All().size(); ++i) {
    if (auto kv = property(lines.All()[i].text)) at[kv->first] = i;
  }
  for (const auto& field : schema) {
    const std::string* v = detail::Submitted(values, field);
    if (v == nullptr) continue;
    std::string line = field.Key + "=" + *v;
    if (auto it = at.find(field.Key); it != at.end()) {
      lines.All()[it->second].text = std::move(line);
    } else {
      lines.Append(std::move(line));
    }
  }
  std::string out = lines.Join();
  if (out == *text) return Ok();
  return detail::WriteConfigFile(file, out);
}

}  // namespace kv::gameconfig
