#include "platform/timezone.h"

#include <ctime>

namespace kv::platform {

LocalClockTime ToLocalClock(std::int64_t unix_seconds) {
  const std::tm tm = LocalTime(static_cast<std::time_t>(unix_seconds));
  return {.year = tm.tm_year + 1900,
          .month = tm.tm_mon + 1,
          .day = tm.tm_mday,
          .hour = tm.tm_hour,
          .minute = tm.tm_min,
          .second = tm.tm_sec,
          .weekday = tm.tm_wday};
}

std::int64_t FromLocalClock(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(::mktime(&tm));
}

}  // namespace kv::platform
