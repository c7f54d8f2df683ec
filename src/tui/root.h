// The interactive terminal program: what the run mode calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
// This PC as the program reaches it.
class ProgramDesktop final : public Desktop {
 public:
  struct Calls {
    std::function<std::string()> lan_ipv4;  // null: no LAN address
    // The run's one opener, for the browser and the file browser; null: one of its own.
    std::shared_ptr<platform::BrowserOpener> opener;
    // The host's MySQL databases; null: none.
    std::function<std::vector<std::string>(const Context& ctx)> mysql_databases;
    // Removes the program after stopping every server; null: it cannot be removed here.
    std::function<UninstallOutcome()> uninstall;
  };
  explicit ProgramDesktop(Calls calls);

  std::string LanIPv4() const override;
  Status OpenInBrowser(const std::string& url) override;
  Status Reveal(const std::string& path, bool select) override;
  std::vector<std::string> MySQLDatabases(const Context& ctx) override;
  bool CanUninstall() const override;
  UninstallOutcome UninstallApp() override;

 private:
  Calls calls_;
};

// Services over `host` (its store, server control, tunnel registry and LAN address) with the
// program's own locale, connectivity state and browser (through `opener`, the run's one opener;
// null: one of their own), the default installers and catalogue; no update news and no
// telemetry. `host` outlives the UI.
Services DefaultServices(std::shared_ptr<api::Client> client, Ref<local::Manager> procs,
                         Ref<WebPanel> panel, host::Host& host,
                         std::shared_ptr<localization::Translator> translator,
                         std::shared_ptr<platform::BrowserOpener> opener = nullptr);

// Runs the UI on the alternate screen until the user quits; the farewell text to print after
// it ("" for none). Background work of the UI is cancelled when it ends.
Result<std::string> RunRoot(Services services);

}  // namespace kv::tui
