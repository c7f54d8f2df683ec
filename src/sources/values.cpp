#include "sources/values.h"

#include <cmath>
#include <limits>

#include "base/strings.h"

namespace kv::sources {

const base::Json* Member(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::int64_t valInt(const base::Json* v) {
  if (v == nullptr) return 0;
  // Unsigned first: nlohmann counts unsigned numbers as integers too.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // Outside the range a 64-bit integer holds (and NaN) there is no integer to give.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    auto n = base::ParseInt(v->get_ref<const std::string&>());
    return n ? static_cast<std::int64_t>(*n) : 0;
  }
  return 0;
}

std::string valString(const base::Json* v) {
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

bool valBool(const base::Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

std::string coalesce(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!base::TrimSpace(t).empty()) return std::string(t);
  }
  return "";
}

}  // namespace kv::sources
