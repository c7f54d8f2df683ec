// Crash reports: a text file in the server folder's "crash-logs" with the exit code and the
// console lines that led up to the end of a run nobody asked to stop, and the console notice
// that links to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kv::local {

struct CrashReport {
  std::string file;       // "file"
  std::string createdAt;  // "createdAt", RFC 3339
  std::int64_t size = 0;  // "size"
  base::Json ToJson() const { return {{"file", file}, {"createdAt", createdAt}, {"size", size}}; }
};

bool validCrashReportName(std::string_view name);
Result<std::string> safeCrashDir(const std::string& folder);
// The newest 100 reports, newest first; empty when there is no crash folder.
Result<std::vector<CrashReport>> ListCrashReports(const std::string& folder);
Result<std::string> ReadCrashReport(const std::string& folder, const std::string& name);
// "[kestrova] Server crashed (exit code N)." with a link to the report when `name` is valid.
std::string crashNotice(int exit_code, const std::string& name);
// Writes a report; its full path.
Result<std::string> writeCrashReportWithTail(const std::string& folder, std::int64_t server_id,
                                             const std::string& game_slug, int exit_code,
                                             const std::vector<std::string>& lines);

}  // namespace kv::local
