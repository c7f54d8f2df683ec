// Field-by-field JSON reading and writing for the account API's records. A record lists its
// fields once, in key order, in a `fields(V&, Record&)` function; the same list drives the
// strict decoder and the ordered, omit-empty encoder. Each source file that defines records
// defines FromJson/ToJson for them with KV_API_DEFINE_RECORD.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/json.h"

namespace kv::api::detail {

enum class Omit { kNever, kEmpty };
inline constexpr Omit kEmpty = Omit::kEmpty;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
using StringMap = std::map<std::string, std::string>;
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

std::string_view JsonTypeName(const base::Json& j);
// "json: cannot decode <type> into field <path> of type <want>".
Error TypeError(const base::Json& j, std::string_view path, std::string_view want);

template <class F>
Status DecodeValue(const base::Json& j, F& f, const std::string& path) {
  if constexpr (std::is_same_v<F, std::string>) {
    if (!j.is_string()) return Fail(TypeError(j, path, "string"));
    f = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<F, bool>) {
    if (!j.is_boolean()) return Fail(TypeError(j, path, "bool"));
    f = j.get<bool>();
  } else if constexpr (std::is_same_v<F, std::int64_t>) {
    if (!j.is_number_integer()) return Fail(TypeError(j, path, "int64"));
    if (j.is_number_unsigned() &&
        j.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(TypeError(j, path, "int64"));
    }
    f = j.get<std::int64_t>();
  } else if constexpr (std::is_same_v<F, double>) {
    if (!j.is_number()) return Fail(TypeError(j, path, "float64"));
    f = j.get<double>();
  } else if constexpr (std::is_same_v<F, StringMap>) {
    f.clear();
    if (!j.is_object()) return Fail(TypeError(j, path, "map[string]string"));
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) return Fail(TypeError(v, path, "string"));
      f[k] = v.template get<std::string>();
    }
  } else if constexpr (std::is_same_v<F, FlexInt>) {
    auto v = FlexInt::FromJson(j);
    if (!v) return Fail(v.error());
    f = *v;
  } else if constexpr (std::is_same_v<F, base::Json>) {
    f = j;
  } else if constexpr (IsOptional<F>::value) {
    if (j.is_null()) {
      f.reset();
      return Ok();
    }
    typename F::value_type v{};
    if (auto st = DecodeValue(j, v, path); !st) return st;
    f = std::move(v);
  } else if constexpr (IsVector<F>::value) {
    f.clear();
    if (j.is_null()) return Ok();
    if (!j.is_array()) return Fail(TypeError(j, path, "array"));
    f.reserve(j.size());
    for (const auto& el : j) {
      typename F::value_type v{};
      if (!el.is_null()) {
        if (auto st = DecodeValue(el, v, path); !st) return st;
      }
      f.push_back(std::move(v));
    }
  } else {
    if (!j.is_object()) return Fail(TypeError(j, path, "object"));
    return FromJson(j, f);
  }
  return Ok();
}

template <class F>
bool IsEmptyValue(const F& f) {
  if constexpr (std::is_same_v<F, std::string> || IsVector<F>::value ||
                std::is_same_v<F, StringMap>) {
    return f.empty();
  } else if constexpr (IsOptional<F>::value) {
    return !f.has_value();
  } else if constexpr (std::is_same_v<F, FlexInt>) {
    return f.Int() == 0;
  } else {
    return f == F{};
  }
}

template <class F>
base::OrderedJson EncodeValue(const F& f) {
  if constexpr (std::is_same_v<F, FlexInt>) {
    return f.Int();
  } else if constexpr (std::is_same_v<F, base::Json>) {
    return base::OrderedJson::parse(f.dump());
  } else if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, bool> ||
                       std::is_same_v<F, std::int64_t> || std::is_same_v<F, double>) {
    return f;
  } else if constexpr (std::is_same_v<F, StringMap>) {
    if (f.empty()) return nullptr;
    base::OrderedJson obj = base::OrderedJson::object();
    for (const auto& [k, v] : f) obj[k] = v;
    return obj;
  } else if constexpr (IsOptional<F>::value) {
    if (!f) return nullptr;
    return EncodeValue(*f);
  } else if constexpr (IsVector<F>::value) {
    // An empty list is written as null, as the service's own writer does for a missing one.
    if (f.empty()) return nullptr;
    base::OrderedJson arr = base::OrderedJson::array();
    for (const auto& el : f) arr.push_back(EncodeValue(el));
    return arr;
  } else {
    return ToJson(f);
  }
}

// Reads the fields of one JSON object; the first failure sticks.
class Decoder {
 public:
  static constexpr bool kDecoding = true;
  explicit Decoder(const base::Json& obj) : obj_(obj) {}

  template <class F>
  void Field(const char* key, F& f, Omit = Omit::kNever) {
    if (!status_) return;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return;
    status_ = DecodeValue(*it, f, key);
  }
  // The raw value of a key, or null when absent.
  const base::Json* Raw(const char* key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }
  void SetFailure(Error err) {
    if (status_) status_ = Fail(std::move(err));
  }
  const Status& Result() const { return status_; }

 private:
  const base::Json& obj_;
  Status status_;
};

// Writes fields in call order, leaving out empty ones marked Omit::kEmpty.
class Encoder {
 public:
  static constexpr bool kDecoding = false;

  template <class F>
  void Field(const char* key, const F& f, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && IsEmptyValue(f)) return;
    obj_[key] = EncodeValue(f);
  }
  base::OrderedJson Take() { return std::move(obj_); }

 private:
  base::OrderedJson obj_ = base::OrderedJson::object();
};

template <class T>
Status FromJsonImpl(const base::Json& j, T& out) {
  if (j.is_null()) {
    out = T{};
    return Ok();
  }
  if (!j.is_object()) return Fail(TypeError(j, "", "object"));
  T tmp{};
  Decoder d(j);
  fields(d, tmp);
  if (!d.Result()) return d.Result();
  out = std::move(tmp);
  return Ok();
}

template <class T>
base::OrderedJson ToJsonImpl(const T& v) {
  Encoder e;
  // The field lists take a mutable record so one list serves both directions; the encoder
  // only reads.
  fields(e, const_cast<T&>(v));
  return e.Take();
}

}  // namespace kv::api::detail

// Defines the coder of one record whose `fields` is visible here. Use inside namespace
// kv::api.
#define KV_API_DEFINE_RECORD(T)                                                                    \
  Status RecordJson<T>::From(const base::Json& j, T& out) { return detail::FromJsonImpl(j, out); } \
  base::OrderedJson RecordJson<T>::To(const T& v) { return detail::ToJsonImpl(v); }
