// The panel's signed-in browsers and the brake on guessed passwords.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "net/http_server.h"

namespace kv::webpanel::detail {

// The signed-in browsers, in memory under the digest of their cookie and in
// webpanel_sessions.json in the configuration folder, so that browsers stay signed in across
// restarts. Each account keeps at most kMaxPerAccount sessions: a further sign-in ends its
// oldest one. Thread-safe; file reads and writes are serialised and never hold the map's lock.
class SessionStore {
 public:
  static constexpr std::size_t kMaxPerAccount = 10;

  explicit SessionStore(host::Host& host);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The request's session (a copy), with its owner flag worked out now. In the daemon the
  // host's session file is followed first; a failure there means no session.
  std::optional<host::PanelSession> Resolve(const Context& ctx, const net::Request& req);
  // The session kept under `key` exists and has not expired.
  bool Alive(const std::string& key);
  // Keeps a new session, drops the one of `previous_cookie` (the same browser's) and the
  // account's oldest beyond the cap, and writes the file.
  void Add(const host::PanelSession& s, std::string_view previous_cookie);
  // Drops the session of a cookie and writes the file.
  void Remove(std::string_view cookie);
  // Reads the file; rows that cannot be used are skipped, a file that does not decode loads
  // nothing.
  void Load();

  // Sessions are kept under the digest of their cookie, never under the cookie itself.
  static std::string KeyOf(std::string_view cookie);

  // Told the key of every session that ends (signed out, replaced by the same browser's next
  // sign-in, dropped by its account's cap, found expired), outside the store's locks. Set once,
  // before the panel serves.
  void OnEnded(std::function<void(const std::string& key)> fn) { on_ended_ = std::move(fn); }

 private:
  std::string path() const;
  void save();
  // Drops the oldest sessions of `user_id` beyond the cap, adding their keys to `ended`. Under
  // mu_.
  void capLocked(std::int64_t user_id, std::vector<std::string>& ended);
  void ended(const std::vector<std::string>& keys);

  host::Host& host_;
  std::function<void(const std::string&)> on_ended_;
  std::mutex storage_mu_;                               // the file; taken before mu_
  std::mutex mu_;                                       // guards sessions_
  std::map<std::string, host::PanelSession> sessions_;  // by PanelSession::id
};

// Failed sign-ins per client: at most kMaxFailures within kWindow, after which the client waits
// until its oldest failure has left the window. An attempt counts from its start, so parallel
// guesses cannot slip past the count; a successful one is forgiven. A client is its address,
// an IPv6 client its /64 network. At most kMaxClients are remembered; past that the one with
// the fewest failures is forgotten. Thread-safe.
class LoginLimiter {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr int kMaxFailures = 10;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::size_t kMaxClients = 4096;

  struct Admission {
    bool admitted = false;
    std::chrono::seconds retry_after{0};  // when refused
    Clock::time_point stamp{};            // when admitted: for Forgive
  };
  // Counts an attempt of `remote_ip`, or refuses it.
  Admission Admit(const std::string& remote_ip, Clock::time_point now);
  // The attempt admitted at `stamp` succeeded: it no longer counts.
  void Forgive(const std::string& remote_ip, Clock::time_point stamp);
  // Clients with attempts remembered.
  std::size_t Clients();

  // The key a client address counts under.
  static std::string ClientKey(const std::string& remote_ip);

  // Tunnel visitors all come from one address, so they are counted per account typed, apart
  // from this PC's browsers, and never locked out for the window: after kMaxFailures within
  // it, each attempt on that account waits for the one before by a delay that starts at one
  // second and doubles with every further failure, up to kMaxVisitorDelay. So guessing stays
  // slow, and the owner's right password gets in within that delay however many wrong ones a
  // visitor sent.
  static constexpr std::chrono::seconds kMaxVisitorDelay{15};
  Admission AdmitVisitor(const std::string& account, Clock::time_point now);
  void ForgiveVisitor(const std::string& account, Clock::time_point stamp);

 private:
  void pruneLocked(Clock::time_point now);
  Admission admitKey(const std::string& key, Clock::time_point now, bool visitor);
  void forgiveKey(const std::string& key, Clock::time_point stamp);

  std::mutex mu_;
  std::map<std::string, std::deque<Clock::time_point>> attempts_;  // oldest first
};

}  // namespace kv::webpanel::detail
