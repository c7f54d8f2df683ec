// The system a server runs on: the catalogue holds what differs between them.
#pragma once

namespace kv::games {

enum class System { kWindows, kLinux };

// The system this build runs on.
constexpr System ThisSystem() {
#ifdef _WIN32
  return System::kWindows;
#else
  return System::kLinux;
#endif
}

// "Windows" or "Linux", for sentences.
constexpr const char* SystemName(System system) {
  return system == System::kWindows ? "Windows" : "Linux";
}

}  // namespace kv::games
