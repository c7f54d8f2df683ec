// The MySQL manager's connection in the owner's general settings: the account it signs in as
// (its password kept as a protected secret and never sent back), and where the server is: its
// socket, or a host and port. Shared users neither see nor change it.
#include <string>

#include "base/strings.h"
#include "mysql/client.h"
#include "session/secrets.h"
#include "session/store.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr std::size_t kMySQLSettingsMaxBytes = 8192;

base::OrderedJson mysqlSettingsJson(const mysql::ClientSettings& s) {
  return {{"user", s.user},
          {"passwordSet", !s.password.empty()},
          {"socket", s.socket},
          {"host", s.host},
          {"port", s.port}};
}

}  // namespace

void SettingsRoutes::handleMySQLSettings(net::Request&, net::ResponseWriter& w, const Caller&) {
  auto s = mysql::ClientSettings::Load(*host_.Store());
  if (!s) return writeError(w, 500, "Could not read the MySQL settings.");
  writeJSON(w, 200, {{"mysql", mysqlSettingsJson(*s)}});
}

// {"user", "socket", "host", "port", "password"?, "clearPassword"?}: a password is replaced
// only when one is sent, and removed only on request. The reply says whether the client now
// reaches the server, with the client's own words when it does not.
void SettingsRoutes::handleMySQLSettingsSave(net::Request& req, net::ResponseWriter& w,
                                             const Caller&) {
  if (req.body.size() > kMySQLSettingsMaxBytes) return writeError(w, 413, "Request too large.");
  base::OrderedJson body = lenientBody(req);
  mysql::ClientSettings s;
  s.user = std::string(base::TrimSpace(bodyText(body, "user")));
  s.socket = std::string(base::TrimSpace(bodyText(body, "socket")));
  s.host = std::string(base::TrimSpace(bodyText(body, "host")));
  s.port = static_cast<int>(bodyInt(body, "port").value_or(mysql::kDefaultPort));
  if (auto n = bodyInt(body, "port"); n && (*n < 1 || *n > 65535)) s.port = 0;
  if (s.user.empty()) s.user = "root";
  if (auto st = mysql::ValidateConnection(s); !st) return writeError(w, 400, st.error().What());
  std::string password = bodyText(body, "password");
  if (password.find('\0') != std::string::npos) {
    return writeError(w, 400, "The password cannot contain a NUL character.");
  }

  std::lock_guard save(save_mu_);
  const session::Store& prefs = *host_.Store();
  if (!prefs.SetPrefs({{std::string(mysql::kUserPref), s.user},
                       {std::string(mysql::kSocketPref), s.socket},
                       {std::string(mysql::kHostPref), s.host},
                       {std::string(mysql::kPortPref), std::to_string(s.port)}})) {
    return writeError(w, 500, "Could not save the MySQL settings.");
  }
  if (!password.empty() || bodyBool(body, "clearPassword")) {
    if (!session::SaveMySQLPassword(prefs, password)) {
      return writeError(w, 500, "Could not save the MySQL password.");
    }
  }
  auto saved = mysql::ClientSettings::Load(prefs);
  if (!saved) return writeError(w, 500, "Could not read the MySQL settings.");
  auto probe = mysql::runMysqlQuery(w.Ctx(), prefs, "SELECT 1");
  writeJSON(w, 200,
            {{"ok", true},
             {"mysql", mysqlSettingsJson(*saved)},
             {"connected", probe.has_value()},
             {"error", probe ? "" : probe.error().What()}});
}

}  // namespace kv::webpanel::detail
