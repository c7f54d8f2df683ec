#include "tui/root.h"

#include <cstdlib>

#include "base/strings.h"
#include "base/task_group.h"
#include "host/host.h"
#include "local/manager.h"
#include "netdiag/lan.h"
#include "platform/browser.h"
#include "service/background.h"
#include "session/store.h"
#include "tui/app.h"
#include "tui/runtime/program.h"
#include "tui/term/terminal.h"

namespace kv::tui {

namespace {

class LocaleOverCatalogue : public Locale {
 public:
  explicit LocaleOverCatalogue(std::shared_ptr<localization::Translator> tr) : tr_(std::move(tr)) {}
  std::vector<localization::Language> Languages() const override {
    return localization::Languages();
  }
  std::string Current() const override { return tr_->CurrentLanguage(); }
  Status Set(std::string_view code, bool persist) override {
    return tr_->SetLanguage(code, persist);
  }
  std::string T(std::string_view english) const override { return tr_->T(english); }
  Status ReadStored() override { return tr_->ReadStored(); }

 private:
  std::shared_ptr<localization::Translator> tr_;
};

class PrefsOverStore : public Prefs {
 public:
  explicit PrefsOverStore(std::shared_ptr<session::Store> store) : store_(std::move(store)) {}
  std::string Get(const std::string& key, const std::string& def) const override {
    return store_->GetPref(key, def).value_or(def);
  }
  Result<std::string> Read(const std::string& key) const override {
    return store_->GetPref(key, "");
  }
  Status Set(const std::map<std::string, std::string>& entries) override {
    return store_->SetPrefs(entries);
  }

 private:
  std::shared_ptr<session::Store> store_;
};

}  // namespace

std::shared_ptr<Locale> CatalogueLocale(std::shared_ptr<localization::Translator> translator) {
  return std::make_shared<LocaleOverCatalogue>(std::move(translator));
}
std::shared_ptr<Prefs> StoredPrefs(std::shared_ptr<session::Store> store) {
  return std::make_shared<PrefsOverStore>(std::move(store));
}

Services DefaultServices(std::shared_ptr<api::Client> client, std::shared_ptr<local::Manager> procs,
                         WebPanel* panel, host::Host* host,
                         std::shared_ptr<localization::Translator> translator,
                         std::shared_ptr<platform::BrowserOpener> opener) {
  Services s;
  s.client = std::move(client);
  s.procs = std::move(procs);
  s.panel = panel;
  s.host = host;
  if (host != nullptr) {
    s.control = host->Control();
    s.tunnels = host->TunnelRegistry();
  }
  auto store = host != nullptr ? host->Store() : s.client->Store();
  s.prefs = StoredPrefs(store);
  s.locale = CatalogueLocale(std::move(translator));
  s.check_update = [](const Context&) { return std::optional<UpdateInfo>(); };
  s.cached_update = [] { return std::optional<UpdateInfo>(); };
  s.connectivity = [c = s.client] { return c->Connectivity(); };
  if (host != nullptr) {
    s.lan_ipv4 = [host] { return host->LanIPv4(); };
  } else {
    s.lan_ipv4 = [lan = std::make_shared<netdiag::LanAddress>()] { return lan->Get(); };
  }
  // One opener for the run: it also collects what the desktop's opener leaves behind, for the
  // browser and the file browser alike.
  if (!opener) opener = std::make_shared<platform::BrowserOpener>();
  s.open_in_browser = [opener](const std::string& url) { return opener->Open(url); };
  s.reveal_in_file_browser = [opener](const std::string& path, bool select) {
    return opener->Reveal(path, select);
  };
  s.uninstall_app = [procs = s.procs, store] {
    auto r = service::BackgroundService({}, store).UninstallApp([procs] {
      if (procs) procs->KillAll();
    });
    return UninstallOutcome{.kept_folder = r.kept_folder, .notes = r.notes};
  };
  return s;
}

Result<std::string> RunRoot(Services services) {
  auto [ctx, cancel] = WithCancel(services.ctx);
  services.ctx = ctx;
  if (!services.tasks) services.tasks = std::make_shared<base::TaskGroup>(ctx);
  auto tasks = services.tasks;
  auto svc = std::make_shared<const Services>(std::move(services));
  Root root(svc);
  auto term = Terminal::Open();
  if (!term) return Fail(term.error());
  Status st;
  {
    Program program(root, **term);
    st = program.Run();
    cancel();  // account calls still under way give up
  }
  tasks->Close();
  term->reset();  // leaves the alternate screen once every command has finished
  if (!st) return Fail(st.error());
  return root.ExitMessage();
}

}  // namespace kv::tui
