// Creating a server from the browser: the read-only questions the create dialog asks first (the
// games this host can install, versions, modpacks, folders, an FX import preview, a bot token's
// identity), the guild list of a Discord-bot server, and the one create request that installs and
// registers a server while it streams its progress.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bot/discord.h"
#include "bot/installer.h"
#include "games/catalogue.h"
#include "host/host.h"
#include "install/install.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"
#include "webpanel/service.h"

namespace kv::webpanel::detail {
class RouteTable;
}

namespace kv::webpanel::detail {

// --- Discord bots: the least the create flow needs of them (create_discord.cpp) ---

using bot::BotIdentity;
using bot::BotPresenceInfo;
// The bot behind a token, asked of Discord's API under `api_url`.
Result<BotIdentity> ResolveBotIdentity(const Context& ctx, const std::string& api_url,
                                       std::string_view token);
// The bot's own id and the guilds it is in; on a failure of the guild list the id still comes
// back (with the error).
std::pair<BotPresenceInfo, Status> BotPresence(const Context& ctx, const std::string& api_url,
                                               std::string_view token);
using bot::BotDefaultPath;
using bot::ReadBotToken;

// --- Small rules of the create requests ---

// A drive letter and colon, alone or followed only by separators.
bool isDriveRoot(std::string_view path);
// The game runs on the product's own operating system (no platform flag counts as every one).
bool gameRunsHere(const api::Game& g);
// The panel creates servers of this (lower-case) slug: an installer exists, or it is a bot.
inline bool createSupported(std::string_view slug) {
  return install::Supports(slug) || games::IsDiscordBot(slug);
}

// Why an install folder the owner chose cannot take a new server, "" when it can: a drive root,
// a parent that cannot be made, a folder that holds something or that another create holds.
// The create request refuses with the same sentences.
std::string createFolderRefusal(host::Host& host, const std::string& folder);
inline constexpr std::string_view kFolderNotEmpty =
    "That folder already exists and isn't empty. Pick an empty folder or a different name.";
inline constexpr std::string_view kFolderDriveRoot =
    "The install folder can't be a drive root. Pick a sub-folder.";
inline constexpr std::string_view kFolderNoParent = "The parent folder doesn't exist.";

// The first port from `wanted` up that no server of this PC uses, with the name of the server
// that holds `wanted` ("" when it is free). A Bedrock server also holds the port after its own,
// where its IPv6 side listens.
struct PortSuggestion {
  int port = 0;
  std::string taken_by;
};
PortSuggestion suggestFreePort(const std::vector<api::Server>& servers, int wanted);

// Most bytes of one create request's body.
inline constexpr std::size_t kCreateBodyCap = 64 * 1024;
// Most entries of one folder the browser looks at.
inline constexpr std::size_t kBrowseEntryCap = 20000;

using CreateOptions = CreateSettings;

// The create-server routes (create.cpp, create_server.cpp).
class CreateRoutes {
 public:
  CreateRoutes(host::Host& host, CreateOptions opts);
  void Register(RouteTable& t);

 private:
  void handleCreateGames(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleCreateVersions(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleCreateModpacks(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleSuggestPath(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleSuggestPort(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleCheckFolder(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBrowse(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleImportPreview(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDiscordBotPreview(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleServerDiscord(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleCreateServer(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  host::Host& host_;
  CreateOptions opts_;  // set once in the constructor
};

}  // namespace kv::webpanel::detail
