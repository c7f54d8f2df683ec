#include "tunnel/nethernet/descriptors.h"

namespace kv::tunnel::nethernet {

std::optional<long> FreeDescriptors() {
  auto open = platform::OpenDescriptors();
  if (!open) return std::nullopt;
  return static_cast<long>(platform::DescriptorLimit()) - *open;
}

}  // namespace kv::tunnel::nethernet
