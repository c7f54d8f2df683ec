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
}  // namespace

Result<Json> ParseJson(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return parse<OrderedJson>(text); }

std::string DumpJson(const Json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string DumpJson(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kv::base
