// The install entry point: one request (Options) becomes a runnable server folder through the
// installer of its game. Also the folder rules the create screens use before they install.
// Every function may be called from any thread; only an Installer's Forge and NeoForge version
// lists are kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "install/settings.h"
#include "net/http_client.h"
#include "sources/curseforge.h"
#include "sources/http.h"
#include "sources/modpacks.h"
#include "sources/modrinth.h"

namespace kv::install {

namespace detail {
class LoaderVersionCache;
std::shared_ptr<LoaderVersionCache> newLoaderVersionCache();
}  // namespace detail

// Progress of an install: a fraction from 0 to 1 and a short message. May be empty; installers
// then report nothing. Called on the installing thread, once per received block during
// downloads, so it must be cheap.
using Progress = std::function<void(double fraction, const std::string& message)>;

// One modpack chosen by the user; the Minecraft installer passes it on to the modpack installer.
using ModpackItem = sources::ModpackItem;

// What a modpack install produced.
struct ModpackResult {
  std::string loader_tag;                        // "loaderTag"
  std::string server_type;                       // "serverType"
  std::string mc_version;                        // "mcVersion"
  std::string loader_version;                    // "loaderVersion"
  std::string file_path;                         // "filePath"
  std::string plugin_type;                       // "pluginType"
  std::string version;                           // "version"
  std::vector<std::string> removed_client_mods;  // "removedClientMods"
  // Files the pack lists that could not be fetched, and the sentence that names them ("" when
  // every file arrived); the install still succeeds.
  std::vector<std::string> missing_files;  // "missingFiles"
  std::string warning;                     // "warning"
};

// The request to install one server; built by the caller and passed by value.
struct Options {
  std::string name;
  api::Game game;    // game.slug (lower-cased) selects the installer
  std::string path;  // target folder; made absolute by Install
  int port = 0;
  std::string minecraft_loader;   // "vanilla" (or empty), "paper", "purpur", "fabric", ...
  std::string minecraft_version;  // empty or "latest": the newest
  std::string loader_build;       // Forge build; empty: the newest
  std::optional<ModpackItem> modpack;
  std::string web_framework;
  std::string cfx_key;
  std::string bot_token;
  bool fivem_enhanced = false;
};

// What Install returns on success.
struct InstallResult {
  std::string game_version;  // as the installer reports it; empty for SteamCMD games
  std::string server_type;   // "Vanilla", "PaperMC", "Purpur", "Fabric", ...
  std::optional<ModpackResult> modpack;
};

// An installer whose code lives in a component above this one: Install hands it the checked
// request with its absolute, created folder.
using ExternalInstall =
    std::function<kv::Result<InstallResult>(const Context&, const Progress&, const Options&)>;

// The installers with their settings and the HTTP client they share (the installers' user
// agent, no overall time-out: every call brings its own limits). The run mode makes one and
// hands it to the create, reinstall and version screens. Thread-safe.
class Installer {
 public:
  // `discord_bot` installs the slug "discordbot" (the bot component's installer, which the run
  // mode hands in); without it such a request is refused.
  explicit Installer(Settings settings = {}, ExternalInstall discord_bot = {});

  // Checks the request, creates the folder (readable by all) and hands the request, with its
  // absolute path, to the game's installer. The installer's result and error come back unchanged.
  kv::Result<InstallResult> Install(const Context& ctx, const Progress& progress,
                                    Options opts) const;
  // The Minecraft versions the loader's source offers, newest first: "paper", "purpur",
  // "fabric" (game versions) and the vanilla manifest for every other loader. Snapshots
  // matter for vanilla and Fabric only.
  kv::Result<std::vector<std::string>> MinecraftVersions(const Context& ctx,
                                                         std::string_view loader,
                                                         bool include_snapshots) const;

  // For the installers themselves.
  const Settings& GetSettings() const { return settings_; }
  const net::HttpClient& Client() const { return client_; }
  // The catalogue clients over Client(): metadata within 30 seconds and 16 MiB, the installers'
  // user agent; the CurseForge key of the settings.
  sources::Http SourceHttp() const;
  sources::Modrinth Modrinth() const;
  sources::CurseForge CurseForge() const;
  // Forge's and NeoForge's published versions, read once and kept.
  detail::LoaderVersionCache& LoaderVersions() const { return *loader_versions_; }

 private:
  const Settings settings_;
  const ExternalInstall discord_bot_;
  const net::HttpClient client_;
  const std::shared_ptr<detail::LoaderVersionCache> loader_versions_ =
      detail::newLoaderVersionCache();
};

// True when Install has an installer for the slug (lower-cased, not trimmed); "discordbot"
// counts, its installer being handed in.
bool Supports(std::string_view slug);

// The parent folder for new servers of a game: "Kestrova Servers" in the home folder, or at
// the root of the system drive for games that need a plain path when the home path is not.
std::string DefaultInstallBase(std::string_view slug);
// DefaultInstallBase joined with the safe form of the server name.
std::string DefaultPathForGame(std::string_view server_name, std::string_view slug);
// UniqueDirPath of DefaultPathForGame.
std::string UniquePathForGame(std::string_view server_name, std::string_view slug);
// The path itself when nothing exists there, else the first free "-2" .. "-999" variant, else
// the path with "-" and the Unix time in seconds.
std::string UniqueDirPath(std::string_view path);
// True when the path is a file, or a folder that lists at least one entry.
bool PathOccupied(const std::string& path);

}  // namespace kv::install
