// Through the standard library on every system: on Windows it only keeps a file writable, which is
// all that these rights mean there.
#include "platform/file_modes.h"

#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace kv::platform {

namespace fs = std::filesystem;

Status SetMode(const std::string& path, int mode) {
  std::error_code ec;
  fs::permissions(PathFromUTF8(path), static_cast<fs::perms>(mode & kPermissionBits),
                  fs::perm_options::replace, ec);
  if (ec) return Fail("chmod " + path + ": " + ec.message());
  return Ok();
}

Status MakeExecutable(const std::string& path) {
  std::error_code ec;
  fs::permissions(PathFromUTF8(path),
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  if (ec) return Fail("chmod +x " + path + ": " + ec.message());
  return Ok();
}

}  // namespace kv::platform
