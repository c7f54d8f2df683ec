// Shared pieces of the Windows implementations: UTF-8 <-> UTF-16, errors from GetLastError,
// and the HANDLE inside a NativeHandle.
#pragma once

#include <windows.h>

// Names of the platform layer that windows.h takes for its own A/W macros.
#undef CopyFile

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/native_handle.h"

namespace kv::platform::win {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// "<context>: <system message>", of kind ErrNotFound, ErrExists or ErrLockViolation where the
// code says so.
Error FromCode(std::string_view context, DWORD code);
inline Error LastError(std::string_view context) { return FromCode(context, ::GetLastError()); }

inline HANDLE HandleOf(const NativeHandle& h) { return reinterpret_cast<HANDLE>(h.Get()); }
inline NativeHandle Own(HANDLE h) {
  return NativeHandle(h == nullptr ? NativeHandle::kInvalid : reinterpret_cast<NativeHandle::Raw>(h));
}

// A path for the wide API calls: "/" made "\", and the long-path prefix for absolute paths
// longer than MAX_PATH.
std::wstring WidePath(std::string_view path);

// The path of the UTF-8 text `path`. std::filesystem reads a narrow string in the C library's
// code page on Windows (and writes UTF-8 back): a name beyond ASCII would change on the way.
inline std::filesystem::path PathOf(std::string_view path) { return std::filesystem::path(Widen(path)); }

// An environment variable, "" when unset.
std::string Env(const wchar_t* name);

// Quotes one argument the way CommandLineToArgvW and the C runtime split command lines.
std::wstring QuoteArg(std::wstring_view arg);

// Process creation time in 100 ns units since 1601; 0 when it cannot be read.
std::uint64_t ProcessCreationTime(DWORD pid);

}  // namespace kv::platform::win

namespace kv::platform::win {

// A security descriptor whose access list grants the current user alone full access,
// inherited by what is created inside a folder that has it; not inherited from the parent.
class OwnerOnly {
 public:
  OwnerOnly();
  bool Valid() const { return valid_; }
  // For CreateFileW / CreateDirectoryW; nullptr when the descriptor could not be made.
  SECURITY_ATTRIBUTES* Attributes(bool inheritable_handle = false);
  PACL Acl() { return reinterpret_cast<PACL>(acl_.data()); }

 private:
  std::string sid_, acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  bool valid_ = false;
};

// Replaces the access list of an existing file or folder with the owner-only one.
Status MakeOwnerOnly(const std::string& path);

// Whether `mode` (POSIX permission bits, as callers pass them) leaves out everyone but the
// owner: then Windows gets an owner-only access list.
inline bool OwnerOnlyMode(int mode) { return (mode & 077) == 0; }

}  // namespace kv::platform::win
