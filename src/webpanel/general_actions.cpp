// The buttons of the general settings' integration rows: the Discord link, the tunnelling-
// account link with its background poller, and a fresh read of both states.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "net/web_address.h"
#include "session/secrets.h"
#include "session/store.h"
#include "webpanel/detail/general_settings.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr const char* kInvalidAction = "Invalid action.";
constexpr const char* kUnavailable = "Integration unavailable.";
constexpr const char* kOwnerChanged = "Owner account changed.";
constexpr const char* kExpired = "Connect link expired. Try again.";
// Far above any action; a body beyond it is cut off by the server.
constexpr std::size_t kActionRouteCap = 64 * 1024;

// Accepts exactly {"action": "<non-empty text>"}: one key, in one object, nothing else.
class ActionShape : public nlohmann::json_sax<base::Json> {
 public:
  const std::string& action() const { return action_; }
  bool complete() const { return step_ == 4; }

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool start_object(std::size_t) override { return advance(0); }
  bool key(string_t& k) override { return k == "action" && advance(1); }
  bool string(string_t& s) override {
    if (s.empty() || !advance(2)) return false;
    action_ = s;
    return true;
  }
  bool end_object() override { return advance(3); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool advance(int expected) {
    if (step_ != expected) return false;
    ++step_;
    return true;
  }
  int step_ = 0;
  std::string action_;
};

}  // namespace

Result<std::string> decodeGeneralAction(std::string_view body) {
  if (body.size() > kGeneralActionMaxBytes) return Fail("action is too large");
  ActionShape shape;
  bool ok = false;
  try {
    ok = base::Json::sax_parse(body, &shape) && shape.complete();
  } catch (const base::Json::exception&) {
    ok = false;
  }
  if (!ok) return Fail("not a single action");
  return shape.action();
}

bool validFarwireConnectURL(std::string_view address, const IntegrationSettings& settings) {
  auto a = net::ParseWebAddress(address);
  return a &&
         net::AcceptedServiceAddress(*a, settings.farwire_web_hosts, settings.allow_loopback_http);
}

std::optional<std::string> validDiscordConnectURL(std::string_view address,
                                                  const IntegrationSettings& settings) {
  auto a = net::ParseWebAddress(address);
  if (!a ||
      !net::AcceptedServiceAddress(*a, settings.discord_web_hosts, settings.allow_loopback_http)) {
    return std::nullopt;
  }
  return a->String();
}

AccountLinkRoutes::AccountLinkRoutes(host::Host& host, const IntegrationSettings& settings)
    : host_(host), settings_(settings) {}

AccountLinkRoutes::~AccountLinkRoutes() { tasks_.Close(); }

void AccountLinkRoutes::Register(RouteTable& t) {
  t.Add("POST /api/general-settings/action", RouteGate::HostOwner(),
        [this](auto& req, auto& w, auto& caller) { handleAction(req, w, caller); },
        {.max_body_bytes = kActionRouteCap,
         .too_large = net::RouteOptions::Reply{
             .status = 400,
             .content_type = "application/json",
             .body = encodeJSON({{"error", kInvalidAction}}),
         }});
}

std::optional<std::pair<std::string, std::string>> AccountLinkRoutes::LinkState(
    const host::PanelSession& session) {
  std::lock_guard lk(mu_);
  if (status_.empty() || !base::EqualFold(base::TrimSpace(session.email), owner_)) {
    return std::nullopt;
  }
  return std::make_pair(status_, error_);
}

void AccountLinkRoutes::handleAction(net::Request& req, net::ResponseWriter& w,
                                     const Caller& caller) {
  auto action = decodeGeneralAction(req.body);
  if (!action) return writeError(w, 400, kInvalidAction);
  const auto& client = host_.Client();
  if (!client) return writeError(w, 503, kUnavailable);
  const Context& ctx = w.Ctx();

  if (*action == "discord_connect") {
    auto got = client->DiscordConnect(ctx);
    std::optional<std::string> href;
    if (got && got->OK()) href = validDiscordConnectURL(got->connect_url, settings_);
    if (!href) return writeError(w, 502, "Discord connection is unavailable.");
    return writeJSON(w, 200, {{"ok", true}, {"href", *href}});
  }
  if (*action == "discord_disconnect") {
    auto got = client->DiscordDisconnect(ctx);
    if (!got || !got->OK()) return writeError(w, 502, "Could not disconnect Discord.");
    host_.Integrations().MarkStale();
    return writeOK(w);
  }
  if (*action == "farwire_connect") return startLink(caller.session, w);
  if (*action == "farwire_disconnect") return unlink(caller.session, w);
  if (*action == "integration_status") {
    auto got = host_.Integrations().statuses(ctx);
    if (!got.discord || !got.discord->OK() || !got.farwire || !got.farwire->OK()) {
      return writeError(w, 502, "Integration status unavailable.");
    }
    return writeJSON(
        w, 200,
        {{"ok", true},
         {"discord",
          {{"connected", got.discord->connected}, {"username", got.discord->discord_username}}},
         {"farwire", {{"connected", got.farwire->connected}}}});
  }
  writeError(w, 400, "Unsupported action.");
}

