#include "platform/windows/win.h"

#include "platform/files.h"

namespace kv::platform::win {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

Error FromCode(std::string_view context, DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg = n > 0 ? Narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf != nullptr) ::LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) {
    msg.pop_back();
  }
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += msg;
  const ErrorKind* kind = nullptr;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      kind = &ErrNotFound;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      kind = &ErrExists;
      break;
    case ERROR_LOCK_VIOLATION:
      kind = &ErrLockViolation;
      break;
    default:
      break;
  }
  return Error(std::move(text), kind);
}

std::wstring WidePath(std::string_view path) {
  std::wstring w = Widen(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  bool absolute = w.size() >= 3 && w[1] == L':' && w[2] == L'\\';
  if (absolute && w.size() >= MAX_PATH) w = L"\\\\?\\" + w;
  return w;
}

std::string Env(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return Narrow(v);
}

std::wstring QuoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::uint64_t ProcessCreationTime(DWORD pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  std::uint64_t out = 0;
  if (::GetProcessTimes(h, &created, &exited, &kernel, &user)) {
    out = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  }
  ::CloseHandle(h);
  return out;
}

}  // namespace kv::platform::win

#include <windows.h>
#include <aclapi.h>

namespace kv::platform::win {

OwnerOnly::OwnerOnly() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  bool ok = ::GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
  ::CloseHandle(token);
  if (!ok) return;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  sid_.assign(static_cast<const char*>(sid), ::GetLengthSid(sid));
  DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
  acl_.assign(acl_size, '\0');
  if (!::InitializeAcl(Acl(), acl_size, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(Acl(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               GENERIC_ALL, sid_.data()) ||
      !::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd_, TRUE, Acl(), FALSE) ||
      !::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return;
  }
  valid_ = true;
}

SECURITY_ATTRIBUTES* OwnerOnly::Attributes(bool inheritable_handle) {
  if (!valid_) return nullptr;
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = &sd_;
  sa_.bInheritHandle = inheritable_handle ? TRUE : FALSE;
  return &sa_;
}

Status MakeOwnerOnly(const std::string& path) {
  OwnerOnly owner;
  if (!owner.Valid()) return Fail(LastError("owner-only access list"));
  std::wstring w = WidePath(path);
  DWORD rc = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, owner.Acl(), nullptr);
  if (rc != ERROR_SUCCESS) return Fail(FromCode("access list of " + path, rc));
  return Ok();
}

}  // namespace kv::platform::win
