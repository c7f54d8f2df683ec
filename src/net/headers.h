// HTTP header fields, shared by the server and the client.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kv::net {

// Header names compare without regard to case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

}  // namespace kv::net
