// The loopback control channel between a running daemon and the program's other processes:
// a small HTTP service on 127.0.0.1 at a port the system picks, found through
// daemon-control.json in the configuration folder and guarded by the secret written there.
// The daemon opens it (StartControl); clients ask whether a daemon is ready and hand it the
// actions on its servers. Client calls are independent of each other and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_server.h"

namespace kv::service {

// The header that names the account the calling process is signed in with.
inline constexpr std::string_view kAccountHeader = "X-Kestrova-Account";
// Requests may carry at most this many body bytes; a longer one is answered 400 "Invalid action"
// without reaching the handler.
inline constexpr size_t kControlBodyLimit = 65536;

// daemon-control.json: where the daemon listens and the secret that admits a request.
struct ControlAddress {
  std::string url;     // "url": "http://127.0.0.1:<port>"
  std::string secret;  // "secret": a v4 UUID, new at every daemon start
  int pid = 0;         // "pid": the daemon's process id
};

// The configuration folder's daemon-control.json.
Result<std::string> controlPath();

// Closes the channel and deletes daemon-control.json; returns the deletion's error.
using ControlStop = std::function<Status()>;

// Opens the channel: listens on 127.0.0.1, writes daemon-control.json (owner-only) and serves
// `handler` behind the guard (no Origin header, the bearer secret, the body limit). A POST of
// /shutdown answers 204 and then runs `shutdown` (when given) on a thread of its own.
Result<ControlStop> StartControl(net::Handler handler, std::function<void()> shutdown);

// Writes the channel's plain-text refusal: the text and a line end.
void ReplyControlError(net::ResponseWriter& w, int status, std::string_view text);

// One request over the channel; `body` null sends JSON null. The reply's body on a 2xx
// status; "daemon: <text>" with the daemon's trimmed reply otherwise.
Result<std::string> controlResponse(const Context& ctx, std::string_view path,
                                    const base::OrderedJson& body, std::string_view email);

// True when a daemon answers GET /ready with a 2xx status within 300 ms.
bool Ready();
// Asks the daemon to act on a server (or a tunnel, with server id 0); up to 5 minutes.
Status ControlAction(std::string_view email, std::int64_t server_id, std::string_view action,
                     std::string_view command);

struct ControlDeleteReply {
  bool files_removed = false;
  std::optional<Error> warning;  // the daemon's warning, when it gave one
};
// Asks the daemon to delete a server, under the caller's context.
Result<ControlDeleteReply> ControlDelete(const Context& ctx, std::string_view email,
                                         std::int64_t server_id);
// Asks the daemon to shut down (POST /shutdown, 3 seconds).
Status ControlShutdown();

}  // namespace kv::service
