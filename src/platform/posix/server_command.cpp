#include "platform/server_command.h"

namespace kv::platform {

// A signal ignored before exec stays ignored in the new program; the shell execs the server in
// its own place, so the process the caller records is the server's.
Command ServerCommand(const Command& cmd) {
  Command out = cmd;
  out.program = "/bin/sh";
  out.args = {"-c", "trap '' PIPE; exec \"$@\"", "kestrova-server", cmd.program};
  out.args.insert(out.args.end(), cmd.args.begin(), cmd.args.end());
  return out;
}

}  // namespace kv::platform
