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

// Java reads a line that ends in an odd number of backslashes as continued on the next line, so
// such a value would swallow the line after it; one more backslash makes the last one literal.
std::string javaLineValue(std::string_view v) {
  std::size_t run = 0;
  while (run < v.size() && v[v.size() - 1 - run] == '\\') ++run;
  std::string out(v);
  if (run % 2 == 1) out += '\\';
  return out;
}

}  // namespace

Values LoadProperties(const std::string& folder, const std::string& file) {
  Values out;
  auto text = detail::ReadConfigFile(folder, file);
  if (!text) return out;
  detail::Lines lines(*text);
  for (const auto& line : lines.All()) {
    if (auto kv = property(line.text)) out[kv->first] = std::move(kv->second);
  }
  return out;
}

Status WriteProperties(const std::string& folder, const std::string& file, const Schema& schema,
                       const Values& values, bool java) {
  auto text = detail::ReadForSave(folder, file);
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
    std::string line = field.Key + "=" + (java ? javaLineValue(*v) : *v);
    if (auto it = at.find(field.Key); it != at.end()) {
      lines.All()[it->second].text = std::move(line);
    } else {
      lines.Append(std::move(line));
    }
  }
  std::string out = lines.Join();
  if (out == *text) return Ok();
  return detail::WriteConfigFile(folder, file, out);
}

}  // namespace kv::gameconfig
