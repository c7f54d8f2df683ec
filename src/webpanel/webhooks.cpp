// A server's Discord webhooks: listed, saved and deleted through the account service, which
// stores them, and a test message sent straight to Discord.
#include "webpanel/detail/webhooks.h"

#include <fmt/format.h>

#include <chrono>

#include "base/strings.h"
#include "host/webhook_address.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr const char* kLoadFailed = "Could not load webhooks. Please retry.";
constexpr const char* kNotFound = "Webhook not found for this server.";
constexpr const char* kBadURL =
    "Enter a Discord webhook address (https://discord.com/api/webhooks/...).";
constexpr auto kTestTimeout = std::chrono::seconds(8);
// Discord answers a test with a short object or nothing; the body is only drained.
constexpr std::size_t kTestReplyCap = 64 * 1024;

// The last value under `key` matched without regard to case, or nullptr.
const base::OrderedJson* bodyValue(const base::OrderedJson& body, std::string_view key) {
  const base::OrderedJson* out = nullptr;
  for (const auto& [k, v] : body.items()) {
    if (base::EqualFold(k, key)) out = &v;
  }
  return out;
}

std::optional<std::int64_t> serverOf(const api::Webhook& w) {
  if (!w.server_id) return std::nullopt;
  return w.server_id->Int();
}

// Why Discord refused the test message, as the user can act on it.
std::string webhookRejection(int status) {
  switch (status) {
    case 404:
      return "Discord rejected the webhook test: the webhook no longer exists in Discord.";
    case 401:
    case 403:
      return "Discord rejected the webhook test: the webhook's address is not valid any more.";
    case 429:
      return "Discord rejected the webhook test: too many messages; try again in a minute.";
    default:
      return fmt::format("Discord rejected the webhook test (HTTP {}).", status);
  }
}

}  // namespace

base::OrderedJson webhookJson(const api::Webhook& w) {
  base::OrderedJson events = base::OrderedJson::array();
  for (const auto& part : base::Split(w.events, ',')) {
    auto t = base::TrimSpace(part);
    if (!t.empty()) events.push_back(std::string(t));
  }
  base::OrderedJson config = base::OrderedJson::object();
  if (!base::TrimSpace(w.event_config).empty()) {
    // A configuration the page cannot read is shown as none, so that saving replaces it.
    if (auto j = base::ParseOrderedJson(w.event_config)) config = std::move(*j);
  }
  return {{"id", w.id.Int()},
          {"name", w.name},
          {"url", w.url},
          {"events", std::move(events)},
          {"eventConfig", std::move(config)},
          {"enabled", w.enabled.Int() == 1}};
}

std::string webhookTestMessage(const std::string& site_url, std::int64_t unix_seconds) {
  base::OrderedJson text = base::OrderedJson::array();
  for (std::string line :
       {std::string("### Test Webhook"), std::string("This is a test message from Kestrova."),
        fmt::format("-# Powered by Kestrova · {} · <t:{}:f>", site_url, unix_seconds)}) {
    text.push_back({{"content", std::move(line)}, {"type", 10}});
  }
  base::OrderedJson msg = {
      {"allowed_mentions", {{"parse", base::OrderedJson::array()}}},
      {"components",
       base::OrderedJson::array(
           {{{"accent_color", 4906624}, {"components", std::move(text)}, {"type", 17}}})},
      {"flags", 32768}};
  return base::DumpJson(msg);
}

WebhookRoutes::WebhookRoutes(host::Host& host, const IntegrationSettings& settings)
    : host_(host), settings_(settings), transport_(net::HttpClient::Options{.use_proxy = true}) {}

void WebhookRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/webhooks", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleList(req, w, caller); });
  t.Add("POST /api/server/{id}/webhooks", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleSave(req, w, caller); });
  t.Add("POST /api/server/{id}/webhooks/{wid}/delete", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleDelete(req, w, caller); });
  t.Add("POST /api/server/{id}/webhooks/{wid}/test", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleTest(req, w, caller); });
}

std::optional<std::vector<api::Webhook>> WebhookRoutes::load(const Context& ctx,
                                                             std::int64_t server,
                                                             net::ResponseWriter& w) {
  const auto& client = host_.Client();
  auto got = client ? client->GetWebhooks(ctx, server) : Result<api::WebhooksResp>(Fail(""));
  if (!got || !got->OK()) {
    writeError(w, 502, kLoadFailed);
    return std::nullopt;
  }
  return std::move(got->webhooks);
}

void WebhookRoutes::handleList(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  auto hooks = load(w.Ctx(), caller.id, w);
  if (!hooks) return;
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& h : *hooks) list.push_back(webhookJson(h));
  writeJSON(w, 200, {{"webhooks", std::move(list)}});
}

