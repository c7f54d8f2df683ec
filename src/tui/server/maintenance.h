// Updating a server's software from the Settings section: the checks made at once, and the
// background work (the game's installer over the existing folder, or a Bedrock server's
// in-place update), always under the server's lifecycle lock so that no start runs meanwhile.
// Deleting the server is the screen's other whole-server action (ServerScene::doDeleteServer).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "install/install.h"
#include "tui/server/messages.h"
#include "tui/services.h"

namespace kv::local {
class Process;
}

namespace kv::tui {

// What an update uses of the account and the installers; tests put stand-ins here.
struct ServerUpdater {
  std::function<Result<api::GamesResp>(const Context&)> games;
  std::function<bool(std::string_view slug)> supports;
  std::function<Result<std::vector<std::string>>(const Context&, std::string_view loader)>
      minecraft_versions;  // release versions only, newest first
  std::function<Result<install::InstallResult>(const Context&, const install::Progress&,
                                               install::Options)>
      install;
  std::function<Result<install::InstallResult>(const Context&, const std::string& folder,
                                               std::string_view recorded,
                                               const install::Progress&)>
      update_bedrock;  // to the newest stable release
  std::function<bool(std::string_view slug, const std::string& folder, std::string_view type)>
      fx_enhanced;
  std::function<Result<api::BaseResp>(const Context&, std::int64_t id, base::Json fields)> save;
};
// The account client and installers of `svc`.
ServerUpdater defaultServerUpdater(const Services& svc);

// The Minecraft loader of a server type (trimmed, any case): "papermc" and "paper" are paper;
// purpur, vanilla, fabric, forge and neoforge are themselves; anything else has none.
std::optional<std::string> loaderForServerType(std::string_view server_type);

// The last progress an update reported, read by the screen's timer. Thread-safe.
class UpdateProgress {
 public:
  void Set(double fraction, const std::string& text);
  // "" until the first report.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  double fraction_ = -1;
  std::string text_;
};

// The update itself, for the server `s` whose process is `process` (null: no lifecycle lock).
ServerUpdateResultMsg runServerUpdate(const Services& svc, const ServerUpdater& up,
                                      local::Process* process, const api::Server& s,
                                      const install::Progress& progress);

}  // namespace kv::tui
