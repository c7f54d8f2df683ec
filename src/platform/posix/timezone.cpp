#include "platform/timezone.h"

#include <ctime>

namespace kv::platform {

std::string LocalTimeZoneName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char zone[64] = {0};
  if (::localtime_r(&now, &local) == nullptr ||
      std::strftime(zone, sizeof(zone), "%Z", &local) == 0) {
    return "UTC";
  }
  return zone;
}

}  // namespace kv::platform

namespace kv::platform {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) ::gmtime_r(&t, &tm);
  return tm;
}

long UtcOffsetSeconds(const std::tm& local) { return local.tm_gmtoff; }

}  // namespace kv::platform
