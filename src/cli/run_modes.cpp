// The two long-running modes: the headless daemon and the terminal UI.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/farwire.h"
#include "api/telemetry_hook.h"
#include "base/context.h"
#include "bot/installer.h"
#include "catalogue/catalogue.h"
#include "cli/cli.h"
#include "cli/terminal_panel.h"
#include "errorreport/errorreport.h"
#include "host/control.h"
#include "host/host.h"
#include "host/reports.h"
#include "host/server_control.h"
#include "install/install.h"
#include "local/java.h"
#include "local/leftovers.h"
#include "local/manager.h"
#include "localization/localization.h"
#include "mysql/client.h"
#include "netdiag/lan.h"
#include "platform/browser.h"
#include "platform/descriptors.h"
#include "platform/netif.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "service/background.h"
#include "service/control.h"
#include "service/daemon_lock.h"
#include "session/secrets.h"
#include "session/store.h"
#include "telemetry/telemetry.h"
#include "tui/root.h"
#include "tunnel/factory.h"
#include "tunnel/host_state.h"
#include "tunnel/registry.h"
#include "update/check.h"
#include "webpanel/service.h"

namespace kv::cli {

namespace {

// Undo steps run in reverse order of registration, on success and on every early return.
class Unwinder {
 public:
  ~Unwinder() { Run(); }
  void Push(std::function<void()> f) { steps_.push_back(std::move(f)); }
  // Runs the steps now; later calls and the destructor find none left.
  void Run() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
    steps_.clear();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Bounds what is left of a mode once its unwinding is done: the objects of the run go, and one
// that a request handler still uses waits for that handler, which may ignore every shutdown. The
// servers are stopped and the lock is released by then, so past `limit` the process ends at once
// with `code`.
class TeardownBound {
 public:
  ~TeardownBound() { cancel_(); }
  void Arm(std::chrono::milliseconds limit, int code) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = std::move(cancel);
    watch_ = std::jthread([ctx = ctx, limit, code] {
      if (ctx.WaitFor(limit)) return;
      std::cout.flush();
      std::cerr.flush();
      std::fflush(nullptr);
      std::_Exit(code);
    });
  }

 private:
  CancelFunc cancel_;
  std::jthread watch_;  // last: joined before cancel_ goes
};

// How long the objects of a run may take to go after its unwinding.
constexpr auto kTeardownLimit = std::chrono::seconds(2);

// Loads the session or ends the process the way every mode does.
std::optional<session::State> loadSession(const session::Store& store) {
  auto s = store.Load();
  if (!s) {
    std::cerr << "kestrova: failed to load session: " << s.error().What() << "\n";
    return std::nullopt;
  }
  return *s;
}

// The long-lived services a mode creates and hands down: the session and preference store,
// the account client, the Farwire router, telemetry with the hook the API clients report
// through, the interface language and the installers and the plugin catalogue. Nothing here
// reads the preferences: the stored password comes through AdoptStoredPassword, when the mode
// has read it.
// `opts` with the run's clock.
template <class Options>
Options withClock(Options opts, const std::shared_ptr<const base::Clock>& clock) {
  opts.clock = clock;
  return opts;
}

struct ModeServices {
  std::shared_ptr<session::Store> store;
  // The run's clock, which the services below take.
  std::shared_ptr<const base::Clock> clock;
  std::shared_ptr<api::TelemetryHook> hook;
  std::shared_ptr<api::FarwireRouter> farwire;
  std::shared_ptr<api::Client> client;
  std::unique_ptr<telemetry::Telemetry> telemetry;
  std::shared_ptr<localization::Translator> translator;
  std::shared_ptr<const install::Installer> installer;
  std::shared_ptr<const catalogue::Catalogue> catalogue;
  // This PC's LAN address, looked up at most every 30 s for the whole run.
  std::shared_ptr<netdiag::LanAddress> lan;

