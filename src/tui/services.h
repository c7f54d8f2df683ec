// What the screens of the terminal UI use of the rest of the program. The run mode builds one
// Services value with the long-lived objects and hands it to the root, which shares it with
// every scene. Tests build their own with fakes.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "localization/localization.h"

namespace kv::local {
class Manager;
}
namespace kv::base {
class TaskGroup;
}
namespace kv::host {
class Host;
class ServerControl;
}  // namespace kv::host
namespace kv::install {
class Installer;
}
namespace kv::tunnel {
class Registry;
}
namespace kv::catalogue {
class Catalogue;
}

namespace kv::tui {

// The interface language: the catalogue, the current language and translation. Thread-safe.
class Locale {
 public:
  virtual ~Locale() = default;
  // The catalogue's languages in catalogue order.
  virtual std::vector<localization::Language> Languages() const = 0;
  virtual std::string Current() const = 0;
  // Makes `code` current; with `persist` it is saved first, and a failed save changes nothing.
  virtual Status Set(std::string_view code, bool persist) = 0;
  // The English text in the current language (the text itself when there is no translation).
  virtual std::string T(std::string_view english) const = 0;
  // Reads the stored choice unless one is known already; may wait for the store's lock, so
  // screens call it from a command. An error (the store was held past the wait) says nothing
  // about the choice: Current stays as it was.
  virtual Status ReadStored() { return Ok(); }
};

// The preference store. Thread-safe; both calls may wait for the store's lock.
class Prefs {
 public:
  virtual ~Prefs() = default;
  // The stored value when present and not empty, else `def` (also when it cannot be read).
  virtual std::string Get(const std::string& key, const std::string& def) const = 0;
  // The stored value, "" when there is none; an error when the store cannot be read (another
  // program held its lock past the wait), which is no answer about the value.
  virtual Result<std::string> Read(const std::string& key) const = 0;
  // Stores all entries at once, or none of them.
  virtual Status Set(const std::map<std::string, std::string>& entries) = 0;
};

// The web panel of this process, as the screens use it. The program provides it over its panel
// service and its Host; a run without one has NoWebPanel. Callable from any thread; all but
// Available, Port and IsRunning may wait (the addresses look up this PC's LAN address, the
// others bind ports or call the account), so the screens call them from background commands.
class WebPanel {
 public:
  virtual ~WebPanel() = default;
  // False when this process has no panel: it is then never running and cannot be moved.
  virtual bool Available() const { return true; }
  virtual int Port() const = 0;
  virtual bool IsRunning() const = 0;
  // "http://" + this PC's LAN address (or "localhost") + ":" + Port().
  virtual std::string LocalURL() const = 0;
  // Where the panel is reached from outside when that is known, else LocalURL.
  virtual std::string BaseURL() const = 0;
  // The panel's address from outside as the account last heard it, "" when none is known.
  virtual std::string RemoteURL() const { return ""; }
  // Serves on Port(); a listen failure is returned.
  virtual Status Start() = 0;
  // Moves a running panel without a gap; a port that cannot be bound leaves it where it was.
  virtual Status SetPort(int port) = 0;
  // Tells the account where the panel is reached from outside now; ends early with `ctx`.
  virtual void PublishReachability(const Context& ctx) = 0;
};

// No panel in this process: the usual port, never running, nothing to start or publish.
class NoWebPanel final : public WebPanel {
 public:
  bool Available() const override { return false; }
  int Port() const override;
  bool IsRunning() const override { return false; }
  std::string LocalURL() const override { return ""; }
  std::string BaseURL() const override { return ""; }
  Status Start() override;
  Status SetPort(int port) override;
  void PublishReachability(const Context&) override {}
};

// What the update service says about a newer version.
struct UpdateInfo {
  std::string current;
  std::string latest;
  bool available = false;  // latest is newer than current
  bool required = false;   // the newest version must be installed
};

// A value put into a text by uiFormat: text, a number or an error's message.
struct FormatArg {
  std::string text;
  FormatArg(std::string_view s) : text(s) {}     // NOLINT: implicit by design
  FormatArg(const char* s) : text(s) {}          // NOLINT
  FormatArg(const std::string& s) : text(s) {}   // NOLINT
  FormatArg(const Error& e) : text(e.What()) {}  // NOLINT
  template <std::integral T>
  FormatArg(T v) : text(std::to_string(v)) {}  // NOLINT
};
using FormatPairs = std::initializer_list<std::pair<std::string_view, FormatArg>>;

// What removing the program left behind: the kept server folder and the steps that failed.
struct UninstallOutcome {
  std::string kept_folder;
  std::vector<std::string> notes;
};

// The update service's news. Thread-safe.
class Updates {
 public:
  virtual ~Updates() = default;
  // One check (nothing when there is no news); ends early with `ctx`.
  virtual std::optional<UpdateInfo> Check(const Context& ctx) = 0;
  // The last result the service has, without asking.
  virtual std::optional<UpdateInfo> Cached() const = 0;
};

// No update service: never any news.
class NoUpdates final : public Updates {
 public:
  std::optional<UpdateInfo> Check(const Context&) override { return std::nullopt; }
  std::optional<UpdateInfo> Cached() const override { return std::nullopt; }
};

// The account connectivity state. Thread-safe, never waits.
class Connectivity {
 public:
  virtual ~Connectivity() = default;
  virtual api::ConnState State() const = 0;
};

// What the screens use of this PC beyond its servers. Thread-safe; every call but CanUninstall
// may wait, so the screens call them from background commands.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // This PC's LAN IPv4 address, "" when it has none.
  virtual std::string LanIPv4() const = 0;
  // Opens a checked http or https address in the user's browser.
  virtual Status OpenInBrowser(const std::string& url) = 0;
  // Shows a folder (or, with `select`, the folder of a file) in the desktop's file browser.
  virtual Status Reveal(const std::string& path, bool select) = 0;
  // The host's MySQL databases (the system ones left out) in the server's order; none when
  // MySQL cannot be reached before `ctx` ends.
  virtual std::vector<std::string> MySQLDatabases(const Context& ctx) = 0;
  // False where the program cannot remove itself from this PC.
  virtual bool CanUninstall() const = 0;
  // Removes the program from this PC after stopping every server.
  virtual UninstallOutcome UninstallApp() = 0;
};

