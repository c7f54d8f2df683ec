// A decoded localisation catalogue. Immutable once built, so it may be read from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "localization/localization.h"

namespace kv::localization::detail {

class Catalog {
 public:
  // Decodes a catalogue document: "languages" (a list of Language records) and
  // "translations" (language code → English text → text). Other keys are ignored.
  static Result<Catalog> Parse(std::string_view json);

  // Adds a language's own table ({"English text": "text"}) to the table of `code`, replacing
  // the texts it names; the rest of that table stays.
  Status Merge(std::string_view code, std::string_view json);

  const std::vector<Language>& Languages() const { return languages_; }
  // See NormalizeLanguage.
  std::string Normalize(std::string_view code) const;
  // See Translate.
  std::string Translate(std::string_view text, std::string_view code) const;

 private:
  using Table = std::map<std::string, std::string, std::less<>>;
  // The non-empty text of `key` in the table of `code`, or nullptr.
  const std::string* lookup(std::string_view code, std::string_view key) const;

  std::vector<Language> languages_;
  std::map<std::string, Table, std::less<>> translations_;
};

}  // namespace kv::localization::detail
