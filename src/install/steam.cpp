#include "install/steam.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/strings.h"
#include "games/catalogue.h"
#include "install/detail/files.h"
#include "install/install.h"
#include "platform/paths.h"

namespace kv::install {

namespace {

namespace fs = std::filesystem;

// A port below 1 means the game's default port.
std::function<std::string(int, std::string_view)> withPort(int default_port,
                                                           std::string_view format) {
  return [default_port, format = std::string(format)](int port, std::string_view) {
    if (port < 1) port = default_port;
    return fmt::format(fmt::runtime(format), port);
  };
}

std::map<std::string, SteamGame, std::less<>> buildSteamGames() {
  std::map<std::string, SteamGame, std::less<>> t;
  t["cs2"] = {.name = "Counter-Strike 2",
              .app_id = 730,
              .exe_win = "game\\bin\\win64\\cs2.exe",
              .exe_linux = "game/bin/linuxsteamrt64/cs2",
              .args = withPort(27015,
                               "-dedicated -console -usercon +game_type 0 +game_mode 1 "
                               "+map de_dust2 -port {}")};
  t["valheim"] = {.name = "Valheim",
                  .app_id = 896660,
                  .exe_win = "valheim_server.exe",
                  .exe_linux = "valheim_server.x86_64",
                  .args = [](int port, std::string_view password) {
                    if (port < 1) port = 2456;
                    return fmt::format(
                        "-nographics -batchmode -name \"Valheim Server\" -port {} -world "
                        "\"Dedicated\" -password \"{}\" -public 1",
                        port, password);
                  }};
  t["rust"] = {.name = "Rust",
               .app_id = 258550,
               .exe_win = "RustDedicated.exe",
               .exe_linux = "RustDedicated",
               .args = [](int port, std::string_view password) {
                 if (port < 1) port = 28015;
                 return fmt::format(
                     "-batchmode -nographics +server.ip 0.0.0.0 +server.port {} "
                     "+server.maxplayers 50 +server.hostname \"My Rust Server\" "
                     "+server.identity \"server1\" +rcon.port {} +rcon.password \"{}\" "
                     "+rcon.web 1 +server.queryport {}",
                     port, port + 1, password, port + 2);
               }};
  t["cs16"] = {.name = "Counter-Strike 1.6",
               .app_id = 90,
               .exe_win = "hlds.exe",
               .exe_linux = "hlds_run",
               .args = withPort(27015,
                                "-console -game cstrike +ip 0.0.0.0 +maxplayers 32 "
                                "+map de_dust2 +port {}"),
               .app_set_conf = {"mod", "cstrike"}};
  t["satisfactory"] = {.name = "Satisfactory",
                       .app_id = 1690800,
                       .exe_win = "FactoryServer.exe",
                       .exe_linux = "FactoryServer.sh",
                       .args = [](int port, std::string_view) -> std::string {
                         if (port < 1 || port == 7777) return "-log -unattended";
                         return fmt::format("-log -unattended -Port={}", port);
                       }};
  t["palworld"] = {.name = "Palworld",
                   .app_id = 2394010,
                   .exe_win = "Pal\\Binaries\\Win64\\PalServer-Win64-Shipping-Cmd.exe",
                   .exe_linux = "PalServer.sh",
                   .args = withPort(8211,
                                    "Pal -port={} -useperfthreads -NoAsyncLoadingThread "
                                    "-UseMultithreadForDS -log -stdout")};
  t["ark"] = {.name = "ARK: Survival Evolved",
              .app_id = 376030,
              .exe_win = "ShooterGame\\Binaries\\Win64\\ShooterGameServer.exe",
              .exe_linux = "ShooterGame/Binaries/Linux/ShooterGameServer",
              .args = withPort(7777,
                               "\"TheIsland?listen?SessionName=ARK Server?Port={}?MaxPlayers=20\" "
                               "-server -log")};
  t["ark_ascended"] = {
      .name = "ARK: Survival Ascended",
      .app_id = 2430930,
      .exe_win = "ShooterGame\\Binaries\\Win64\\ArkAscendedServer.exe",
      .exe_linux = "ShooterGame/Binaries/Win64/ArkAscendedServer.exe",
      .args =
          withPort(7777,
                   "\"TheIsland_WP?listen?SessionName=ARK Ascended Server?Port={}?MaxPlayers=20\" "
                   "-server -log")};
  t["7daystodie"] = {
      .name = "7 Days to Die",
      .app_id = 294420,
      .exe_win = "7DaysToDieServer.exe",
      .exe_linux = "7DaysToDieServer.x86_64",
      .args = [](int, std::string_view) -> std::string {
        return "-quit -batchmode -nographics -dedicated -configfile=serverconfig.xml";
      }};
  t["projectzomboid"] = {.name = "Project Zomboid",
                         .app_id = 380870,
                         .exe_win = "StartServer64.bat",
                         .exe_linux = "start-server.sh",
                         .exe_mac = "StartServer.command",
                         .args = [](int, std::string_view) -> std::string {
                           return "-cachedir=../data -servername kestrova";
                         },
                         .defaults = SteamGame::Defaults::kZomboidIni};
  t["gmod"] = {.name = "Garry's Mod",
               .app_id = 4020,
               .exe_win = "srcds.exe",
               .exe_linux = "srcds_run",
               .args = withPort(27015,
                                "-game garrysmod -console -condebug -port {} +maxplayers 16 "
                                "+gamemode sandbox +map gm_construct +exec server.cfg"),
               .defaults = SteamGame::Defaults::kGmodServerCfg};
  return t;
}

std::string normalizedSlug(std::string_view slug) { return base::ToLower(base::TrimSpace(slug)); }

}  // namespace

const std::string& SteamGame::ScriptExe(bool batch) const {
  if (batch || exe_linux.empty()) return exe_win;
  return exe_linux;
}

const std::map<std::string, SteamGame, std::less<>>& steamGames() {
  static const auto table = buildSteamGames();
  return table;
}

bool IsSteamGame(std::string_view slug) { return steamGames().contains(normalizedSlug(slug)); }

bool RequiresPlainASCIIPath(std::string_view slug) { return games::IsCfx(normalizedSlug(slug)); }

kv::Result<std::string> ResolveCreatePath(std::string_view slug, const std::string& path,
                                          bool automatic) {
  std::string abs;
  if (!path.empty()) {
    std::error_code ec;
    auto p = fs::absolute(path, ec);
    if (ec) return Fail(Error::FromErrno("resolve " + path, ec.value()));
    abs = p.string();
  }
  if (automatic && RequiresPlainASCIIPath(slug) && (abs.empty() || !base::IsPrintableASCII(abs))) {
    std::string parent = DefaultInstallBase(slug);
    if (!base::IsPrintableASCII(parent)) {
      // Refused here, in words that say why, rather than by a folder that cannot be made.
      auto plain = detail::plainInstallBase(platform::SystemDriveRoot());
      if (!plain) return Fail(plain.error());
      parent = *plain;
    }
    auto base = (fs::path(parent) / (normalizedSlug(slug) + "-server")).string();
    std::error_code ec;
    auto p = fs::absolute(UniqueDirPath(base), ec);
    if (ec) return Fail(Error::FromErrno("resolve " + base, ec.value()));
    return p.string();
  }
  return abs;
}

std::string SteamPathFor(const std::string& path) {
  if (path.empty() || base::IsPrintableASCII(path)) return path;
  std::string short_name = platform::ShortPathName(path);
  if (!short_name.empty() && base::IsPrintableASCII(short_name)) return short_name;
  return path;
}

bool SteamPathWillWork(const std::string& path) {
  if (path.empty() || base::IsPrintableASCII(path)) return true;
  fs::path p = fs::path(path).lexically_normal();
  std::error_code ec;
  for (;;) {
    if (fs::is_directory(p, ec)) {
      auto form = SteamPathFor(p.string());
      return !form.empty() && base::IsPrintableASCII(form);
    }
    fs::path up = p.parent_path();
    if (up == p || up.empty()) return true;
    p = up;
  }
}

}  // namespace kv::install
