#include "local/file_locks.h"

#include <filesystem>

namespace kv::local {

std::shared_ptr<std::mutex> FileLocks::For(const std::string& path) {
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(path, ec).string();
  if (ec) key = path;
  std::lock_guard lk(mu_);
  // Locks nobody holds any more go, so the map stays as small as the files in use.
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& w = locks_[key];
  auto s = w.lock();
  if (!s) {
    s = std::make_shared<std::mutex>();
    w = s;
  }
  return s;
}

std::size_t FileLocks::Size() {
  std::lock_guard lk(mu_);
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  return locks_.size();
}

}  // namespace kv::local
