// Reading loosely typed JSON from outside catalogues: a missing key, a number sent as text or a
// value of the wrong kind never fails a whole reply. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kv::sources {

// The member `key` of an object; nullptr when `obj` is no object or has no such key.
const base::Json* Member(const base::Json& obj, std::string_view key);

// A JSON number truncated toward zero (0 beyond the 64-bit range), a text holding a whole
// decimal integer, and 0 for anything else (other texts, null, booleans, objects, lists).
std::int64_t valInt(const base::Json* v);
inline std::int64_t valInt(const base::Json& v) { return valInt(&v); }
// A JSON string unchanged; "" for anything else.
std::string valString(const base::Json* v);
inline std::string valString(const base::Json& v) { return valString(&v); }
// A JSON boolean; false for anything else.
bool valBool(const base::Json* v);

// valString / valInt / valBool of the member `key`.
inline std::string Text(const base::Json& obj, std::string_view key) {
  return valString(Member(obj, key));
}
inline std::int64_t Int(const base::Json& obj, std::string_view key) {
  return valInt(Member(obj, key));
}
inline bool Bool(const base::Json& obj, std::string_view key) { return valBool(Member(obj, key)); }

// The first text whose trimmed form is not empty, unchanged; "" when there is none.
std::string coalesce(std::initializer_list<std::string_view> texts);

}  // namespace kv::sources
