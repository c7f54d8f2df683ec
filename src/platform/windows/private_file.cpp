#include "platform/private_file.h"

#include <windows.h>
#include <aclapi.h>

#include "platform/windows/win.h"

namespace kv::platform {

namespace {
// Whether the file's owner is the current user.
bool ownedByUser(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool same = false;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string user(size, '\0');
    if (::GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
      same = ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != 0;
    }
    ::CloseHandle(token);
  }
  ::LocalFree(sd);
  return same;
}
}  // namespace

Status AppendPrivate(const std::string& path, std::string_view bytes) {
  win::OwnerOnly owner;
  // A reparse point (a link planted under this name) is opened as itself, never followed.
  HANDLE h = ::CreateFileW(win::WidePath(path).c_str(), FILE_APPEND_DATA | READ_CONTROL,
                           FILE_SHARE_READ, owner.Attributes(), OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::LastError("open " + path));
  NativeHandle owned = win::Own(h);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return Fail(win::LastError("stat " + path));
  }
  if (::GetFileType(h) != FILE_TYPE_DISK ||
      (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      !ownedByUser(h)) {
    return Fail("open " + path + ": not a regular file of this user");
  }
  // One write: appends of several writers never interleave within it.
  DWORD put = 0;
  if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) ||
      put != bytes.size()) {
    return Fail(win::LastError("write " + path));
  }
  return Ok();
}

Status MakePrivate(const std::string& path) { return win::MakeOwnerOnly(path); }

}  // namespace kv::platform
