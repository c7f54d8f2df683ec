#include "localization/localization.h"

#include <mutex>
#include <shared_mutex>

#include "base/embed.h"
#include "localization/detail/catalog.h"
#include "session/store.h"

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
  return {std::move(*c), Ok()};
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

const detail::Catalog& catalog() { return loaded().catalog; }

std::shared_mutex g_current_mu;
std::string g_current;  // "" until first needed

}  // namespace

Status Load() { return loaded().status; }

const std::vector<Language>& Languages() { return catalog().Languages(); }

std::string NormalizeLanguage(std::string_view code) { return catalog().Normalize(code); }

std::string CurrentLanguage() {
  {
    std::shared_lock lk(g_current_mu);
    if (!g_current.empty()) return g_current;
  }
  std::string code =
      NormalizeLanguage(session::GetPref("ui_language", std::string(kFallbackLanguage))
                            .value_or(std::string(kFallbackLanguage)));
  std::unique_lock lk(g_current_mu);
  // A SetLanguage that ran meanwhile wins over the preference.
  if (g_current.empty()) g_current = std::move(code);
  return g_current;
}

Status SetLanguage(std::string_view code, bool persist) {
  std::string normalized = NormalizeLanguage(code);
  if (persist) {
    if (auto st = session::SetPrefs({{"ui_language", normalized}}); !st) return st;
  }
  std::unique_lock lk(g_current_mu);
  g_current = std::move(normalized);
  return Ok();
}

std::string Translate(std::string_view text, std::string_view code) {
  return catalog().Translate(text, code);
}

std::string T(std::string_view text) { return Translate(text, CurrentLanguage()); }

void ResetLanguageForTesting() {
  std::unique_lock lk(g_current_mu);
  g_current.clear();
}

}  // namespace kv::localization
