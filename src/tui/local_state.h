// What the screens show of this PC beside the account: how servers open (the preference
// ui_pref) and the web panel's port, state and addresses. Reading it may wait (for the
// preference store's lock, and in front of a daemon for the daemon), so a wait reads it, one at
// a time for the whole UI; its message reaches whichever screen is current then.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tui/runtime/msg.h"
#include "tui/services.h"

namespace kv::tui {

struct LocalStateMsg {
  std::optional<std::string> ui_pref;  // "" when never chosen; none when it could not be read
  int panel_port = 0;  // the default port without a panel
  bool panel_running = false;
  std::string local_url;  // the panel's addresses; "" while it does not run
  std::string base_url;
};

// The state now; blocks as long as the store and the panel take.
LocalStateMsg readLocalState(const Services& svc);
// A wait that yields readLocalState; nothing while another read is under way.
Cmd readLocalStateCmd(std::shared_ptr<const Services> svc);

}  // namespace kv::tui
