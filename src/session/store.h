// The session and preference files that every process of the program shares.
// Every access holds an exclusive lock file beside the data file; writes replace the file
// atomically. Nothing is cached: each call reads the file afresh. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/error.h"

namespace kv::session {

// The signed-in account and this PC's device id (session.json).
struct State {
  std::string email;      // "email"; empty when signed out
  std::string token;      // "token"; the account API's bearer token
  std::string device_id;  // "device_id"; a v4 UUID made on first load

  bool operator==(const State&) const = default;

  // Writes the whole state as session.json.
  Status Save() const;
  // Writes this state only when the stored one still equals `expected`; saved=false otherwise.
  Result<bool> SaveIfUnchanged(const State& expected) const;
  // Signs out: empties email and token, keeps the device id, and saves.
  Status Clear();
};

// The configuration folder.
Result<std::string> Dir();
// Reads session.json, minting and storing a device id when there is none.
Result<State> Load();

// The stored value of `key` when present and not empty, else `def`. Fails only when prefs.json
// cannot be locked: a caller must not mistake a busy file for an unset preference.
Result<std::string> GetPref(const std::string& key, const std::string& def);
// GetPref parsed as a decimal integer of at least 1, else `def`.
Result<int> GetPrefInt(const std::string& key, int def);
// Merges `entries` into prefs.json. Keys must not be blank or hold NUL.
Status SetPrefs(const std::map<std::string, std::string>& entries);

// How long the lock files are waited for (10 s normally); tests shorten it.
void SetLockTimeout(std::chrono::milliseconds timeout);

}  // namespace kv::session
