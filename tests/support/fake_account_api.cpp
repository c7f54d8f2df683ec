#include "support/fake_account_api.h"

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"

namespace kv::testing {

namespace {

base::Json parseBody(const net::Request& req) {
  auto j = base::ParseJson(req.body);
  return j && j->is_object() ? *j : base::Json::object();
}

std::string textOf(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

FakeResponse unauthorized() {
  return FakeResponse::Json({{"error", "Unauthorized"}, {"error_code", "unauthorized"}}, 401);
}

}  // namespace

FakeAccountAPI::FakeAccountAPI() {
  api_url_.Set("KESTROVA_API_URL", URL());
  addScheduleRoutes();

  addAiRoutes();

  route("POST", "/api/v1/auth/login", [this](const net::Request& req) {
    auto body = parseBody(req);
    std::lock_guard lk(mu_);
    FakeAccount* a = findLocked(base::TrimSpace(textOf(body, "email")));
    if (!a || a->password != textOf(body, "password")) {
      return FakeResponse::Json({{"error", "Invalid email or password."}}, 401);
    }
    std::string token = "tok-" + std::to_string(next_token_++);
    if (auto old = tokens_.find(base::ToLower(a->email)); keep_tokens_ && old != tokens_.end()) {
      kept_tokens_[old->second] = old->first;
    }
    tokens_[base::ToLower(a->email)] = token;
    return FakeResponse::Json(
        {{"token", token}, {"refresh_token", "refresh-" + token}, {"user", userJson(*a)}});
  });

  route("GET", "/api/v1/me", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    return FakeResponse::Json({{"user", userJson(*a)}});
  });

  route("GET", "/api/v1/servers", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    return FakeResponse::Json({{"servers", a->servers}, {"shared_servers", a->shared_servers}});
  });

  route("GET", "/api/v1/servers/share", [this](const net::Request& req) {
    if (!authorised(req)) return unauthorized();
    std::lock_guard lk(mu_);
    auto it = shares_.find(std::atoll(req.Query("server_id").c_str()));
    return FakeResponse::Json(
        {{"shared_users", it == shares_.end() ? base::Json::array() : it->second}});
  });

