// The interface languages: the catalogue built into the program (data/catalog.json), the
// current language of this process with the preference "ui_language" behind it, and the
// lookup of texts with their fallbacks. Every text the program shows is written in English and
// passed through T. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "session/store.h"

namespace kv::localization {

// The fallback language of every lookup.
inline constexpr std::string_view kFallbackLanguage = "en";

// One language of the catalogue.
struct Language {
  std::string code;       // "code": the key of its translation table, e.g. "pt-BR"
  std::string label;      // "label": its own name with its country
  std::string flag;       // "flag": the country's flag as an emoji
  std::string flag_path;  // "flagPath": the front-end's picture of the flag
  std::string country;    // "country": two-letter country code
  std::string direction;  // "direction": "ltr", or "rtl" for right-to-left writing
};

// Decodes the built-in catalogue once; later calls give the same result. The program calls it
// first thing at start and stops on an error. Every other function loads it on first use and,
// should it not decode, behaves as if only the fallback language existed.
Status Load();

// The catalogue's languages in catalogue order.
const std::vector<Language>& Languages();
// The catalogue's own spelling of `code` when it names one of its languages without regard to
// letter case ("PT-br" → "pt-BR"), else "en".
std::string NormalizeLanguage(std::string_view code);

// The text of `text` (the English text as the code writes it, matched byte for byte) in the
// language `code`, else in English, else `text` itself. Named fields such as {name} come back
// untouched for the caller to fill.
std::string Translate(std::string_view text, std::string_view code);

// The current language of this process. One per process: the run mode makes it and hands it to
// the front-ends. Thread-safe.
class Translator {
 public:
  struct Options {
    // The first use reads the preference, waiting for the store's lock. Without it only
    // ReadStored reads it, and until then the fallback language serves without a wait: a
    // screen that draws at once cannot wait for a file another program holds.
    bool read_on_first_use = true;
    // After a read on use failed, uses within this time take the fallback without waiting:
    // a daemon whose store another program holds must not wait for it on every text.
    std::chrono::milliseconds retry_after_failure{5000};
    // Times the retry above.
    std::shared_ptr<const base::Clock> clock = base::SystemClock();
  };
  // The preference is read and written in `store`; the run mode hands its own.
  explicit Translator(session::SharedStore store) : Translator(std::move(store), Options{}) {}
  Translator(session::SharedStore store, Options opts)
      : store_(std::move(store)), opts_(std::move(opts)) {}
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // One of the catalogue's codes. Taken from the preference "ui_language" once read, then
  // kept: a later change of the preference by another process does not reach this one. A read
  // that fails (the store's lock was not had in time) says nothing about the choice: the
  // fallback serves for this call, and a use after Options::retry_after_failure reads again.
  std::string CurrentLanguage() const;
  // Reads the preference now unless the language is known already (read, or set); a failed
  // read changes nothing and is returned.
  Status ReadStored() const;
  // Makes the normalised `code` the current language; with `persist` it is first stored as the
  // preference "ui_language", and a failed write is returned with the language left unchanged.
  Status SetLanguage(std::string_view code, bool persist);
  // Translate into the current language.
  std::string T(std::string_view text) const;

 private:
  // The stored choice once it was read, else nothing (also when the read failed).
  Result<std::string> readPreference() const;

  const std::shared_ptr<session::Store> store_;
  const Options opts_;
  mutable std::shared_mutex mu_;
  mutable std::string current_;  // "" until first needed
  // When a read on use may be tried again; max() while one is under way.
  mutable base::Clock::Steady::time_point retry_at_{};
};

}  // namespace kv::localization
