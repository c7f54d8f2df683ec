// A server's Tebex store for its owner: linking the store key (kept protected, never sent back),
// the console revenue switch, and the store's revenue and sales. Each user's store on each
// server is one state, held for a whole request, so that a second request reuses the first one's
// snapshot and the store is asked at most once per five minutes while a snapshot exists.
#include "webpanel/detail/tebex.h"

#include <fmt/format.h>

#include "api/client.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "session/secrets.h"
#include "session/store.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr auto kRefreshEvery = std::chrono::seconds(300);
constexpr std::size_t kMaxSaveBody = 16384;
constexpr std::size_t kMaxPreferencesBody = 1024;
constexpr std::size_t kMaxSecretBytes = 4096;
constexpr std::string_view kSaveFailed = "Could not save Tebex settings.";
constexpr std::string_view kSettingsChanged = "Settings changed. Please retry.";

std::string consolePreference(std::int64_t user_id, std::int64_t server_id) {
  return fmt::format("tebex_show_console_{}_{}", user_id, server_id);
}

bool tebexShowRevenue(const session::Store& store, std::int64_t user_id, std::int64_t server_id) {
  return store.GetPref(consolePreference(user_id, server_id), "true").value_or("true") == "true";
}

void addInfo(base::OrderedJson& out, const TebexInfo& info) {
  out["name"] = info.name;
  out["domain"] = info.domain;
  out["currency"] = info.currency;
  out["currencySymbol"] = info.currency_symbol;
  out["serverName"] = info.server_name;
}

base::OrderedJson saleJson(const TebexSale& s) {
  return {{"id", s.id},           {"customer", s.customer},
          {"package", s.package}, {"date", s.date},
          {"amount", s.amount},   {"currency", s.currency},
          {"status", s.status},   {"packageCount", s.package_count}};
}

// A body of at most `cap` bytes that is one JSON object.
std::optional<base::Json> objectBody(std::string_view body, std::size_t cap) {
  if (body.size() > cap) return std::nullopt;
  auto j = base::ParseJsonBounded(body);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// The value under `key`, letter case ignored (the last one wins); null when absent.
base::Json field(const base::Json& obj, std::string_view key) {
  base::Json out;
  for (const auto& [k, v] : obj.items()) {
    if (base::EqualFold(k, key)) out = v;
  }
  return out;
}

}  // namespace

void TebexServerState::UseCredential(const std::string& secret) {
  auto hash = base::Sha256(secret);
  if (hash == credential) return;
  credential = std::move(hash);
  snapshot.reset();
  attempted_at.reset();
  stale = false;
}

TebexRoutes::TebexRoutes(host::Host& host, const IntegrationSettings& settings)
    : host_(host), reader_(settings.tebex_url, net::HttpClient()) {}

void TebexRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/tebex", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleTebexGet(req, w, caller); });
  t.Add("POST /api/server/{id}/tebex", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleTebexSave(req, w, caller); });
  t.Add("GET /api/server/{id}/tebex/revenue", RouteGate::ServerOwner(),
        [this](auto&, auto& w, auto& caller) { handleTebexSnapshot(w, caller, false); });
  t.Add("GET /api/server/{id}/tebex/sales", RouteGate::ServerOwner(),
        [this](auto&, auto& w, auto& caller) { handleTebexSnapshot(w, caller, true); });
  t.Add("POST /api/server/{id}/tebex/preferences", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleTebexPreferences(req, w, caller); });
}

std::shared_ptr<TebexServerState> TebexRoutes::tebexState(std::int64_t user_id,
                                                          std::int64_t server_id) {
  std::lock_guard lk(mu_);
  auto& s = states_[fmt::format("{}_{}", user_id, server_id)];
  if (!s) s = std::make_shared<TebexServerState>();
  return s;
}

void TebexRoutes::handleTebexGet(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  const std::int64_t user = caller.session.user_id, id = caller.id;
  auto state = tebexState(user, id);
  std::lock_guard lk(state->mu);
  const std::string secret = session::LoadTebexSecret(*host_.Store(), user, id);
  state->UseCredential(secret);
  const bool show = tebexShowRevenue(*host_.Store(), user, id);
  if (secret.empty()) return writeJSON(w, 200, {{"connected", false}, {"showRevenue", show}});
  const auto& client = host_.Client();
  const std::uint64_t gen = client ? client->Generation() : 0;
  auto info = reader_.Information(w.Ctx(), secret);
  if ((client && client->Generation() != gen) ||
      session::LoadTebexSecret(*host_.Store(), user, id) != secret) {
    return writeError(w, 409, "Account changed. Please retry.");
  }
  base::OrderedJson out = {{"connected", true}, {"showRevenue", show}, {"valid", info.has_value()}};
  if (info) addInfo(out, *info);
  writeJSON(w, 200, out);
}

