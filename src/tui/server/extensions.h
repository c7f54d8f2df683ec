// What the server screen uses of components that live outside the server screen and may be
// missing from a build: the plugin catalogue, a Discord bot's token, a Bedrock server's
// single-port (NetherNet) setting and the file editor. A missing one answers Available() false, and
// the screen says so on its status line instead of acting. Every call but the Available ones may
// block: the screen makes them from background commands only. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "tui/app.h"
#include "tui/server/model.h"
#include "tui/styles.h"

namespace kv::catalogue {
class Catalogue;
}

namespace kv::tui {

// Where a catalogue install put the plugin.
struct CatalogueInstalled {
  std::string file_path;  // relative to the server folder, "/" separated
  std::string plugin_type;
  std::string version;  // "" when the source did not say
};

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
  // Downloads the item into the place its source and the game require.
  virtual Result<CatalogueInstalled> InstallCatalogue(const Context& ctx, const api::Server& server,
                                                      const CatalogueHit& item) = 0;
  // Removes the plugin's file or folder and undoes the game's registration of it.
  virtual Status UninstallPlugin(const api::Server& server,
                                 const api::InstalledPluginInfo& plugin) = 0;

  // --- A Discord bot's token ---
  virtual bool BotTokenAvailable() const = 0;
  // Checks the token with Discord and, when Discord accepts it, stores it in the bot's folder;
  // a rejected token is never written.
  virtual Status ChangeBotToken(const Context& ctx, const std::string& folder,
                                const std::string& token) = 0;
  // The token stored in the bot's folder, "" when there is none. Reads a file.
  virtual std::string BotToken(const std::string& folder) = 0;

  // --- A Bedrock server's single-port setting ---
  virtual bool NetherNetAvailable() const = 0;
  // Switches the setting of the server in `folder` (on when never set) and returns the new value.
  virtual Result<bool> ToggleNetherNet(const std::string& folder) = 0;

  // --- The file editor ---
  virtual bool EditorAvailable() const = 0;
  // Why the file at `path` inside the server folder `folder` cannot be edited in the terminal
  // (translated), "" when it can. May read the file.
  virtual std::string EditRefusal(const Services& svc, const std::string& folder,
                                  const std::string& path) = 0;
  // The editor's scene on `path`; leaving it comes back to a new server screen.
  virtual ScenePtr NewFileEditor(std::shared_ptr<const Services> svc, const Styles& styles,
                                 int width, int height, const api::Server& server,
                                 const std::string& path, const std::optional<api::User>& user) = 0;
};

// The components of this build: the plugin catalogue `catalogue` (null: one with the default
// settings), a bot's token checked with Discord at `discord_api_url` ("": Discord's own) and
// stored in its folder, the single-port setting of the server runtime and the file editor.
std::shared_ptr<ServerExtensions> defaultServerExtensions(
    std::shared_ptr<const catalogue::Catalogue> catalogue = nullptr,
    std::string discord_api_url = "");

}  // namespace kv::tui
