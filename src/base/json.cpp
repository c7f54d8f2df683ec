#include "base/json.h"

namespace kv::base {

namespace {
template <class J>
Result<J> parse(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}
// Builds the value as the library's own parser does, and stops at the first bound passed.
template <class J>
class BoundedSax {
 public:
  BoundedSax(J& root, const JsonLimits& limits) : dom_(root, false), limits_(limits) {}

  bool null() { return value() && dom_.null(); }
  bool boolean(bool v) { return value() && dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return value() && dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) {
    return value() && dom_.number_unsigned(v);
  }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    if (!value()) return false;
    if (!limits_.fractions_as_text) return dom_.number_float(v, s);
    typename J::string_t text = s;
    return dom_.string(text);
  }
  bool string(typename J::string_t& v) { return value() && dom_.string(v); }
  bool binary(typename J::binary_t& v) { return value() && dom_.binary(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(typename J::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& e) {
    error_ = e.what();
    return dom_.parse_error(pos, token, e);
  }

  const std::string& error() const { return error_; }

 private:
  bool value() {
    if (++values_ <= limits_.max_values) return true;
    error_ = "more than " + std::to_string(limits_.max_values) + " values";
    return false;
  }
  bool open() {
    if (!value()) return false;
    if (++depth_ <= limits_.max_depth) return true;
    error_ = "nested deeper than " + std::to_string(limits_.max_depth) + " levels";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  const JsonLimits& limits_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::string error_;
};

template <class J>
Result<J> parseBounded(std::string_view text, const JsonLimits& limits) {
  J out;
  BoundedSax<J> sax(out, limits);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                      !limits.first_value_only);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) {
    return Fail("invalid JSON: " + (sax.error().empty() ? std::string("incomplete") : sax.error()));
  }
  return out;
}

}  // namespace

Result<Json> ParseJsonBounded(std::string_view text, const JsonLimits& limits) {
  return parseBounded<Json>(text, limits);
}
Result<OrderedJson> ParseOrderedJsonBounded(std::string_view text, const JsonLimits& limits) {
  return parseBounded<OrderedJson>(text, limits);
}

Result<Json> ParseJson(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return parse<OrderedJson>(text); }

std::string DumpJson(const Json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string DumpJson(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kv::base
