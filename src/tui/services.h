// What the screens of the terminal UI use of the rest of the program. The run mode builds one
// Services value with the long-lived objects and hands it to the root, which shares it with
// every scene. Tests build their own with fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
// service and its Host. Callable from any thread; all but Port and IsRunning may wait (the
// addresses look up this PC's LAN address, the others bind ports or call the account), so the
// screens call them from background commands.
class WebPanel {
 public:
  virtual ~WebPanel() = default;
  virtual int Port() const = 0;
  virtual bool IsRunning() const = 0;
  // "http://" + this PC's LAN address (or "localhost") + ":" + Port().
  virtual std::string LocalURL() const = 0;
  // Where the panel is reached from outside when that is known, else LocalURL.
  virtual std::string BaseURL() const = 0;
  // Serves on Port(); a listen failure is returned.
  virtual Status Start() = 0;
  // Moves a running panel without a gap; a port that cannot be bound leaves it where it was.
  virtual Status SetPort(int port) = 0;
  // Tells the account where the panel is reached from outside now; ends early with `ctx`.
  virtual void PublishReachability(const Context& ctx) = 0;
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

struct Services {
  std::shared_ptr<api::Client> client;
  // The server runtime of this process, for the servers' states and consoles (in client mode
  // it mirrors the daemon's servers).
  std::shared_ptr<local::Manager> procs;
  // What the screens act through: start, stop, delete, tunnels (the daemon's in client mode).
  std::shared_ptr<host::ServerControl> control;
  // The tunnel registry of this process, for a server's extra ports (their relays go through
  // `control`); null when there is none.
  std::shared_ptr<tunnel::Registry> tunnels;
  // The web panel of this process; null when there is none.
  WebPanel* panel = nullptr;
  // The host layer of this process, for the panel's remote address; null when there is none.
  host::Host* host = nullptr;
  // The installers of this run; null: installers with the default settings.
  std::shared_ptr<const install::Installer> installer;
  // The plugin catalogue of this run; null: one with the default settings.
  std::shared_ptr<const catalogue::Catalogue> catalogue;
  // Discord's REST base for a bot's token check; "": Discord's own.
  std::string discord_api_url;
  std::shared_ptr<Prefs> prefs;
  std::shared_ptr<Locale> locale;
  // One update check (nothing when there is no news) and the last result the service has.
  std::function<std::optional<UpdateInfo>(const Context&)> check_update;
  std::function<std::optional<UpdateInfo>()> cached_update;
  // The account connectivity state.
  std::function<api::ConnState()> connectivity;
  // The host's MySQL databases (the system ones left out) in the server's order; none when
  // MySQL cannot be reached before `ctx` ends. Null: none.
  std::function<std::vector<std::string>(const Context& ctx)> mysql_databases;
  // This PC's LAN IPv4 address, "" when it has none.
  std::function<std::string()> lan_ipv4;
  // Opens a checked http or https address in the user's browser.
  std::function<Status(const std::string& url)> open_in_browser;
  // Shows a folder (or, with `select`, the folder of a file) in the desktop's file browser;
  // null: the platform's call, whose opener nothing then collects.
  std::function<Status(const std::string& path, bool select)> reveal_in_file_browser;
  // Removes the program from this PC after stopping every server; null where it cannot.
  std::function<UninstallOutcome()> uninstall_app;
  // Sends one telemetry event; null: none are sent. Callers leave it unused while the user has
  // turned telemetry off.
  std::function<void(const std::string& event, base::Json payload)> track;
  // The maker's web site, without a trailing "/".
  std::string site_url = "https://kestrova.com";
  // The context of every background command; it ends when the UI ends.
  Context ctx = Context::Background();
  // Background work that no scene waits for (service-tunnel starts and their retries); closed
  // when the UI ends. Null: such work is not started.
  std::shared_ptr<base::TaskGroup> tasks;
  // A read of this PC's settings is under way (readLocalStateCmd): one at a time for the UI.
  std::shared_ptr<std::atomic<bool>> local_reads = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PowerRuns> power_runs = std::make_shared<PowerRuns>();

  // uiText and uiFormat with this locale.
  std::string Text(std::string_view english) const;
  std::string Format(std::string_view tmpl, FormatPairs pairs) const;
};

}  // namespace kv::tui
