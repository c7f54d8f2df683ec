// running.json: the servers this program launched, so that a later run can adopt those still
// alive. The server runtime's records object guards every read-modify-write of its run;
// between program runs the file is shared through atomic replacement.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::local {

// One launched server; the JSON key of each field stands beside it.
struct RunningEntry {
  std::int64_t server_id = 0;  // "server_id"
  int pid = 0;                 // "pid": the launched start-script process
  std::string proc_name;       // "proc_name": the name its identity test looks for
  std::string start_token;     // "start_token": its identity token; omitted when empty
  std::string script;          // "script": full path of the start script
  std::string game_slug;       // "game_slug"; omitted when empty
  int port = 0;                // "port"; omitted when 0
  std::chrono::system_clock::time_point started_at;  // "started_at", RFC 3339 with nanoseconds

  bool operator==(const RunningEntry&) const = default;
};

// The configuration folder's running.json.
Result<std::string> runningPath();

// running.json as one server runtime reads and writes it: the Manager owns one and its records
// share it. Its lock is never held together with a Process's state lock. Thread-safe.
class RunningRecords {
 public:
  // The file's entries; empty when the file is missing, unreadable or not a valid list.
  std::vector<RunningEntry> Load() const;
  // Replaces the file with `entries` (indented JSON); a failure leaves the old file and is
  // returned, as by each of the writes below.
  Status Save(const std::vector<RunningEntry>& entries);
  // Replaces any entry of the same server with `entry`, at the end of the list.
  Status Record(const RunningEntry& entry);
  // Drops the server's entries; the file is rewritten only when something was dropped.
  Status Remove(std::int64_t server_id);
  // One read-modify-write: `change` edits the entries and says whether they are written back.
  Status Update(const std::function<bool(std::vector<RunningEntry>&)>& change);

 private:
  mutable std::mutex mu_;
};

// Whether the process of a recorded run is still that run. Its identity token decides (a start
// script may exec another program, which changes the process's name but not its token); the
// recorded process name is consulted only for a run recorded without a token.
bool recordedRunAlive(int pid, std::string_view proc_name, std::string_view token);
// recordedRunAlive of an entry, whose token an earlier version may have written in an older
// form: the entry gets it in today's form first (platform::RenewedIdentityToken).
bool entryRunAlive(RunningEntry& entry);

// "2006-01-02T15:04:05.999999999+07:00" in local time, trailing zeros of the fraction dropped,
// "Z" for a zero offset.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace kv::local
