#include "platform/browser.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/win.h"

namespace kv::platform {

Status OpenInBrowser(const std::string& url) {
  if (!IsWebAddress(url)) return Fail("not a web address (http or https): " + url);
  // The shell's handler for http(s) is the user's browser; the address is checked above, so
  // the shell can only take it as a web address.
  std::wstring w = win::Widen(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = w.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return Fail(win::LastError("open the browser"));
  return Ok();
}

}  // namespace kv::platform
