#include "tui/server/format.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/strings.h"
#include "tui/server/scene.h"
#include "tui/style/text.h"

namespace kv::tui {

std::string humanSize(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  std::int64_t div = 1024;
  int exp = 0;
  for (std::int64_t n = bytes / 1024; n >= 1024; n /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

std::string humanCount(std::int64_t count) {
  if (count >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(count) / 1e6);
  if (count < 1000) return fmt::format("{}", count);
  return fmt::format("{:.1f}k", static_cast<double>(count) / 1e3);
}

std::vector<std::string> nonEmpty(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (!base::TrimSpace(t).empty()) out.push_back(t);
  }
  return out;
}

std::string scheduleSummary(const api::Schedule& s) {
  if (s.schedule_type == "once") return "once " + s.run_at;
  if (s.schedule_type == "daily") return "daily " + s.time_of_day;
  if (s.schedule_type == "weekly") return "weekly " + s.days_of_week + " " + s.time_of_day;
  if (s.schedule_type == "interval") return "every " + s.interval_minutes.String() + "m";
  return s.next_run;
}

std::string maskToken(std::string_view token) {
  token = base::TrimSpace(token);
  std::string out;
  if (token.size() > 8) {
    out = std::string(token.substr(0, 4));
    for (int i = 0; i < 12; ++i) out += "•";
    out += token.substr(token.size() - 4);
    return out;
  }
  for (size_t i = 0; i < token.size(); ++i) out += "•";
  return out;
}

std::string paneCut(std::string_view text, int limit) {
  return cutConsoleLine(text, limit, limit - 1);
}

std::string padCells(std::string_view text, int width) {
  return std::string(text) + Spaces(std::max(width - Width(text), 0));
}

std::string localMinute(std::int64_t unix_seconds) {
  try {
    return fmt::format("{:%Y-%m-%d %H:%M}", fmt::localtime(static_cast<std::time_t>(unix_seconds)));
  } catch (const fmt::format_error&) {
    return "";
  }
}

int windowStart(int n, int index, int height, int* rows) {
  const int r = std::max(height - 20, 8);
  if (n <= r) {
    *rows = n;
    return 0;
  }
  *rows = r;
  int start = index - r / 2;
  if (start < 0) start = 0;
  if (start > n - r) start = n - r;
  return start;
}

}  // namespace kv::tui
