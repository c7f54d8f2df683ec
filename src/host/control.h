// The daemon's side of the control channel: what a terminal UI in client mode asks of the
// daemon's servers and tunnels. The channel itself (loopback listener, secret, Origin refusal,
// body limit, /shutdown) checks every request before it gets here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/http_server.h"

namespace kv::host {

class Host;

// The answer to one action: 204 without a body, 200 with JSON, or a refusal as plain text.
struct ControlReply {
  int status = 204;
  std::string body;   // a refusal's sentence, or the JSON of a deletion
  bool json = false;  // the body is JSON
};

// One POST /action: `account` is the e-mail the caller is signed in with (the account header),
// `body` the JSON of serverId, action and command. Follows the host's session file first.
ControlReply RunControlAction(Host& host, const Context& ctx, std::string_view account,
                              std::string_view body);

// GET /ready (204 while `panel_listening` says so) and POST /action over `host`; anything else
// is 404. Refusals are plain text with a line end, never the panel's JSON error shape.
net::Handler ControlHandler(Host& host, std::function<bool()> panel_listening);

}  // namespace kv::host
