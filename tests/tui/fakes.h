// Fakes of the services the scenes use, and Services built from them.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/task_group.h"
#include "catalogue/catalogue.h"
#include "host/host.h"
#include "host/server_control.h"
#include "install/install.h"
#include "local/manager.h"
#include "localization/localization.h"
#include "platform/reveal.h"
#include "tui/services.h"
#include "tunnel/registry.h"

namespace kv::tui::testing {

// The locale of the tests: the real catalogue's languages, an in-memory current language and a
// few German texts, so that a switch of language shows.
class FakeLocale : public Locale {
 public:
  FakeLocale() : languages_(localization::Languages()) {}

  std::vector<localization::Language> Languages() const override { return languages_; }
  std::string Current() const override {
    std::lock_guard lk(mu_);
    return current_;
  }
  Status Set(std::string_view code, bool persist) override {
    std::lock_guard lk(mu_);
    if (persist) {
      if (fail_persist_) return Fail("preferences are locked");
      saved_.emplace_back(code);
    }
    current_ = std::string(code);
    return Ok();
  }
  std::string T(std::string_view english) const override {
    std::lock_guard lk(mu_);
    if (current_ == "de") {
      auto it = german_.find(std::string(english));
      if (it != german_.end()) return it->second;
    }
    return std::string(english);
  }

  void FailPersist(bool on) {
    std::lock_guard lk(mu_);
    fail_persist_ = on;
  }
  std::vector<std::string> Saved() const {
    std::lock_guard lk(mu_);
    return saved_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<localization::Language> languages_;
  std::string current_ = "en";
  std::vector<std::string> saved_;
  bool fail_persist_ = false;
  std::map<std::string, std::string> german_ = {
      {"Welcome to Kestrova", "Willkommen bei Kestrova"},
      {"Language", "Sprache"},
      {"Servers", "Server"},
      // The schedule form's title, a step, a choice, a hint and a refusal.
      {"Add schedule", "Zeitplan hinzufügen"},
      {"Action", "Aktion"},
      {"Stop server", "Server stoppen"},
      {"Weekdays (Space to toggle)", "Wochentage (Leertaste zum Umschalten)"},
      {"Mon", "Mo"},
      {"pick at least one weekday", "wähle mindestens einen Wochentag"},
  };
};

// The preference store in memory; Hold makes every read and write wait, as another program
// holding the store's lock does, until Release.
class FakePrefs : public Prefs {
 public:
  std::string Get(const std::string& key, const std::string& def) const override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !held_; });
    auto it = values_.find(key);
    return it == values_.end() || it->second.empty() ? def : it->second;
  }
  Result<std::string> Read(const std::string& key) const override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !held_; });
    if (fail_) return kv::Fail("prefs.json is locked by another program");
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }
  Status Set(const std::map<std::string, std::string>& entries) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !held_; });
    ++sets_;
    if (fail_) return kv::Fail("prefs.json is locked by another program");
    for (const auto& [k, v] : entries) values_[k] = v;
    return Ok();
  }

  void Put(const std::string& key, const std::string& value) {
    std::lock_guard lk(mu_);
    values_[key] = value;
  }
  void SetFailing(bool on) {
    std::lock_guard lk(mu_);
    fail_ = on;
  }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int Sets() const {
    std::lock_guard lk(mu_);
    return sets_;
  }
  std::map<std::string, std::string> Values() const {
    std::lock_guard lk(mu_);
    return values_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::string> values_;
  int sets_ = 0;
  bool fail_ = false;
  bool held_ = false;
};

// An account client for a session with the given e-mail and token, talking to the account API
// at `base_url` (by default a port where nothing listens), over `store` (null: one of its own).
inline std::shared_ptr<api::Client> TestClient(const std::string& email, const std::string& token,
                                               std::string base_url = "http://127.0.0.1:9",
                                               std::shared_ptr<session::Store> store = nullptr) {
  session::State s{.email = email, .token = token, .device_id = "device-1"};
  api::ClientOptions opts{.base_url = std::move(base_url),
                          .store = std::make_shared<session::Store>()};
  if (store) opts.store = std::move(store);
  return std::make_shared<api::Client>(api::NewAccountHTTPClient(), s, "", std::move(opts));
}

