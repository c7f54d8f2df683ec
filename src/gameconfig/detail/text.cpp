#include "gameconfig/detail/text.h"

#include "platform/file_modes.h"
#include "platform/folder_file.h"

namespace kv::gameconfig::detail {

Result<std::string> ReadConfigFile(const std::string& folder, const std::string& path) {
  return platform::ReadInFolder(folder, path, kMaxConfigBytes);
}

Result<std::string> ReadForSave(const std::string& folder, const std::string& path) {
  auto text = ReadConfigFile(folder, path);
  if (!text) return Fail(Wrap(text.error(), "the configuration file cannot be read"));
  return text;
}

const std::string* Submitted(const Values& values, const CfgField& field) {
  auto it = values.find(field.FieldKey());
  return it == values.end() ? nullptr : &it->second;
}

Status WriteConfigFile(const std::string& folder, const std::string& path, std::string_view text) {
  return platform::ReplaceInFolder(folder, path, text, platform::kSharedFileMode);
}

Lines::Lines(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r') continue;
    std::size_t end_len = (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    lines_.push_back(
        {std::string(text.substr(start, i - start)), std::string(text.substr(i, end_len))});
    if (newline_.empty()) newline_ = lines_.back().end;
    i += end_len - 1;
    start = i + 1;
  }
  if (start < text.size()) lines_.push_back({std::string(text.substr(start)), ""});
  if (newline_.empty()) newline_ = "\n";
}

void Lines::Append(std::string text) {
  if (!lines_.empty() && lines_.back().end.empty()) lines_.back().end = newline_;
  lines_.push_back({std::move(text), newline_});
}

std::string Lines::Join() const {
  std::string out;
  for (const auto& l : lines_) {
    out += l.text;
    out += l.end;
  }
  return out;
}

std::string_view TrimIndent(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view TrimTrailingBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::size_t InlineComment(std::string_view rest) {
  bool quoted = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '#' && !quoted && i > 0) {
      char prev = rest[i - 1];
      if (prev == ' ' || prev == '\t' || prev == '\r' || prev == '\n') return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace kv::gameconfig::detail