  ModeServices(std::shared_ptr<session::Store> store_of_run, const session::State& s,
               const Environment& env, localization::Translator::Options language = {})
      : store(std::move(store_of_run)),
        clock(env.clock),
        hook(std::make_shared<api::TelemetryHook>(env.clock)),
        farwire(std::make_shared<api::FarwireRouter>(api::FarwireRouter::Options{
            .hook = hook, .clock = env.clock, .pinned = env.farwire_api_url, .store = store})),
        client(std::make_shared<api::Client>(api::NewAccountHTTPClient(), s, "",
                                             api::ClientOptions{.base_url = env.account_api_url,
                                                                .hook = hook,
                                                                .debug_log = env.account_debug_log,
                                                                .clock = env.clock,
                                                                .store = store})),
        translator(
            std::make_shared<localization::Translator>(store, withClock(language, env.clock))),
        installer(std::make_shared<install::Installer>(
            env.install,
            bot::DiscordBotInstaller(bot::DiscordOptions{.api_url = env.discord_api_url}))),
        catalogue(std::make_shared<catalogue::Catalogue>(withClock(env.catalogue, env.clock))),
        lan(std::make_shared<netdiag::LanAddress>(netdiag::SearchLanIPv4, env.clock)) {
    if (!env.ip_echo_urls.empty()) {
      client->SetConnectivityOptions(api::ConnectivityOptions{.echo_urls = env.ip_echo_urls});
    }
  }
};

// The server runtime of a mode and the tunnel registry beside it.
struct Runtime {
  std::shared_ptr<local::Manager> manager;
  std::shared_ptr<tunnel::Registry> tunnels;
  std::shared_ptr<tunnel::ActivityLog> activity;  // what the tunnels did, for the panel
};

Runtime newRuntime(ModeServices& services, const Environment& env) {
  auto m = std::make_shared<local::Manager>(
      local::Manager::Options{.java = std::make_shared<local::JavaRuntimes>(),
                              .untie_servers = env.untie_servers,
                              .store = services.store,
                              .clock = env.clock});
  auto r =
      std::make_shared<tunnel::Registry>(m, tunnel::Registry::Options{.farwire = services.farwire});
  r->SetAccountClient(services.client);
  auto activity = std::make_shared<tunnel::ActivityLog>();
  // The tunnel client of this run, with its activity log and debug file.
  r->SetFarwireConnectorFactory(std::make_shared<tunnel::ClientFactory>(
      *r, activity, std::make_shared<tunnel::DebugFile>(),
      tunnel::ClientFactory::Options{
          .farwire = services.farwire, .candidates = [lan = services.lan] {
            return tunnel::LocalDialCandidates(lan->Get(), platform::ListInterfaces());
          }}));
  // Telemetry starts after the registry; the services outlive it, so the events look it up late.
  auto* sv = &services;
  r->SetFarwireTelemetry({.session_start =
                              [sv](const std::string& key, const std::string& protocol) {
                                if (sv->telemetry) sv->telemetry->SessionStart(key, protocol);
                              },
                          .session_end =
                              [sv](const std::string& key, const std::string& reason) {
                                if (sv->telemetry) sv->telemetry->SessionEnd(key, reason);
                              },
                          .start_failed =
                              [sv](const std::string&, const std::string& error) {
                                if (sv->telemetry)
                                  sv->telemetry->Track("tunnel_start_failed", {{"error", error}});
                              }});
  return {std::move(m), std::move(r), std::move(activity)};
}

// Telemetry (the flush loop until ctx ends) and the error-report identity. The caller tracks
// "app_start": that reads the preferences.
void startReporting(const Context& ctx, const session::State& s, ModeServices& services) {
  services.telemetry = std::make_unique<telemetry::Telemetry>(
      telemetry::Telemetry::Options{.device_id = s.device_id,
                                    .farwire = services.farwire,
                                    .hook = services.hook,
                                    .clock = services.clock,
                                    .store = services.store});
  services.telemetry->StartLoop(ctx);
  errorreport::SetDeviceID(s.device_id);
  errorreport::SetUser(s.email);
}

// How long the terminal UI's start-up reads wait for a store another program holds, and
// between two of them: they are made again until they succeed or the run ends.
constexpr auto kStartReadWait = std::chrono::seconds(1);

// A store over the same files whose reads give up after kStartReadWait.
std::shared_ptr<session::Store> briefStore() {
  return std::make_shared<session::Store>(session::Store::Options{
      .lock_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kStartReadWait)});
}

// `read` until it succeeds; false when the run ended first.
template <typename T>
std::optional<T> readUntil(const Context& ctx, const std::function<Result<T>()>& read) {
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    if (auto r = read()) return std::move(*r);
    if (ctx.WaitFor(kStartReadWait)) return std::nullopt;
  }
}

