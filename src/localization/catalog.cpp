#include "localization/detail/catalog.h"

#include "base/json.h"
#include "base/strings.h"

namespace kv::localization::detail {

namespace {

Result<std::string> textField(const base::Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) {
    return Fail(std::string("catalog: language field \"") + key + "\" is missing or not text");
  }
  return it->get<std::string>();
}

}  // namespace

Result<Catalog> Catalog::Parse(std::string_view json) {
  auto doc = base::ParseJson(json);
  if (!doc) return Fail(Wrap(doc.error(), "catalog"));
  if (!doc->is_object()) return Fail("catalog: the document is not an object");

  Catalog c;
  auto langs = doc->find("languages");
  if (langs == doc->end() || !langs->is_array()) return Fail("catalog: no language list");
  for (const auto& row : *langs) {
    if (!row.is_object()) return Fail("catalog: a language is not an object");
    Language l;
    const std::pair<const char*, std::string*> fields[] = {
        {"code", &l.code},          {"label", &l.label},     {"flag", &l.flag},
        {"flagPath", &l.flag_path}, {"country", &l.country}, {"direction", &l.direction}};
    for (auto [key, field] : fields) {
      auto v = textField(row, key);
      if (!v) return Fail(v.error());
      *field = std::move(*v);
    }
    if (l.code.empty()) return Fail("catalog: a language has no code");
    c.languages_.push_back(std::move(l));
  }

  auto tables = doc->find("translations");
  if (tables == doc->end() || !tables->is_object()) return Fail("catalog: no translations");
  for (const auto& [code, table] : tables->items()) {
    if (!table.is_object()) return Fail("catalog: the table of \"" + code + "\" is not an object");
    Table& t = c.translations_[code];
    for (const auto& [key, text] : table.items()) {
      if (!text.is_string()) {
        return Fail("catalog: a text of \"" + code + "\" is not text");
      }
      t.emplace(key, text.get<std::string>());
    }
  }
  return c;
}

namespace {

// A language's own table: {"English text": "text"}.
Result<std::map<std::string, std::string, std::less<>>> decodeOwnTable(std::string_view code,
                                                                       std::string_view json) {
  const std::string where = "catalog: translations/" + std::string(code) + ".json";
  auto doc = base::ParseJson(json);
  if (!doc) return Fail(Wrap(doc.error(), where));
  if (!doc->is_object()) return Fail(where + ": the document is not an object");
  std::map<std::string, std::string, std::less<>> add;
  for (const auto& [key, text] : doc->items()) {
    if (!text.is_string()) return Fail(where + ": the text of \"" + key + "\" is not text");
    add.insert_or_assign(key, text.get<std::string>());
  }
  return add;
}

}  // namespace

Status Catalog::Merge(std::string_view code, std::string_view json) {
  // Decoded in full before the table changes, so a bad file leaves it as it was.
  auto add = decodeOwnTable(code, json);
  if (!add) return Fail(add.error());
  auto table = translations_.find(code);
  if (table == translations_.end()) table = translations_.emplace(std::string(code), Table{}).first;
  for (auto& [key, text] : *add) table->second.insert_or_assign(key, std::move(text));
  return Ok();
}

void Catalog::MergeLater(std::string_view code, std::string_view json) {
  auto later = std::make_unique<Later>();
  later->json = json;
  later_.insert_or_assign(std::string(code), std::move(later));
}

const Catalog::Table* Catalog::laterTable(std::string_view code) const {
  auto it = later_.find(code);
  if (it == later_.end()) return nullptr;
  Later& l = *it->second;
  std::call_once(l.once, [&] {
    if (auto t = decodeOwnTable(code, l.json)) l.texts = std::move(*t);
  });
  return &l.texts;
}

std::string Catalog::Normalize(std::string_view code) const {
  for (const auto& l : languages_) {
    if (base::EqualFold(l.code, code)) return l.code;
  }
  return std::string(kFallbackLanguage);
}

const std::string* Catalog::lookup(std::string_view code, std::string_view key) const {
  if (const Table* own = laterTable(code)) {
    if (auto it = own->find(key); it != own->end() && !it->second.empty()) return &it->second;
  }
  auto table = translations_.find(code);
  if (table == translations_.end()) return nullptr;
  auto it = table->second.find(key);
  if (it == table->second.end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::string Catalog::Translate(std::string_view text, std::string_view code) const {
  if (const std::string* s = lookup(Normalize(code), text)) return *s;
  if (const std::string* s = lookup(kFallbackLanguage, text)) return *s;
  return std::string(text);
}

}  // namespace kv::localization::detail
