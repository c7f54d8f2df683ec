// The mod loaders the plugin catalogue installs, and how each is laid out on each system: which
// files show that it is installed, the start script it brings, the build a mod host publishes
// for the system, or why it does not work there at all.
#pragma once

#include <span>
#include <string_view>

#include "games/system.h"

namespace kv::games {

enum class ModLoader {
  kBepInEx,         // Valheim, from Thunderstore
  kSML,             // Satisfactory Mod Loader, from ficsit
  kUE4SS,           // Palworld's script mods
  kTModLoaderMods,  // Terraria's Workshop mods, through SteamCMD
};

// One loader on one system.
struct LoaderBuild {
  bool works = false;
  // The sentence that refuses it where it does not work.
  std::string_view refusal;
  // Files below the game's server folder that show the loader is installed (all of them), and
  // a folder that must be there too.
  std::span<const std::string_view> installed_files;
  std::string_view installed_folder;
  // What the server's start script exports while those files are there, "NAME=value" words the
  // shell expands in the server folder: the loader's own start script sets them too, but with
  // server arguments written into it, so ours sets them and runs the game with its own.
  std::span<const std::string_view> start_env;
  // The start script the loader brings ("" none), made executable so that it runs by hand.
  std::string_view own_script;
  // The build target a mod host publishes for this system (ficsit's "WindowsServer").
  std::string_view target;
  // The folder below the server folder that its script mods go to ("" none).
  std::string_view mods_folder;
};

struct Loader {
  ModLoader id;
  std::string_view game;  // slug of the game it belongs to
  std::string_view name;  // as users know it
  LoaderBuild windows;
  LoaderBuild linux;
  const LoaderBuild& On(System system) const {
    return system == System::kWindows ? windows : linux;
  }
};

const Loader& LoaderOf(ModLoader id);
// Every loader, for lists of what runs where.
std::span<const Loader> AllLoaders();

}  // namespace kv::games