void WebhookRoutes::handleSave(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto body = lenientBody(req);
  std::string name = bodyText(body, "name");
  std::string url = bodyText(body, "url");
  if (base::TrimSpace(name).empty() || base::TrimSpace(url).empty()) {
    return writeError(w, 400, "Name and URL are required.");
  }
  // The service posts to whatever is stored; only Discord's webhook endpoint may be.
  if (!host::AcceptedWebhookURL(url, settings_.webhook_hosts, settings_.allow_loopback_http)) {
    return writeError(w, 400, kBadURL);
  }
  std::vector<std::string> events;
  if (const auto* list = bodyValue(body, "events"); list && list->is_array()) {
    for (const auto& e : *list) {
      if (e.is_string()) events.push_back(e.get<std::string>());
    }
  }
  std::string joined = base::Join(events, ",");
  base::Json config = base::Json::object();
  if (const auto* c = bodyValue(body, "eventConfig"); c && c->is_object()) {
    config = base::ParseJson(base::DumpJson(*c)).value_or(base::Json::object());
  }
  const bool enabled = bodyBool(body, "enabled");
  const std::int64_t id = bodyInt(body, "id").value_or(0);
  const auto& client = host_.Client();
  if (!client) return writeError(w, 400, id > 0 ? "Update failed." : "Create failed.");
  // No deadline of its own: the account client's time-out applies, and a change the browser
  // stopped waiting for still completes (the panel's shutdown ends it).
  const Context& ctx = w.ServerCtx();

  if (id <= 0) {
    auto made = client->CreateWebhook(ctx, name, url, joined, config, caller.id, 1);
    if (!made || !made->OK()) return writeError(w, 400, "Create failed.");
    if (!enabled) {
      // The service creates every webhook enabled; a disabled one is switched off at once,
      // and removed again when that fails rather than left sending.
      std::int64_t new_id = made->id.Int();
      auto off = new_id > 0 ? client->UpdateWebhook(ctx, new_id, base::Json{{"enabled", 0}})
                            : Result<api::BaseResp>(Fail("no id"));
      if (!off || !off->OK()) {
        if (new_id > 0) (void)client->DeleteWebhook(ctx, new_id);
        return writeError(w, 400, "Create failed.");
      }
    }
    return writeOK(w);
  }

  auto hooks = load(w.Ctx(), caller.id, w);
  if (!hooks) return;
  bool here = std::any_of(hooks->begin(), hooks->end(), [&](const api::Webhook& h) {
    return h.id.Int() == id && serverOf(h) == caller.id;
  });
  if (!here) return writeError(w, 404, kNotFound);
  base::Json fields = {{"name", name},
                       {"url", url},
                       {"events", joined},
                       {"event_config", std::move(config)},
                       {"enabled", enabled ? 1 : 0}};
  auto changed = client->UpdateWebhook(ctx, id, std::move(fields));
  if (!changed || !changed->OK()) return writeError(w, 400, "Update failed.");
  writeOK(w);
}

void WebhookRoutes::handleDelete(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  std::int64_t wid = base::ParseInt(req.Param("wid")).value_or(0);
  auto hooks = load(w.Ctx(), caller.id, w);
  if (!hooks) return;
  bool here = std::any_of(hooks->begin(), hooks->end(), [&](const api::Webhook& h) {
    return h.id.Int() == wid && serverOf(h) == caller.id;
  });
  if (!here) return writeError(w, 404, kNotFound);
  auto gone = host_.Client()->DeleteWebhook(w.ServerCtx(), wid);
  if (!gone || !gone->OK()) return writeError(w, 400, "Delete failed.");
  writeOK(w);
}

void WebhookRoutes::handleTest(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto wid = base::ParseInt(req.Param("wid"));
  if (!wid || *wid <= 0) return writeError(w, 400, "Bad webhook id.");
  auto hooks = load(w.Ctx(), caller.id, w);
  if (!hooks) return;
  std::string url;
  for (const auto& h : *hooks) {
    auto server = serverOf(h);
    if (h.id.Int() != *wid || (server && *server != caller.id)) continue;
    if (h.user_id.Int() != 0 && h.user_id.Int() != caller.session.user_id) continue;
    url = h.url;
    break;
  }
  if (url.empty()) return writeError(w, 404, kNotFound);
  auto target =
      host::DiscordWebhookTestURL(url, settings_.webhook_hosts, settings_.allow_loopback_http);
  if (!target) return writeError(w, 400, "A valid Discord HTTPS webhook URL is required.");

  net::HttpClient::Request r;
  r.method = "POST";
  r.url = *target;
  r.headers.emplace("Content-Type", "application/json");
  r.body = webhookTestMessage(settings_.site_url,
                              std::chrono::duration_cast<std::chrono::seconds>(
                                  host_.Now().time_since_epoch())
                                  .count());
  r.timeout = kTestTimeout;
  r.follow_redirects = false;
  r.max_body_bytes = kTestReplyCap;
  auto resp = transport_.Do(w.Ctx(), r);
  if (!resp) {
    return writeError(w, 502,
                      fmt::format("Could not send the webhook test: Discord could not be reached: "
                                  "{}.",
                                  unreachableWords(resp.error())));
  }
  if (resp->status < 200 || resp->status > 299) {
    return writeError(w, 502, webhookRejection(resp->status));
  }
  writeOK(w);
}

}  // namespace kv::webpanel::detail
