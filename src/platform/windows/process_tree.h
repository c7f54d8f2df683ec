// The walk from a process to its descendants over a snapshot of the process table, apart from
// the table itself so that the cases ids passed on make can be shown.
#pragma once

#include <cstdint>
#include <vector>

namespace kv::platform::win {

struct ProcessRecord {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint64_t created = 0;  // 0: unreadable
};

// The root first, then its descendants breadth first. Windows keeps a parent's id after the
// parent has ended and may hand that id to a newer process: a child counts only when it
// started after its parent, and a parent whose start is unknown has none. The root's start
// comes from the caller, read from the root itself: once ended it is missing from a snapshot,
// yet its id stays its own while a handle is open, and what names that id as parent may be an
// earlier holder's (under Wine, the system's services were ended that way).
std::vector<ProcessRecord> TreeIn(const std::vector<ProcessRecord>& all, std::uint32_t root,
                                  std::uint64_t root_created);

}  // namespace kv::platform::win
