// Where the tests find the Windows stand-in programs of this folder: built beside the test
// program.
#pragma once

#include <string>
#include <string_view>

#include "platform/folders.h"
#include "platform/paths.h"

namespace kv::testing {

inline std::string WindowsStandIn(std::string_view exe) {
  auto self = platform::ExecutablePath();
  return platform::UTF8Of(platform::PathFromUTF8(self ? *self : std::string()).parent_path() /
                          platform::PathFromUTF8(std::string(exe)));
}

}  // namespace kv::testing
