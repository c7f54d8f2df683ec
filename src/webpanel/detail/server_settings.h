// One server's settings page: what it shows, the start command and Java memory, the versions and
// loader builds on offer, reinstall and loader upgrade as background jobs that report in the
// server's console, the name/port/processor edit with the port written into the game's own
// files, and deletion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "host/host.h"
#include "install/install.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"

namespace kv::local {
class Process;
}

namespace kv::webpanel::detail {

class RouteTable;

// Games whose files the settings page can install again (slugs, matched exactly).
bool updateSupportedGame(std::string_view slug);
// The Minecraft loader of a server type: "forge", "paper", "fabric", "purpur", "neoforge" or
// "vanilla" (anything else, the empty type included).
std::string mcLoaderOf(std::string_view server_type);
// "plugins" or "mods" for a type that keeps add-ons, nothing for one that has none.
std::optional<std::string> addonKindOf(std::string_view server_type);
// The jar files in the type's add-on folder of `folder`; 0 when there is none.
int countAddons(const std::string& folder, std::string_view server_type);

// The processor count the edit clamps to: the processors this process may run on.
int usableProcessorCount();

// What a port move wrote: every file that could not be rewritten, with why; empty when all went
// well.
struct PortRewrite {
  std::vector<std::string> failures;
};
// Writes `port` into the configuration files of the game `slug` (matched exactly) in `folder`.
// A file that does not exist is left alone; every file is replaced through a temporary file.
PortRewrite rewritePortInConfigFiles(const std::string& folder, std::string_view slug, int port);

// Console notices of one job: a message repeated back to back is written once.
class JobNotices {
 public:
  explicit JobNotices(std::shared_ptr<local::Process> p) : p_(std::move(p)) {}
  void Progress(const std::string& message);
  void Notice(const std::string& text);

 private:
  std::shared_ptr<local::Process> p_;
  std::string last_;
};

class ServerSettingsRoutes {
 public:
  ServerSettingsRoutes(host::Host& host, std::shared_ptr<const install::Installer> installer);
  // Cancels the running jobs and waits for them.
  ~ServerSettingsRoutes();
  void Register(RouteTable& t);

  // The jobs' threads; tests wait for them through Running().
  const base::TaskGroup& Jobs() const { return jobs_; }

 private:
  void handleServerSettings(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleSaveArgs(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleVersions(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleLoaderBuilds(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleReinstall(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleUpgradeLoader(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleServerEdit(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDeleteServer(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  // The name of the modpack the account records on the server, or "".
  std::string installedModpackName(const Context& ctx, std::int64_t id);

  // Runs `body` in the background while the server is held stopped; a refusal is written as
  // `label` + " failed: " + why. The job abandons when the account changes from `generation`.
  void startStoppedJob(const api::Server& record, std::uint64_t generation, std::string label,
                       std::function<Status(const Context&, JobNotices&)> body);
  Status reinstallBody(const Context& ctx, JobNotices& out, const api::Server& record,
                       std::uint64_t generation, const std::string& version,
                       const std::string& build);
  Status upgradeBody(const Context& ctx, JobNotices& out, const api::Server& record,
                     std::uint64_t generation, const std::string& loader);
  Status bedrockBody(const Context& ctx, JobNotices& out, const api::Server& record,
                     std::uint64_t generation, const std::string& target);
  bool accountChanged(std::uint64_t generation) const;

  host::Host& host_;
  const std::shared_ptr<const install::Installer> installer_;
  base::TaskGroup jobs_;  // last: joined before the members above go
};

}  // namespace kv::webpanel::detail