  // Moves one of the caller's servers to the device named in the body.
  route("POST", "/api/v1/servers/claim", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    auto body = parseBody(req);
    auto id = body.value("server_id", std::int64_t{0});
    std::lock_guard lk(mu_);
    FakeAccount* account = findLocked(a->email);
    for (auto& s : account->servers) {
      if (s.value("id", std::int64_t{0}) != id) continue;
      s["device_id"] = textOf(body, "device_id");
      if (body.contains("name")) s["name"] = textOf(body, "name");
      return FakeResponse::Json({{"message", "Server claimed"}});
    }
    return FakeResponse::Json({{"error", "Server not found."}}, 404);
  });

  // Changes fields of one of the caller's servers.
  route("PUT", "/api/v1/servers", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    auto body = parseBody(req);
    auto id = body.value("server_id", std::int64_t{0});
    body.erase("server_id");
    std::lock_guard lk(mu_);
    for (auto& s : findLocked(a->email)->servers) {
      if (s.value("id", std::int64_t{0}) != id) continue;
      s.update(body);
      return FakeResponse::Json({{"message", "Server updated"}});
    }
    return FakeResponse::Json({{"error", "Server not found."}}, 404);
  });

  route("GET", "/api/v1/plugins", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    auto it = a->installed_plugins.find(std::atoll(req.Query("server_id").c_str()));
    return FakeResponse::Json(
        {{"plugins", it == a->installed_plugins.end() ? base::Json::array() : it->second}});
  });

  route("GET", "/api/v1/tunnels/services", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    return FakeResponse::Json({{"tunnels", a->service_tunnels}});
  });

  route("POST", "/api/v1/tunnels/service/create", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return unauthorized();
    auto body = parseBody(req);
    const std::string type = textOf(body, "type");
    if (type.empty()) return FakeResponse::Json({{"error", "type is required"}}, 400);
    const std::string device = textOf(body, "device_id");
    std::lock_guard lk(mu_);
    FakeAccount* a = findLocked(who->email);
    base::Json t = {{"id", static_cast<std::int64_t>(a->service_tunnels.size()) + 100},
                    {"tunnel_id", "svc-" + type},
                    {"type", type},
                    {"device_id", device},
                    {"status", "pending"},
                    {"protocol", textOf(body, "protocol")},
                    {"local_port", body.value("local_port", 0)}};
    if (a->service_tunnel_template.is_object()) t.update(a->service_tunnel_template);
    base::Json kept = base::Json::array();
    for (const auto& old : a->service_tunnels) {
      if (textOf(old, "type") != type || textOf(old, "device_id") != textOf(t, "device_id")) {
        kept.push_back(old);
      }
    }
    kept.push_back(t);
    a->service_tunnels = kept;
    base::Json reply = t;
    reply["id"] = std::to_string(t.value("id", std::int64_t{0}));  // a tunnel's id is text
    return FakeResponse::Json({{"success", true}, {"tunnel", reply}});
  });

  route("DELETE", "/api/v1/tunnels/service", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return unauthorized();
    auto body = parseBody(req);
    const std::string type = textOf(body, "type");
    const std::string device = textOf(body, "device_id");
    std::lock_guard lk(mu_);
    FakeAccount* a = findLocked(who->email);
    base::Json kept = base::Json::array();
    for (const auto& t : a->service_tunnels) {
      const std::string owner = textOf(t, "device_id");
      if (textOf(t, "type") != type || (!owner.empty() && owner != device)) kept.push_back(t);
    }
    a->service_tunnels = kept;
    return FakeResponse::Json({{"success", true}});
  });

  route("GET", "/api/v1/settings", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    return FakeResponse::Json({{"settings", a->settings}});
  });

  route("PUT", "/api/v1/settings", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return unauthorized();
    auto body = parseBody(req);
    std::lock_guard lk(mu_);
    FakeAccount* a = findLocked(who->email);
    for (const char* key : {"ftp_port", "mysql_port"}) {
      if (body.contains(key)) a->settings[key] = body[key];
    }
    return FakeResponse::Json({{"success", true}});
  });

  route("GET", "/api/v1/tunnels", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return unauthorized();
    std::lock_guard lk(mu_);
    FakeAccount* a = findLocked(who->email);
    const std::int64_t id = std::atoll(req.Query("server_id").c_str());
    auto it = a->server_tunnels.find(id);
    if (auto steps = a->server_tunnel_steps.find(id); it != a->server_tunnels.end() &&
                                                      steps != a->server_tunnel_steps.end() &&
                                                      !steps->second.empty()) {
      it->second.update(steps->second.front());
      steps->second.erase(steps->second.begin());
    }
    // As the service answers for a server without a tunnel.
    if (it == a->server_tunnels.end()) {
      return FakeResponse::Json({{"tunnel_id", ""}, {"error", "No tunnel found for this server."}});
    }
    return FakeResponse::Json(it->second);
  });

  // A created tunnel starts "pending"; tests move it on with UpdateAccount.
  route("POST", "/api/v1/tunnels/create", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return unauthorized();
    auto body = base::ParseJson(req.body);
    // Only a server's own tunnel is kept; other creations are just accepted.
    if (!body || !body->is_object() || !(*body)["server_id"].is_number_integer()) {
      return FakeResponse::Json(base::Json::object());
    }
    std::int64_t id = (*body)["server_id"].get<std::int64_t>();
    std::lock_guard lk(mu_);
    FakeAccount* a = findLocked(who->email);
    base::Json t = {{"success", true},
                    {"tunnel_id", "tun-" + std::to_string(id)},
                    {"status", "pending"},
                    {"type", "server"},
                    {"protocol", body->value("protocol", "tcp")},
                    {"local_port", body->value("local_port", 0)},
                    {"connection_address", "play.example.net:4" + std::to_string(id % 10000)}};
    if (a->server_tunnel_template.is_object()) t.update(a->server_tunnel_template);
    a->server_tunnels[id] = t;
    return FakeResponse::Json({{"success", true}, {"tunnel", t}});
  });

  // Resuming sets the status "active".
  route("POST", "/api/v1/tunnels/toggle", [this](const net::Request& req) {
    auto body = base::ParseJson(req.body);
    std::int64_t id = body && body->is_object() ? body->value("server_id", std::int64_t{0}) : 0;
    auto who = authorised(req);
    if (!who) return unauthorized();
    std::lock_guard lk(mu_);
    FakeAccount* a = findLocked(who->email);
    auto it = a->server_tunnels.find(id);
    if (it == a->server_tunnels.end()) {
      return FakeResponse::Json({{"error", "Tunnel not found."}}, 404);
    }
    it->second["status"] = "active";
    return FakeResponse::Json({{"success", true}, {"new_status", "active"}});
  });

  route("DELETE", "/api/v1/tunnels", [this](const net::Request& req) {
    auto body = base::ParseJson(req.body);
    std::int64_t id = body && body->is_object() ? body->value("server_id", std::int64_t{0}) : 0;
    auto who = authorised(req);
    if (!who) return unauthorized();
    std::lock_guard lk(mu_);
    FakeAccount* a = findLocked(who->email);
    if (a->server_tunnels.erase(id) == 0) {
      return FakeResponse::Json({{"error", "Tunnel not found."}}, 404);
    }
    return FakeResponse::Json({{"success", true}});
  });

  route("GET", "/api/v1/discord/status", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    return FakeResponse::Json(a->discord_status);
  });

  route("GET", "/api/v1/farwire/status", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    return FakeResponse::Json(a->farwire_status);
  });

  route("POST", "/api/v1/discord/connect", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    return FakeResponse::Json({{"connect_url", a->discord_connect_url}});
  });

  route("POST", "/api/v1/discord/disconnect", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return unauthorized();
    std::lock_guard lk(mu_);
    findLocked(who->email)->discord_status = {{"connected", false}};
    return FakeResponse::Json({{"success", true}});
  });

  route("POST", "/api/v1/farwire/connect", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    return FakeResponse::Json(a->farwire_connect);
  });

  route("GET", "/api/v1/farwire/connect/status", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    if (req.Query("state") != textOf(a->farwire_connect, "state")) {
      return FakeResponse::Json({{"error", "Unknown connection state."}}, 404);
    }
    return FakeResponse::Json(a->farwire_link);
  });

  route("POST", "/api/v1/farwire/disconnect", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return unauthorized();
    std::lock_guard lk(mu_);
    findLocked(who->email)->farwire_status = {{"connected", false}};
    return FakeResponse::Json({{"success", true}});
  });

  route("GET", "/api/v1/webhooks", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    std::string server = req.Query("server_id");
    base::Json out = base::Json::array();
    for (const auto& w : a->webhooks) {
      // A webhook bound to no server belongs to every server's list.
      bool unbound = !w.contains("server_id") || w["server_id"].is_null();
      if (server.empty() || unbound ||
          (w["server_id"].is_number_integer() &&
           std::to_string(w["server_id"].get<std::int64_t>()) == server)) {
        out.push_back(w);
      }
    }
    return FakeResponse::Json({{"webhooks", out}});
  });

  route("POST", "/api/v1/webhooks", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return unauthorized();
    auto body = parseBody(req);
    if (textOf(body, "name").empty() || textOf(body, "url").empty()) {
      return FakeResponse::Json({{"error", "Name and URL are required."}}, 422);
    }
    std::lock_guard lk(mu_);
    std::int64_t id = next_webhook_++;
    base::Json w = {{"id", id},
                    {"user_id", who->id},
                    {"name", textOf(body, "name")},
                    {"url", textOf(body, "url")},
                    {"events", textOf(body, "events")},
                    {"enabled", body.value("enabled", 1) == 0 ? 0 : 1}};
    if (body.contains("event_config")) w["event_config"] = base::DumpJson(body["event_config"]);
    if (body.contains("server_id")) w["server_id"] = body["server_id"];
    findLocked(who->email)->webhooks.push_back(w);
    return FakeResponse::Json({{"success", true}, {"id", id}, {"message", "Webhook created"}}, 201);
  });

  route("PUT", "/api/v1/webhooks", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return unauthorized();
    auto body = parseBody(req);
    std::lock_guard lk(mu_);
    for (auto& w : findLocked(who->email)->webhooks) {
      if (!body.contains("id") || w["id"] != body["id"]) continue;
      for (const char* key : {"name", "url", "events", "enabled"}) {
        if (body.contains(key)) w[key] = body[key];
      }
      if (body.contains("event_config")) w["event_config"] = base::DumpJson(body["event_config"]);
      return FakeResponse::Json({{"success", true}});
    }
    return FakeResponse::Json({{"error", "Webhook not found."}}, 404);
  });

  route("DELETE", "/api/v1/webhooks", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return unauthorized();
    auto body = parseBody(req);
    std::lock_guard lk(mu_);
    auto& list = findLocked(who->email)->webhooks;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!body.contains("id") || (*it)["id"] != body["id"]) continue;
      list.erase(it);
      return FakeResponse::Json({{"success", true}});
    }
    return FakeResponse::Json({{"error", "Webhook not found."}}, 404);
  });

  route("GET", "/api/v1/audit", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    auto number = [&](std::string_view key, std::int64_t fallback) {
      auto v = base::ParseInt(req.Query(key));
      return v && *v > 0 ? static_cast<std::int64_t>(*v) : fallback;
    };
    const bool preview = req.Query("preview") == "1";
    const std::int64_t server = number("server_id", 0);
    const std::int64_t limit = preview ? 5 : std::min<std::int64_t>(number("limit", 20), 100);
    const std::int64_t page = preview ? 1 : number("page", 1);
    base::Json matching = base::Json::array();
    for (const auto& log : a->audit) {
      if (server > 0 && log.value("server_id", base::Json()) != base::Json(server)) continue;
      matching.push_back(log);
    }
    base::Json logs = base::Json::array();
    const auto total = static_cast<std::int64_t>(matching.size());
    for (std::int64_t i = (page - 1) * limit; i < total && i < page * limit; ++i) {
      logs.push_back(matching[static_cast<size_t>(i)]);
    }
    return FakeResponse::Json({{"logs", logs},
                               {"total", preview ? static_cast<std::int64_t>(logs.size()) : total},
                               {"page", page},
                               {"limit", limit}});
  });

  route("GET", "/api/v1/games", [this](const net::Request&) {
    std::lock_guard lk(mu_);
    return FakeResponse::Json({{"games", games_}});
  });

  // Registers a new server of the caller; the reply carries its record.
  route("POST", "/api/v1/servers", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    auto body = parseBody(req);
    std::lock_guard lk(mu_);
    base::Json server = {{"id", next_server_id_++},
                         {"user_id", a->id},
                         {"name", textOf(body, "name")},
                         {"game_id", body.value("game_id", std::int64_t{0})},
                         {"path", textOf(body, "path")},
                         {"port", body.value("port", std::int64_t{0})},
                         {"device_id", textOf(body, "device_id")},
                         {"game_version", textOf(body, "game_version")},
                         {"server_type", textOf(body, "server_type")},
                         {"status", "offline"},
                         {"created_at", "2026-01-01 00:00:00"}};
    for (const auto& g : games_) {
      if (g.value("id", std::int64_t{-1}) == server["game_id"].get<std::int64_t>()) {
        server["game_slug"] = g.value("slug", "");
        server["game_name"] = g.value("name", "");
      }
    }
    findLocked(a->email)->servers.push_back(server);
    return FakeResponse::Json({{"message", "Server created"}, {"server", server}}, 201);
  });

  route("POST", "/api/v1/plugins", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    std::lock_guard lk(mu_);
    FakeAccount* acc = findLocked(a->email);
    auto& list = acc->plugins;
    base::Json body = parseBody(req);
    list.push_back(body);
    // The record joins the server's installed list, under an id no record there has.
    std::int64_t id = static_cast<std::int64_t>(list.size());
    for (const auto& [server, records] : acc->installed_plugins) {
      for (const auto& r : records) id = std::max(id, r.value("id", std::int64_t{0}) + 1);
    }
    base::Json record = body.is_object() ? body : base::Json::object();
    record["id"] = id;
    record["installed_at"] = "2026-01-02T03:04:05Z";
    auto& records = acc->installed_plugins[record.value("server_id", std::int64_t{0})];
    if (!records.is_array()) records = base::Json::array();
    records.push_back(std::move(record));
    return FakeResponse::Json({{"id", id}});
  });

  // PUT changes the fields sent of one installed record; DELETE removes it.
  route("PUT", "/api/v1/plugins", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    base::Json body = parseBody(req);
    const std::int64_t id = body.is_object() ? body.value("id", std::int64_t{0}) : 0;
    std::lock_guard lk(mu_);
    for (auto& [server, records] : findLocked(a->email)->installed_plugins) {
      for (auto& r : records) {
        if (r.value("id", std::int64_t{0}) != id) continue;
        r.update(body);
        return FakeResponse::Json({{"message", "Plugin updated"}});
      }
    }
    return FakeResponse::Json({{"error", "Plugin not found."}}, 404);
  });
  route("DELETE", "/api/v1/plugins", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    base::Json body = parseBody(req);
    const std::int64_t id = body.is_object() ? body.value("id", std::int64_t{0}) : 0;
    std::lock_guard lk(mu_);
    for (auto& [server, records] : findLocked(a->email)->installed_plugins) {
      for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->value("id", std::int64_t{0}) != id) continue;
        records.erase(it);
        return FakeResponse::Json({{"message", "Plugin removed"}});
      }
    }
    return FakeResponse::Json({{"error", "Plugin not found."}}, 404);
  });

  route("GET", "/api/v1/discord/guilds", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    return FakeResponse::Json(a->discord_guilds);
  });

  route("POST", "/api/v1/devices", [this](const net::Request& req) {
    if (!authorised(req)) return unauthorized();
    std::lock_guard lk(mu_);
    devices_.push_back(textOf(parseBody(req), "device_id"));
    return FakeResponse::Json({{"message", "Device registered"}});
  });
}

