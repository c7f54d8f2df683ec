#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/crypto.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "install/detail/files.h"
#include "install/detail/minecraft.h"
#include "install/detail/pack.h"
#include "install/detail/progress.h"
#include "platform/cachedir.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"
#include "sources/url.h"

namespace kv::install::detail {

namespace fs = std::filesystem;

namespace {

using detail::report;

// Rewrites "<key>=<Minecraft's default port>" lines to the server's port; a pack's own other
// ports stay.
void rewriteDefaultPort(const std::string& path, int port) {
  auto text = platform::ReadInFolder(platform::PathFromUTF8(path).parent_path().string(),
                                     platform::PathFromUTF8(path).filename().string(), 4 << 20);
  if (!text) return;
  auto lines = base::Split(*text, '\n');
  bool changed = false;
  for (auto& line : lines) {
    bool cr = line.ends_with('\r');
    std::string_view body(line.data(), line.size() - (cr ? 1 : 0));
    for (std::string_view key : {"server-port", "query.port"}) {
      if (body == fmt::format("{}={}", key, games::PortsOf("minecraft").game)) {
        line = fmt::format("{}={}{}", key, port, cr ? "\r" : "");
        changed = true;
      }
    }
  }
  if (changed) (void)writeFileMode(path, base::Join(lines, "\n"), platform::kSharedFileMode);
}

}  // namespace

kv::Result<std::unique_ptr<PackTempDir>> PackTempDir::Create() {
  auto parent = platform::ConfinedDir::Open(platform::TempDir());
  if (!parent) return Fail(parent.error());
  auto rel = parent->CreateTempDir("", "kv_modpack_", platform::kPrivateDirMode);
  if (!rel) return Fail(rel.error());
  std::string path = parent->Join(*rel);
  return std::unique_ptr<PackTempDir>(new PackTempDir(std::move(*parent), *rel, path));
}

PackTempDir::~PackTempDir() { (void)parent_.RemoveAll(rel_); }

std::string fileDigest(const std::string& path, std::string_view algorithm) {
  if (algorithm != "sha512" && algorithm != "sha1") return "";
  auto dir = platform::ConfinedDir::Open(platform::PathFromUTF8(path).parent_path().string());
  if (!dir) return "";
  auto file = dir->OpenRead(platform::PathFromUTF8(path).filename().string());
  if (!file) return "";
  base::Hasher h(algorithm == "sha512" ? base::Hasher::Algorithm::kSha512
                                       : base::Hasher::Algorithm::kSha1);
  char buf[64 * 1024];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return "";
    if (*n == 0) break;
    h.Update(std::string_view(buf, *n));
  }
  return h.HexDigest();
}

std::string packText(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Progress scaleProgress(const Progress& p, double start, double end) {
  if (!p) return {};
  return [p, start, end](double f, const std::string& message) {
    f = std::clamp(f, 0.0, 1.0);
    p(start + f * (end - start), message);
  };
}

std::string modpackServerType(std::string_view loader_tag) {
  std::string tag = base::ToLower(loader_tag);
  if (tag == "fabric") return "Fabric";
  if (tag == "neoforge") return "NeoForge";
  return "Forge";
}

bool packDownloadAllowed(const Installer& in, std::string_view url) {
  return sources::DownloadAllowed(url, in.GetSettings().modpack_allow_loopback_http);
}

kv::Result<ModpackResult> InstallModpack(const Installer& in, const Context& ctx,
                                         const std::string& dir, const Progress& progress,
                                         const ModpackItem& item, const JavaFinder& java) {
  if (base::TrimSpace(dir).empty()) return Fail("installation path is required");
  std::error_code ec;
  fs::create_directories(platform::PathFromUTF8(dir), ec);
  if (ec) return Fail(fmt::format("create {}: {}", dir, ec.message()));
  std::string source = base::ToLower(base::TrimSpace(item.source));
  MissingFiles missing;
  kv::Result<ModpackResult> r;
  if (source == "curseforge") {
    r = installCurseForgeModpack(in, ctx, dir, progress, item, java, missing);
  } else if (source == "modrinth") {
    r = installModrinthModpack(in, ctx, dir, progress, item, missing);
  } else {
    return Fail(fmt::format("unsupported modpack source: {}", item.source));
  }
  if (!r) return r;
  fs::path folder = platform::PathFromUTF8(dir);
  if (auto st = writeFileIfMissing((folder / "server.properties").string(),
                                   defaultServerProperties(games::PortsOf("minecraft").game),
                                   platform::kSharedFileMode);
      !st) {
    return Fail(st.error());
  }
  if (auto st =
          writeFileIfMissing((folder / "eula.txt").string(), eulaText(), platform::kSharedFileMode);
      !st) {
    return Fail(st.error());
  }
  r->server_type = modpackServerType(r->loader_tag);
  if (!missing.empty()) {
    // A pack without some of its mods may not start; the user must see which ones.
    r->missing_files = missing;
    r->warning =
        fmt::format("Modpack ready, but {} file{} could not be downloaded: {}", missing.size(),
                    missing.size() == 1 ? "" : "s", base::Join(missing, ", "));
    report(progress, 1, r->warning);
  } else {
    report(progress, 1, "Modpack ready.");
  }
  return r;
}

kv::Result<InstallResult> installMinecraftModpack(const Installer& in, const Context& ctx,
                                                  const Progress& progress, const Options& opts,
                                                  const JavaFinder& java) {
  auto r = InstallModpack(in, ctx, opts.path, progress, *opts.modpack, java);
  if (!r) return Fail(r.error());
  rewriteDefaultPort((platform::PathFromUTF8(opts.path) / "server.properties").string(), opts.port);
  std::string game_version = r->mc_version;
  if (r->loader_tag == "neoforge" && !r->loader_version.empty()) game_version = r->loader_version;
  return InstallResult{
      .game_version = game_version, .server_type = r->server_type, .modpack = std::move(*r)};
}

}  // namespace kv::install::detail
