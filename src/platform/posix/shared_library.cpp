#include "platform/shared_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace kv::platform {

Result<void*> LibraryFunction(const char* library, const char* symbol) {
  static std::mutex mu;
  static std::map<std::string, void*, std::less<>> opened;
  std::lock_guard lock(mu);
  auto it = opened.find(library);
  if (it == opened.end()) {
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return Fail(Error(::dlerror()));
    it = opened.emplace(library, handle).first;
  }
  ::dlerror();
  void* fn = ::dlsym(it->second, symbol);
  if (!fn) {
    const char* why = ::dlerror();
    return Fail(Error(why ? why : std::string(library) + ": no symbol " + symbol));
  }
  return fn;
}

}  // namespace kv::platform
