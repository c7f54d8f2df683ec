#include "platform/shared_library.h"

#include "platform/windows/win.h"

namespace kv::platform {

Result<void*> LibraryFunction(const char* library, const char* symbol) {
  // Only the system folder: a DLL planted beside the program or in the working folder is never
  // loaded.
  HMODULE m = ::LoadLibraryExW(win::Widen(library).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return Fail(win::LastError(std::string("load ") + library));
  FARPROC fn = ::GetProcAddress(m, symbol);
  if (fn == nullptr) return Fail(win::LastError(std::string(symbol) + " in " + library));
  return reinterpret_cast<void*>(fn);
}

}  // namespace kv::platform
