#include "bot/installer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "bot/npm.h"
#include "bot/runtime_script.h"
#include "install/nodejs.h"
#include "install/startscript.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace kv::bot {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRuntimeTag = "KV_BOT_RUNTIME v";
constexpr std::string_view kTokenKey = "DISCORD_BOT_TOKEN=";
constexpr std::chrono::minutes kUpgradeInstallLimit{5};
// A bot script of the user's own that is kept aside before ours is written; larger is no script.
constexpr std::size_t kMaxBotScriptBytes = 16 << 20;

std::string botFile(const std::string& folder, std::string_view name) {
  return (platform::PathFromUTF8(folder) / std::string(name)).string();
}

// A folder that can be listed and holds something; a file in the way counts too.
bool botPathTaken(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(platform::PathFromUTF8(path), ec);
  if (ec || !fs::exists(st)) return false;
  if (!fs::is_directory(st)) return true;
  fs::directory_iterator it(platform::PathFromUTF8(path), ec);
  return !ec && it != fs::directory_iterator();
}

// Bytes of the UTF-8 sequence at `s[i]`, or 0 when it is not a well-formed one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto u = static_cast<unsigned char>(s[i]);
  std::size_t n = u < 0x80           ? 1
                  : (u >> 5) == 0x6  ? 2
                  : (u >> 4) == 0xE  ? 3
                  : (u >> 3) == 0x1E ? 4
                                     : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::string shellWord(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void report(const install::Progress& progress, double fraction, const std::string& message) {
  if (progress) progress(fraction, message);
}

}  // namespace

std::string PackageManifest() {
  return "{\n"
         "  \"name\": \"kestrova-discord-bot\",\n"
         "  \"version\": \"1.0.0\",\n"
         "  \"private\": true,\n"
         "  \"main\": \"bot.js\",\n"
         "  \"scripts\": {\n"
         "    \"start\": \"node bot.js\"\n"
         "  },\n"
         "  \"dependencies\": {\n"
         "    \"discord.js\": \"^14.22.0\"\n"
         "  }\n"
         "}\n";
}

std::string BotDefaultPath(std::string_view name) {
  std::string base;
  if (std::string local = platform::FolderVariable("LOCALAPPDATA"); !local.empty()) {
    base = std::move(local);
  } else {
    base = (platform::PathFromUTF8(platform::HomeDir()) / "AppData" / "Local").string();
  }
  std::string_view trimmed = base::TrimSpace(name);
  std::string safe;
  for (std::size_t i = 0; i < trimmed.size();) {
    char c = trimmed[i];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    safe += keep ? c : '-';
    // One "-" per character, however many bytes it takes.
    std::size_t n = utf8Length(trimmed, i);
    i += n == 0 ? 1 : n;
  }
  auto first = safe.find_first_not_of("-_");
  safe =
      first == std::string::npos ? "" : safe.substr(first, safe.find_last_not_of("-_") - first + 1);
  if (safe.empty()) safe = "discord-bot";
  if (safe.size() > 60) safe.resize(60);
  const fs::path dir = platform::PathFromUTF8(base) / "kestrova" / "bots";
  std::string candidate = (dir / safe).string();
  for (int i = 2; botPathTaken(candidate) && i < 100000; ++i) {
    candidate = (dir / (safe + "-" + std::to_string(i))).string();
  }
  return candidate;
}

std::string ReadBotToken(const std::string& folder) {
  // A token line is short; a huge .env is not one. Read beneath the folder: never a link or pipe.
  auto text = platform::ReadInFolder(folder, ".env", std::size_t{1} << 20);
  if (!text) return "";
  for (const auto& line : base::Split(*text, '\n')) {
    std::string_view t = base::TrimSpace(line);
    if (t.starts_with(kTokenKey)) return std::string(base::TrimSpace(t.substr(kTokenKey.size())));
  }
  return "";
}

Status WriteBotToken(const std::string& folder, std::string_view token) {
  std::string line = std::string(kTokenKey) + std::string(base::TrimSpace(token)) + "\n";
  return platform::ReplaceInFolder(folder, ".env", line, platform::kPrivateFileMode, platform::ModeRule::kExactly);
}

std::pair<std::int64_t, bool> parseRuntimeVersion(std::string_view script) {
  auto at = script.find(kRuntimeTag);
  if (at == std::string_view::npos) return {0, false};
  std::string_view rest = script.substr(at + kRuntimeTag.size());
  std::size_t n = 0;
  std::int64_t value = 0;
  for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n) {
    // A version too long to count is newer than any this program knows.
    if (value < (INT64_MAX - 9) / 10) value = value * 10 + (rest[n] - '0');
  }
  if (n == 0) return {0, false};
  return {value, true};
}