// Once a second: follow the stored session and move the panel when webpanel_port changes.
void sessionAndPortLoop(const Context& ctx, host::Host& host, webpanel::Service& panel) {
  // A session another program keeps holding fails every second: its log line is written once.
  std::string reload_error;
  while (!ctx.WaitFor(std::chrono::seconds(1))) {
    if (auto st = host.SyncHostSession(); !st) {
      if (std::string e = st.error().What(); e != reload_error) {
        std::cerr << "kestrova daemon: session reload: " << e << "\n";
        reload_error = std::move(e);
      }
    } else {
      reload_error.clear();
    }
    // A busy prefs.json says nothing about the port; the panel stays where it is.
    auto want_or = host.Store()->GetPrefInt("webpanel_port", webpanel::kDefaultPort);
    if (!want_or) continue;
    int want = *want_or;
    if (want == panel.Port()) continue;
    if (auto st = panel.SetPort(want); !st) {
      std::cerr << "kestrova daemon: web panel port: " << st.error().What() << "\n";
      // Written back so the same failing change is not retried every second.
      (void)host.Store()->SetPrefs({{"webpanel_port", std::to_string(panel.Port())}});
    }
  }
}

// The create dialog's services: the run's installers and Discord's API. The daemon's standard
// error is its log; the terminal UI's is the screen, so it keeps no log.
webpanel::CreateSettings createSettings(std::shared_ptr<const install::Installer> installer,
                                        const Environment& env, bool log_to_stderr) {
  webpanel::CreateSettings out;
  if (log_to_stderr) {
    out.log = [](const std::string& line) {
      std::cerr << "kestrova daemon: " << line << "\n" << std::flush;
    };
  }
  out.discord_api_url = env.discord_api_url;
  out.installer = std::move(installer);
  return out;
}

// The update check's answer in the terms of the terminal UI.
std::optional<tui::UpdateInfo> forUI(const std::optional<update::Info>& info) {
  if (!info) return std::nullopt;
  return tui::UpdateInfo{.current = info->current,
                         .latest = info->latest,
                         .available = info->available,
                         .required = info->required};
}

// The update checker as the terminal UI asks it.
class UIUpdates final : public tui::Updates {
 public:
  explicit UIUpdates(std::shared_ptr<update::Checker> checker) : checker_(std::move(checker)) {}
  std::optional<tui::UpdateInfo> Check(const Context& ctx) override {
    return forUI(checker_->Check(ctx).info);
  }
  std::optional<tui::UpdateInfo> Cached() const override { return forUI(checker_->CachedCopy()); }

 private:
  std::shared_ptr<update::Checker> checker_;
};

// The run's telemetry as the terminal UI sends it; the run outlives the UI.
class UITelemetry final : public tui::Telemetry {
 public:
  explicit UITelemetry(telemetry::Telemetry& t) : t_(t) {}
  void Track(const std::string& event, base::Json payload) override {
    t_.Track(event, std::move(payload));
  }

 private:
  telemetry::Telemetry& t_;
};

// The update check as the web panel asks it; the panel links the download page.
webpanel::UpdateCheck forPanel(std::shared_ptr<update::Checker> checker, std::string page) {
  return [checker = std::move(checker),
          page = std::move(page)](const Context& ctx) -> std::optional<webpanel::UpdateState> {
    auto info = checker->Check(ctx).info;
    if (!info) return std::nullopt;
    return webpanel::UpdateState{.available = info->available,
                                 .required = info->required,
                                 .current = info->current,
                                 .latest = info->latest,
                                 .url = page};
  };
}

