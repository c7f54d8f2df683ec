#include "platform/timezone.h"

#include <ctime>

#include "platform/windows/win.h"

namespace kv::platform {

std::string LocalTimeZoneName() {
  DYNAMIC_TIME_ZONE_INFORMATION tz{};
  DWORD r = ::GetDynamicTimeZoneInformation(&tz);
  if (r == TIME_ZONE_ID_INVALID) return "UTC";
  const wchar_t* name = r == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightName : tz.StandardName;
  std::string out = win::Narrow(name);
  return out.empty() ? "UTC" : out;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  if (::localtime_s(&tm, &t) != 0) ::gmtime_s(&tm, &t);
  return tm;
}

// The C runtime's tm has no offset field: the local reading taken as UTC, less the moment.
long UtcOffsetSeconds(const std::tm& local) {
  std::tm as_local = local, as_utc = local;
  std::time_t moment = ::mktime(&as_local);
  std::time_t shifted = ::_mkgmtime(&as_utc);
  if (moment == -1 || shifted == -1) return 0;
  return static_cast<long>(shifted - moment);
}

LocalClockTime ToLocalClock(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (::localtime_s(&tm, &t) != 0) ::gmtime_s(&tm, &t);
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