Status RewriteBotStartScripts(const std::string& folder) {
  if (base::TrimSpace(folder).empty()) return Fail("bot path is empty");
  const std::string cli = install::findNpmCli();
  const std::string bat_install =
      cli.empty()
          ? "if not exist node_modules call npm install --no-audit --no-fund --ignore-scripts"
          : "if not exist node_modules node \"" + cli +
                "\" install --no-audit --no-fund --ignore-scripts";
  const std::string bat = "@echo off\r\ncd /d \"" + install::BatchPath(folder) + "\"\r\n" +
                          bat_install + "\r\nnode bot.js\r\npause\r\n";
  if (auto st = install::WriteBatchFile(botFile(folder, "start.bat"), bat); !st) return st;
  const std::string sh_npm = cli.empty() ? "npm" : "node " + shellWord(cli);
  const std::string sh =
      "#!/bin/bash\ncd \"$(dirname \"$0\")\" || exit 1\n"
      "if [ ! -d node_modules ]; then " +
      sh_npm + " install --no-audit --no-fund --ignore-scripts; fi\n" + "exec node bot.js\n";
  return platform::ReplaceInFolder(folder, "start.sh", sh, platform::kExecutableMode, platform::ModeRule::kExactly);
}

Status writeBotRuntime(const std::string& folder) {
  // Read and replaced beneath the bot folder: a link in bot.js's place is neither followed nor
  // written through, and a pipe holds nothing.
  if (auto existing = platform::ReadInFolder(folder, "bot.js", kMaxBotScriptBytes);
      existing && !parseRuntimeVersion(*existing).second) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string stem = fmt::format("bot.js.user-{:%Y%m%d-%H%M%S}", now);
    std::string keep = stem;
    for (int i = 2; platform::StatInFolder(folder, keep) && i < 1000; ++i) {
      keep = stem + "-" + std::to_string(i);
    }
    if (auto st = platform::ReplaceInFolder(folder, keep, *existing, platform::kSharedFileMode); !st) {
      return Fail(Wrap(st.error(), "keep your own bot.js"));
    }
  }
  return platform::ReplaceInFolder(folder, "bot.js", BotRuntimeScript(), platform::kSharedFileMode,
                                   platform::ModeRule::kExactly);
}

Result<install::InstallResult> installDiscordBot(const Context& ctx,
                                                 const install::Progress& progress,
                                                 const install::Options& opts,
                                                 const DiscordClient& discord) {
  report(progress, 0.05, "Validating bot token...");
  auto id = discord.ResolveBotIdentity(ctx, opts.bot_token);
  if (!id) return Fail(id.error());
  report(progress, 0.12, "Bot found: " + id->tag);
  report(progress, 0.15, "Checking Node.js...");
  if (install::findNodeExecutable().empty()) {
    return Fail("Node.js was not found on PATH. Install it first: " +
                std::string(kNodeInstallCommand));
  }
  if (platform::LookPath("npm").empty() && install::findNpmCli().empty()) {
    return Fail("npm was not found on PATH. Install Node.js first: " +
                std::string(kNodeInstallCommand));
  }
  report(progress, 0.3, "Creating bot files...");
  const std::string& folder = opts.path;
  if (auto st = platform::ReplaceInFolder(folder, "package.json", PackageManifest(), platform::kSharedFileMode,
                                         platform::ModeRule::kExactly);
      !st) {
    return Fail(st.error());
  }
  if (auto st = writeBotRuntime(folder); !st) return Fail(st.error());
  if (auto st = WriteBotToken(folder, opts.bot_token); !st) return Fail(st.error());
  report(progress, 0.45, "Installing discord.js (npm install)...");
  if (auto st = runNpmInstall(ctx, folder); !st) return Fail(st.error());
  report(progress, 0.9, "Creating start scripts...");
  if (auto st = RewriteBotStartScripts(folder); !st) return Fail(st.error());
  report(progress, 1.0, "Discord bot ready!");
  return install::InstallResult{};
}

install::ExternalInstall DiscordBotInstaller(DiscordOptions opts) {
  auto discord = std::make_shared<const DiscordClient>(std::move(opts));
  return
      [discord](const Context& ctx, const install::Progress& progress, const install::Options& o) {
        return installDiscordBot(ctx, progress, o, *discord);
      };
}

Result<bool> EnsureBotRuntime(const Context& ctx, const std::string& folder) {
  (void)RewriteBotStartScripts(folder);
  if (auto script = platform::ReadInFolder(folder, "bot.js", kMaxBotScriptBytes)) {
    auto [version, found] = parseRuntimeVersion(*script);
    if (found && version > kCurrentRuntimeAfter) return false;
  }
  if (auto st = writeBotRuntime(folder); !st) return Fail(st.error());
  (void)platform::ReplaceInFolder(folder, "package.json", PackageManifest(), platform::kSharedFileMode,
                                  platform::ModeRule::kExactly);
  auto limited = WithTimeout(ctx, kUpgradeInstallLimit);
  (void)runNpmInstall(limited.first, folder);
  return true;
}

void RuntimeUpgrades::EnsureOnce(const std::string& folder) {
  if (base::TrimSpace(folder).empty()) return;
  {
    std::lock_guard lock(mu_);
    if (!seen_.insert(folder).second) return;
  }
  tasks_.Spawn([folder](const Context& ctx) { (void)EnsureBotRuntime(ctx, folder); });
}

}  // namespace kv::bot
