// Secrets through DPAPI: only this user, on this machine, can read them back.
#include "platform/dataprotect.h"

#include <windows.h>
#include <dpapi.h>

#include "platform/windows/win.h"

namespace kv::platform {

namespace {
// Set apart from any other program's blobs that use DPAPI for this user.
constexpr char kEntropy[] = "kestrova data protection";

DATA_BLOB blob(std::string_view s) {
  return {static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}
}  // namespace

Result<std::string> ProtectData(std::string_view plain) {
  DATA_BLOB in = blob(plain), entropy = blob(kEntropy), out{};
  if (!::CryptProtectData(&in, L"kestrova", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return Fail(win::LastError("protect data"));
  }
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return result;
}

Result<std::string> UnprotectData(std::string_view data) {
  DATA_BLOB in = blob(data), entropy = blob(kEntropy), out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    return Fail(win::LastError("unprotect data"));
  }
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return result;
}

}  // namespace kv::platform
