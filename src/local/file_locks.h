// Locks by file, so that two rewrites of one file by this process (a server's start and the
// web panel, say) never overlap. The server runtime owns the one its rewrites share.
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kv::local {

class FileLocks {
 public:
  // The lock of the file at `path`; every spelling of one file (a relative path, "..", a link
  // to it) gets the same lock while any holder keeps it.
  std::shared_ptr<std::mutex> For(const std::string& path);
  // Files with a lock held now (tests).
  std::size_t Size();

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

}  // namespace kv::local
