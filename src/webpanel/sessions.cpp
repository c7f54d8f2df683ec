// Panel sign-in, sign-out and the identity of a browser.
#include "base/crypto.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr size_t kMaxLoginBody = 16384;
constexpr auto kAccountCallTimeout = std::chrono::seconds(15);

std::string accountBaseURL(const std::shared_ptr<api::Client>& client) {
  return client ? client->BaseURL() : std::string(api::kDefaultBaseURL);
}

// The session cookie of a sign-in, or the expired one of a sign-out.
std::string sessionCookie(const net::Request& req, const std::string& value, bool expire) {
  std::string c = std::string(kSessionCookie) + "=" + value + "; Path=/; Max-Age=";
  c += expire ? "0" : std::to_string(kSessionLifetime.count());
  c += "; HttpOnly";
  if (securePanelRequest(req)) c += "; Secure";
  return c + "; SameSite=Lax";
}

}  // namespace

AuthRoutes::AuthRoutes(host::Host& host, SessionStore& sessions, UpdateCheck update_check)
    : host_(host), sessions_(sessions), update_check_(std::move(update_check)) {}

void AuthRoutes::Register(RouteTable& t) {
  // Sign-in reads at most its own cap of body; a longer body is refused in the panel's words
  // before it is read.
  net::RouteOptions login{.max_body_bytes = kMaxLoginBody,
                          .too_large = net::RouteOptions::Reply{
                              .content_type = "application/json",
                              .body = encodeJSON({{"error", "Login request is too large."}}),
                          }};
  t.Add(
      "POST /api/auth/login", [this](auto& req, auto& w) { handleLogin(req, w); },
      std::move(login));
  t.Add("POST /api/auth/logout", [this](auto& req, auto& w) { handleLogout(req, w); });
  t.Add("GET /api/me", RouteGate::SignedIn(),
        [this](auto& req, auto& w, auto& caller) { handleMe(req, w, caller); });
}

std::optional<api::LoginResp> AuthRoutes::validateCredentials(const Context& ctx,
                                                              const std::string& email,
                                                              const std::string& password) {
  net::HttpClient http(net::HttpClient::Options{.timeout = kAccountCallTimeout});
  net::HttpClient::Request r;
  r.method = "POST";
  r.url = accountBaseURL(host_.Client()) + "/api/v1/auth/login";
  r.headers.emplace("Content-Type", "application/json");
  r.body = base::DumpJson(base::OrderedJson{{"email", email}, {"password", password}});
  auto resp = http.Do(ctx, r);
  if (!resp || resp->status != 200) return std::nullopt;
  api::LoginResp login;
  if (!api::DecodeJSON(resp->body, login) || login.token.empty()) return std::nullopt;
  return login;
}

std::optional<api::User> AuthRoutes::profileForSession(const Context& ctx,
                                                       const host::PanelSession* session) {
  if (session == nullptr) return std::nullopt;
  const auto& client = host_.Client();
  if (!session->token.empty()) {
    net::HttpClient http(net::HttpClient::Options{.timeout = kAccountCallTimeout});
    net::HttpClient::Request r;
    r.url = accountBaseURL(client) + "/api/v1/me";
    r.headers.emplace("Accept", "application/json");
    r.headers.emplace("Authorization", "Bearer " + session->token);
    auto resp = http.Do(ctx, r);
    api::UserResp me;
    if (resp && resp->status == 200 && api::DecodeJSON(resp->body, me) && me.user) {
      return me.user;
    }
  }
  if (session->profile) return session->profile;
  if (session->is_owner && client) {
    auto me = client->GetMe(ctx);
    if (me && me->user) return me->user;
  }
  return std::nullopt;
}

