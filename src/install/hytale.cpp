#include "install/hytale.h"

#include <fmt/format.h>

#include <filesystem>

#include "install/detail/archive.h"
#include "install/detail/fetch.h"
#include "install/detail/files.h"
#include "install/detail/progress.h"
#include "install/startscript.h"
#include "platform/file_modes.h"
#include "platform/paths.h"

namespace kv::install::detail {

namespace fs = std::filesystem;

namespace {

using detail::report;

constexpr std::string_view kReadme =
    "Hytale uses the official downloader. First start may ask for OAuth2 login and download "
    "HytaleServer.jar plus Assets.zip.\n";

}  // namespace

// Blocks rather than labels: cmd loses labels in files with bare line feeds. No "pause" at the
// end: the server's input stays open, so it would wait forever and hide the exit.
std::string hytaleStartBat(int port) {
  return fmt::format(
      "@echo off\n"
      "setlocal EnableDelayedExpansion\n"
      "cd /d \"%~dp0\"\n"
      "if not exist \"Server\\HytaleServer.jar\" if not exist \"server\\HytaleServer.jar\" "
      "if not exist \"HytaleServer.jar\" (\n"
      "  echo HytaleServer.jar not found, running downloader...\n"
      "  \"hytale-downloader-windows-amd64.exe\"\n"
      // "if errorlevel 1" would miss the negative codes of a crash.
      "  if not \"!ERRORLEVEL!\"==\"0\" exit /b 1\n"
      "  set \"GAMEZIP=\"\n"
      "  for /f \"delims=\" %%F in ('dir /b /a-d /o-d \"*.zip\" 2^>nul') do (\n"
      "    if not defined GAMEZIP if /i not \"%%F\"==\"Assets.zip\" "
      "if /i not \"%%F\"==\"hytale-downloader.zip\" set \"GAMEZIP=%%F\"\n"
      "  )\n"
      "  if not defined GAMEZIP exit /b 1\n"
      // The name reaches PowerShell through the environment, never as command text.
      "  powershell -NoProfile -ExecutionPolicy Bypass -Command \"Expand-Archive -LiteralPath "
      "$env:GAMEZIP -DestinationPath . -Force\"\n"
      "  del /q \"!GAMEZIP!\"\n"
      ")\n"
      "if exist \"Server\\HytaleServer.jar\" (\n"
      "  cd Server\n"
      "  java -jar HytaleServer.jar --assets \"..\\Assets.zip\" --bind {0}\n"
      ") else if exist \"server\\HytaleServer.jar\" (\n"
      "  cd server\n"
      "  java -jar HytaleServer.jar --assets \"..\\Assets.zip\" --bind {0}\n"
      ") else (\n"
      "  java -jar HytaleServer.jar --assets \"Assets.zip\" --bind {0}\n"
      ")\n",
      port);
}

std::string hytaleUpdateBat() {
  return "@echo off\n"
         "cd /d \"%~dp0\"\n"
         "del /q \"HytaleServer.jar\" 2>nul\n"
         "del /q \"Assets.zip\" 2>nul\n"
         "if exist \"Server\\HytaleServer.jar\" del /q \"Server\\HytaleServer.jar\"\n"
         "if exist \"server\\HytaleServer.jar\" del /q \"server\\HytaleServer.jar\"\n"
         "\"hytale-downloader-windows-amd64.exe\"\n";
}

std::string hytaleStartSh(int port) {
  return fmt::format(
      "#!/usr/bin/env bash\n"
      "set -e\n"
      "cd \"$(dirname \"$0\")\"\n"
      "if [ ! -f Server/HytaleServer.jar ] && [ ! -f server/HytaleServer.jar ] && "
      "[ ! -f HytaleServer.jar ]; then\n"
      "  echo \"HytaleServer.jar not found, running downloader...\"\n"
      "  chmod +x ./hytale-downloader-linux-amd64 2>/dev/null || true\n"
      "  ./hytale-downloader-linux-amd64 || exit 1\n"
      "  game_zip=\"\"\n"
      "  shopt -s nullglob nocaseglob\n"
      "  for f in *.zip; do\n"
      "    [ -f \"$f\" ] || continue\n"
      "    case \"${{f,,}}\" in assets.zip|hytale-downloader.zip) continue ;; esac\n"
      "    if [ -z \"$game_zip\" ] || [ \"$f\" -nt \"$game_zip\" ]; then game_zip=\"$f\"; fi\n"
      "  done\n"
      "  shopt -u nullglob nocaseglob\n"
      "  [ -n \"$game_zip\" ] || exit 1\n"
      "  if command -v unzip >/dev/null 2>&1; then\n"
      "    unzip -o -q \"./$game_zip\"\n"
      "  else\n"
      "    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(\".\")' "
      "\"./$game_zip\"\n"
      "  fi\n"
      "  rm -f -- \"$game_zip\"\n"
      "fi\n"
      "if [ -f Server/HytaleServer.jar ]; then\n"
      "  cd Server\n"
      "  exec java -jar HytaleServer.jar --assets \"../Assets.zip\" --bind {0}\n"
      "elif [ -f server/HytaleServer.jar ]; then\n"
      "  cd server\n"
      "  exec java -jar HytaleServer.jar --assets \"../Assets.zip\" --bind {0}\n"
      "else\n"
      "  exec java -jar HytaleServer.jar --assets \"Assets.zip\" --bind {0}\n"
      "fi\n",
      port);
}

std::string hytaleUpdateSh() {
  return "#!/usr/bin/env bash\n"
         "set -e\n"
         "cd \"$(dirname \"$0\")\"\n"
         "rm -f HytaleServer.jar Assets.zip Server/HytaleServer.jar server/HytaleServer.jar\n"
         "chmod +x ./hytale-downloader-linux-amd64 2>/dev/null || true\n"
         "./hytale-downloader-linux-amd64\n";
}

kv::Result<InstallResult> installHytale(const Installer& in, const Context& ctx,
                                        const Progress& progress, const Options& opts) {
  const fs::path root = platform::PathFromUTF8(opts.path);
  report(progress, 0.05, "Downloading Hytale Downloader CLI...");
  const std::string zip = (root / "hytale-downloader.zip").string();
  if (auto st =
          downloadFile(in, ctx, in.GetSettings().hytale_downloader_url + "/hytale-downloader.zip",
                       zip, progress, 0.05, 0.55);
      !st) {
    return Fail(st.error());
  }
  report(progress, 0.6, "Extracting Hytale downloader...");
  if (auto st = unzip(in, zip, opts.path); !st) return Fail(st.error());
  std::error_code ec;
  fs::remove(platform::PathFromUTF8(zip), ec);

  report(progress, 0.85, "Creating Hytale scripts...");
  if (auto st = WriteBatchFile((root / "start.bat").string(), hytaleStartBat(opts.port)); !st) {
    return Fail(st.error());
  }
  if (auto st = WriteBatchFile((root / "update.bat").string(), hytaleUpdateBat()); !st) {
    return Fail(st.error());
  }
  for (const auto& [file, text] : {std::pair{"start.sh", hytaleStartSh(opts.port)},
                                   std::pair{"update.sh", hytaleUpdateSh()}}) {
    const std::string path = (root / file).string();
    if (auto st = writeFileMode(path, text, platform::kExecutableMode); !st)
      return Fail(st.error());
    // An older script keeps its bits on a rewrite; it must run all the same.
    (void)platform::MakeExecutable(path);
  }
  (void)writeFileMode((root / "README-Hytale.txt").string(), kReadme, platform::kSharedFileMode);
  report(progress, 1, "Hytale server ready.");
  return InstallResult{};
}

}  // namespace kv::install::detail
