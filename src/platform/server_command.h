// Server programs keep running when the program that reads their output is gone, as they do on
// Windows, where writing to such a pipe only fails. That is what lets a server outlive a
// supervisor that ended abruptly and be adopted by the next one.
#pragma once

#include "platform/spawn.h"

namespace kv::platform {

// `cmd` changed so that the program it starts is not ended by writing to an output pipe whose
// reader has gone; the write fails instead. The started process keeps its id and start time.
Command ServerCommand(const Command& cmd);

}  // namespace kv::platform
