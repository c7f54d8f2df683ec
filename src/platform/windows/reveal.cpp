#include "platform/reveal.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>

#include "platform/windows/win.h"

namespace kv::platform {

Status RevealInFileBrowser(const std::string& path, bool select) {
  // Handed to Explorer as they are: it splits its command line by rules of its own, and takes
  // no "/" for a folder separator.
  std::string native = path;
  std::replace(native.begin(), native.end(), '/', '\\');
  std::wstring params = win::Widen(ExplorerArguments(native, select));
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
