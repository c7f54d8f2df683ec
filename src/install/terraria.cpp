#include "install/terraria.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "install/detail/archive.h"
#include "install/detail/fetch.h"
#include "install/detail/files.h"
#include "install/detail/progress.h"
#include "install/detail/support.h"
#include "install/startscript.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kv::install::detail {

namespace fs = std::filesystem;

namespace {

using detail::report;

// Removes the scratch folder on every way out.
struct ScratchDir {
  std::string path;
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(platform::PathFromUTF8(path), ec);
  }
};

std::string digitsOf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

}  // namespace

kv::Result<std::string> latestTerrariaServerName(const Installer& in, const Context& ctx) {
  base::Json names;
  if (auto st = getJSON(in, ctx, in.GetSettings().terraria_url + "/api/get/dedicated-servers-names",
                        names);
      !st) {
    return Fail(st.error());
  }
  if (!names.is_array()) return Fail("decode Terraria server builds: not a list");
  if (names.empty()) return Fail("no Terraria server builds returned");
  if (!names[0].is_string()) return Fail("decode Terraria server builds: not a list of names");
  std::string name = names[0].get<std::string>();
  // The name becomes a file in the scratch folder and a path segment of the download address.
  static const RE2 kPlain("[0-9A-Za-z][0-9A-Za-z._-]*");
  if (!RE2::FullMatch(name, kPlain)) {
    return Fail("unexpected Terraria server build name " + base::Quote(name));
  }
  return name;
}

std::string latestTModLoaderZipURL(const Installer& in, const Context& ctx) {
  const Settings& s = in.GetSettings();
  base::Json release;
  if (getJSON(in, ctx, s.github_api_url + "/repos/tModLoader/tModLoader/releases/latest",
              release)) {
    if (auto assets = release.find("assets"); assets != release.end() && assets->is_array()) {
      for (const auto& a : *assets) {
        if (!a.is_object()) continue;
        auto name = a.find("name");
        auto url = a.find("browser_download_url");
        if (name != a.end() && name->is_string() && url != a.end() && url->is_string() &&
            base::EqualFold(name->get<std::string>(), "tModLoader.zip")) {
          return url->get<std::string>();
        }
      }
    }
  }
  return s.github_url + "/tModLoader/tModLoader/releases/latest/download/tModLoader.zip";
}

