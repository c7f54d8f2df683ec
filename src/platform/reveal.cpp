#include "platform/reveal.h"

namespace kv::platform {

std::string ExplorerArguments(const std::string& path, bool select) {
  std::string quoted = "\"" + path + "\"";
  return select ? "/select," + quoted : quoted;
}

}  // namespace kv::platform
