// Who is online on a game server of this PC, asked over the game's own query protocol on the
// loopback address. Every answer is hostile input: replies are size-capped and every exchange
// has a deadline. Safe from any thread; nothing is shared between queries.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kv::query {

struct PlayerEntry {
  std::string name;
  std::string id;  // a Minecraft UUID text, or a CitizenFX player's first identifier
  std::optional<std::int64_t> ping;
  std::optional<std::int64_t> server_id;
  // Absent when the server gave no list at all (distinct from an empty one).
  std::optional<std::vector<std::string>> identifiers;
};

struct PlayerList {
  std::int64_t online = 0;
  std::int64_t max = 0;  // 0: the protocol gave none
  std::vector<PlayerEntry> players;
  bool partial = false;  // `players` does not name everybody online
};

// Bounds on waiting; the defaults are what the panel uses.
struct Timeouts {
  std::chrono::milliseconds dial{3000};
  std::chrono::milliseconds exchange{3000};  // one deadline for a whole UDP/TCP exchange
  std::chrono::milliseconds http{4000};      // per HTTP request
};

// Largest Minecraft status text and CitizenFX document accepted.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

// True for the slugs QueryPlayers can ask (compared exactly).
bool SupportsPlayerQuery(std::string_view slug);

// Picks the protocol and port by game slug and asks 127.0.0.1; nothing means "no answer" (no
// server, too slow, a reply not accepted, or a game without a query). A port <= 0 gives
// nothing without any traffic, as does one whose query port is beyond 65535.
std::optional<PlayerList> QueryPlayers(const Context& ctx, std::string_view slug, std::int64_t port,
                                       const Timeouts& t = {});

std::optional<PlayerList> QuerySourcePlayers(const std::string& host, int port,
                                             const Timeouts& t = {});
std::optional<PlayerList> QueryBedrockPlayers(const std::string& host, int port,
                                              const Timeouts& t = {});
std::optional<PlayerList> QueryCitizenFxPlayers(const Context& ctx, const std::string& host,
                                                int port, const Timeouts& t = {});
std::optional<PlayerList> QueryMinecraftPlayers(const std::string& host, int port,
                                                const Timeouts& t = {});

// One Minecraft VarInt read byte by byte from `next`; fails when `next` fails or the fifth
// byte still says more follow.
Result<std::uint32_t> ReadVarInt(const std::function<Result<std::uint8_t>()>& next);
// The VarInt bytes of `v`.
std::string WriteVarInt(std::uint32_t v);

using Uuid = std::array<std::uint8_t, 16>;
// The hyphenated, braced, "urn:uuid:"-prefixed or 32-hex-digit forms, any letter case.
std::optional<Uuid> ParseUuid(std::string_view text);

// The operators' UUIDs from "ops.json" in `folder`; empty on any problem. The all-zero UUID
// and texts that are not UUIDs never enter the set.
std::set<Uuid> ReadOppedIDs(const std::string& folder);

}  // namespace kv::query
