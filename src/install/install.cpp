#include "install/install.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "base/strings.h"
#include "games/catalogue.h"
#include "games/installers.h"
#include "install/bedrock.h"
#include "install/detail/fetch.h"
#include "install/detail/files.h"
#include "install/detail/minecraft.h"
#include "install/detail/pack.h"
#include "install/detail/steamcmd.h"
#include "install/fivem.h"
#include "install/hytale.h"
#include "install/steam.h"
#include "install/terraria.h"
#include "install/webserver.h"
#include "net/download.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace kv::install {

namespace {

namespace fs = std::filesystem;

using InstallFn = kv::Result<InstallResult> (*)(const Installer&, const Context&, const Progress&,
                                                const Options&);

kv::Result<InstallResult> installFactorio(const Installer&, const Context&, const Progress&,
                                          const Options&) {
  return Fail(
      "Factorio's free headless server is published for Linux; Windows and macOS require a "
      "user-owned game installation");
}

InstallFn installerFor(std::string_view lower_slug) {
  using games::Installer;
  switch (games::InstallerOf(lower_slug)) {
    case Installer::kMinecraftJava:
      return detail::installMinecraft;
    case Installer::kMinecraftBedrock:
      return detail::installBedrock;
    case Installer::kCfx:
      return detail::installFiveM;
    case Installer::kTerraria:
      return detail::installTerraria;
    case Installer::kHytale:
      return detail::installHytale;
    case Installer::kWebServer:
      return detail::installWebServer;
    case Installer::kSteamCmd:
      return detail::installSteam;
    case Installer::kFactorio:
      return installFactorio;
    case Installer::kNone:
      break;
  }
  return nullptr;
}

bool existsFollowing(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(platform::PathFromUTF8(path), ec);
}

}  // namespace

Installer::Installer(Settings settings, ExternalInstall discord_bot)
    : settings_(std::move(settings)),
      discord_bot_(std::move(discord_bot)),
      client_(net::HttpClient::Options{.timeout = std::chrono::milliseconds(0),
                                       .user_agent = std::string(detail::kInstallerUserAgent)}) {}

sources::Http Installer::SourceHttp() const {
  return sources::Http(client_, {.user_agent = std::string(detail::kInstallerUserAgent),
                                 .timeout = net::kMetadataTimeout,
                                 .max_json_bytes = net::kMaxMetadataBytes,
                                 .allow_loopback_http = settings_.modpack_allow_loopback_http});
}

sources::Modrinth Installer::Modrinth() const {
  return sources::Modrinth(SourceHttp(), {.api_url = settings_.modrinth_api_url,
                                          .site_url = settings_.modrinth_site_url});
}

sources::CurseForge Installer::CurseForge() const {
  return sources::CurseForge(SourceHttp(), {.api_url = settings_.curseforge_api_url,
                                            .web_url = settings_.curseforge_web_url,
                                            .key = detail::curseForgeKey(*this)});
}

kv::Result<InstallResult> Installer::Install(const Context& ctx, const Progress& progress,
                                             Options opts) const {
  // Lower-cased once here (blanks stay, so " minecraft" is no game): every installer below
  // matches the slug exactly.
  opts.game.slug = base::ToLower(opts.game.slug);
  const std::string& slug = opts.game.slug;
  // A bot's installer lives in the bot component and is handed in (the constructor).
  const bool bot = games::IsDiscordBot(slug);
  if (!bot && (opts.port < 1 || opts.port > 65535)) {
    return Fail("port must be between 1 and 65535");
  }
  if (opts.path.empty()) return Fail("installation path is required");
  std::error_code ec;
  auto abs = fs::absolute(platform::PathFromUTF8(opts.path), ec);
  if (ec) {
    return Fail(Wrap(Error::FromErrno(opts.path, ec.value()), "resolve installation path"));
  }
  std::string path = abs.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  opts.path = path;
  if (detail::isDriveRoot(path)) return Fail("choose a sub-folder, not a drive root");
  if (RequiresPlainASCIIPath(opts.game.slug) && !base::IsPrintableASCII(path)) {
    return Fail(fmt::format(
        "FiveM/RedM (txAdmin) cannot run in this folder because its path is not plain ASCII:\n"
        "  {}\n"
        "Accents and other non-English characters in the account name are not supported. "
        "Use a folder such as C:\\Kestrova Servers; Kestrova suggests one automatically.",
        path));
  }
  // A refused option never leaves a folder behind.
  if (games::IsCfx(slug)) {
    if (auto st = CheckCfxKey(opts.cfx_key); !st) return Fail(st.error());
  }
  if (auto st = platform::MkdirAll(path, platform::kSharedDirMode); !st) return Fail(st.error());
  if (bot) {
    if (!discord_bot_) return Fail("Discord bots can't be installed by this installer");
    return discord_bot_(ctx, progress, opts);
  }
  if (InstallFn install = installerFor(slug)) return install(*this, ctx, progress, opts);
  return Fail(fmt::format("installer for {} is not available in the CLI yet", opts.game.name));
}

bool Supports(std::string_view slug) {
  const std::string lower = base::ToLower(slug);
  return games::IsDiscordBot(lower) || installerFor(lower) != nullptr;
}

std::string DefaultInstallBase(std::string_view slug) {
  std::string base = platform::HomeDir();
  if (base.empty()) base = ".";
  if (RequiresPlainASCIIPath(slug) && !base::IsPrintableASCII(base)) {
    // Without a usable plain folder the home one stays; Install then says why it cannot be used.
    if (auto plain = detail::plainInstallBase(platform::SystemDriveRoot())) return *plain;
  }
  return (platform::PathFromUTF8(base) / "Kestrova Servers").string();
}

std::string DefaultPathForGame(std::string_view server_name, std::string_view slug) {
  return (platform::PathFromUTF8(DefaultInstallBase(slug)) / detail::safeName(server_name))
      .string();
}

std::string UniquePathForGame(std::string_view server_name, std::string_view slug) {
  return UniqueDirPath(DefaultPathForGame(server_name, slug));
}

std::string UniqueDirPath(std::string_view path) {
  std::string p(path);
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (p.empty() || !existsFollowing(p)) return p;
  for (int i = 2; i <= 999; ++i) {
    std::string candidate = fmt::format("{}-{}", p, i);
    if (!existsFollowing(candidate)) return candidate;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return fmt::format("{}-{}", p, secs);
}

bool PathOccupied(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(platform::PathFromUTF8(path), ec);
  if (ec || !fs::exists(st)) return false;
  if (!fs::is_directory(st)) return true;
  fs::directory_iterator it(path, ec);
  if (ec) return false;
  return it != fs::directory_iterator();
}

}  // namespace kv::install
