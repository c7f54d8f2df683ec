#include "install/fivem.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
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
#include "platform/cachedir.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"

namespace kv::install {

namespace fs = std::filesystem;

namespace {

bool isFile(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

bool FXIsEnhancedInstall(const std::string& folder) {
  if (base::TrimSpace(folder).empty()) return false;
  fs::path server = platform::PathFromUTF8(folder) / "server";
  const games::Program& enhanced = games::ProgramOf("fivem", true);
  return isFile(server / enhanced.windows) || isFile(server / enhanced.linux_mark);
}

bool FXUsesEnhanced(std::string_view slug, const std::string& folder,
                    std::string_view server_type) {
  if (!games::HasFxEdition(slug, games::Match::kAnyCase)) return false;
  if (base::EqualFold(base::TrimSpace(server_type), "Enhanced")) return true;
  return FXIsEnhancedInstall(folder);
}

namespace detail {

namespace {

constexpr std::string_view kArtifactError =
    "could not find the Cfx.re artifact for the selected platform/OS: official download page "
    "data is missing or invalid";

std::string_view expectedFile(bool windows, bool enhanced) {
  if (enhanced) return windows ? "cfx-server_win_x64.zip" : "cfx-server_linux_x64.tar.xz";
  return windows ? "server.7z" : "fx.tar.xz";
}

// The address is accepted only on an allowed origin, with a path ending in the file name.
bool acceptedURL(const Settings& s, std::string_view url, std::string_view file) {
  for (const auto& origin : s.cfx_artifact_origins) {
    if (!url.starts_with(origin) || url.size() <= origin.size() || url[origin.size()] != '/') {
      continue;
    }
    std::string_view path = url.substr(origin.size());
    path = path.substr(0, path.find_first_of("?#"));
    return path.ends_with("/" + std::string(file));
  }
  return false;
}

using detail::report;

std::string fivemUnixNanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

bool emptyOrMissingDir(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return true;
  return fs::directory_iterator(p, ec) == fs::directory_iterator();
}

}  // namespace

kv::Result<FXArtifact> parseFXArtifact(const Settings& settings, std::string_view page,
                                       bool windows, bool enhanced, std::string_view channel) {
  auto fail = [] { return Fail(std::string(kArtifactError)); };
  static const RE2 kScript(
      R"re((?is)<script[^>]*\bid\s*=\s*["']__NEXT_DATA__["'][^>]*>(.*?)</script>)re");
  std::string json_text;
  if (!RE2::PartialMatch(page, kScript, &json_text)) return fail();
  // The page's data lists every build; bounded like any downloaded document.
  auto parsed = base::ParseJsonBounded(json_text, {.max_depth = 64, .max_values = 1'000'000});
  if (!parsed || !parsed->is_object()) return fail();
  const base::Json& data = *parsed;
  auto props = data.find("props");
  if (props == data.end() || !props->is_object()) return fail();
  auto page_props = props->find("pageProps");
  if (page_props == props->end() || !page_props->is_object()) return fail();
  auto edition = page_props->find(enhanced ? "enhanced" : "legacy");
  if (edition == page_props->end() || !edition->is_object()) return fail();
  const base::Json* platforms = &*edition;
  if (!enhanced) {
    if (channel != "recommended" && channel != "latest") return fail();
    auto ch = edition->find(std::string(channel));
    if (ch == edition->end() || !ch->is_object()) return fail();
    platforms = &*ch;
  }
  auto list = platforms->find(windows ? "windows" : "linux");
  if (list == platforms->end() || !list->is_array() || list->empty()) return fail();
  const base::Json& entry = (*list)[0];
  if (!entry.is_object()) return fail();
  auto text = [&entry](const char* key) -> std::string {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string_view file = expectedFile(windows, enhanced);
  FXArtifact a;
  a.url = text("downloadURL");
  if (!acceptedURL(settings, a.url, file)) return fail();
  if (text("displayName") != file) return fail();
  static const RE2 kBuild(R"(build\s+([0-9]+))");
  if (!RE2::FullMatch(text("subtitle"), kBuild, &a.build)) return fail();
  return a;
}

kv::Result<FXArtifact> latestFXArtifact(const Installer& in, const Context& ctx, bool windows,
                                        bool enhanced) {
  auto [page_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  auto page = getText(in, page_ctx, in.GetSettings().cfx_docs_url + "/docs/server-download/");
  if (!page) return Fail(Wrap(page.error(), "could not reach the Cfx.re download page"));
  return parseFXArtifact(in.GetSettings(), *page, windows, enhanced, "recommended");
}

void removeOtherFXEdition(const std::string& server_dir, bool enhanced) {
  std::error_code ec;
  fs::remove(platform::PathFromUTF8(server_dir) / games::ProgramOf("fivem", !enhanced).windows, ec);
}

std::string fxServerTemplate() {
  const std::string endpoint = fmt::format("0.0.0.0:{}", games::PortsOf("fivem").game);
  return "# Only change the IP if you're using a server with multiple network interfaces, "
         "otherwise change the port only.\n"
         "endpoint_add_tcp \"" + endpoint + "\"\n"
         "endpoint_add_udp \"" + endpoint + "\"\n"
         "\n"
         "# These resources will start by default.\n"
         "ensure mapmanager\n"
         "ensure chat\n"
         "ensure spawnmanager\n"
         "ensure sessionmanager\n"
         "ensure basic-gamemode\n"
         "ensure hardcap\n"
         "ensure rconlog\n"
         "\n"
         "# Set a strong password to enable FXServer RCON over the UDP server endpoint.\n"
         "#set rcon_password \"\"\n"
         "\n"
         "sv_scriptHookAllowed 0\n"
         "# The lines below are legacy local metadata; the public server listing is managed on\n"
         "# the Cfx.re portal: https://portal.cfx.re/servers/registration-keys\n"
         "sets tags \"default\"\n"
         "sets locale \"root-AQ\"\n"
         "sv_hostname \"FXServer, but unconfigured\"\n"
         "sets sv_projectName \"My FXServer Project\"\n"
         "sets sv_projectDesc \"Default FXServer requiring configuration\"\n"
         "set temp_convar \"hey world!\"\n"
         "add_ace group.admin command allow\n"
         "add_ace group.admin command.quit deny\n"
         "# Replace the example ID with your own Cfx account ID before enabling it.\n"
         "#add_principal identifier.fivem:1 group.admin\n"
         "set onesync on\n"
         "sv_maxclients 48\n"
         "set steam_webApiKey \"\"\n"
         "sv_licenseKey swapthis\n";
}

}  // namespace detail

Status CheckCfxKey(std::string_view key) {
  static const RE2 kKey("[A-Za-z0-9_-]+");
  if (!key.empty() && !RE2::FullMatch(key, kKey)) {
    return Fail(
        "the Cfx.re server key may only hold letters, digits, \"-\" and \"_\"; copy it again "
        "from the Cfx.re portal");
  }
  return Ok();
}

namespace detail {

kv::Result<InstallResult> installFiveM(const Installer& in, const Context& ctx,
                                       const Progress& progress, const Options& opts) {
  const bool redm = games::IsCfx(opts.game.slug) && !games::HasFxEdition(opts.game.slug);
  const bool enhanced = opts.fivem_enhanced && !redm;
  const std::string label = enhanced ? "FiveM for GTAV Enhanced" : "FXServer";
  if (auto st = CheckCfxKey(opts.cfx_key); !st) return Fail(st.error());
  const fs::path root = platform::PathFromUTF8(opts.path);
  const std::string server = (root / "server").string();
  const std::string server_data = (root / "server-data").string();
  for (const auto& d : {server, server_data}) {
    if (auto st = platform::MkdirAll(d, platform::kSharedDirMode); !st) return Fail(st.error());
  }
  report(progress, 0.05, "Finding latest " + label + " artifact...");
  auto artifact = latestFXArtifact(in, ctx, true, enhanced);
  if (!artifact) return Fail(artifact.error());

  report(progress, 0.1, "Downloading " + label + "...");
  std::string archive = (platform::PathFromUTF8(platform::TempDir()) /
                         ("fxserver_" + fivemUnixNanos() + (enhanced ? ".zip" : ".7z")))
                            .string();
  ScopedDownload remove(archive);
  if (auto st = downloadFile(in, ctx, artifact->url, archive, progress, 0.1, 0.65); !st) {
    return Fail(st.error());
  }
  report(progress, 0.7, "Extracting " + label + "...");
  auto extracted = enhanced ? unzip(in, archive, server) : extractSevenZip(in, archive, server);
  if (!extracted) return Fail(extracted.error());
  removeOtherFXEdition(server, enhanced);

  if (emptyOrMissingDir(platform::PathFromUTF8(server_data) / "resources")) {
    report(progress, 0.78, "Downloading cfx-server-data...");
    if (auto st = downloadServerData(in, ctx, server_data, progress); !st) return Fail(st.error());
  }
  report(progress, 0.85, "Creating server.cfg...");
  const std::string cfg = (platform::PathFromUTF8(server_data) / "server.cfg").string();
  // It receives the server's licence key: owner only.
  if (auto st = writeFileIfMissing(cfg, fxServerTemplate(), platform::kPrivateFileMode); !st)
    return Fail(st.error());
  const std::string endpoint = fmt::format("0.0.0.0:{}", opts.port);
  // A server.cfg that keeps the default port or no licence key would not start as asked.
  if (auto st = replaceInFile(cfg, fmt::format("0.0.0.0:{}", games::PortsOf("fivem").game), endpoint); !st) {
    return Fail(Wrap(st.error(), "the port could not be written to server.cfg"));
  }
  if (!opts.cfx_key.empty()) {
    // Owner only before the key is in it, also for a server.cfg kept from an earlier install.
    if (auto st = replaceInFile(cfg, "sv_licenseKey swapthis", "sv_licenseKey " + opts.cfx_key,
                                platform::kPrivateFileMode, platform::ModeRule::kExactly);
        !st) {
      return Fail(Wrap(st.error(), "the licence key could not be written to server.cfg"));
    }
  }
  if (redm) {
    if (auto text =
            platform::ReadInFolder(platform::PathFromUTF8(cfg).parent_path().string(),
                                   platform::PathFromUTF8(cfg).filename().string(), 4 << 20);
        text && text->find("set gamename rdr3") == std::string::npos) {
      const std::string udp = "endpoint_add_udp \"" + endpoint + "\"";
      if (size_t at = text->find(udp); at != std::string::npos) {
        text->insert(at + udp.size(), "\n\n# RedM / RDR3\nset gamename rdr3");
        if (auto st = writeFileMode(cfg, *text, platform::kSharedFileMode); !st) {
          return Fail(Wrap(st.error(), "the game name could not be written to server.cfg"));
        }
      }
    }
  }
  report(progress, 0.92, "Creating start scripts...");
  // No "pause" at the end: the server's input stays open, so it would wait forever after the
  // server ended and hide the exit.
  const std::string bat = fmt::format(
      "@echo off\r\ncd /d \"%~dp0server-data\"\r\n\"..\\server\\{}\" +exec server.cfg\r\n",
      games::ProgramOf("fivem", enhanced).windows);
  if (auto st = WriteBatchFile((root / "start.bat").string(), bat); !st) return Fail(st.error());
  report(progress, 1, opts.game.name + " server ready.");
  InstallResult r;
  r.game_version = artifact->build;
  if (!redm) r.server_type = enhanced ? "Enhanced" : "Legacy";
  return r;
}

}  // namespace detail
}  // namespace kv::install