std::optional<FakeAccount> FakeAccountAPI::Account(const std::string& email) const {
  std::lock_guard lk(mu_);
  for (const auto& a : accounts_) {
    if (base::EqualFold(a.email, email)) return a;
  }
  return std::nullopt;
}

FakeAccountAPI::~FakeAccountAPI() = default;

void FakeAccountAPI::route(const std::string& method, const std::string& path, Handler h) {
  std::string key = method + " " + path;
  http_.Route(key, [this, key, h = std::move(h)](net::Request& req) { return serve(key, req, h); });
}

FakeResponse FakeAccountAPI::serve(const std::string& key, const net::Request& req,
                                   const Handler& h) {
  std::vector<std::function<void(const net::Request&)>> hooks;
  {
    std::lock_guard lk(mu_);
    for (auto [it, end] = hooks_.equal_range(key); it != end; ++it) hooks.push_back(it->second);
    for (auto [it, end] = hooks_.equal_range("*"); it != end; ++it) hooks.push_back(it->second);
  }
  for (auto& hook : hooks) hook(req);
  if (auto fault = takeFault(key)) return *fault;
  return h(req);
}

void FakeAccountAPI::EnableServerDeletion() {
  route("DELETE", "/api/v1/servers", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return unauthorized();
    auto id = parseBody(req).value("server_id", std::int64_t{0});
    std::lock_guard lk(mu_);
    auto& servers = findLocked(a->email)->servers;
    for (auto it = servers.begin(); it != servers.end(); ++it) {
      if (it->value("id", std::int64_t{0}) != id) continue;
      servers.erase(it);
      return FakeResponse::Json({{"message", "Server deleted"}});
    }
    return FakeResponse::Json({{"error", "Server not found."}}, 404);
  });
}

