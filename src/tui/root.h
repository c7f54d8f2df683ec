// The interactive terminal program: what the run mode calls.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "localization/localization.h"
#include "platform/browser.h"
#include "session/store.h"
#include "tui/services.h"

namespace kv::tui {

// The language catalogue of the program through the run's translator, as the screens use it.
std::shared_ptr<Locale> CatalogueLocale(std::shared_ptr<localization::Translator> translator);
// prefs.json of `store`, as the screens use it.
std::shared_ptr<Prefs> StoredPrefs(std::shared_ptr<session::Store> store);
// Services with the program's own locale, preference store (the Host's, else the account
// client's), connectivity state, LAN address and browser (through `opener`, the run's one
// opener; null: one of their own); no update news.
Services DefaultServices(std::shared_ptr<api::Client> client, std::shared_ptr<local::Manager> procs,
                         WebPanel* panel, host::Host* host,
                         std::shared_ptr<localization::Translator> translator,
                         std::shared_ptr<platform::BrowserOpener> opener = nullptr);

// Runs the UI on the alternate screen until the user quits; the farewell text to print after
// it ("" for none). Background work of the UI is cancelled when it ends.
Result<std::string> RunRoot(Services services);

}  // namespace kv::tui
