// The power actions of a server of this PC as every scene of the terminal UI runs them: start,
// stop, restart and kill. The actions reach the server control here and nowhere else in the
// terminal UI.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/records.h"
#include "base/error.h"
#include "tui/runtime/msg.h"
#include "tui/services.h"

namespace kv::tui {

// A power action ("start", "stop", "restart", "kill") of a server has finished; it reaches
// whichever scene is current by then.
struct LocalActionResultMsg {
  std::int64_t server_id = 0;
  std::string action;
  std::optional<Error> err;
  // The port the game's own configuration set when a start or restart found it differing from
  // the account's; 0 otherwise.
  int port = 0;

  // The status line it gives: "{action} complete." or "{action} failed: {why}" (an error).
  std::pair<std::string, bool> StatusLine(const Services& svc) const;
};

// The action as a wait that yields LocalActionResultMsg, through the server control (any other
// word fails with "unknown action "<word>""). A start or restart first reads the
// port the game's configuration sets; when it differs from the account's it is used for the
// process and reported to the account in the background (not awaited). Empty while another
// action of the server is on its way (Services::power_runs), from any scene.
Cmd localPowerCmd(std::shared_ptr<const Services> svc, const api::Server& server,
                  const std::string& action);

}  // namespace kv::tui
