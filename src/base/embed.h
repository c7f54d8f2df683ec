// Files compiled into the program (see kv_embed in CMakeLists.txt).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kv::base {

class EmbeddedFS {
 public:
  explicit EmbeddedFS(std::initializer_list<std::pair<const std::string, std::string_view>> files)
      : files_(files) {}
  // The bytes of `path` (relative, '/'-separated), or nothing.
  std::optional<std::string_view> Read(std::string_view path) const {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  const std::map<std::string, std::string_view>& Files() const { return files_; }

 private:
  std::map<std::string, std::string_view> files_;
};

}  // namespace kv::base
