#pragma once

#include <string>

#include "base/error.h"

namespace kv::testing {

// "" for a success, else the error's text: an assertion on it shows why a call failed.
inline std::string ErrorOf(const Status& st) { return st ? "" : st.error().What(); }

}  // namespace kv::testing
