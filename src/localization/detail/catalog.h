// A decoded localisation catalogue. Immutable once built, so it may be read from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  // Like Merge, but the table is decoded the first time a text of `code` is asked for: a run
  // seldom needs more than one of the languages, and decoding all of them took most of the time
  // a short command runs. `json` must outlive the catalogue. A table that does not decode is
  // left out (the language then keeps what the catalogue itself holds). Only while the
  // catalogue is being built, before it is shared.
  void MergeLater(std::string_view code, std::string_view json);

  const std::vector<Language>& Languages() const { return languages_; }
  // See NormalizeLanguage.
  std::string Normalize(std::string_view code) const;
  // See Translate.
  std::string Translate(std::string_view text, std::string_view code) const;

 private:
  using Table = std::map<std::string, std::string, std::less<>>;
  // The non-empty text of `key` in the table of `code`, or nullptr.
  const std::string* lookup(std::string_view code, std::string_view key) const;

  // A language's own table, decoded once on first use; lookups of other languages never wait.
  struct Later {
    std::string_view json;
    std::once_flag once;
    Table texts;
  };
  // The own table of `code`, decoded now if it was not yet; nullptr when there is none.
  const Table* laterTable(std::string_view code) const;

  std::vector<Language> languages_;
  std::map<std::string, Table, std::less<>> translations_;
  std::map<std::string, std::unique_ptr<Later>, std::less<>> later_;
};

}  // namespace kv::localization::detail
