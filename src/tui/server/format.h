// Small texts of the server screen's panes: sizes, counts, a schedule's timing, a masked token,
// times and cut columns. Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"

namespace kv::tui {

// "%d B" below 1024, else "%.1f %cB" on base 1024 (K, M, G, T, P, E), the unit chosen by the
// whole-number quotient (1,048,575 bytes is 1024.0 KB).
std::string humanSize(std::int64_t bytes);
// "%d" below 1000, "%.1fk" below 1,000,000, else "%.1fM".
std::string humanCount(std::int64_t count);
// The texts that are not blank, in order and untrimmed.
std::vector<std::string> nonEmpty(const std::vector<std::string>& texts);
// One line of a schedule's timing by its type (compared exactly); any other type shows the
// stored next run.
std::string scheduleSummary(const api::Schedule& s);
// A secret as the screen shows it: trimmed; longer than 8 bytes: its first and last 4 bytes
// around twelve "•"; otherwise one "•" per byte.
std::string maskToken(std::string_view token);
// Outside text made plain and, when longer than `limit` bytes, cut to its first limit − 1
// bytes (whole characters only) and "…".
std::string paneCut(std::string_view text, int limit);
// `text` padded with blanks to `width` cells.
std::string padCells(std::string_view text, int width);
// Unix seconds as local "YYYY-MM-DD HH:MM".
std::string localMinute(std::int64_t unix_seconds);
// The first row of a list's visible window: all `n` rows when they fit in R = height − 20 (at
// least 8) rows, else R rows around `index`. `rows` receives how many show.
int windowStart(int n, int index, int height, int* rows);

}  // namespace kv::tui
