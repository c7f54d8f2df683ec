// When a schedule of the account is due: its time texts, clock and weekdays, the latest due
// occurrence after its baseline, and the next occurrence written back after a run. Pure
// functions: the current time is an argument, and every local time is in this PC's zone.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/records.h"

namespace kv::automation {

using TimePoint = std::chrono::system_clock::time_point;

// The smallest interval of an interval schedule, in minutes.
inline constexpr long long kMinIntervalMinutes = 2;
// Longer intervals (over a century) are never due: the clock could not count them.
inline constexpr long long kMaxIntervalMinutes = 100LL * 366 * 24 * 60;

// A schedule time text: RFC 3339 with or without a fraction (its own zone), or the local wall
// clock as "YYYY-MM-DD hh:mm:ss", "YYYY-MM-DDThh:mm:ss", "YYYY-MM-DDThh:mm" or
// "YYYY-MM-DD hh:mm". Blank text is no time.
std::optional<TimePoint> ParseScheduleTime(std::string_view text);
// "YYYY-MM-DD hh:mm:ss" in the local zone, for a time the user reads or types.
std::string FormatScheduleTime(TimePoint t);
// RFC 3339 in the local zone with its offset ("2026-10-25T02:30:00+02:00"), as the runner
// writes last and next runs: a wall clock alone names two instants in the hour repeated when
// daylight saving ends.
std::string FormatScheduleInstant(TimePoint t);

struct Clock {
  int hour = 0;
  int minute = 0;
};
// "H:MM" or "HH:MM"; pieces after the second colon are ignored.
std::optional<Clock> ParseClock(std::string_view text);
// Comma-separated day numbers, 1 Monday .. 7 Sunday; anything else is ignored.
std::set<int> WeeklyDays(std::string_view text);

// That local date and time; a time inside a daylight-saving gap moves on minute by minute to
// the first one the clock shows (02:30 on the night of 02:00 -> 03:00 becomes 03:00).
TimePoint LocalWallClock(int year, int month, int day, int hour, int minute);

// The latest due time of the schedule that is not after `now` and lies after its baseline (its
// last run, else its creation).
std::optional<TimePoint> ScheduleOccurrence(TimePoint now, const api::Schedule& s);
// The first time after `now` at which the schedule is next due; none for a one-off schedule.
std::optional<TimePoint> NextScheduleOccurrence(TimePoint now, const api::Schedule& s);

}  // namespace kv::automation
