#include "tui/root.h"

#include <cstdlib>
#include <functional>

#include "base/strings.h"
#include "base/task_group.h"
#include "catalogue/catalogue.h"
#include "host/host.h"
#include "host/server_control.h"
#include "install/install.h"
#include "local/manager.h"
#include "platform/browser.h"
#include "service/background.h"
#include "session/store.h"
#include "tui/app.h"
#include "tui/localization_ui.h"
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

class ServersNotRunning final : public host::ServerControl {
 public:
  explicit ServersNotRunning(Ref<Locale> loc) : loc_(std::move(loc)) {}
  Status Power(std::int64_t, host::PowerAction) override { return notRunning(); }
  Status SendCommand(std::int64_t, const std::string&) override { return notRunning(); }
  Result<local::ServerDeletion> Delete(const Context&, const api::Server&) override {
    return Fail(notRunning().error());
  }
  bool HasFarwireTunnel(const std::string&) override { return false; }
  Status StartFarwireTunnel(const std::string&, int, const std::string&, tunnel::FarwireRefresh,
                            const api::TunnelInfo&) override {
    return Fail(uiText(*loc_, "no tunnel manager"));
  }
  void StopFarwireTunnel(const std::string&) override {}
  void StopFarwireTunnels() override {}
  Status StartExtraPortRelay(const std::string&, const std::string&, const std::string&,
                             const std::string&, const api::FarwireExtraPort&) override {
    return Fail(uiText(*loc_, "no tunnel manager"));
  }
  void StopExtraPortRelay(const std::string&, const api::FarwireExtraPort&) override {}

 private:
  Status notRunning() const { return Fail(uiText(*loc_, "the server manager is not running")); }

  Ref<Locale> loc_;
};

class ClientConnectivity : public Connectivity {
 public:
  explicit ClientConnectivity(std::shared_ptr<api::Client> c) : c_(std::move(c)) {}
  api::ConnState State() const override { return c_->Connectivity(); }

 private:
  std::shared_ptr<api::Client> c_;
};

}  // namespace

std::shared_ptr<host::ServerControl> NoServerControl(Ref<Locale> locale) {
  return std::make_shared<ServersNotRunning>(std::move(locale));
}

std::shared_ptr<Locale> CatalogueLocale(std::shared_ptr<localization::Translator> translator) {
  return std::make_shared<LocaleOverCatalogue>(std::move(translator));
}
std::shared_ptr<Prefs> StoredPrefs(std::shared_ptr<session::Store> store) {
  return std::make_shared<PrefsOverStore>(std::move(store));
}

ProgramDesktop::ProgramDesktop(Calls calls) : calls_(std::move(calls)) {
  // One opener for the run: it also collects what the desktop's opener leaves behind, for the
  // browser and the file browser alike.
  if (!calls_.opener) calls_.opener = std::make_shared<platform::BrowserOpener>();
}
std::string ProgramDesktop::LanIPv4() const { return calls_.lan_ipv4 ? calls_.lan_ipv4() : ""; }
Status ProgramDesktop::OpenInBrowser(const std::string& url) { return calls_.opener->Open(url); }
Status ProgramDesktop::Reveal(const std::string& path, bool select) {
  return calls_.opener->Reveal(path, select);
}
std::vector<std::string> ProgramDesktop::MySQLDatabases(const Context& ctx) {
  if (!calls_.mysql_databases) return {};
  return calls_.mysql_databases(ctx);
}
bool ProgramDesktop::CanUninstall() const { return static_cast<bool>(calls_.uninstall); }
UninstallOutcome ProgramDesktop::UninstallApp() {
  if (!calls_.uninstall) return {.notes = {"uninstall isn't available"}};
  return calls_.uninstall();
}

int NoWebPanel::Port() const { return host::kDefaultPanelPort; }
Status NoWebPanel::Start() { return Fail("no web panel in this process"); }
Status NoWebPanel::SetPort(int) { return Fail("no web panel in this process"); }

Services DefaultServices(std::shared_ptr<api::Client> client, Ref<local::Manager> procs,
                         Ref<WebPanel> panel, host::Host& host,
                         std::shared_ptr<localization::Translator> translator,
                         std::shared_ptr<platform::BrowserOpener> opener) {
  auto store = host.Store();
  ProgramDesktop::Calls calls{.lan_ipv4 = [&host] { return host.LanIPv4(); },
                              .opener = std::move(opener)};
  calls.uninstall = [procs, store] {
    auto r = service::BackgroundService({}, store).UninstallApp([procs] { procs->KillAll(); });
    return UninstallOutcome{.kept_folder = r.kept_folder, .notes = r.notes};
  };
  Services s{.client = client,
             .procs = procs,
             .control = host.Control(),
             .tunnels = host.TunnelRegistry(),
             .panel = std::move(panel),
             .host = host,
             .installer = std::make_shared<const install::Installer>(),
             .catalogue = std::make_shared<const catalogue::Catalogue>(),
             .prefs = StoredPrefs(store),
             .locale = CatalogueLocale(std::move(translator)),
             .updates = std::make_shared<NoUpdates>(),
             .connectivity = std::make_shared<ClientConnectivity>(client),
             .desktop = std::make_shared<ProgramDesktop>(std::move(calls)),
             .telemetry = std::make_shared<NoTelemetry>(),
             .tasks = std::make_shared<base::TaskGroup>()};
  return s;
}

Result<std::string> RunRoot(Services services) {
  auto [ctx, cancel] = WithCancel(services.ctx);
  services.ctx = ctx;
  // The UI's own background work ends with it.
  auto tasks = std::make_shared<base::TaskGroup>(ctx);
  services.tasks = tasks;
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