void AccountLinkRoutes::startLink(const host::PanelSession& session, net::ResponseWriter& w) {
  const auto& client = host_.Client();
  auto got = client->FarwireConnect(w.Ctx(), "cli");
  if (!got || !got->OK() || got->state.empty() ||
      !validFarwireConnectURL(got->connect_url, settings_)) {
    return writeError(w, 502, kUnavailable);
  }
  if (!host_.CurrentFarwireOwner(session.email)) return writeError(w, 403, kOwnerChanged);
  std::string owner(base::TrimSpace(session.email));
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    seq = ++seq_;
    // The previous poller stops at its next wait and records nothing.
    cancel_ = CancelFunc();
    owner_ = owner;
    status_ = "pending";
    error_.clear();
  }
  // The link outlives the request: its context hangs off the panel's, not the browser's.
  bool started = tasks_.Spawn([this, seq, owner, state = got->state](const Context& parent) {
    auto [ctx, cancel] = WithTimeout(parent, settings_.link_timeout);
    {
      std::lock_guard lk(mu_);
      if (seq != seq_) return;
      cancel_ = std::move(cancel);
    }
    pollLink(ctx, seq, state, owner);
  });
  if (!started) return writeError(w, 503, kUnavailable);
  writeJSON(w, 200, {{"ok", true}, {"href", got->connect_url}});
}

void AccountLinkRoutes::pollLink(const Context& ctx, std::uint64_t seq, const std::string& state,
                                 const std::string& owner) {
  const auto& client = host_.Client();
  for (;;) {
    if (ctx.WaitFor(settings_.link_poll)) return finishLink(ctx, seq, owner, "expired", kExpired);
    if (!host_.CurrentFarwireOwner(owner)) return;
    auto got = client->FarwireConnectStatus(ctx, state);
    if (ctx.Done() || !host_.CurrentFarwireOwner(owner)) {
      return finishLink(ctx, seq, owner, "expired", kExpired);
    }
    if (!got) continue;
    if (got->status == "failed") return finishLink(ctx, seq, owner, "failed", got->ErrText());
    if (got->OK()) {
      if (got->status == "expired") return finishLink(ctx, seq, owner, "expired", kExpired);
      if (!got->connected) continue;
      if (!saveLinkToken(ctx, seq, owner, got->service_token)) {
        return finishLink(ctx, seq, owner, "failed",
                          "Could not save the farwire connection. Please try again.");
      }
      finishLink(ctx, seq, owner, "connected", "");
      host_.Integrations().MarkStale();
      return;
    }
    int code = got->status_code;
    if (code < 400 || code >= 500 || code == 429) continue;
    return finishLink(ctx, seq, owner, "failed", "Could not connect to farwire. Please try again.");
  }
}

bool AccountLinkRoutes::saveLinkToken(const Context& ctx, std::uint64_t seq,
                                      const std::string& owner, const std::string& token) {
  std::lock_guard lk(mu_);
  if (ctx.Done() || seq != seq_ || !host_.CurrentFarwireOwner(owner)) return false;
  if (token.empty()) return true;
  return session::SaveFarwireToken(*host_.Store(), token).has_value();
}

void AccountLinkRoutes::finishLink(const Context& ctx, std::uint64_t seq, const std::string& owner,
                                   const std::string& status, const std::string& message) {
  std::lock_guard lk(mu_);
  // A link that was replaced, unlinked or shut down records nothing; one that ran out of
  // time does.
  if (seq != seq_) return;
  if (auto err = ctx.Err(); !err && Is(err.error(), ErrCanceled)) return;
  if (!host_.CurrentFarwireOwner(owner) || !base::EqualFold(owner_, owner)) return;
  status_ = status;
  error_ = message;
}

void AccountLinkRoutes::unlink(const host::PanelSession& session, net::ResponseWriter& w) {
  {
    std::lock_guard lk(mu_);
    cancel_ = CancelFunc();
  }
  auto got = host_.Client()->FarwireDisconnect(w.Ctx());
  if (!got || !got->OK()) return writeError(w, 502, kUnavailable);
  if (!host_.CurrentFarwireOwner(session.email)) return writeError(w, 403, kOwnerChanged);
  {
    std::lock_guard lk(mu_);
    ++seq_;  // a link started meanwhile ends without a record
    cancel_ = CancelFunc();
    (void)host_.Store()->SetPrefs({{"farwire_service_token", ""}});
    owner_.clear();
    status_.clear();
    error_.clear();
  }
  host_.Tunnels().CancelJobs(false);
  if (host_.Manager()) host_.TunnelRegistry()->StopFarwireTunnels();
  // The panel's published address is worked out again without the tunnel.
  (void)tasks_.Spawn([this](const Context& parent) {
    auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(30));
    host_.Reachability().Publish(ctx);
  });
  host_.Integrations().MarkStale();
  writeOK(w);
}

}  // namespace kv::webpanel::detail