void FakeAccountAPI::AcceptAll(FakeResponse reply) {
  http_.Route("/api/{rest...}", [this, reply = std::move(reply)](net::Request& req) {
    return serve(req.method + " " + req.path, req, [this, &reply](const net::Request& r) {
      if (!authorised(r)) return unauthorized();
      return reply;
    });
  });
}

std::optional<FakeResponse> FakeAccountAPI::takeFault(const std::string& key) {
  std::lock_guard lk(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->route != key && it->route != "*") continue;
    FakeResponse r{it->status, it->body, {}};
    if (!it->body.empty() && (it->body.front() == '{' || it->body.front() == '[')) {
      r.headers.emplace("Content-Type", "application/json");
    }
    if (--it->remaining <= 0) faults_.erase(it);
    return r;
  }
  return std::nullopt;
}

std::optional<FakeAccount> FakeAccountAPI::authorised(const net::Request& req) const {
  std::string auth = req.Header("Authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  std::string token = auth.substr(7);
  std::lock_guard lk(mu_);
  for (const auto& [email, t] : tokens_) {
    if (t != token) continue;
    for (const auto& a : accounts_) {
      if (base::EqualFold(a.email, email)) return a;
    }
  }
  if (auto kept = kept_tokens_.find(token); kept != kept_tokens_.end()) {
    for (const auto& a : accounts_) {
      if (base::EqualFold(a.email, kept->second)) return a;
    }
  }
  return std::nullopt;
}

FakeAccount* FakeAccountAPI::findLocked(std::string_view email) {
  for (auto& a : accounts_) {
    if (base::EqualFold(a.email, email)) return &a;
  }
  return nullptr;
}

FakeAccount* FakeAccountAPI::findByIDLocked(std::int64_t id) {
  for (auto& a : accounts_) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

base::Json FakeAccountAPI::userJson(const FakeAccount& a) {
  base::Json u = {{"id", a.id}, {"email", a.email}, {"avatar", nullptr}};
  if (!a.username.empty()) u["username"] = a.username;
  return u;
}

void FakeAccountAPI::AddAccount(FakeAccount account) {
  std::lock_guard lk(mu_);
  if (FakeAccount* a = findLocked(account.email)) {
    *a = std::move(account);
  } else {
    accounts_.push_back(std::move(account));
  }
}

void FakeAccountAPI::SetServers(const std::string& email, base::Json servers,
                                base::Json shared_servers) {
  std::lock_guard lk(mu_);
  if (FakeAccount* a = findLocked(email)) {
    a->servers = std::move(servers);
    a->shared_servers = std::move(shared_servers);
  }
}

void FakeAccountAPI::UpdateAccount(const std::string& email,
                                   const std::function<void(FakeAccount&)>& fn) {
  std::lock_guard lk(mu_);
  if (FakeAccount* a = findLocked(email)) fn(*a);
}

void FakeAccountAPI::SetGames(base::Json games) {
  std::lock_guard lk(mu_);
  games_ = std::move(games);
}

std::string FakeAccountAPI::IssueToken(const std::string& email) {
  std::lock_guard lk(mu_);
  std::string token = "tok-" + std::to_string(next_token_++);
  if (auto old = tokens_.find(base::ToLower(email)); keep_tokens_ && old != tokens_.end()) {
    kept_tokens_[old->second] = old->first;
  }
  tokens_[base::ToLower(email)] = token;
  return token;
}

void FakeAccountAPI::RevokeTokens() {
  std::lock_guard lk(mu_);
  tokens_.clear();
  kept_tokens_.clear();
}

void FakeAccountAPI::KeepEarlierTokens() {
  std::lock_guard lk(mu_);
  keep_tokens_ = true;
}

void FakeAccountAPI::SetShares(std::int64_t server_id, base::Json shares) {
  std::lock_guard lk(mu_);
  shares_[server_id] = std::move(shares);
}

void FakeAccountAPI::FailNext(const std::string& route, int n, int status, std::string body) {
  if (n <= 0) return;
  std::lock_guard lk(mu_);
  faults_.push_back({route, n, status, std::move(body)});
}

void FakeAccountAPI::OnCall(const std::string& route,
                            std::function<void(const net::Request&)> hook) {
  std::lock_guard lk(mu_);
  hooks_.emplace(route, std::move(hook));
}

std::vector<std::string> FakeAccountAPI::RegisteredDevices() const {
  std::lock_guard lk(mu_);
  return devices_;
}

}  // namespace kv::testing
