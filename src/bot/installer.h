// A Discord bot "server": a folder holding the bot's runtime (bot.js, run by Node.js), its
// package manifest, its token in .env and its start scripts. Installing one, its default folder,
// its token file, and bringing an existing folder's runtime up to date.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "bot/discord.h"
#include "install/install.h"

namespace kv::bot {

// A bot folder whose runtime carries a version above this one is current.
inline constexpr std::int64_t kCurrentRuntimeAfter = 14;

// package.json of every bot folder, byte for byte.
std::string PackageManifest();

// Installs a bot into `opts.path` (absolute and created by Install): checks the token with
// Discord, finds Node.js and npm, writes package.json, bot.js and .env, installs the packages
// and writes the start scripts, reporting progress at fixed points. The result is empty.
Result<install::InstallResult> installDiscordBot(const Context& ctx,
                                                 const install::Progress& progress,
                                                 const install::Options& opts,
                                                 const DiscordClient& discord);
// installDiscordBot as the install entry point takes it, with its own Discord client.
install::ExternalInstall DiscordBotInstaller(DiscordOptions opts);

// The folder for a new bot: <LOCALAPPDATA>/kestrova/bots/<name>, the name reduced to ASCII
// letters, digits, "-" and "_" (at most 60, "discord-bot" when nothing is left), with "-2",
// "-3", ... while that folder holds something. Not created.
std::string BotDefaultPath(std::string_view name);

// DISCORD_BOT_TOKEN of the folder's .env (the first such line, trimmed); "" when there is none.
std::string ReadBotToken(const std::string& folder);
// Replaces .env with the one token line; the file is readable by its owner only from the
// start.
Status WriteBotToken(const std::string& folder, std::string_view token);

// The version of a runtime script's tag ("KV_BOT_RUNTIME v15") and whether it has one.
std::pair<std::int64_t, bool> parseRuntimeVersion(std::string_view script);

// Writes start.bat (as the product's system runs it) and start.sh (this system's), both
// installing the packages when node_modules is missing and then running `node bot.js`.
Status RewriteBotStartScripts(const std::string& folder);

// Writes the program's runtime to bot.js. A bot.js without the runtime tag is the user's own:
// it is kept beside as "bot.js.user-<UTC time>" first.
Status writeBotRuntime(const std::string& folder);

// Brings a bot folder up to date: rewrites its start scripts, and when its runtime is older
// than the program's (or not the program's), writes the runtime and the manifest and installs
// the packages (for at most 5 minutes within `ctx`). True when the runtime was replaced; only a
// failed write of bot.js is an error.
Result<bool> EnsureBotRuntime(const Context& ctx, const std::string& folder);

// Runs EnsureBotRuntime at most once per folder (per object: the panel holds one for the
// process), in the background. Thread-safe; destruction cancels and joins a running upgrade.
class RuntimeUpgrades {
 public:
  // Starts the upgrade of the folder (the string as given) unless it was started before, also
  // when that one failed. A blank folder is ignored.
  void EnsureOnce(const std::string& folder);
  // Upgrades started and not yet finished.
  std::size_t Running() const { return tasks_.Running(); }

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
  base::TaskGroup tasks_;  // last: joined before the set goes
};

}  // namespace kv::bot
