// Programs that must outlive this one: the detached daemon, and server programs started
// without a kill-on-close job.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/spawn.h"

namespace kv::platform {

// Starts `cmd` outside the program's kill-on-close job, without a console or controlling
// terminal and deaf to the caller's console signals (a session of its own), standard input
// from the null device, standard output and error appended to `log_path` (created 0600). The
// caller never has to wait for it. Errors: opening the log, or "fork/exec <program>: <reason>".
Status StartDetached(const Command& cmd, const std::string& log_path);

// As the root job's reaper of orphans, the program inherits what a detached program leaves
// behind (the program itself once its starter has ended, and whatever it started). Collects,
// without waiting, those children of the program that run in a session other than its own
// (only StartDetached makes such sessions) and have ended; returns how many such children still
// run.
int CollectDetached();

// `cmd` changed so that the program it starts through Spawn is not tied to this program's
// lifetime, as when its kill-on-close job cannot be made.
Result<Command> UntiedCommand(const Command& cmd);

}  // namespace kv::platform
