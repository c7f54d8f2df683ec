#include "games/loaders.h"

#include <array>

namespace kv::games {
namespace {

// Windows: the proxy DLL the game loads. Linux: Thunderstore's Valheim pack brings its server
// script and Doorstop's library, which the dynamic loader preloads into the game.
constexpr std::string_view kBepInExWindowsFiles[] = {"winhttp.dll"};
constexpr std::string_view kBepInExUnixFiles[] = {"start_server_bepinex.sh",
                                                  "doorstop_libs/libdoorstop_x64.so"};
// As the pack's start_server_bepinex.sh sets them: Doorstop on, BepInEx's preloader as its
// target, its library preloaded, and the server's own libraries and Steam app (the game's, as
// Valheim's own server script sets it) after it.
constexpr std::string_view kBepInExUnixEnv[] = {
    "DOORSTOP_ENABLED=1",
    "DOORSTOP_TARGET_ASSEMBLY=\"$PWD/BepInEx/core/BepInEx.Preloader.dll\"",
    "LD_LIBRARY_PATH=\"$PWD/linux64:$PWD/doorstop_libs:$LD_LIBRARY_PATH\"",
    "LD_PRELOAD=\"libdoorstop_x64.so:$LD_PRELOAD\"",
    "SteamAppId=892970",
};
constexpr std::string_view kUE4SSWindowsFiles[] = {"Pal/Binaries/Win64/ue4ss/UE4SS.dll"};

constexpr std::array kLoaders = {
    Loader{.id = ModLoader::kBepInEx,
           .game = "valheim",
           .name = "BepInEx",
           .windows = {.works = true,
                       .installed_files = kBepInExWindowsFiles,
                       .installed_folder = "BepInEx/core"},
           .linux = {.works = true,
                     .installed_files = kBepInExUnixFiles,
                     .installed_folder = "BepInEx/core",
                     .start_env = kBepInExUnixEnv,
                     .own_script = "start_server_bepinex.sh"}},
    Loader{.id = ModLoader::kSML,
           .game = "satisfactory",
           .name = "SML",
           .windows = {.works = true, .target = "WindowsServer"},
           .linux = {.works = true, .target = "LinuxServer"}},
    Loader{.id = ModLoader::kUE4SS,
           .game = "palworld",
           .name = "UE4SS",
           .windows = {.works = true,
                       .installed_files = kUE4SSWindowsFiles,
                       .installed_folder = "Pal/Binaries/Win64",
                       .mods_folder = "Pal/Binaries/Win64/ue4ss/Mods"},
           .linux = {.refusal = "UE4SS mods need the Windows server: UE4SS has no Linux build, "
                                "so the Linux Palworld server cannot load them. Pak mods work "
                                "on both."}},
    Loader{.id = ModLoader::kTModLoaderMods,
           .game = "terraria",
           .name = "tModLoader Workshop mods",
           .windows = {.works = true},
           .linux = {.works = true}},
};

}  // namespace

const Loader& LoaderOf(ModLoader id) {
  for (const auto& l : kLoaders) {
    if (l.id == id) return l;
  }
  return kLoaders.front();
}

std::span<const Loader> AllLoaders() { return kLoaders; }

}  // namespace kv::games