// Staging items that a killed run left in this PC's server folders; this run's own are newer
// than `since`.
void removeLeftovers(const Context& ctx, host::Host& host, std::int64_t since) {
  auto servers = host.ServersHere(ctx);
  if (!servers) return;
  std::uint64_t removed = 0;
  for (const auto& s : *servers) {
    if (!s.path.empty()) removed += local::RemoveStagingLeftovers(ctx, s.path, since);
  }
  if (removed > 0) {
    std::cout << fmt::format("kestrova daemon: removed {} unfinished item(s) of an earlier run\n",
                             removed)
              << std::flush;
  }
}

// A failure whose message was already printed in its own words.
constexpr ErrorKind errReported{"reported"};

Status serveDaemon(const Environment& env, TeardownBound& teardown) {
  // Everything the unwinding touches is declared before it, so it is still alive when the
  // undo steps run; the signal queue goes last, swallowing signals during the unwinding.
  std::unique_ptr<platform::SignalQueue> queue;
  std::optional<service::DaemonLock> lock;
  std::optional<ModeServices> services;
  std::shared_ptr<api::Client> client;
  std::shared_ptr<local::Manager> manager;
  std::shared_ptr<tunnel::Registry> tunnels;
  std::shared_ptr<tunnel::ActivityLog> activity;
  std::optional<host::Host> host;
  std::optional<webpanel::Service> panel;
  CancelFunc cancel_work;
  std::jthread restore, ports, leftovers;
  Unwinder unwind;

  auto signals = platform::SignalQueue::Subscribe();
  if (!signals) return Fail(signals.error());
  queue = std::move(*signals);
  // The tunnel client's caps follow from the limit, so it is raised before anything is built.
  (void)platform::RaiseDescriptorLimit();
  // The file system's time, not the run's clock: staging leftovers are told from this run's
  // own by their last change.
  const std::int64_t started = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();

  auto store = std::make_shared<session::Store>();
  auto state = loadSession(*store);
  if (!state) return Fail(Error(errReported));

  auto locked = service::WriteDaemonPID();
  if (!locked) return Fail(locked.error());
  lock.emplace(std::move(*locked));
  unwind.Push([&lock] { lock->Remove(); });

  services.emplace(store, *state, env);
  client = services->client;
  client->AdoptStoredPassword(session::LoadPassword(*store), client->Generation());
  (void)platform::EnsureRootJob();
  auto [mode_ctx, cancel_mode] = WithCancel(Context::Background());
  auto runtime = newRuntime(*services, env);
  manager = runtime.manager;
  tunnels = runtime.tunnels;
  activity = runtime.activity;
  unwind.Push([&manager] { manager->KillAll(); });
  client->StartConnectivityWatch(mode_ctx);
  startReporting(mode_ctx, *state, *services);
  services->telemetry->Track("app_start", telemetry::AppStartPayload());
  host::StartPowerReporting(*manager, client);
  unwind.Push([&services] { services->telemetry->Stop(); });

  if (auto adopted = manager->Reconcile(); !adopted.empty()) {
    std::cout << fmt::format(
        "kestrova daemon: recovered {} running server(s) from a previous session\n",
        adopted.size());
  }
  host::StartHeartbeatLoop(mode_ctx, client, manager.get());

  host.emplace(
      client, manager,
      host::HostOptions{.clock = env.clock,
                        .lan_ipv4 = [lan = services->lan] { return lan->Get(); },
                        .reachability = host::ReachabilitySettings::WithEchoURLs(env.ip_echo_urls),
                        .tunnels = tunnels,
                        .activity = activity,
                        .store = store});
  host->EnableHostSessionSync();
  const update::Settings& update_settings = env.update;
  panel.emplace(
      *host,
      store->GetPrefInt("webpanel_port", webpanel::kDefaultPort).value_or(webpanel::kDefaultPort),
      webpanel::Service::Options{
          .update_check = forPanel(std::make_shared<update::Checker>(update_settings),
                                   update_settings.download_page_url),
          .translator = services->translator,
          .installer = services->installer,
          .integrations = env.integrations,
          .create = createSettings(services->installer, env, true),
          .catalogue = services->catalogue,
          .schedule_tick = env.schedule_tick});
  if (auto st = panel->Start(); !st) return Fail(Wrap(st.error(), "web panel failed to start"));
  unwind.Push([&panel] { panel->Stop(); });

  auto lan = host->LanIPv4();
  std::cout << fmt::format("kestrova daemon: web panel on http://{}:{} (pid {})\n",
                           lan.empty() ? "localhost" : lan, panel->Port(), platform::CurrentPID())
            << std::flush;

  auto control =
      service::StartControl(host::ControlHandler(*host, [&panel] { return panel->IsRunning(); }),
                            [q = queue.get()] { q->Post(platform::Signal::Interrupt); });
  if (!control) return Fail(Wrap(control.error(), "control channel"));
  unwind.Push([stop = std::move(*control)] { (void)stop(); });

  auto [work_ctx, cancel] = WithCancel(Context::Background());
  cancel_work = std::move(cancel);
  restore = std::jthread([&host, ctx = work_ctx] { host->Tunnels().RestoreDaemonTunnels(ctx); });
  ports = std::jthread([&host, &panel, ctx = work_ctx] { sessionAndPortLoop(ctx, *host, *panel); });
  leftovers = std::jthread(
      [&host, ctx = work_ctx, since = started] { removeLeftovers(ctx, *host, since); });
  unwind.Push([&] {
    cancel_work();
    restore.join();
    ports.join();
    leftovers.join();
  });

  queue->Wait();
  std::cout << "kestrova daemon: shutting down…\n" << std::flush;
  unwind.Run();
  teardown.Arm(kTeardownLimit, 0);
  return Ok();
}

}  // namespace