void TebexRoutes::handleTebexSave(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  const std::int64_t user = caller.session.user_id, id = caller.id;
  auto body = objectBody(req.body, kMaxSaveBody);
  if (!body) return writeError(w, 400, "Invalid Tebex settings.");
  base::Json secret_v = field(*body, "secret"), clear_v = field(*body, "clear");
  if ((!secret_v.is_null() && !secret_v.is_string()) ||
      (!clear_v.is_null() && !clear_v.is_boolean())) {
    return writeError(w, 400, "Invalid Tebex settings.");
  }
  const bool clear = clear_v.is_boolean() && clear_v.get<bool>();
  std::string secret(base::TrimSpace(secret_v.is_string() ? secret_v.get<std::string>() : ""));
  if (!clear && (secret.empty() || secret.size() > kMaxSecretBytes ||
                 secret.find_first_of("\r\n") != std::string::npos)) {
    return writeError(w, 400, "Secret key is required.");
  }
  auto state = tebexState(user, id);
  std::lock_guard lk(state->mu);
  const auto& client = host_.Client();
  const std::uint64_t gen = client ? client->Generation() : 0;
  const std::string stored = session::LoadTebexSecret(*host_.Store(), user, id);
  std::optional<TebexInfo> info;
  if (clear) {
    secret.clear();
  } else {
    auto got = reader_.Information(w.Ctx(), secret);
    if (!got) {
      return writeError(w, 400, "Could not validate the Tebex secret key. " + got.error().What());
    }
    info = std::move(*got);
  }
  if ((client && client->Generation() != gen) || w.Ctx().Done() ||
      session::LoadTebexSecret(*host_.Store(), user, id) != stored) {
    return writeError(w, 409, kSettingsChanged);
  }
  if (!session::SaveTebexSecret(*host_.Store(), user, id, secret))
    return writeError(w, 500, kSaveFailed);
  state->UseCredential(secret);
  base::OrderedJson out = {{"connected", !clear},
                           {"showRevenue", tebexShowRevenue(*host_.Store(), user, id)}};
  if (!clear) out["valid"] = true;
  if (info) addInfo(out, *info);
  out["ok"] = true;
  writeJSON(w, 200, out);
}

void TebexRoutes::handleTebexPreferences(net::Request& req, net::ResponseWriter& w,
                                         const Caller& caller) {
  auto body = objectBody(req.body, kMaxPreferencesBody);
  base::Json show = body ? field(*body, "showRevenue") : base::Json();
  if (!show.is_boolean()) return writeError(w, 400, "showRevenue must be a boolean.");
  const bool value = show.get<bool>();
  if (!host_.Store()->SetPrefs(
          {{consolePreference(caller.session.user_id, caller.id), value ? "true" : "false"}})) {
    return writeError(w, 500, kSaveFailed);
  }
  writeJSON(w, 200, {{"ok", true}, {"showRevenue", value}});
}

void TebexRoutes::handleTebexSnapshot(net::ResponseWriter& w, const Caller& caller,
                                      bool transactions) {
  const std::int64_t user = caller.session.user_id, id = caller.id;
  auto state = tebexState(user, id);
  std::lock_guard lk(state->mu);
  const std::string secret = session::LoadTebexSecret(*host_.Store(), user, id);
  state->UseCredential(secret);
  const bool show = tebexShowRevenue(*host_.Store(), user, id);
  if (secret.empty()) {
    return writeJSON(w, 200, {{"connected", false}, {"showRevenue", show}, {"available", false}});
  }
  const auto& client = host_.Client();
  const std::uint64_t gen = client ? client->Generation() : 0;
  const auto now = host_.Now();
  bool due =
      !state->snapshot || !state->attempted_at || now - *state->attempted_at >= kRefreshEvery;
  if (due) {
    auto info = reader_.Information(w.Ctx(), secret);
    Result<std::vector<TebexSale>> sales = Fail("not asked");
    if (info) sales = reader_.Payments(w.Ctx(), secret);
    if ((client && client->Generation() != gen) || w.Ctx().Done() ||
        session::LoadTebexSecret(*host_.Store(), user, id) != secret) {
      return writeError(w, 409, kSettingsChanged);
    }
    state->attempted_at = now;
    if (!info || !sales) {
      state->stale = true;
      state->failure = !info ? info.error().What() : sales.error().What();
    } else {
      for (auto& s : *sales) {
        if (s.currency.empty()) s.currency = info->currency;
      }
      state->snapshot = TebexSnapshot{now, std::move(*info), std::move(*sales)};
      state->stale = false;
    }
  }
  if (!state->snapshot) return writeError(w, 502, "Could not load Tebex sales. " + state->failure);
  const auto& snap = *state->snapshot;
  auto sum = SummarizeTebex(snap.sales, now);
  base::OrderedJson out = {
      {"connected", true},
      {"showRevenue", show},
      {"available", true},
      {"stale", state->stale},
      {"updatedAt", formatTime(snap.at)},
      {"currency", snap.info.currency},
      {"currencySymbol", snap.info.currency_symbol},
      {"summary",
       {{"days7", sum.days7},
        {"days30", sum.days30},
        {"days365", sum.days365},
        {"allTime", sum.all_time}}},
      {"loadedCount", snap.sales.size()},
  };
  if (transactions) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& s : snap.sales) list.push_back(saleJson(s));
    out["transactions"] = std::move(list);
  }
  writeJSON(w, 200, out);
}

}  // namespace kv::webpanel::detail
