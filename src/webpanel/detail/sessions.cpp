// The panel's signed-in browsers and the brake on guessed passwords.
#include "webpanel/detail/sessions.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/crypto.h"
#include "base/ip_address.h"
#include "base/strings.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "webpanel/detail/panel.h"
#include "webpanel/service.h"

namespace kv::webpanel::detail {

namespace {

bool isSessionKey(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

SessionStore::SessionStore(host::Host& host) : host_(host) {}

std::string SessionStore::KeyOf(std::string_view cookie) {
  return base::HexLower(base::Sha256(cookie));
}

std::optional<host::PanelSession> SessionStore::Resolve(const Context& ctx,
                                                        const net::Request& req) {
  if (host_.SyncsHostSession() && !host_.SyncHostSession()) return std::nullopt;
  std::string cookie = cookieValue(req, kSessionCookie);
  if (cookie.empty()) return std::nullopt;
  std::string key = KeyOf(cookie);
  auto t = host_.Now();
  host::PanelSession copy;
  {
    std::unique_lock lk(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    if (it->second.user_id <= 0 || !panelSessionAlive(it->second.at, t)) {
      sessions_.erase(it);
      lk.unlock();
      ended({key});
      return std::nullopt;
    }
    copy = it->second;
  }
  copy.is_owner = host_.HostAccountID(ctx) == copy.user_id;
  return copy;
}

bool SessionStore::Alive(const std::string& key) {
  auto t = host_.Now();
  std::lock_guard lk(mu_);
  auto s = sessions_.find(key);
  return s != sessions_.end() && s->second.user_id > 0 && panelSessionAlive(s->second.at, t);
}

void SessionStore::Add(const host::PanelSession& s, std::string_view previous_cookie) {
  std::vector<std::string> gone;
  {
    std::lock_guard lk(mu_);
    if (!previous_cookie.empty()) {
      std::string previous = KeyOf(previous_cookie);
      if (previous != s.id && sessions_.erase(previous) > 0) gone.push_back(previous);
    }
    sessions_[s.id] = s;
    capLocked(s.user_id, gone);
  }
  ended(gone);
  save();
}

void SessionStore::ended(const std::vector<std::string>& keys) {
  if (!on_ended_) return;
  for (const auto& key : keys) on_ended_(key);
}

void SessionStore::capLocked(std::int64_t user_id, std::vector<std::string>& ended) {
  // Without a cap every sign-in would grow the file that each sign-in rewrites whole.
  for (;;) {
    std::size_t count = 0;
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.user_id != user_id) continue;
      ++count;
      if (oldest == sessions_.end() || it->second.at < oldest->second.at) oldest = it;
    }
    if (count <= kMaxPerAccount) return;
    ended.push_back(oldest->first);
    sessions_.erase(oldest);
  }
}

void SessionStore::Remove(std::string_view cookie) {
  std::string key = KeyOf(cookie);
  bool was = false;
  {
    std::lock_guard lk(mu_);
    was = sessions_.erase(key) > 0;
  }
  if (was) ended({key});
  save();
}

std::string SessionStore::path() const {
  auto dir = platform::ConfigDir();
  std::filesystem::path folder;
  if (dir) {
    folder = *dir;
  } else {
    std::error_code ec;
    folder = std::filesystem::temp_directory_path(ec) / "kestrova";
  }
  return (folder / "webpanel_sessions.json").string();
}

void SessionStore::Load() {
  std::lock_guard storage(storage_mu_);
  std::string file = path();
  // A file that cannot be made private is not read at all.
  if (!platform::MakePrivate(file)) return;
  auto text = platform::ReadFile(file);
  if (!text) return;
  auto rows = base::ParseJson(*text);
  if (!rows || !rows->is_array()) return;

  std::vector<host::PanelSession> loaded;
  try {
    for (const auto& row : *rows) {
      if (!row.is_object()) return;
      auto field = [&](const char* key) -> const base::Json* {
        auto it = row.find(key);
        return it == row.end() || it->is_null() ? nullptr : &*it;
      };
      host::PanelSession s;
      if (auto v = field("id")) s.id = v->get<std::string>();
      if (auto v = field("userId")) s.user_id = v->get<std::int64_t>();
      if (auto v = field("email")) s.email = v->get<std::string>();
      if (auto v = field("isOwner")) s.is_owner = v->get<bool>();
      if (auto v = field("at")) {
        auto t = parseTime(v->get<std::string>());
        if (!t) return;
        s.at = *t;
      }
      if (auto v = field("profile")) {
        if (!v->is_object()) return;
        api::User u;
        u.email = s.email;
        if (auto it = v->find("username"); it != v->end() && !it->is_null()) {
          u.username = it->get<std::string>();
        }
        if (auto it = v->find("avatar"); it != v->end() && !it->is_null()) {
          u.avatar = it->get<std::string>();
        }
        if (auto it = v->find("avatar_border"); it != v->end() && !it->is_null()) {
          api::AvatarBorder border;
          if (!api::FromJson(*it, border)) return;
          u.avatar_border = border;
        }
        s.profile = u;
      }
      loaded.push_back(std::move(s));
    }
  } catch (const base::Json::exception&) {
    return;  // a value of the wrong kind: the file as a whole is unusable
  }

  auto cutoff = host_.Now() - kSessionLifetime;
  std::vector<std::string> gone;
  {
    std::lock_guard lk(mu_);
    std::set<std::int64_t> accounts;
    for (auto& s : loaded) {
      // Rows of an older build carry the cookie itself; they are no longer honoured.
      if (!isSessionKey(s.id) || s.user_id <= 0 || s.at < cutoff) continue;
      accounts.insert(s.user_id);
      sessions_[s.id] = std::move(s);
    }
    for (std::int64_t account : accounts) capLocked(account, gone);
  }
  ended(gone);
}

void SessionStore::save() {
  std::lock_guard storage(storage_mu_);
  base::OrderedJson rows = base::OrderedJson::array();
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, s] : sessions_) {
      base::OrderedJson row = {
          {"id", s.id}, {"userId", s.user_id}, {"email", s.email}, {"isOwner", s.is_owner}};
      if (s.profile) {
        base::OrderedJson p = base::OrderedJson::object();
        if (!s.profile->username.empty()) p["username"] = s.profile->username;
        p["avatar"] =
            s.profile->avatar ? base::OrderedJson(*s.profile->avatar) : base::OrderedJson(nullptr);
        p["avatar_border"] = s.profile->avatar_border ? api::ToJson(*s.profile->avatar_border)
                                                      : base::OrderedJson(nullptr);
        row["profile"] = std::move(p);
      }
      row["at"] = formatTime(s.at);
      rows.push_back(std::move(row));
    }
  }
  std::string file = path();
  std::string folder = platform::PathFromUTF8(file).parent_path().string();
  if (!platform::MkdirAll(folder, platform::kPrivateDirMode)) return;
  (void)platform::AtomicWrite(
      file, base::DumpJson(rows) + "\n",
      {.mode = platform::kPrivateFileMode, .temp_pattern = ".webpanel-sessions-*"});
}

