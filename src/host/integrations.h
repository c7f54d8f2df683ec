// The host account's Discord and tunnelling-account link states, as the settings show them to
// the owner: kept for 30 seconds, bound to one host account, refreshed in the background.
// Every method may be called from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "api/client.h"
#include "base/context.h"

namespace kv::host {

class Host;

class IntegrationCache {
 public:
  explicit IntegrationCache(Host& host);
  IntegrationCache(const IntegrationCache&) = delete;
  IntegrationCache& operator=(const IntegrationCache&) = delete;

  struct Snapshot {
    std::optional<bool> discord;  // nothing: unknown
    std::optional<bool> farwire;
    std::optional<api::DiscordStatusResp> discord_profile;  // only while connected
  };
  // What is known for the account signed in on this PC now. A copy older than 30 seconds (or
  // none yet) is returned as it is and a refresh starts in the background.
  Snapshot Read();
  // The next Read starts a refresh (a link was made or ended).
  void MarkStale();

  struct Statuses {
    Result<api::DiscordStatusResp> discord;
    Result<api::FarwireStatusResp> farwire;
  };
  // The host account's Discord and tunnelling-account states, both read now, at the same time;
  // the cache is not touched.
  Statuses statuses(const Context& ctx);

 private:
  // Fills the cache, unless a later refresh or another host account took it over.
  void refresh(const Context& ctx, std::chrono::system_clock::time_point stamp);

  Host& host_;
  std::mutex mu_;                               // guards the fields below
  std::chrono::system_clock::time_point at_{};  // start of the last refresh; zero: refresh
  std::string owner_;
  Snapshot known_;
};

}  // namespace kv::host
