#include "install/settings.h"

#include <mutex>
#include <utility>

namespace kv::install {

namespace {
std::mutex& settingsMu() {
  static std::mutex mu;
  return mu;
}
Settings& current() {
  static Settings s;
  return s;
}
}  // namespace

Settings GetSettings() {
  std::lock_guard lk(settingsMu());
  return current();
}

void SetSettings(Settings s) {
  std::lock_guard lk(settingsMu());
  current() = std::move(s);
}

}  // namespace kv::install
