// The one-shot commands: service, diag, uninstall, update.
#include <fmt/format.h>

#include <iostream>
#include <string>

#include "base/strings.h"
#include "cli/cli.h"
#include "errorreport/errorreport.h"
#include "local/manager.h"
#include "platform/process.h"
#include "platform/self_install.h"
#include "service/background.h"
#include "service/daemon_lock.h"
#include "session/store.h"
#include "update/update.h"

namespace kv::cli {

namespace {

constexpr const char* kServiceUsage =
    "usage: kestrova service install|uninstall|enable|disable|restart|status";

struct ServiceOp {
  std::string_view word;
  Status (service::BackgroundService::*run)();
  std::string_view success;
};

int fail(const Error& e) {
  std::cerr << "kestrova: " << e.What() << "\n";
  return 1;
}

}  // namespace

int RunService(const Args& rest, const Environment& env) {
  static const ServiceOp ops[] = {
      {"install", &service::BackgroundService::Install,
       "Background service installed and started — `kestrova daemon` now runs at boot/logon."},
      {"uninstall", &service::BackgroundService::Uninstall, "Background service removed."},
      {"enable", &service::BackgroundService::Enable, "Background service enabled and started."},
      {"disable", &service::BackgroundService::Disable, "Background service disabled."},
      {"restart", &service::BackgroundService::Restart, "Background service restarted."},
  };
  if (rest.empty()) {
    std::cerr << "kestrova: " << kServiceUsage << "\n";
    return 1;
  }
  const auto& word = rest[0];
  service::BackgroundService background(env.background, std::make_shared<session::Store>());
  if (word == "status") {
    std::cout << "Background service: " << background.StatusText() << "\n";
    std::cout << (service::DaemonRunning() ? "Daemon: running" : "Daemon: not running") << "\n";
    return 0;
  }
  for (const auto& op : ops) {
    if (op.word != word) continue;
    if (auto st = (background.*op.run)(); !st) return fail(st.error());
    std::cout << op.success << "\n";
    return 0;
  }
  std::cerr << "kestrova: unknown service command: " << word << "\n" << kServiceUsage << "\n";
  return 1;
}

int RunDiag(const Args& rest, const Environment&) {
  if (rest.empty() || rest[0] != "test-event") {
    std::cerr << "kestrova: usage: kestrova diag test-event\n";
    return 1;
  }
  auto c = errorreport::Current();
  std::cout << "Error reporting\n"
            << "  enabled     : " << (c.enabled ? "true" : "false") << "\n"
            << "  environment : " << c.environment << "\n"
            << "  release     : " << c.release << "\n"
            << fmt::format("  sample rate : {} (traces {})\n", base::FormatShortest(c.sample_rate),
                           base::FormatShortest(c.traces_sample_rate));
  if (!c.enabled) {
    std::cerr << "\nReporting is off — set GLITCHTIP_DSN / GLITCHTIP_ENABLED=true.\n";
    return 1;
  }
  if (auto s = session::Store().Load()) {
    errorreport::SetDeviceID(s->device_id);
    errorreport::SetUser(s->email);
  }
  if (!errorreport::SendTestEvent()) {
    std::cerr << "\nTest event FAILED to send. Check the DSN and your connection.\n";
    return 1;
  }
  std::cout << "\nTest event sent.\n";
  return 0;
}

int RunUninstall(const Args& rest, const Environment& env) {
  bool yes = false;
  for (const auto& a : rest) yes = yes || a == "--yes" || a == "-y";
  if (!yes) {
    std::cout << "This will stop every running server, remove the background service,\n"
              << "the kestrova binary and its configuration.\n"
              << "Your server files (~/Kestrova Servers) will be KEPT.\n"
              << "Type 'uninstall' to confirm: " << std::flush;
    std::string line;
    std::getline(std::cin, line);
    if (!base::EqualFold(base::TrimSpace(line), "uninstall")) {
      std::cout << "Cancelled.\n";
      return 0;
    }
  }
  // A running daemon stops its own servers, each with its save time, as part of the service's
  // removal; servers left running without one (an earlier run's) are adopted and stopped here.
  (void)platform::EnsureRootJob();
  auto store = std::make_shared<session::Store>();
  local::Manager manager({.untie_servers = env.untie_servers, .store = store, .clock = env.clock});
  auto r = service::BackgroundService(env.background, store).UninstallApp([&manager] {
    manager.Reconcile();
    manager.KillAll();
  });
  std::cout << "Kestrova was uninstalled.\n"
            << "Your server files were kept in: " << r.kept_folder << "\n";
  for (const auto& n : r.notes) std::cerr << "note: " << n << "\n";
  return 0;
}

int RunUpdate(const Args& rest, const Environment& env) {
  update::Installer installer({.settings = env.update});
  update::InstallerIO io{std::cin, std::cout, std::cerr, platform::StandardOutputIsTerminal()};
  if (auto st = update::RunUpdate(rest, installer, io, session::Store()); !st) {
    return fail(st.error());
  }
  return 0;
}

}  // namespace kv::cli
