// The interactive terminal program.
#pragma once

#include <string>

#include "base/error.h"

namespace kv::tui {

// Runs the UI on the alternate screen with mouse reporting until the user quits.
Status RunRoot();

// Text the UI leaves for the command line to print after it ends ("" for none).
std::string ExitMessage();

}  // namespace kv::tui
