#include "platform/region.h"

#include "platform/windows/win.h"

namespace kv::platform {

// The "Geo" setting of the user's international settings: the region the user chose, which
// may differ from the locale's.
std::string UserRegionCode() {
  wchar_t buf[16];
  int n = ::GetUserDefaultGeoName(buf, 16);
  if (n <= 1) return "";
  return win::Narrow(std::wstring_view(buf, static_cast<size_t>(n - 1)));
}

std::vector<std::string> RegionLocales() {
  std::vector<std::string> out;
  wchar_t buf[LOCALE_NAME_MAX_LENGTH];
  if (int n = ::GetUserDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH); n > 1) {
    out.push_back(win::Narrow(std::wstring_view(buf, static_cast<size_t>(n - 1))));
  }
  return out;
}

}  // namespace kv::platform