int RunDaemon(const Environment& env) {
  TeardownBound teardown;  // outlives everything serveDaemon made
  if (auto st = serveDaemon(env, teardown); !st) {
    if (!Is(st.error(), errReported)) std::cerr << "kestrova daemon: " << st.error().What() << "\n";
    return 1;
  }
  return 0;
}

int RunTUI(const Environment& env) {
  TeardownBound teardown;  // outlives everything below
  (void)platform::RaiseDescriptorLimit();
  auto store = std::make_shared<session::Store>();
  auto state = loadSession(*store);
  if (!state) return 1;
  // Nothing before the first frame waits long for the preferences, which another program may
  // hold: whether to start the background service is waited for briefly (a busy store starts
  // nothing), the rest is read in the background and applied when it comes.
  auto ensured = service::BackgroundService(env.background, briefStore()).EnsureRunning();
  if (ensured.error) std::cerr << "kestrova: background service: " << ensured.error->What() << "\n";
  if (!ensured.ready && service::DaemonRunning()) return 0;

  ModeServices services(store, *state, env, {.read_on_first_use = false});
  auto client = services.client;
  (void)platform::EnsureRootJob();
  auto [mode_ctx, cancel_mode] = WithCancel(Context::Background());
  auto runtime = newRuntime(services, env);
  auto manager = runtime.manager;
  auto tunnels = runtime.tunnels;
  std::shared_ptr<host::ServerControl> control;
  std::jthread mirror, reader;
  Unwinder stop_mirror;
  stop_mirror.Push([&] {
    cancel_mode();
    if (mirror.joinable()) mirror.join();
    if (reader.joinable()) reader.join();
    if (services.telemetry) services.telemetry->Stop();
  });
  if (ensured.ready) {
    // Client mode: the daemon owns the servers; every action goes to it.
    manager->SetExternallyOwned(true);
    control = std::make_shared<host::DaemonControl>(host::ControlChannelOf(client), manager);
    mirror = std::jthread([manager, ctx = mode_ctx] { manager->ObserveExternal(ctx); });
  } else {
    manager->Reconcile();
    host::StartHeartbeatLoop(mode_ctx, client, manager.get());
  }
  client->StartConnectivityWatch(mode_ctx);
  startReporting(mode_ctx, *state, services);
  reader =
      std::jthread([store = briefStore(), client, t = services.telemetry.get(), ctx = mode_ctx] {
        // The generation first: a sign-in while the store is busy wins over this older read.
        const std::uint64_t generation = client->Generation();
        auto password = readUntil<std::string>(ctx, [&] { return session::ReadPassword(*store); });
        if (!password) return;
        client->AdoptStoredPassword(*password, generation);
        t->Track("app_start", telemetry::AppStartPayload());
      });
  host::StartPowerReporting(*manager, client);

  host::Host host(
      client, manager,
      host::HostOptions{.clock = env.clock,
                        .lan_ipv4 = [lan = services.lan] { return lan->Get(); },
                        .reachability = host::ReachabilitySettings::WithEchoURLs(env.ip_echo_urls),
                        .tunnels = tunnels,
                        .activity = runtime.activity,
                        .control = control,
                        .store = store});
  // One check serves the terminal UI and the panel, so they share its stored answer.
  const update::Settings& update_settings = env.update;
  auto checker = std::make_shared<update::Checker>(update_settings);
  // One opener for the run: the panel's reveal and the terminal UI's browser and file browser
  // alike leave what the desktop's opener starts to its collection.
  auto opener = std::make_shared<platform::BrowserOpener>();
  // The stored port comes with the start below.
  webpanel::Service panel(host, webpanel::kDefaultPort,
                          webpanel::Service::Options{
                              .update_check = forPanel(checker, update_settings.download_page_url),
                              .translator = services.translator,
                              .installer = services.installer,
                              .create = createSettings(services.installer, env, false),
                              .catalogue = services.catalogue,
                              .opener = opener,
                              .schedule_tick = env.schedule_tick});
  std::jthread starter;
  auto [start_ctx, cancel_start] = WithCancel(mode_ctx);
  // Printed once the UI has left the screen: a line written over it would garble the frame.
  std::optional<Error> panel_err;
  if (ensured.ready) {
    panel.SetExternalHost();
  } else {
    starter = std::jthread([&panel, &panel_err, store = briefStore(), ctx = start_ctx] {
      // A busy store says nothing about the port: the panel waits for it rather than start
      // where the user did not choose.
      auto port = readUntil<int>(
          ctx, [&] { return store->GetPrefInt("webpanel_port", webpanel::kDefaultPort); });
      if (!port) return;
      if (auto st = panel.SetPort(*port); !st) panel_err = st.error();
      if (auto st = panel.Start(); !st) panel_err = st.error();
    });
  }

  TerminalPanel terminal_panel(panel, host);
  auto tui_services =
      tui::DefaultServices(client, manager, terminal_panel, host, services.translator, opener);
  if (services.installer) tui_services.installer = services.installer;
  if (services.catalogue) tui_services.catalogue = services.catalogue;
  tui_services.discord_api_url = env.discord_api_url;
  tui_services.site_url = env.site_url;
  tui_services.desktop = std::make_shared<tui::ProgramDesktop>(tui::ProgramDesktop::Calls{
      .lan_ipv4 = [&host] { return host.LanIPv4(); },
      .opener = opener,
      .mysql_databases = [store](const Context& ctx) { return mysql::ListDatabases(ctx, *store); },
      .uninstall =
          [background = env.background, store, procs = manager] {
            auto r = service::BackgroundService(background, store).UninstallApp([procs] {
              if (procs) procs->KillAll();
            });
            return tui::UninstallOutcome{.kept_folder = r.kept_folder, .notes = r.notes};
          }});
  if (services.telemetry) {
    tui_services.telemetry = std::make_shared<UITelemetry>(*services.telemetry);
  }
  tui_services.updates = std::make_shared<UIUpdates>(checker);
  auto exit_text = tui::RunRoot(std::move(tui_services));
  cancel_start();
  if (starter.joinable()) starter.join();
  if (panel_err) std::cerr << "kestrova: web panel: " << panel_err->What() << "\n";
  if (!exit_text) {
    std::cerr << "kestrova: TUI error: " << exit_text.error().What() << "\n";
    panel.Stop();
    stop_mirror.Run();
    teardown.Arm(kTeardownLimit, 2);
    return 2;
  }
  if (!exit_text->empty()) std::cout << *exit_text << "\n";
  panel.Stop();
  manager->KillAll();
  stop_mirror.Run();
  teardown.Arm(kTeardownLimit, 0);
  return 0;
}

}  // namespace kv::cli
