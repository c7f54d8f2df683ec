#include "platform/reveal.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/win.h"

namespace kv::platform {

Status RevealInFileBrowser(const std::string& path, bool select) {
  // Explorer takes the item as one argument of its own: "/select,<path>".
  std::wstring target = win::WidePath(path);
  std::wstring params = select ? L"/select," + win::QuoteArg(target) : win::QuoteArg(target);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = L"explorer.exe";
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return Fail(win::LastError("open the file browser"));
  return Ok();
}

}  // namespace kv::platform