// A client without a session, device or reachable account.
inline std::shared_ptr<api::Client> NoAccount() {
  return std::make_shared<api::Client>(
      api::NewAccountHTTPClient(), session::State{}, "",
      api::ClientOptions{.base_url = "http://127.0.0.1:9",
                         .store = std::make_shared<session::Store>()});
}

// Services over fakes: the locale, the preference store, this PC (the browser records what it
// is handed; the file browser is the platform's), update news and connectivity as the test
// sets them. The server runtime, the web panel and the host are none unless a test sets them.
struct TestServices {
  std::shared_ptr<FakeLocale> locale = std::make_shared<FakeLocale>();
  std::shared_ptr<FakePrefs> prefs = std::make_shared<FakePrefs>();
  std::vector<std::string> opened;  // addresses handed to the browser
  std::optional<UpdateInfo> cached;
  std::optional<UpdateInfo> check_result;  // what an update check finds
  int checks = 0;
  api::ConnState conn = api::ConnOnline;
  // Removes the program; null: it cannot be removed here.
  std::function<UninstallOutcome()> uninstall;
  // A server runtime of its own, with no server yet.
  Ref<local::Manager> procs = std::make_shared<local::Manager>(
      local::Manager::Options{.store = std::make_shared<session::Store>()});
  Ref<host::ServerControl> control = NoServerControl(locale);
  // The tunnel registry of a server's extra ports.
  Ref<tunnel::Registry> tunnels = std::make_shared<tunnel::Registry>(procs);
  Ref<WebPanel> panel = std::make_shared<NoWebPanel>();
  // The host layer; null: one of its own over these fakes and the client.
  host::Host* host = nullptr;
  // The background work of the scenes, ended with the fakes.
  std::shared_ptr<base::TaskGroup> tasks = std::make_shared<base::TaskGroup>();

  // Services over these fakes and `client`; by default, a client that is not signed in and
  // reaches no account, for scenes that do not call it.
  std::shared_ptr<const Services> Make(std::shared_ptr<api::Client> client = NoAccount()) {
    Services s{.client = client,
               .procs = procs,
               .control = control,
               .tunnels = tunnels,
               .panel = panel,
               .host = host != nullptr ? Ref<host::Host>(*host) : OwnHost(client),
               .installer = std::make_shared<const install::Installer>(),
               .catalogue = std::make_shared<const catalogue::Catalogue>(),
               .prefs = prefs,
               .locale = locale,
               .updates = std::make_shared<News>(*this),
               .connectivity = std::make_shared<Link>(*this),
               .desktop = std::make_shared<PC>(*this),
               .telemetry = std::make_shared<NoTelemetry>(),
               .site_url = "https://kestrova.example",
               .tasks = tasks};
    return std::make_shared<const Services>(std::move(s));
  }

 private:
  Ref<host::Host> OwnHost(const std::shared_ptr<api::Client>& client) {
    return std::make_shared<host::Host>(
        client, procs, host::HostOptions{.tunnels = tunnels, .control = control});
  }

  class News final : public Updates {
   public:
    explicit News(TestServices& t) : t_(t) {}
    std::optional<UpdateInfo> Check(const Context&) override {
      ++t_.checks;
      return t_.check_result;
    }
    std::optional<UpdateInfo> Cached() const override { return t_.cached; }

   private:
    TestServices& t_;
  };
  class Link final : public Connectivity {
   public:
    explicit Link(TestServices& t) : t_(t) {}
    api::ConnState State() const override { return t_.conn; }

   private:
    TestServices& t_;
  };
  class PC final : public Desktop {
   public:
    explicit PC(TestServices& t) : t_(t) {}
    std::string LanIPv4() const override { return "192.168.1.20"; }
    Status OpenInBrowser(const std::string& url) override {
      t_.opened.push_back(url);
      return Ok();
    }
    Status Reveal(const std::string& path, bool select) override {
      return platform::RevealInFileBrowser(path, select);
    }
    std::vector<std::string> MySQLDatabases(const Context&) override { return {}; }
    bool CanUninstall() const override { return static_cast<bool>(t_.uninstall); }
    UninstallOutcome UninstallApp() override { return t_.uninstall(); }

   private:
    TestServices& t_;
  };
};

}  // namespace kv::tui::testing
