// A JSON document that keeps every number as the text it was written with, so that a file can be
// rewritten without rounding or reformatting its numbers. Encoding sorts object members by name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::gameconfig::detail {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;  // Number: the literal; String: the decoded content
  bool boolean = false;
  std::vector<JsonValue> items;
  // In file order; a repeated name is kept here and the last one counts.
  std::vector<std::pair<std::string, JsonValue>> members;
  // Where the value stood in the parsed text.
  std::size_t begin = 0, end = 0;

  static JsonValue String(std::string s);
  static JsonValue Number(std::string literal);
  static JsonValue Bool(bool b);
  // Replaces every member named `name`, or adds it.
  void Set(const std::string& name, JsonValue v);
};

// Documents nested deeper than this are refused rather than walked.
inline constexpr int kMaxJsonDepth = 512;

// Parses one value after optional white space at `pos`, leaving `pos` just after it. Invalid
// UTF-8 inside strings becomes U+FFFD. Nothing on a syntax error.
std::optional<JsonValue> ParseJsonValue(std::string_view text, std::size_t& pos);
// Two blanks per level, members sorted by name (bytewise), numbers as read; "<", ">", "&",
// U+2028 and U+2029 escaped as \u sequences.
std::string EncodeJson(const JsonValue& v);
// Position after any JSON white space from `pos`.
std::size_t SkipJsonSpace(std::string_view text, std::size_t pos);

}  // namespace kv::gameconfig::detail
