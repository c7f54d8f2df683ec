#include "session/secrets.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "platform/dataprotect.h"
#include "session/store.h"

namespace kv::session {

namespace {

Status saveSecret(const std::string& key, const std::string& secret) {
  std::string value;
  if (!secret.empty()) {
    auto blob = platform::ProtectData(secret);
    if (!blob) return Fail(blob.error());
    value = base::Base64Encode(*blob);
  }
  return SetPrefs({{key, value}});
}

std::string loadSecret(const std::string& key) {
  auto stored = GetPref(key, "").value_or("");
  if (stored.empty()) return "";
  auto blob = base::Base64Decode(stored);
  if (!blob || blob->empty()) return "";
  auto plain = platform::UnprotectData(*blob);
  return plain ? *plain : "";
}

std::string tebexKey(long long a, long long b) { return fmt::format("tebex_secret_{}_{}", a, b); }

}  // namespace

Status SavePassword(const std::string& password) { return saveSecret("auth_secret", password); }
std::string LoadPassword() { return loadSecret("auth_secret"); }
Status SaveFarwireToken(const std::string& token) {
  return saveSecret("farwire_service_token", token);
}
std::string LoadFarwireToken() { return loadSecret("farwire_service_token"); }
Status SaveMySQLPassword(const std::string& password) {
  return saveSecret("mysql_manager_password", password);
}
std::string LoadMySQLPassword() { return loadSecret("mysql_manager_password"); }

Status SaveTebexSecret(long long a, long long b, const std::string& secret) {
  if (a < 1 || b < 1) return Fail("invalid Tebex credential scope");
  return saveSecret(tebexKey(a, b), secret);
}

std::string LoadTebexSecret(long long a, long long b) {
  if (a < 1 || b < 1) return "";
  return loadSecret(tebexKey(a, b));
}

}  // namespace kv::session
