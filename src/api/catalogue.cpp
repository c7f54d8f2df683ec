// The profile, the server list with its offline copy, and the game catalogue.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <filesystem>

#include "api/client.h"
#include "api/detail/codec.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kv::api {

namespace {

namespace fs = std::filesystem;

constexpr auto kMeLifetime = std::chrono::seconds(45);
constexpr auto kGamesLifetime = std::chrono::seconds(300);

// The offline server list of one account.
struct CachedServers {
  std::string email;                   // "email": trimmed, case kept
  std::vector<Server> servers;         // "servers"
  std::vector<Server> shared_servers;  // "shared_servers"
  std::string saved_at;                // "saved_at": local "YYYY-MM-DD HH:MM"
};

template <class V>
void fields(V& v, CachedServers& r) {
  v.Field("email", r.email);
  v.Field("servers", r.servers);
  v.Field("shared_servers", r.shared_servers);
  v.Field("saved_at", r.saved_at);
}

}  // namespace

KV_API_DECLARE_RECORD(CachedServers)
KV_API_DEFINE_RECORD(CachedServers)

namespace {

Result<std::string> serversCachePath(std::string_view email) {
  auto dir = session::Dir();
  if (!dir) return Fail(dir.error());
  std::string key = base::HexLower(base::Sha256(base::ToLower(base::TrimSpace(email))));
  return (platform::PathFromUTF8(*dir) / ("servers_cache_" + key + ".json")).string();
}

// Best effort: a failure leaves the previous file in place and is never reported.
void saveServersCacheForAccount(std::string_view email, const ServersResp& resp) {
  auto trimmed = base::TrimSpace(email);
  if (trimmed.empty()) return;
  auto path = serversCachePath(trimmed);
  if (!path) return;
  if (!platform::MkdirAll(platform::PathFromUTF8(*path).parent_path().string(),
                          platform::kPrivateDirMode))
    return;
  CachedServers rec{
      .email = std::string(trimmed),
      .servers = resp.servers,
      .shared_servers = resp.shared_servers,
      .saved_at = fmt::format("{:%Y-%m-%d %H:%M}", fmt::localtime(std::time(nullptr)))};
  (void)platform::AtomicWrite(
      *path, base::DumpJson(ToJson(rec), 2),
      {.sync = false, .mode = platform::kPrivateFileMode, .temp_pattern = ".servers-cache-*"});
}

std::vector<Server> loadServersCacheForAccount(std::string_view email) {
  auto trimmed = base::TrimSpace(email);
  if (trimmed.empty()) return {};
  auto path = serversCachePath(trimmed);
  if (!path) return {};
  auto text = platform::ReadFile(*path);
  if (!text) return {};
  CachedServers rec;
  if (!DecodeJSON(*text, rec)) return {};
  auto stored = base::TrimSpace(rec.email);
  if (stored.empty() || !base::EqualFold(stored, trimmed)) return {};
  return rec.servers;
}

}  // namespace

Result<UserResp> Client::GetMe(const Context& ctx) { return loadMe(ctx, false); }
Result<UserResp> Client::GetMeFresh(const Context& ctx) { return loadMe(ctx, true); }

Result<UserResp> Client::loadMe(const Context& ctx, bool fresh) {
  std::uint64_t gen;
  {
    std::lock_guard lk(mu_);
    gen = generation_;
    if (!fresh && me_cache_ && clock_->Now() < me_until_) return *me_cache_;
  }
  // A silent re-login during the call raises the generation for the same account; the reply
  // is then checked against the generation it was obtained under.
  auto reply = call<UserResp>(ctx, "GET", "/api/v1/me", nullptr, &gen);
  if (reply && reply->success) {
    std::lock_guard lk(mu_);
    if (generation_ != gen) return Fail("account changed while loading profile");
    if (!fresh) {
      me_cache_ = *reply;
      me_until_ = clock_->Now() + kMeLifetime;
    }
  }
  return reply;
}

Result<ServersResp> Client::GetServers(const Context& ctx) {
  std::uint64_t gen = 0;
  auto reply = call<ServersResp>(ctx, "GET", "/api/v1/servers", nullptr, &gen);
  if (reply && reply->success) {
    std::lock_guard lk(mu_);
    if (state_.token.empty() || generation_ != gen) {
      return Fail("account changed while loading servers");
    }
    // Unchanged since the reply's request started, so this is the e-mail it was made for.
    saveServersCacheForAccount(state_.email, *reply);
  }
  return reply;
}

Result<GamesResp> Client::GetGames(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (games_cache_ && clock_->Now() < games_until_) return *games_cache_;
  }
  auto reply = call<GamesResp>(ctx, "GET", "/api/v1/games");
  if (reply && reply->success) {
    std::lock_guard lk(mu_);
    games_cache_ = *reply;
    games_until_ = clock_->Now() + kGamesLifetime;
  }
  return reply;
}

std::vector<Server> Client::LoadServersCache() const {
  std::lock_guard lk(mu_);
  if (state_.token.empty()) return {};
  return loadServersCacheForAccount(state_.email);
}

}  // namespace kv::api
