#include "localization/localization.h"

#include <mutex>

#include "base/embed.h"
#include "localization/detail/catalog.h"

namespace kv::base {
const EmbeddedFS& Embedded_localization();
}

namespace kv::localization {

namespace {

struct Loaded {
  detail::Catalog catalog;
  Status status;
};

Loaded load() {
  auto bytes = base::Embedded_localization().Read("catalog.json");
  if (!bytes) return {{}, Fail("catalog: catalog.json is not built into the program")};
  auto c = detail::Catalog::Parse(*bytes);
  if (!c) return {{}, Fail(c.error())};
  // Each language's texts live in a file of their own, kept apart for review; a language's file
  // is decoded when the language is first used.
  for (const auto& l : c->Languages()) {
    if (auto own = base::Embedded_localization().Read("translations/" + l.code + ".json")) {
      c->MergeLater(l.code, *own);
    }
  }
  return {std::move(*c), Ok()};
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

const detail::Catalog& catalog() { return loaded().catalog; }

}  // namespace

Status Load() { return loaded().status; }

const std::vector<Language>& Languages() { return catalog().Languages(); }

std::string NormalizeLanguage(std::string_view code) { return catalog().Normalize(code); }

std::string Translate(std::string_view text, std::string_view code) {
  return catalog().Translate(text, code);
}

Result<std::string> Translator::readPreference() const {
  auto stored = store_->GetPref("ui_language", std::string(kFallbackLanguage));
  if (!stored) return Fail(stored.error());
  std::string code = NormalizeLanguage(*stored);
  std::unique_lock lk(mu_);
  // A SetLanguage that ran meanwhile wins over the preference.
  if (current_.empty()) current_ = std::move(code);
  return current_;
}

std::string Translator::CurrentLanguage() const {
  {
    std::shared_lock lk(mu_);
    if (!current_.empty()) return current_;
  }
  if (!opts_.read_on_first_use) return std::string(kFallbackLanguage);
  {
    // One use reads at a time; the others take the fallback rather than queue on the lock.
    std::unique_lock lk(mu_);
    if (!current_.empty()) return current_;
    const auto now = opts_.clock->Now();
    if (now < retry_at_) return std::string(kFallbackLanguage);
    retry_at_ = base::Clock::Steady::time_point::max();
  }
  auto read = readPreference();
  if (read) return *read;
  std::unique_lock lk(mu_);
  retry_at_ = opts_.clock->Now() + opts_.retry_after_failure;
  return std::string(kFallbackLanguage);
}

Status Translator::ReadStored() const {
  {
    std::shared_lock lk(mu_);
    if (!current_.empty()) return Ok();
  }
  if (auto r = readPreference(); !r) return Fail(r.error());
  return Ok();
}

Status Translator::SetLanguage(std::string_view code, bool persist) {
  std::string normalized = NormalizeLanguage(code);
  if (persist) {
    if (auto st = store_->SetPrefs({{"ui_language", normalized}}); !st) return st;
  }
  std::unique_lock lk(mu_);
  current_ = std::move(normalized);
  return Ok();
}

std::string Translator::T(std::string_view text) const {
  return Translate(text, CurrentLanguage());
}

}  // namespace kv::localization
