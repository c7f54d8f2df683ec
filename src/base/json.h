// JSON helpers on nlohmann-json: parsing into Result, and encoding that never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::base {

using Json = nlohmann::json;
// Keeps keys in insertion order, for records whose key order is part of their format.
using OrderedJson = nlohmann::ordered_json;

// Parses `text`; a syntax error becomes an Error naming the position.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// Bounds on a JSON text from outside: its nesting and its number of values. Both cost memory
// long before the text's own size says so (16 MB of "[" would keep gigabytes, and code that walks
// the result recursively could run out of stack).
struct JsonLimits {
  std::size_t max_depth = 64;
  std::size_t max_values = 100'000;
  // Only the first value counts; whatever follows it is not looked at.
  bool first_value_only = false;
  // A number with a fraction or an exponent, or an integer too large for 64 bits, comes back as
  // the text it was written as (money amounts, DECIMAL columns: exactly what was sent).
  bool fractions_as_text = false;
};
// Parses `text` within `limits`; going beyond them fails as soon as it happens, before the rest
// is read.
Result<Json> ParseJsonBounded(std::string_view text, const JsonLimits& limits = {});
Result<OrderedJson> ParseOrderedJsonBounded(std::string_view text, const JsonLimits& limits = {});

// Encodes with `indent` spaces per level (-1: compact). Invalid UTF-8 is replaced rather than
// thrown, so text from game servers can always be encoded.
std::string DumpJson(const Json& j, int indent = -1);
std::string DumpJson(const OrderedJson& j, int indent = -1);

// Sets j[key] = value unless value is empty (omit-empty fields).
template <class J, class V>
void SetIfNotEmpty(J& j, const char* key, const V& value) {
  if constexpr (requires { value.empty(); }) {
    if (value.empty()) return;
  } else {
    if (value == V{}) return;
  }
  j[key] = value;
}

}  // namespace kv::base
