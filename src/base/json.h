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
