// "json": the top-level scalar members of one JSON object (Hytale's config.json). The writer
// rewrites the whole document but keeps every member and every number exactly as written.
#include <string>

#include "base/strings.h"
#include "gameconfig/detail/literal_json.h"
#include "gameconfig/detail/text.h"
#include "gameconfig/formats.h"

namespace kv::gameconfig {

using detail::JsonValue;

Values LoadJSONFile(const std::string& folder, const std::string& file) {
  Values out;
  auto text = detail::ReadConfigFile(folder, file);
  if (!text) return out;
  std::size_t pos = 0;
  auto doc = detail::ParseJsonValue(*text, pos);
  if (!doc || doc->kind != JsonValue::Kind::Object) return out;
  if (detail::SkipJsonSpace(*text, pos) != text->size()) return out;
  for (const auto& [name, v] : doc->members) {
    // Objects and arrays are not editable; everything else shows as written ("100", "true").
    if (v.kind == JsonValue::Kind::Object || v.kind == JsonValue::Kind::Array) {
      out.erase(name);
      continue;
    }
    if (v.kind == JsonValue::Kind::String) {
      out[name] = v.text;
    } else {
      out[name] = text->substr(v.begin, v.end - v.begin);
    }
  }
  return out;
}

Status WriteJSONFile(const std::string& folder, const std::string& file, const Schema& schema,
                     const Values& values) {
  auto text = detail::ReadForSave(folder, file);
  if (!text) return Fail(text.error());
  // Only the first value counts; whatever follows it is dropped.
  std::size_t pos = 0;
  auto doc = detail::ParseJsonValue(*text, pos);
  if (!doc) return Fail(file + " is not valid JSON and cannot be edited");
  if (doc->kind != JsonValue::Kind::Object) {
    return Fail(file + " does not hold a JSON object and cannot be edited");
  }
  for (const auto& field : schema) {
    const std::string* v = detail::Submitted(values, field);
    if (v == nullptr) continue;
    JsonValue value;
    if (field.Type == "int") {
      auto n = base::ParseInt(base::TrimSpace(*v));
      value = n ? JsonValue::Number(std::to_string(*n)) : JsonValue::String(*v);
    } else if (field.Type == "bool") {
      value = JsonValue::Bool(base::EqualFold(*v, field.BoolTrue));
    } else {
      value = JsonValue::String(*v);
    }
    doc->Set(field.Key, std::move(value));
  }
  std::string out = detail::EncodeJson(*doc) + "\n";
  // A file written with CRLF line ends keeps them.
  if (detail::Lines(*text).NewLine() == "\r\n") {
    std::string crlf;
    for (char c : out) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    out = std::move(crlf);
  }
  if (out == *text) return Ok();
  return detail::WriteConfigFile(folder, file, out);
}

}  // namespace kv::gameconfig
