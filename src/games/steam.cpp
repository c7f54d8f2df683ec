#include "games/steam.h"

#include <fmt/format.h>

#include "games/catalogue.h"

namespace kv::games {

namespace {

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
              .args = withPort(PortsOf("cs2").game,
                               "-dedicated -console -usercon +game_type 0 +game_mode 1 "
                               "+map de_dust2 -port {}")};
  t["valheim"] = {.name = "Valheim",
                  .app_id = 896660,
                  .exe_win = "valheim_server.exe",
                  .exe_linux = "valheim_server.x86_64",
                  .args = [](int port, std::string_view password) {
                    if (port < 1) port = PortsOf("valheim").game;
                    return fmt::format(
                        "-nographics -batchmode -name \"Valheim Server\" -port {} -world "
                        "\"Dedicated\" -password \"{}\" -public 1",
                        port, password);
                  },
                  .start_env_loader = ModLoader::kBepInEx};
  t["rust"] = {.name = "Rust",
               .app_id = 258550,
               .exe_win = "RustDedicated.exe",
               .exe_linux = "RustDedicated",
               .args = [](int port, std::string_view password) {
                 if (port < 1) port = PortsOf("rust").game;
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
               .args = withPort(PortsOf("cs16").game,
                                "-console -game cstrike +ip 0.0.0.0 +maxplayers 32 "
                                "+map de_dust2 +port {}"),
               .app_set_conf = {"mod", "cstrike"},
               .start_map_from_files = true};
  t["satisfactory"] = {.name = "Satisfactory",
                       .app_id = 1690800,
                       .exe_win = "FactoryServer.exe",
                       .exe_linux = "FactoryServer.sh",
                       .args = [](int port, std::string_view) -> std::string {
                         if (port < 1 || port == PortsOf("satisfactory").game) {
                           return "-log -unattended";
                         }
                         return fmt::format("-log -unattended -Port={}", port);
                       }};
  t["palworld"] = {.name = "Palworld",
                   .app_id = 2394010,
                   .exe_win = "Pal\\Binaries\\Win64\\PalServer-Win64-Shipping-Cmd.exe",
                   .exe_linux = "PalServer.sh",
                   .args = withPort(PortsOf("palworld").game,
                                    "Pal -port={} -useperfthreads -NoAsyncLoadingThread "
                                    "-UseMultithreadForDS -log -stdout")};
  t["ark"] = {.name = "ARK: Survival Evolved",
              .app_id = 376030,
              .exe_win = "ShooterGame\\Binaries\\Win64\\ShooterGameServer.exe",
              .exe_linux = "ShooterGame/Binaries/Linux/ShooterGameServer",
              .args = withPort(PortsOf("ark").game,
                               "\"TheIsland?listen?SessionName=ARK Server?Port={}?MaxPlayers=20\" "
                               "-server -log")};
  t["ark_ascended"] = {
      .name = "ARK: Survival Ascended",
      .app_id = 2430930,
      .exe_win = "ShooterGame\\Binaries\\Win64\\ArkAscendedServer.exe",
      .exe_linux = "ShooterGame/Binaries/Win64/ArkAscendedServer.exe",
      .linux_server = false,
      .args =
          withPort(PortsOf("ark_ascended").game,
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
               .args = withPort(PortsOf("gmod").game,
                                "-game garrysmod -console -condebug -port {} +maxplayers 16 "
                                "+gamemode sandbox +map gm_construct +exec server.cfg"),
               .defaults = SteamGame::Defaults::kGmodServerCfg};
  return t;
}

}  // namespace

const std::string& SteamGame::ScriptExe(bool batch) const {
  if (batch || exe_linux.empty()) return exe_win;
  return exe_linux;
}

const std::string& SteamGame::Exe(System system) const {
  return system == System::kWindows ? exe_win : ScriptExe(false);
}

const std::map<std::string, SteamGame, std::less<>>& steamGames() {
  static const auto table = buildSteamGames();
  return table;
}

std::string NoServerOn(std::string_view slug, System system) {
  auto it = steamGames().find(slug);
  if (it == steamGames().end() || it->second.HasServer(system)) return "";
  return fmt::format("{} has no dedicated server for {}, so it cannot be installed on this system.",
                     it->second.name, SystemName(system));
}

namespace {
constexpr std::string_view kWindowsSteamCmdFiles[] = {"steamcmd.exe"};
// steamcmd.sh starts the 32-bit client beside it.
constexpr std::string_view kLinuxSteamCmdFiles[] = {"steamcmd.sh", "linux32/steamcmd"};
constexpr SteamCmdPackage kWindowsSteamCmd{.download = "/client/installer/steamcmd.zip",
                                           .program = "steamcmd.exe",
                                           .executables = kWindowsSteamCmdFiles,
                                           .platform_type = "windows"};
constexpr SteamCmdPackage kLinuxSteamCmd{.download = "/client/installer/steamcmd_linux.tar.gz",
                                         .tarball = true,
                                         .program = "steamcmd.sh",
                                         .executables = kLinuxSteamCmdFiles,
                                         .platform_type = "linux"};
}  // namespace

const SteamCmdPackage& SteamCmdFor(System system) {
  return system == System::kWindows ? kWindowsSteamCmd : kLinuxSteamCmd;
}

}  // namespace kv::games
