// The logon task driven through the task tool schtasks.exe, whose place tests may choose.
#pragma once

#include <memory>
#include <string>

#include "platform/task_scheduler.h"

namespace kv::platform {

// The scheduler that runs the task tool at `tool` (the system's: %SystemRoot%\System32).
std::unique_ptr<TaskScheduler> NewSchtasksScheduler(std::string tool);

}  // namespace kv::platform
