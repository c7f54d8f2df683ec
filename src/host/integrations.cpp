#include "host/integrations.h"

#include <thread>

#include "base/strings.h"
#include "host/host.h"

namespace kv::host {

namespace {

constexpr auto kStatusCacheTTL = std::chrono::seconds(30);
constexpr auto kStatusRefreshTimeout = std::chrono::seconds(20);

}  // namespace

IntegrationCache::IntegrationCache(Host& host) : host_(host) {}

IntegrationCache::Snapshot IntegrationCache::Read() {
  const auto& client = host_.Client();
  if (!client) return {};
  std::string owner(base::TrimSpace(client->Email()));
  auto t = host_.Now();
  std::optional<std::chrono::system_clock::time_point> stamp;
  Snapshot out;
  {
    std::lock_guard lk(mu_);
    if (!base::EqualFold(owner, owner_)) {
      owner_ = owner;
      at_ = {};
      known_ = {};
    }
    // A clock set back would otherwise hold the cache until it caught up again.
    if (t - at_ >= kStatusCacheTTL || t < at_) {
      at_ = t;
      stamp = t;
    }
    out = known_;
  }
  if (stamp) host_.spawn([this, at = *stamp](const Context& ctx) { refresh(ctx, at); });
  return out;
}

void IntegrationCache::MarkStale() {
  std::lock_guard lk(mu_);
  at_ = {};
}

IntegrationCache::Statuses IntegrationCache::statuses(const Context& ctx) {
  auto failed = [](const Error& e) { return Statuses{std::unexpected(e), std::unexpected(e)}; };
  const auto& client = host_.Client();
  if (!client) return failed(Error("Integration status unavailable."));
  std::uint64_t generation = client->Generation();
  std::string email = client->Email();

  Statuses out{std::unexpected(Error("")), std::unexpected(Error(""))};
  {
    std::jthread discord([&] { out.discord = client->DiscordStatus(ctx); });
    out.farwire = client->FarwireStatus(ctx);
  }
  if (auto st = ctx.Err(); !st) return failed(st.error());
  if (client->Generation() != generation || !host_.CurrentFarwireOwner(email)) {
    return failed(Error("The host account changed while reading integration status."));
  }
  return out;
}

void IntegrationCache::refresh(const Context& ctx, std::chrono::system_clock::time_point stamp) {
  auto [rctx, cancel] = WithTimeout(ctx, kStatusRefreshTimeout);
  auto got = statuses(rctx);
  Snapshot next;
  if (got.discord && got.discord->success) next.discord = got.discord->connected;
  if (got.farwire && got.farwire->success) next.farwire = got.farwire->connected;
  if (next.discord.value_or(false)) next.discord_profile = *got.discord;

  std::lock_guard lk(mu_);
  if (at_ != stamp || !host_.CurrentFarwireOwner(owner_)) return;
  known_ = std::move(next);
}

}  // namespace kv::host
