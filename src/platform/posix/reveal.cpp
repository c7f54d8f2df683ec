#include "platform/reveal.h"

#include "platform/detach.h"
#include "platform/spawn.h"

namespace kv::platform {

Status RevealInFileBrowser(const std::string& path, bool select) {
  std::string opener = LookPath("xdg-open");
  if (opener.empty()) return Fail("xdg-open not found: no file browser can be opened here");
  // The generic opener cannot select an item, so a file shows its folder.
  std::string target = path;
  if (select) {
    auto slash = target.find_last_of('/');
    target = slash == 0 ? "/" : target.substr(0, slash);
  }
  return StartDetached(Command{.program = opener, .args = {target}}, "/dev/null");
}

}  // namespace kv::platform
