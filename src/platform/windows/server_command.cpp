#include "platform/server_command.h"

namespace kv::platform {

// Windows has no broken-pipe signal to shield a server from: the command runs as it is.
Command ServerCommand(const Command& cmd) { return cmd; }

}  // namespace kv::platform
