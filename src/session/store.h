// The session and preference files that every process of the program shares.
// Every access holds an exclusive lock file beside the data file; writes replace the file
// atomically. Nothing is cached: each call reads the file afresh.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/error.h"

namespace kv::session {

// The signed-in account and this PC's device id (session.json).
struct State {
  std::string email;      // "email"; empty when signed out
  std::string token;      // "token"; the account API's bearer token
  std::string device_id;  // "device_id"; a v4 UUID made on first load

  bool operator==(const State&) const = default;
};

// The configuration folder.
Result<std::string> Dir();

// session.json and prefs.json of the configuration folder. One per process: the run mode
// makes it and hands it to everything that reads or writes the session or the preferences,
// so that the preference writers of the process queue on one mutex before the file lock.
// Thread-safe.
class Store {
 public:
  struct Options {
    // How long a lock file is waited for.
    std::chrono::milliseconds lock_timeout{10'000};
  };

  Store() : Store(Options{}) {}
  explicit Store(Options opts) : opts_(opts) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads session.json, minting and storing a device id when there is none. Like the
  // preferences, a session.json.lock whose wait has run out is tried once by every call until
  // it is taken again.
  Result<State> Load() const;
  // Writes the whole state as session.json.
  Status Save(const State& s) const;
  // Writes `next` only when the stored state still equals `expected`; saved=false otherwise.
  Result<bool> SaveIfUnchanged(const State& next, const State& expected) const;
  // Signs out: empties email and token, keeps the device id, and saves.
  Status Clear(State& s) const;

  // The stored value of `key` when present and not empty, else `def`. Fails only when
  // prefs.json cannot be locked: a caller must not mistake a busy file for an unset preference.
  // Once a wait for the file has run out, reads and writes try once until it is taken again.
  Result<std::string> GetPref(const std::string& key, const std::string& def) const;
  // GetPref parsed as a decimal integer of at least 1, else `def`.
  Result<int> GetPrefInt(const std::string& key, int def) const;
  // Merges `entries` into prefs.json. Keys must not be blank or hold NUL.
  Status SetPrefs(const std::map<std::string, std::string>& entries) const;

 private:
  const Options opts_;
  mutable std::mutex prefs_mu_;  // taken before prefs.json.lock, released after it
  // prefs.json.lock, session.json.lock was held elsewhere past a whole wait, and not taken
  // since.
  mutable std::atomic<bool> prefs_held_out_{false};
  mutable std::atomic<bool> session_held_out_{false};
};

// The store as the objects of a run mode hold it: never null, and with no default, so that each
// is handed the run mode's one store and none makes a store of its own on the side.
class SharedStore {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): handed on where a shared_ptr stands
  SharedStore(std::shared_ptr<Store> store) : store_(std::move(store)) {
    if (!store_) throw std::invalid_argument("session store missing");
  }
  Store* operator->() const { return store_.get(); }
  Store& operator*() const { return *store_; }
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator const std::shared_ptr<Store>&() const { return store_; }
  const std::shared_ptr<Store>& get() const { return store_; }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace kv::session
