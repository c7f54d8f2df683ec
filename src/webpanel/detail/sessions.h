// The panel's signed-in browsers.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"
#include "net/http_server.h"

namespace kv::webpanel::detail {

// The signed-in browsers, in memory under the digest of their cookie and in
// webpanel_sessions.json in the configuration folder, so that browsers stay signed in across
// restarts. Thread-safe; file reads and writes are serialised and never hold the map's lock.
class SessionStore {
 public:
  explicit SessionStore(host::Host& host);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The request's session (a copy), with its owner flag worked out now. In the daemon the
  // host's session file is followed first; a failure there means no session.
  std::optional<host::PanelSession> Resolve(const net::Request& req);
  // The session kept under `key` exists and has not expired.
  bool Alive(const std::string& key);
  // Keeps a new session, drops the one of `previous_cookie` (the same browser's), and writes
  // the file.
  void Add(const host::PanelSession& s, std::string_view previous_cookie);
  // Drops the session of a cookie and writes the file.
  void Remove(std::string_view cookie);
  // Reads the file; rows that cannot be used are skipped, a file that does not decode loads
  // nothing.
  void Load();

  // Sessions are kept under the digest of their cookie, never under the cookie itself.
  static std::string KeyOf(std::string_view cookie);

 private:
  std::string path() const;
  void save();

  host::Host& host_;
  std::mutex storage_mu_;                               // the file; taken before mu_
  std::mutex mu_;                                       // guards sessions_
  std::map<std::string, host::PanelSession> sessions_;  // by PanelSession::id
};

}  // namespace kv::webpanel::detail
