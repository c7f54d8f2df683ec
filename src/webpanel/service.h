// The web panel: the HTTP service of the panel over this PC's Host. One Service per process,
// built by the run mode after the Host and kept for the life of the process. It serves the
// panel's API and the embedded browser front-end on every interface of the PC (plain HTTP);
// the route groups behind it (sign-in, servers, power, console, settings, metrics, front-end)
// keep the signed-in browsers and answer over the Host. In external-host mode (the terminal UI
// in front of a daemon) it serves nothing and only reads and writes the port preference.
//
// Every method may be called from any thread. Start, Stop and SetPort never overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "catalogue/catalogue.h"
#include "host/host.h"
#include "install/install.h"
#include "localization/localization.h"
#include "net/http_server.h"
#include "platform/browser.h"
#include "platform/firewall.h"
#include "webpanel/file_limits.h"
#include "webpanel/integration_settings.h"

namespace kv::webpanel {

struct CreateSettings {
  // null: installers with the default settings.
  std::shared_ptr<const install::Installer> installer;
  // Discord's REST API (version 10).
  std::string discord_api_url = "https://discord.com/api/v10";
  // Where the create routes write the detail of a failure that the dialog shows in short (an
  // outside catalogue's error with its address); null: nowhere.
  std::function<void(const std::string&)> log;
};

inline constexpr int kDefaultPort = host::kDefaultPanelPort;
// The session cookie and how long a panel session lives, counted from its sign-in.
inline constexpr std::string_view kSessionCookie = "kvp_sid";
inline constexpr std::chrono::seconds kSessionLifetime{7 * 24 * 3600};

// The program's update state as the panel shows it.
struct UpdateState {
  bool available = false;
  bool required = false;
  std::string current;
  std::string latest;
  std::string url;  // the download page
};
// Tells the update state; nothing while it is not known.
using UpdateCheck = std::function<std::optional<UpdateState>(const Context& ctx)>;

struct ServiceOptions {
  UpdateCheck update_check;  // null: the update state is never known
  // The run's interface language, which the owner's language choice switches; may be null.
  std::shared_ptr<localization::Translator> translator;
  FileLimits files;  // the file manager's caps
  // The installers behind reinstall and the version lists; null: the default settings.
  std::shared_ptr<const install::Installer> installer;
  IntegrationSettings integrations;
  // The installers and the Discord API the create dialog uses.
  CreateSettings create;
  // The plugin catalogue the assistant and the plugin routes install from; null: one with the
  // default settings.
  std::shared_ptr<const catalogue::Catalogue> catalogue;
  // The firewall the game-port check probes and allows ports in; null: this system's.
  std::shared_ptr<platform::FirewallProbe> firewall;
  // The run's one opener, which the reveal in the file browser goes through so that what it
  // leaves is collected; null: one of the panel's own.
  std::shared_ptr<platform::BrowserOpener> opener;
  // How often the schedule runner looks for a schedule that is due.
  std::chrono::milliseconds schedule_tick{30'000};
};

namespace detail {
struct Panel;
}

class Service {
 public:
  using Options = ServiceOptions;

  // A port of 0 or less becomes 8090. Starts nothing. `host` outlives the Service.
  Service(host::Host& host, int port, Options opts = {});
  // Stops the panel and waits for its background work.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Marks this object as the front of a daemon's panel: it then serves nothing itself. Call
  // before Start.
  void SetExternalHost();

  // Loads the stored panel sessions and serves on every interface at Port(); a second call
  // only reloads the sessions. A listen failure is returned unchanged.
  Status Start();
  // Starts on a listener the caller opened (tests take port 0 this way).
  Status StartWithListener(net::Listener listener);
  // Graceful shutdown: up to 3 s for requests in flight.
  void Stop();
  int Port() const;
  // Moves a running panel without a gap: the new port is held before the old one closes. A
  // port that cannot be bound leaves the panel where it was.
  Status SetPort(int port);
  bool IsRunning() const;

  // "http://" + the LAN address (or "localhost") + ":" + Port().
  std::string LocalURL() const;
  // The Host's remote address when known, else LocalURL.
  std::string BaseURL() const;

 private:
  Status startLocked(std::optional<net::Listener> prepared);
  // The parts of start and stop beside the HTTP server: tunnel jobs, start-up publish.
  void startBackground();
  void stopBackground();
  void stopLocked();

  host::Host& host_;
  std::unique_ptr<detail::Panel> panel_;  // the sessions and the route groups

  std::mutex lifecycle_mu_;  // Start, Stop and SetPort; taken before mu_
  mutable std::mutex mu_;    // guards the fields below
  int port_;
  std::unique_ptr<net::HttpServer> srv_;
  // The server of the last stop, kept until the next stop or the destructor so that Stop does
  // not wait for a handler that ignored the shutdown (lifecycle_mu_).
  std::unique_ptr<net::HttpServer> stopped_srv_;
  bool running_ = false;
  // The running panel's start-up publish, cancelled and joined by stop.
  std::unique_ptr<base::TaskGroup> boot_;

  // Written once before Start, read without a lock afterwards.
  std::atomic<bool> external_host_{false};
};

}  // namespace kv::webpanel
