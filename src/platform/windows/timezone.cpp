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

}  // namespace kv::platform
