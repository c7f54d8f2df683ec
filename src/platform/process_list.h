// Every process of the system with its parent and program, for clean-ups that must find what a
// server left behind.
#pragma once

#include <string>
#include <vector>

#include "platform/process_id.h"

namespace kv::platform {

struct ProcessEntry {
  ProcessId pid = 0;
  ProcessId parent = 0;
  std::string exe;  // full path of the program; "" when it cannot be read
};

// A snapshot of all processes; empty when the process table cannot be read.
std::vector<ProcessEntry> ListProcesses();

}  // namespace kv::platform
