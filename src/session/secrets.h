// Secrets kept in the preferences in protected form (encrypted for this user, base64).
#pragma once

#include <string>

#include "base/error.h"
#include "session/store.h"

namespace kv::session {

// An empty value stores the empty string; loads give "" on any failure.
Status SavePassword(const Store& store, const std::string& password);
std::string LoadPassword(const Store& store);
// LoadPassword that fails when the store cannot be read, which says nothing about the password.
Result<std::string> ReadPassword(const Store& store);
Status SaveFarwireToken(const Store& store, const std::string& token);
std::string LoadFarwireToken(const Store& store);
// The password of the MySQL account that the database manager logs in as.
Status SaveMySQLPassword(const Store& store, const std::string& password);
std::string LoadMySQLPassword(const Store& store);
// The scope is (web panel user's account id, server id); both must be at least 1.
Status SaveTebexSecret(const Store& store, long long a, long long b, const std::string& secret);
std::string LoadTebexSecret(const Store& store, long long a, long long b);

}  // namespace kv::session
