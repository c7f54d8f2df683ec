#include "session/secrets.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "platform/dataprotect.h"

namespace kv::session {

namespace {

Status saveSecret(const Store& store, const std::string& key, const std::string& secret) {
  std::string value;
  if (!secret.empty()) {
    auto blob = platform::ProtectData(secret);
    if (!blob) return Fail(blob.error());
    value = base::Base64Encode(*blob);
  }
  return store.SetPrefs({{key, value}});
}

// "" for a secret that is not stored or does not decode; an error only when the store is busy.
Result<std::string> readSecret(const Store& store, const std::string& key) {
  auto stored = store.GetPref(key, "");
  if (!stored) return Fail(stored.error());
  if (stored->empty()) return std::string();
  auto blob = base::Base64Decode(*stored);
  if (!blob || blob->empty()) return std::string();
  auto plain = platform::UnprotectData(*blob);
  return plain ? *plain : std::string();
}

std::string loadSecret(const Store& store, const std::string& key) {
  return readSecret(store, key).value_or("");
}

std::string tebexKey(long long a, long long b) { return fmt::format("tebex_secret_{}_{}", a, b); }

}  // namespace

Status SavePassword(const Store& store, const std::string& password) {
  return saveSecret(store, "auth_secret", password);
}
std::string LoadPassword(const Store& store) { return loadSecret(store, "auth_secret"); }
Result<std::string> ReadPassword(const Store& store) { return readSecret(store, "auth_secret"); }
Status SaveFarwireToken(const Store& store, const std::string& token) {
  return saveSecret(store, "farwire_service_token", token);
}
std::string LoadFarwireToken(const Store& store) {
  return loadSecret(store, "farwire_service_token");
}
Status SaveMySQLPassword(const Store& store, const std::string& password) {
  return saveSecret(store, "mysql_manager_password", password);
}
std::string LoadMySQLPassword(const Store& store) {
  return loadSecret(store, "mysql_manager_password");
}

Status SaveTebexSecret(const Store& store, long long a, long long b, const std::string& secret) {
  if (a < 1 || b < 1) return Fail("invalid Tebex credential scope");
  return saveSecret(store, tebexKey(a, b), secret);
}

std::string LoadTebexSecret(const Store& store, long long a, long long b) {
  if (a < 1 || b < 1) return "";
  return loadSecret(store, tebexKey(a, b));
}

}  // namespace kv::session
