// The user's time zone.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kv::platform {

// The name of the local time zone as the system's time facilities give it ("CET", "UTC");
// never empty.
std::string LocalTimeZoneName();

// The broken-down local time of `t`, for strftime.
std::tm LocalTime(std::time_t t);
// How far the local time `local` (from LocalTime) is ahead of UTC, in seconds.
long UtcOffsetSeconds(const std::tm& local);

// A wall-clock reading in the local zone.
struct LocalClockTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 Sunday .. 6 Saturday
};

// The local wall clock at `unix_seconds`.
LocalClockTime ToLocalClock(std::int64_t unix_seconds);
// The instant the local zone calls that date and time, as the system's date constructor gives
// it: out-of-range fields carry over, a time inside a daylight-saving gap moves past it, and a
// time that occurs twice gives either instant.
std::int64_t FromLocalClock(int year, int month, int day, int hour, int minute, int second);

}  // namespace kv::platform
