// Who asks and what they may do: one signed-in caller (a panel browser, or the host account
// itself at this PC's terminal) and its nine permission flags on one server. A gate answers
// with the caller's access or with the refusal the user sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "api/records.h"
#include "base/json.h"

namespace kv::host {

// One signed-in caller.
struct PanelSession {
  // Hex SHA-256 of the cookie value: the cookie is the secret, so only its digest is kept
  // (in memory and in the sessions file) and a cookie is looked up by its digest.
  std::string id;
  std::int64_t user_id = 0;  // a session without a positive id is invalid
  std::string email;
  bool is_owner = false;  // the host account's session; recomputed on every lookup
  std::string token;      // the account's own bearer token; never written to the file
  std::optional<api::User> profile;
  std::chrono::system_clock::time_point at{};  // sign-in
};

// What one session may do on one server.
struct PanelPerms {
  bool owner = false;
  bool power = false;
  bool command = false;
  bool files = false;
  bool schedules = false;
  bool plugins = false;
  bool database = false;
  bool users = false;
  bool backups = false;

  static PanelPerms All();
  bool Any() const;
  // The nine flags under their keys, in the order above.
  base::OrderedJson ToJson() const;
};

// What a passed gate hands its caller.
struct Access {
  PanelSession session;
  std::int64_t id = 0;
  PanelPerms perms;
};

// A gate's refusal: the HTTP status and the sentence for the user.
struct Refusal {
  int status = 0;
  std::string text;
};

using Gate = std::expected<Access, Refusal>;

}  // namespace kv::host