// --- Failed sign-ins ---

std::string LoginLimiter::ClientKey(const std::string& remote_ip) {
  auto parsed = base::IPAddress::Parse(remote_ip);
  if (!parsed) return remote_ip;
  auto address = parsed->Unmapped();
  if (address.IsV4()) return address.ToString();
  // One machine usually holds a whole /64: counting single addresses would count nothing.
  return address.V6Prefix(64).ToString() + "/64";
}

void LoginLimiter::pruneLocked(Clock::time_point now) {
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    // A stamp ahead of now is of a clock set back since: it says nothing any more.
    std::erase_if(it->second, [&](Clock::time_point t) { return t + kWindow <= now || t > now; });
    it = it->second.empty() ? attempts_.erase(it) : std::next(it);
  }
}

LoginLimiter::Admission LoginLimiter::Admit(const std::string& remote_ip, Clock::time_point now) {
  return admitKey(ClientKey(remote_ip), now, false);
}

LoginLimiter::Admission LoginLimiter::AdmitVisitor(const std::string& account,
                                                   Clock::time_point now) {
  // A key no address can take: addresses have no blank.
  return admitKey("tunnel visitor " + base::ToLower(base::TrimSpace(account)), now, true);
}

void LoginLimiter::ForgiveVisitor(const std::string& account, Clock::time_point stamp) {
  forgiveKey("tunnel visitor " + base::ToLower(base::TrimSpace(account)), stamp);
}

LoginLimiter::Admission LoginLimiter::admitKey(const std::string& key, Clock::time_point now,
                                               bool visitor) {
  std::lock_guard lk(mu_);
  auto it = attempts_.find(key);
  if (it != attempts_.end()) {
    std::erase_if(it->second, [&](Clock::time_point t) { return t + kWindow <= now || t > now; });
    const auto count = it->second.size();
    if (visitor && count >= static_cast<std::size_t>(kMaxFailures)) {
      auto over = std::min<std::size_t>(count - kMaxFailures, 8);
      auto delay = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << over),
                                                  kMaxVisitorDelay);
      if (now < it->second.back() + delay) {
        auto wait = std::chrono::ceil<std::chrono::seconds>(it->second.back() + delay - now);
        return {.retry_after = std::max(wait, std::chrono::seconds(1))};
      }
    } else if (count >= static_cast<std::size_t>(kMaxFailures)) {
      auto wait = std::chrono::ceil<std::chrono::seconds>(it->second.front() + kWindow - now);
      return {.retry_after = std::max(wait, std::chrono::seconds(1))};
    }
  } else {
    if (attempts_.size() >= kMaxClients) pruneLocked(now);
    if (attempts_.size() >= kMaxClients) {
      // Still full: the client with the fewest failures is forgotten, the stalest of those.
      // Fewest first, or a spray of new names or addresses would wipe the count of one that
      // is being held back, and with it the brake on guessing its password.
      auto fewest =
          std::min_element(attempts_.begin(), attempts_.end(), [](const auto& a, const auto& b) {
            if (a.second.size() != b.second.size()) {
              return a.second.size() < b.second.size();
            }
            return a.second.back() < b.second.back();
          });
      attempts_.erase(fewest);
    }
    it = attempts_.emplace(key, std::deque<Clock::time_point>()).first;
  }
  it->second.push_back(now);
  return {.admitted = true, .stamp = now};
}

void LoginLimiter::Forgive(const std::string& remote_ip, Clock::time_point stamp) {
  forgiveKey(ClientKey(remote_ip), stamp);
}

void LoginLimiter::forgiveKey(const std::string& key, Clock::time_point stamp) {
  std::lock_guard lk(mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return;
  if (auto at = std::find(it->second.begin(), it->second.end(), stamp); at != it->second.end()) {
    it->second.erase(at);
  }
  if (it->second.empty()) attempts_.erase(it);
}

std::size_t LoginLimiter::Clients() {
  std::lock_guard lk(mu_);
  return attempts_.size();
}

}  // namespace kv::webpanel::detail
