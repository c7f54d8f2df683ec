// Panel sign-in, sign-out, the identity of a browser and the sessions file.
#include <filesystem>

#include "base/crypto.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "webpanel/detail/panel.h"
#include "webpanel/service.h"

namespace kv::webpanel {

namespace {

using detail::writeError;
using detail::writeJSON;

constexpr size_t kMaxLoginBody = 16384;
constexpr auto kAccountCallTimeout = std::chrono::seconds(15);

// Sessions are kept under the digest of their cookie, never under the cookie itself.
std::string sessionKey(std::string_view cookie) { return base::HexLower(base::Sha256(cookie)); }

bool isSessionKey(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string accountBaseURL(const std::shared_ptr<api::Client>& client) {
  return client ? client->BaseURL() : api::BaseURLFromEnv();
}

}  // namespace

std::string Service::sessionCookie(const net::Request& req, const std::string& value,
                                   bool expire) const {
  std::string c = std::string(kSessionCookie) + "=" + value + "; Path=/; Max-Age=";
  c += expire ? "0" : std::to_string(kSessionLifetime.count());
  c += "; HttpOnly";
  if (detail::securePanelRequest(req)) c += "; Secure";
  return c + "; SameSite=Lax";
}

std::int64_t Service::hostAccountID(const Context& ctx) {
  if (!client_ || client_->Token().empty()) return 0;
  std::uint64_t gen = client_->Generation();
  {
    std::lock_guard lk(mu_);
    if (host_user_id_ > 0 && host_identity_generation_ == gen) return host_user_id_;
  }
  auto me = client_->GetMe(ctx);
  if (!me || !me->success || !me->user || me->user->id.Int() <= 0) return 0;
  if (client_->Generation() != gen) return 0;
  std::lock_guard lk(mu_);
  host_user_id_ = me->user->id.Int();
  host_identity_generation_ = gen;
  return host_user_id_;
}

std::optional<PanelSession> Service::resolveSession(const net::Request& req) {
  if (watch_host_session_.load() && !SyncHostSession()) return std::nullopt;
  std::string cookie = detail::cookieValue(req, kSessionCookie);
  if (cookie.empty()) return std::nullopt;
  std::string key = sessionKey(cookie);
  auto t = now();
  PanelSession copy;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    if (it->second.user_id <= 0 || !detail::panelSessionAlive(it->second.at, t)) {
      sessions_.erase(it);
      return std::nullopt;
    }
    copy = it->second;
  }
  copy.is_owner = hostAccountID(Context::Background()) == copy.user_id;
  return copy;
}

std::optional<api::LoginResp> Service::validateCredentials(const Context& ctx,
                                                           const std::string& email,
                                                           const std::string& password) {
  net::HttpClient http(net::HttpClient::Options{.timeout = kAccountCallTimeout});
  net::HttpClient::Request r;
  r.method = "POST";
  r.url = accountBaseURL(client_) + "/api/v1/auth/login";
  r.headers.emplace("Content-Type", "application/json");
  r.body = base::DumpJson(base::OrderedJson{{"email", email}, {"password", password}});
  auto resp = http.Do(ctx, r);
  if (!resp || resp->status != 200) return std::nullopt;
  api::LoginResp login;
  if (!api::DecodeJSON(resp->body, login) || login.token.empty()) return std::nullopt;
  return login;
}

std::optional<api::User> Service::profileForSession(const Context& ctx,
                                                    const PanelSession* session) {
  if (session == nullptr) return std::nullopt;
  if (!session->token.empty()) {
    net::HttpClient http(net::HttpClient::Options{.timeout = kAccountCallTimeout});
    net::HttpClient::Request r;
    r.url = accountBaseURL(client_) + "/api/v1/me";
    r.headers.emplace("Accept", "application/json");
    r.headers.emplace("Authorization", "Bearer " + session->token);
    auto resp = http.Do(ctx, r);
    api::UserResp me;
    if (resp && resp->status == 200 && api::DecodeJSON(resp->body, me) && me.user) {
      return me.user;
    }
  }
  if (session->profile) return session->profile;
  if (session->is_owner && client_) {
    auto me = client_->GetMe(ctx);
    if (me && me->user) return me->user;
  }
  return std::nullopt;
}

void Service::handleLogin(net::Request& req, net::ResponseWriter& w) {
  if (watch_host_session_.load() && !SyncHostSession()) {
    return writeError(w, 503, "Could not load the host account. Please try again.");
  }
  if (!client_ || client_->Token().empty()) {
    return writeError(w, 409,
                      "Open kestrova in this host's terminal and sign in first, then sign in here "
                      "with the same account. You can create your servers from this web panel.");
  }
  if (req.body.size() > kMaxLoginBody) return writeError(w, 413, "Login request is too large.");
  auto body = base::ParseOrderedJson(req.body);
  if (!body || !(body->is_object() || body->is_null())) {
    return writeError(w, 400, "Invalid login JSON.");
  }
  auto email = detail::strictBodyText(*body, "email");
  auto password = detail::strictBodyText(*body, "password");
  if (!email || !password) return writeError(w, 400, "Invalid login JSON.");
  std::string typed(base::TrimSpace(*email));
  if (typed.empty() || password->empty()) {
    return writeError(w, 400, "Email and password required.");
  }
  auto login = validateCredentials(w.Ctx(), typed, *password);
  if (!login) return writeError(w, 401, "Invalid credentials.");

  PanelSession s;
  std::string cookie = base::NewUUID();
  s.id = sessionKey(cookie);
  s.email = typed;
  if (login->user && !base::TrimSpace(login->user->email).empty()) {
    s.email = std::string(base::TrimSpace(login->user->email));
  }
  s.token = login->token;
  s.profile = login->user;
  s.at = now();
  if (auto profile = profileForSession(w.Ctx(), &s)) s.profile = std::move(profile);
  if (!s.profile || s.profile->id.Int() <= 0) {
    return writeError(w, 502, "Could not verify the signed-in account. Please try again.");
  }
  s.user_id = s.profile->id.Int();
  s.is_owner = hostAccountID(w.Ctx()) == s.user_id;
  {
    std::lock_guard lk(mu_);
    if (std::string old = detail::cookieValue(req, kSessionCookie); !old.empty()) {
      sessions_.erase(sessionKey(old));
    }
    sessions_[s.id] = s;
  }
  saveSessions();
  w.AddHeader("Set-Cookie", sessionCookie(req, cookie, false));
  writeJSON(w, 200, {{"email", s.email}});
}

void Service::handleLogout(net::Request& req, net::ResponseWriter& w) {
  if (std::string cookie = detail::cookieValue(req, kSessionCookie); !cookie.empty()) {
    {
      std::lock_guard lk(mu_);
      sessions_.erase(sessionKey(cookie));
    }
    saveSessions();
  }
  w.AddHeader("Set-Cookie", sessionCookie(req, "", true));
  detail::writeOK(w);
}

void Service::handleMe(net::Request& req, net::ResponseWriter& w) {
  auto s = resolveSession(req);
  if (!s) return writeError(w, 401, "Not authenticated.");
  auto profile = profileForSession(w.Ctx(), &*s);
  auto update = updateState(w.Ctx());
  base::OrderedJson out = base::OrderedJson::object();
  out["email"] = s->email;
  out["isOwner"] = s->is_owner;
  out["user"] = profile ? api::ToJson(*profile) : base::OrderedJson(nullptr);
  out["username"] = profile ? profile->username : "";
  out["avatar"] =
      profile && profile->avatar ? base::OrderedJson(*profile->avatar) : base::OrderedJson(nullptr);
  out["avatarBorder"] = profile && profile->avatar_border ? api::ToJson(*profile->avatar_border)
                                                          : base::OrderedJson(nullptr);
  out["update"] = update ? *update : base::OrderedJson(nullptr);
  writeJSON(w, 200, out);
}

std::string Service::sessionsPath() const {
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

void Service::loadSessions() {
  std::lock_guard storage(session_storage_mu_);
  std::string path = sessionsPath();
  // A file that cannot be made private is not read at all.
  std::error_code ec;
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  if (ec) return;
  auto text = platform::ReadFile(path);
  if (!text) return;
  auto rows = base::ParseJson(*text);
  if (!rows || !rows->is_array()) return;

  std::vector<PanelSession> loaded;
  try {
    for (const auto& row : *rows) {
      if (!row.is_object()) return;
      auto field = [&](const char* key) -> const base::Json* {
        auto it = row.find(key);
        return it == row.end() || it->is_null() ? nullptr : &*it;
      };
      PanelSession s;
      if (auto v = field("id")) s.id = v->get<std::string>();
      if (auto v = field("userId")) s.user_id = v->get<std::int64_t>();
      if (auto v = field("email")) s.email = v->get<std::string>();
      if (auto v = field("isOwner")) s.is_owner = v->get<bool>();
      if (auto v = field("at")) {
        auto t = detail::parseTime(v->get<std::string>());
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

  auto cutoff = now() - kSessionLifetime;
  std::lock_guard lk(mu_);
  for (auto& s : loaded) {
    // Rows of an older build carry the cookie itself; they are no longer honoured.
    if (!isSessionKey(s.id) || s.user_id <= 0 || s.at < cutoff) continue;
    sessions_[s.id] = std::move(s);
  }
}

void Service::saveSessions() {
  std::lock_guard storage(session_storage_mu_);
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
      row["at"] = detail::formatTime(s.at);
      rows.push_back(std::move(row));
    }
  }
  std::string path = sessionsPath();
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (!platform::MkdirAll(folder, 0700)) return;
  (void)platform::AtomicWrite(path, base::DumpJson(rows) + "\n",
                              {.mode = 0600, .temp_pattern = ".webpanel-sessions-*"});
}

}  // namespace kv::webpanel
