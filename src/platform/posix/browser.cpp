#include "platform/browser.h"

#include "platform/detach.h"
#include "platform/spawn.h"

namespace kv::platform {

Status OpenInBrowser(const std::string& url) {
  if (!IsWebAddress(url)) return Fail("not a web address (http or https): " + url);
  std::string opener = LookPath("xdg-open");
  if (opener.empty()) return Fail("xdg-open not found: no browser can be opened here");
  // Detached, so that the browser it may start neither dies with us nor writes on our screen.
  return StartDetached(Command{.program = opener, .args = {url}}, "/dev/null");
}

}  // namespace kv::platform
