#include "games/loaders.h"

#include <array>

namespace kv::games {
namespace {

// Windows: the proxy DLL the game loads. Linux: BepInEx's Unix pack, started by its script
// through Doorstop's preloaded library.
constexpr std::string_view kBepInExWindowsFiles[] = {"winhttp.dll"};
constexpr std::string_view kBepInExUnixFiles[] = {"run_bepinex.sh",
                                                  "doorstop_libs/libdoorstop_x64.so"};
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
                     .launcher = "run_bepinex.sh"}},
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

const Loader* LauncherLoaderOf(std::string_view slug) {
  for (const auto& l : kLoaders) {
    if (l.game == slug && (!l.windows.launcher.empty() || !l.linux.launcher.empty())) return &l;
  }
  return nullptr;
}

}  // namespace kv::games