bool terrariaIsFile(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(platform::PathFromUTF8(path), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string buildTerrariaStartBat(int port) {
  const int p = port > 0 ? port : games::PortsOf("terraria").game;
  const std::string exe(games::ProgramOf("terraria").windows);
  auto args = [p](std::string_view world, std::string_view save, std::string_view mods) {
    return fmt::format(
        "-server -config serverconfig.txt -port {} -autocreate 1 -world {} -worldname "
        "\"Kestrova\" -nosteam -savedirectory {} -modpath {}",
        p, world, save, mods);
  };
  // "%~dp0" ends in a backslash, which would escape the closing quote of a lone "%~dp0";
  // "%~dp0." names the same folder.
  const std::string native = args(R"("%~dp0Worlds\Kestrova.wld")", R"("%~dp0.")", R"("%~dp0Mods")");
  const std::string busybox = args(R"("Worlds/Kestrova.wld")", R"(".")", R"("Mods")");
  // Labels rather than blocks: inside a block %ERRORLEVEL% is read before the server runs.
  const std::string lines[] = {
      "@echo off",
      "cd /d \"%~dp0\"",
      "if exist \"tModLoader.dll\" goto tmodloader",
      "if not exist \"" + exe + "\" goto missing",
      "if not exist \"Worlds\" mkdir \"Worlds\"",
      fmt::format("{} -config serverconfig.txt -port {} -autocreate 1 -world "
                  "\"%~dp0Worlds\\Kestrova.wld\" -worldname \"Kestrova\"",
                  exe, p),
      "goto :eof",
      // No "pause" before the exit: the server's input stays open, so it would never return.
      ":missing",
      "echo " + exe + "/tModLoader.dll is missing. Reinstall from Kestrova.",
      "exit /b 1",
      ":tmodloader",
      "if not exist \"Worlds\" mkdir \"Worlds\"",
      "if not exist \"Mods\" mkdir \"Mods\"",
      "if not exist \"Mods\\enabled.json\" echo []>\"Mods\\enabled.json\"",
      "if exist \"dotnet\\dotnet.exe\" goto tml_bundled",
      "if exist \"LaunchUtils\\busybox64.exe\" if exist \"LaunchUtils\\ScriptCaller.sh\" goto "
      "tml_busybox",
      "dotnet tModLoader.dll " + native,
      "exit /b %ERRORLEVEL%",
      ":tml_bundled",
      "set DOTNET_ROLL_FORWARD=Disable",
      "\"dotnet\\dotnet.exe\" tModLoader.dll " + native,
      "exit /b %ERRORLEVEL%",
      ":tml_busybox",
      "LaunchUtils\\busybox64.exe bash ./LaunchUtils/ScriptCaller.sh " + busybox,
      "exit /b %ERRORLEVEL%",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

std::string buildTerrariaStartSh(int port) {
  const int p = port > 0 ? port : games::PortsOf("terraria").game;
  const std::string exe(games::ProgramOf("terraria").linux);
  const std::string tml = fmt::format(
      "-server -config serverconfig.txt -port {} -autocreate 1 -world \"$PWD/Worlds/Kestrova.wld\" "
      "-worldname \"Kestrova\" -nosteam -savedirectory \"$PWD\" -modpath \"$PWD/Mods\"",
      p);
  const std::string lines[] = {
      "#!/bin/bash",
      "cd \"$(dirname \"$0\")\" || exit 1",
      "mkdir -p Worlds",
      "if [ -f tModLoader.dll ]; then",
      "  mkdir -p Mods",
      "  [ -f Mods/enabled.json ] || echo '[]' >Mods/enabled.json",
      "  if [ -x dotnet/dotnet ]; then",
      "    export DOTNET_ROLL_FORWARD=Disable",
      "    exec ./dotnet/dotnet tModLoader.dll " + tml,
      "  fi",
      "  if [ -f LaunchUtils/ScriptCaller.sh ]; then",
      "    exec bash ./LaunchUtils/ScriptCaller.sh " + tml,
      "  fi",
      "  exec dotnet tModLoader.dll " + tml,
      "fi",
      "if [ ! -f \"./" + exe + "\" ]; then",
      "  echo \"" + exe + "/tModLoader.dll is missing. Reinstall from Kestrova.\" >&2",
      "  exit 1",
      "fi",
      fmt::format("exec \"./{}\" -config serverconfig.txt -port {} -autocreate 1 -world "
                  "\"$PWD/Worlds/Kestrova.wld\" -worldname \"Kestrova\"",
                  exe, p),
  };
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

kv::Result<InstallResult> installTerraria(const Installer& in, const Context& ctx,
                                          const Progress& progress, const Options& opts) {
  const fs::path root = platform::PathFromUTF8(opts.path);
  report(progress, 0.05, "Finding the latest Terraria server build...");
  auto name = latestTerrariaServerName(in, ctx);
  if (!name) return Fail(name.error());

  const ScratchDir scratch{(root / ".terraria-dl").string()};
  (void)platform::MkdirAll(scratch.path, platform::kSharedDirMode);
  report(progress, 0.15, "Downloading " + *name + "...");
  const std::string archive = (platform::PathFromUTF8(scratch.path) / *name).string();
  const std::string url = in.GetSettings().terraria_url + "/api/download/pc-dedicated-server/" +
                          escapePathSegment(*name);
  if (auto st = downloadFile(in, ctx, url, archive, progress, 0.15, 0.7); !st) {
    return Fail(st.error());
  }
  report(progress, 0.75, "Extracting...");
  if (auto st = unzip(in, archive, scratch.path); !st) return Fail(st.error());
  // The package holds a folder per system: this system's server is the one laid out.
  const bool windows = games::ThisSystem() == games::System::kWindows;
  const std::string_view os = windows ? "Windows" : "Linux";
  const std::string os_dir = findOSDir(scratch.path, os);
  if (os_dir.empty()) {
    return Fail(fmt::format("couldn't find the {} server in the Terraria download", os));
  }
  if (auto st = copyDirContents(os_dir, opts.path); !st) return Fail(st.error());
  if (!windows) {
    const std::string exe = (root / games::ProgramOf("terraria").linux).string();
    if (auto st = platform::MakeExecutable(exe); !st) {
      return Fail(Wrap(st.error(), "the Terraria server could not be made executable"));
    }
  }
  if (opts.port > 0) {
    const std::string cfg = (root / "serverconfig.txt").string();
    const std::string active = fmt::format("port={}", opts.port);
    // The package's serverconfig.txt names the game's default port, commented out.
    const std::string given = fmt::format("port={}", games::PortsOf("terraria").game);
    (void)replaceInFile(cfg, "#" + given, active);
    (void)replaceInFile(cfg, given, active);
  }

  report(progress, 0.8, "Downloading tModLoader...");
  const std::string tml = (platform::PathFromUTF8(scratch.path) / "tModLoader.zip").string();
  if (auto st = downloadFile(in, ctx, latestTModLoaderZipURL(in, ctx), tml, progress, 0.8, 0.9);
      !st) {
    return Fail(st.error());
  }
  report(progress, 0.92, "Extracting tModLoader...");
  if (auto st = unzip(in, tml, opts.path); !st) return Fail(st.error());
  const fs::path mods = root / "Mods";
  (void)platform::MkdirAll(mods.string(), platform::kSharedDirMode);
  if (const std::string enabled = (mods / "enabled.json").string(); !terrariaIsFile(enabled)) {
    (void)writeFileMode(enabled, "[]\n", platform::kSharedFileMode);
  }

  report(progress, 0.95, "Creating start scripts...");
  if (windows) {
    if (auto st = WriteBatchFile((root / "start.bat").string(), buildTerrariaStartBat(opts.port));
        !st) {
      return Fail(st.error());
    }
  } else if (auto st = writeFileMode((root / "start.sh").string(), buildTerrariaStartSh(opts.port),
                                     platform::kExecutableMode);
             !st) {
    return Fail(st.error());
  }
  report(progress, 1, "Terraria server ready.");
  InstallResult r;
  r.game_version = digitsOf(*name);
  r.server_type = "Terraria";
  return r;
}

}  // namespace kv::install::detail
