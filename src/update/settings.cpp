#include "update/settings.h"

#include <cstdlib>
#include <string_view>

#include "base/strings.h"

namespace kv::update {

namespace {

void override(std::string& field, const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return;
  std::string url(base::TrimSpace(v));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.empty()) field = url;
}

}  // namespace

Settings SettingsFromEnv() {
  Settings s;
  override(s.versions_url, "KESTROVA_VERSIONS_URL");
  override(s.download_url, "KESTROVA_DOWNLOAD_URL");
  override(s.download_page_url, "KESTROVA_DOWNLOAD_PAGE_URL");
  override(s.releases_api_url, "KESTROVA_RELEASES_API_URL");
  override(s.releases_url, "KESTROVA_RELEASES_URL");
#ifdef KV_TEST_SWITCHES
  if (const char* v = std::getenv("KV_TEST_UPDATE_HTTP"); v != nullptr) {
    s.allow_loopback_http = std::string_view(v) == "1";
  }
#endif
  return s;
}

}  // namespace kv::update
