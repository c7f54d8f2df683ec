#include "assistant/tool_result.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace kv::assistant {

namespace {

std::string toolMiddleMarker(size_t removed) {
  return fmt::format(
      "\n\n[… {} bytes trimmed here to fit the request size limit. Re-read a smaller slice if "
      "you need this part …]\n\n",
      removed);
}

bool toolContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

ToolResult ToolError(std::string_view message) {
  return {"error", "ERROR: " + std::string(message), std::string(message)};
}

ToolResult ToolDone(std::string content, std::string summary) {
  return {"done", std::move(content), std::move(summary)};
}

ToolArgs ToolArgs::Parse(std::string_view raw_json) {
  ToolArgs out;
  auto parsed = base::ParseJsonBounded(raw_json);
  if (parsed && parsed->is_object()) out.obj_ = std::move(*parsed);
  return out;
}

std::string ToolArgs::Text(const char* name) const {
  if (!obj_.is_object()) return "";
  auto it = obj_.find(name);
  if (it == obj_.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<std::int64_t> ToolArgs::Number(const char* name) const {
  if (!obj_.is_object()) return std::nullopt;
  auto it = obj_.find(name);
  if (it == obj_.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
  }
  double d = std::trunc(it->get<double>());
  if (!(d > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  if (!(d < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

std::string clampMiddle(std::string_view text, long budget) {
  if (budget >= 0 && static_cast<size_t>(budget) >= text.size()) return std::string(text);
  const size_t marker = toolMiddleMarker(text.size()).size();
  if (budget > static_cast<long>(marker) + 200) {
    const auto b = static_cast<size_t>(budget);
    size_t head_end = (b - marker) * 2 / 3;
    while (head_end > 0 && toolContinuationByte(text[head_end])) --head_end;
    size_t tail_start = text.size() + marker + head_end - b;
    while (tail_start < text.size() && toolContinuationByte(text[tail_start])) ++tail_start;
    return std::string(text.substr(0, head_end)) + toolMiddleMarker(tail_start - head_end) +
           std::string(text.substr(tail_start));
  }
  if (budget < 1) return "";
  size_t cut = static_cast<size_t>(budget);
  while (cut > 0 && toolContinuationByte(text[cut])) --cut;
  return std::string(text.substr(0, cut));
}

}  // namespace kv::assistant
