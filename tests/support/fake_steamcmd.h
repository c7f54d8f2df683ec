// A stand-in for Valve's SteamCMD package for Linux (steamcmd_linux.tar.gz): the files the real
// package holds, with bash in place of the client. steamcmd.sh is Valve's wrapper as it behaves:
// it runs linux32/steamcmd and starts it again when it exits with 42 ("restart by request").
// The client updates itself on its first run (and asks for that restart), records its arguments
// in args.txt and its folder in cwd.txt, appends one line per run to runs.txt, and then works
// through its commands the way SteamCMD does:
//   +@sSteamCmdForcePlatformType P   the build fetched: $FAKE_STEAM_CONTENT/<app>/<P>/
//   +force_install_dir D             where +app_update puts it
//   +app_update N [validate]         copies that build; no build: "No subscription"
//   +workshop_download_item A N      copies $FAKE_STEAM_CONTENT/workshop/<A>/<N>/ (if there) to
//                                    steamapps/workshop/content/<A>/<N>
// The file "mode" in the SteamCMD folder may ask for: "nosub" (refused), "silent" (exit 5, no
// output), "missingcfg" (the first app_update after the self-update fails with "Missing
// configuration", as the real one may do; later runs work), "forgetscfg" (every app_update fails
// so). The Windows package's stand-in is support/windows/fake_steamcmd.cpp.
#pragma once

#include <string>

#include "support/archive_writer.h"
#include "support/temp_config.h"
#include "support/windows/stand_ins.h"

namespace kv::testing {

inline constexpr char kFakeSteamCmdSh[] = R"SH(#!/bin/bash
STEAMROOT="$(cd "${0%/*}" && echo $PWD)"
STEAMEXE="${STEAMROOT}/linux32/steamcmd"
"$STEAMEXE" "$@"
STATUS=$?
if [ $STATUS -eq 42 ]; then
  echo "Restarting steamcmd by request..."
  exec "$0" "$@"
fi
exit $STATUS
)SH";

inline constexpr char kFakeSteamCmdClient[] = R"SH(#!/bin/bash
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -e "$root/package/steam_cmd_linux.installed" ]; then
  echo "[  0%] Checking for available updates..."
  echo "[----] Downloading update (0 of 77.384 KB)..."
  echo "[----] Update complete, launching Steamcmd..."
  mkdir -p "$root/package" && : > "$root/package/steam_cmd_linux.installed"
  exit 42
fi
printf '%s\n' "$@" > "$root/args.txt"
pwd > "$root/cwd.txt"
echo run >> "$root/runs.txt"
mode=$(cat "$root/mode" 2>/dev/null || echo ok)
[ "$mode" = silent ] && exit 5
echo "Redirecting stderr to '$root/logs/stderr.txt'"
echo "Steam Console Client (c) Valve Corporation - version 1700000000"
echo "Loading Steam API...OK"
platform=windows; dir="$root"; result=0
while [ $# -gt 0 ]; do
  case "$1" in
    +@sSteamCmdForcePlatformType) platform="$2"; shift ;;
    +force_install_dir) dir="$2"; shift ;;
    +login) echo "Connecting anonymously to Steam Public...OK"; shift ;;
    +app_set_config) shift 2; while [ $# -gt 1 ] && [ "${2#+}" = "$2" ]; do shift; done ;;
    +app_update)
      app="$2"; shift
      [ "$2" = validate ] && shift
      if [ "$mode" = forgetscfg ] || { [ "$mode" = missingcfg ] && [ ! -e "$root/config_known" ]; }; then
        : > "$root/config_known"
        echo "ERROR! Failed to install app '$app' (Missing configuration)"; result=8; continue
      fi
      build="$FAKE_STEAM_CONTENT/$app/$platform"
      if [ "$mode" = nosub ] || [ ! -d "$build" ]; then
        printf "ERROR! Failed to install app '%s' (No subscription)\r\n" "$app"; continue
      fi
      for p in 0.00 41.5 100.00; do echo " Update state (0x61) downloading, progress: $p (1 / 2)"; done
      for p in 0.00 100.00; do echo " Update state (0x81) verifying update, progress: $p (2 / 2)"; done
      mkdir -p "$dir" && cp -a "$build/." "$dir/"
      echo "Success! App '$app' fully installed."; result=8 ;;
    +workshop_download_item)
      app="$2"; item="$3"; shift 2
      from="$FAKE_STEAM_CONTENT/workshop/$app/$item"
      to="$root/steamapps/workshop/content/$app/$item"
      if [ -d "$from" ]; then
        mkdir -p "$to" && cp -a "$from/." "$to/"
        echo "Success. Downloaded item $item to \"$to\" (1 bytes)"
      else
        echo "ERROR! Download item $item failed (Failure)."
      fi ;;
    +quit) echo "Unloading Steam API...OK" ;;
  esac
  shift
done
exit $result
)SH";

// The bytes of this system's package, built at `scratch` (a file path): on Windows steamcmd.zip,
// which holds steamcmd.exe alone.
inline std::string FakeSteamCmdPackage(const std::string& scratch) {
#ifdef _WIN32
  WriteArchive(scratch, ArchiveFormat::kZip,
               {{.name = "steamcmd.exe", .data = ReadAll(WindowsStandIn("fake_steamcmd.exe"))}});
#else
  WriteArchive(scratch, ArchiveFormat::kTarGz,
               {{.name = "steamcmd.sh", .data = kFakeSteamCmdSh, .perm = 0755},
                {.name = "linux32/", .type = ArchiveEntry::kDir, .perm = 0755},
                {.name = "linux32/steamcmd", .data = kFakeSteamCmdClient, .perm = 0755},
                {.name = "linux32/steamerrorreporter", .data = "\x7f" "ELF", .perm = 0755},
                {.name = "linux32/crashhandler.so", .data = "\x7f" "ELF", .perm = 0755},
                {.name = "linux32/libstdc++.so.6", .data = "\x7f" "ELF", .perm = 0644}});
#endif
  return ReadAll(scratch);
}

// Where Valve's content host serves the Linux package.
inline constexpr char kSteamCmdLinuxPath[] = "/client/installer/steamcmd_linux.tar.gz";

}  // namespace kv::testing
