// What the server screen uses of components that live outside the terminal UI and may be
// missing from a build: the plugin catalogue, a Discord bot's token, and a Bedrock server's
// single-port (NetherNet) setting. A missing one answers Available() false, and the screen says
// so on its status line instead of acting. Every call but the Available ones may block: the
// screen makes them from background commands only. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "tui/server/model.h"

namespace kv::tui {

class ServerExtensions {
 public:
  virtual ~ServerExtensions() = default;

  // --- The plugin catalogue ---
  virtual bool CatalogueAvailable() const = 0;
  // A catalogue serves the server's game (and, for Minecraft, its loader).
  virtual bool CatalogueSupported(const api::Server& server) const = 0;
  virtual Result<std::vector<CatalogueHit>> SearchCatalogue(const Context& ctx,
                                                            const std::string& query, int limit,
                                                            const api::Server& server) = 0;

  // --- A Discord bot's token ---
  virtual bool BotTokenAvailable() const = 0;
  // Checks the token with Discord and, when Discord accepts it, stores it in the bot's folder;
  // a rejected token is never written.
  virtual Status ChangeBotToken(const Context& ctx, const std::string& folder,
                                const std::string& token) = 0;

  // --- A Bedrock server's single-port setting ---
  virtual bool NetherNetAvailable() const = 0;
  // Switches the setting of the server in `folder` (on when never set) and returns the new value.
  virtual Result<bool> ToggleNetherNet(const std::string& folder) = 0;
};

// The components of this build: the single-port setting of the server runtime; no catalogue
// and no bot token helpers yet.
std::shared_ptr<ServerExtensions> defaultServerExtensions();

}  // namespace kv::tui