// Telemetry as the screens send it. Callers leave it unused while the user has turned
// telemetry off. Thread-safe.
class Telemetry {
 public:
  virtual ~Telemetry() = default;
  virtual void Track(const std::string& event, base::Json payload) = 0;
};

// No telemetry in this run: events go nowhere.
class NoTelemetry final : public Telemetry {
 public:
  void Track(const std::string&, base::Json) override {}
};

// An object of type U handed on where a T is asked for.
template <class U, class T>
concept HandedAs = std::convertible_to<U*, T*>;

// A service every screen may rely on: never null. Given a shared_ptr it shares the object;
// given a reference it only refers to it, and the owner keeps it until the UI has ended.
template <class T>
class Ref {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): handed on where a shared_ptr stands
  Ref(std::shared_ptr<T> p) : p_(std::move(p)) {
    if (!p_) throw std::invalid_argument("terminal UI service missing");
  }
  template <HandedAs<T> U>
  Ref(std::shared_ptr<U> p) : Ref(std::shared_ptr<T>(std::move(p))) {}  // NOLINT
  template <HandedAs<T> U>
  Ref(U& r) : p_(std::shared_ptr<T>(), &r) {}  // NOLINT

  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator const std::shared_ptr<T>&() const { return p_; }
  T* get() const { return p_.get(); }

 private:
  std::shared_ptr<T> p_;
};

// A server control for a process without a server runtime: every action fails with "the server
// manager is not running", a tunnel start with "no tunnel manager" (in the language of
// `locale`), no tunnel runs and stopping one does nothing.
std::shared_ptr<host::ServerControl> NoServerControl(Ref<Locale> locale);

// The servers with a power action on its way, whichever scene started it: one at a time per
// server, so presses against a daemon that does not answer cannot pile up. Thread-safe.
class PowerRuns {
 public:
  // Marks the server's action begun; false when one already runs.
  bool Begin(std::int64_t server_id);
  void End(std::int64_t server_id);
  bool Running(std::int64_t server_id) const;

 private:
  mutable std::mutex mu_;
  std::set<std::int64_t> ids_;
};

// What the frame around a screen draws from besides the screen: the interface language, the
// update news and the account's connectivity.
struct ShellServices {
  Ref<Locale> locale;
  Ref<Updates> updates;
  Ref<Connectivity> connectivity;

  // uiText and uiFormat with this locale.
  std::string Text(std::string_view english) const;
  std::string Format(std::string_view tmpl, FormatPairs pairs) const;
};

struct Services {
  // The account client of this run.
  Ref<api::Client> client;
  // The server runtime of this process, for the servers' states and consoles (in client mode
  // it mirrors the daemon's servers).
  Ref<local::Manager> procs;
  // What the screens act through: start, stop, delete, tunnels (the daemon's in client mode;
  // NoServerControl without a server runtime).
  Ref<host::ServerControl> control;
  // The tunnel registry of this process, for a server's extra ports (their relays go through
  // `control`).
  Ref<tunnel::Registry> tunnels;
  // The web panel of this process (NoWebPanel when there is none).
  Ref<WebPanel> panel;
  // The host layer of this process: the create orders' folders, the FX servers' proxy lines and
  // the ports of the service tunnels.
  Ref<host::Host> host;
  // The installers and the plugin catalogue of this run.
  Ref<const install::Installer> installer;
  Ref<const catalogue::Catalogue> catalogue;
  // Discord's REST base for a bot's token check; "": Discord's own.
  std::string discord_api_url;
  Ref<Prefs> prefs;
  Ref<Locale> locale;
  Ref<Updates> updates;
  Ref<Connectivity> connectivity;
  Ref<Desktop> desktop;
  Ref<Telemetry> telemetry;
  // The maker's web site, without a trailing "/".
  std::string site_url = "https://kestrova.com";
  // The context of every background command; it ends when the UI ends.
  Context ctx = Context::Background();
  // Background work that no scene waits for (service-tunnel starts and their retries); closed
  // when the UI ends.
  Ref<base::TaskGroup> tasks;
  // A read of this PC's settings is under way (readLocalStateCmd): one at a time for the UI.
  Ref<std::atomic<bool>> local_reads = std::make_shared<std::atomic<bool>>(false);
  Ref<PowerRuns> power_runs = std::make_shared<PowerRuns>();

  // What the frame of a screen uses of these.
  ShellServices Shell() const { return {locale, updates, connectivity}; }

  // uiText and uiFormat with this locale.
  std::string Text(std::string_view english) const;
  std::string Format(std::string_view tmpl, FormatPairs pairs) const;
};

}  // namespace kv::tui