void AuthRoutes::handleLogin(net::Request& req, net::ResponseWriter& w) {
  if (host_.SyncsHostSession() && !host_.SyncHostSession()) {
    return writeError(w, 503, "Could not load the host account. Please try again.");
  }
  const auto& client = host_.Client();
  if (!client || client->Token().empty()) {
    return writeError(w, 409,
                      "Open kestrova in this host's terminal and sign in first, then sign in here "
                      "with the same account. You can create your servers from this web panel.");
  }
  if (req.body.size() > kMaxLoginBody) return writeError(w, 413, "Login request is too large.");
  auto body = base::ParseOrderedJsonBounded(req.body);
  if (!body || !(body->is_object() || body->is_null())) {
    return writeError(w, 400, "Invalid login JSON.");
  }
  auto email = strictBodyText(*body, "email");
  auto password = strictBodyText(*body, "password");
  if (!email || !password) return writeError(w, 400, "Invalid login JSON.");
  std::string typed(base::TrimSpace(*email));
  if (typed.empty() || password->empty()) {
    return writeError(w, 400, "Email and password required.");
  }
  // Guesses are slowed per client before any of them reaches the account service. Tunnel
  // visitors come from this machine's address but are counted apart from it: the node does not
  // say who they are, so they are counted per account, and slowed rather than locked out.
  const std::string client_ip = req.RemoteIP();
  auto admission = req.via_tunnel ? limiter_.AdmitVisitor(typed, host_.Now())
                                  : limiter_.Admit(client_ip, host_.Now());
  if (!admission.admitted) {
    w.SetHeader("Retry-After", std::to_string(admission.retry_after.count()));
    return writeError(w, 429, "Too many sign-in attempts. Please try again in a few minutes.");
  }
  auto login = validateCredentials(w.Ctx(), typed, *password);
  if (!login) return writeError(w, 401, "Invalid credentials.");
  if (req.via_tunnel) {
    limiter_.ForgiveVisitor(typed, admission.stamp);
  } else {
    limiter_.Forgive(client_ip, admission.stamp);
  }

  host::PanelSession s;
  std::string cookie = base::NewUUID();
  s.id = SessionStore::KeyOf(cookie);
  s.email = typed;
  if (login->user && !base::TrimSpace(login->user->email).empty()) {
    s.email = std::string(base::TrimSpace(login->user->email));
  }
  s.token = login->token;
  s.profile = login->user;
  s.at = host_.Now();
  if (auto profile = profileForSession(w.Ctx(), &s)) s.profile = std::move(profile);
  if (!s.profile || s.profile->id.Int() <= 0) {
    return writeError(w, 502, "Could not verify the signed-in account. Please try again.");
  }
  s.user_id = s.profile->id.Int();
  s.is_owner = host_.HostAccountID(w.Ctx()) == s.user_id;
  sessions_.Add(s, cookieValue(req, kSessionCookie));
  w.AddHeader("Set-Cookie", sessionCookie(req, cookie, false));
  writeJSON(w, 200, {{"email", s.email}});
}

void AuthRoutes::handleLogout(net::Request& req, net::ResponseWriter& w) {
  if (std::string cookie = cookieValue(req, kSessionCookie); !cookie.empty()) {
    sessions_.Remove(cookie);
  }
  w.AddHeader("Set-Cookie", sessionCookie(req, "", true));
  writeOK(w);
}

void AuthRoutes::handleMe(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  auto profile = profileForSession(w.Ctx(), &caller.session);
  std::optional<UpdateState> update;
  if (update_check_) update = update_check_(w.Ctx());
  base::OrderedJson out = base::OrderedJson::object();
  out["email"] = caller.session.email;
  out["isOwner"] = caller.session.is_owner;
  out["user"] = profile ? api::ToJson(*profile) : base::OrderedJson(nullptr);
  out["username"] = profile ? profile->username : "";
  out["avatar"] =
      profile && profile->avatar ? base::OrderedJson(*profile->avatar) : base::OrderedJson(nullptr);
  out["avatarBorder"] = profile && profile->avatar_border ? api::ToJson(*profile->avatar_border)
                                                          : base::OrderedJson(nullptr);
  if (update) {
    out["update"] = {{"available", update->available},
                     {"required", update->required},
                     {"current", update->current},
                     {"latest", update->latest},
                     {"url", update->url}};
  } else {
    out["update"] = nullptr;
  }
  writeJSON(w, 200, out);
}

}  // namespace kv::webpanel::detail
