#include "platform/process_list.h"

#include <dirent.h>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/process.h"

namespace kv::platform {

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    auto pid = base::ParseInt(e->d_name);
    if (!pid || *pid <= 0) continue;
    auto stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    if (!stat) continue;
    // The parent id is the second field after the command name, which may hold blanks.
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    auto fields = base::Split(std::string_view(*stat).substr(close + 1), ' ');
    // fields[0] is empty (the blank after ')'), [1] the state, [2] the parent.
    if (fields.size() < 3) continue;
    auto ppid = base::ParseInt(fields[2]);
    out.push_back({static_cast<int>(*pid), ppid ? static_cast<int>(*ppid) : 0,
                   ProcessImagePath(static_cast<int>(*pid))});
  }
  ::closedir(d);
  return out;
}

}  // namespace kv::platform
