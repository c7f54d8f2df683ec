// What every assistant tool gives back, the decoded arguments of a tool call, and the middle
// cut that keeps long texts within a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kv::assistant {

// status: "done", "error" or "rejected"; content: the tool message the model receives;
// summary: one line for the browser.
struct ToolResult {
  std::string status;
  std::string content;
  std::string summary;

  bool operator==(const ToolResult&) const = default;
};

// ("error", "ERROR: " + message, message).
ToolResult ToolError(std::string_view message);
// ("done", content, summary).
ToolResult ToolDone(std::string content, std::string summary);

// A tool call's arguments. Undecodable or empty arguments count as none; a text is used only
// when its value is a JSON string, a number only when it is a JSON number (a fraction is cut
// to its integer part); anything else counts as absent.
class ToolArgs {
 public:
  ToolArgs() = default;
  static ToolArgs Parse(std::string_view raw_json);

  std::string Text(const char* name) const;
  std::optional<std::int64_t> Number(const char* name) const;

 private:
  base::Json obj_;
};

// `text` cut to at most `budget` bytes: head and tail around a note of the bytes removed, or,
// for a small budget, just its head. Never splits a UTF-8 sequence.
std::string clampMiddle(std::string_view text, long budget);

}  // namespace kv::assistant
