// Secrets kept in the preferences in protected form (encrypted for this user, base64).
#pragma once

#include <string>

#include "base/error.h"

namespace kv::session {

// An empty value stores the empty string; loads give "" on any failure.
Status SavePassword(const std::string& password);
std::string LoadPassword();
Status SaveFarwireToken(const std::string& token);
std::string LoadFarwireToken();
// The password of the MySQL account that the database manager logs in as.
Status SaveMySQLPassword(const std::string& password);
std::string LoadMySQLPassword();
// The scope is (web panel user's account id, server id); both must be at least 1.
Status SaveTebexSecret(long long a, long long b, const std::string& secret);
std::string LoadTebexSecret(long long a, long long b);

}  // namespace kv::session
