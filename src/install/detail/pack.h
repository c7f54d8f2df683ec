// Modpack installs: the pack archive helpers, client-only mods, the loaders a pack needs, and the
// CurseForge and Modrinth installers. Every path a pack names is kept beneath the server folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "install/install.h"
#include "platform/confined.h"
#include "sources/curseforge.h"

namespace kv::install::detail {

// ---- Pack archives and client-only mods ----

// Largest entry readZipEntry reads; anything longer is cut.
inline constexpr std::uint64_t kPackEntryReadLimit = 16ull << 20;
// A pack's manifest: a big Modrinth pack lists a few thousand files of about a dozen values
// each, a CurseForge one four values a file; this is far above both.
inline constexpr base::JsonLimits kPackManifestLimits{.max_depth = 64, .max_values = 1'000'000};

// An opened zip archive: its path and entries in archive order.
struct PackArchive {
  std::string path;
  std::vector<archive::Entry> entries;
};
kv::Result<PackArchive> openPackArchive(const std::string& path);

// True for a lower-case mod id known to run only in the game client.
bool isClientOnlyModId(std::string_view id);
// Whether a jar declares itself client-only (its own side, its id, or its file name).
bool isClientOnlyJar(const std::string& path);
// Moves the client-only jars of "<dir>/mods" into "mods/removed_clientside"; the names moved.
std::vector<std::string> removeClientOnlyMods(const std::string& dir);

// Extracts every entry, the common top folder stripped, reporting between start and end.
Status extractPackEntries(const PackArchive& zip, const std::string& dir, const Progress& progress,
                          double start, double end);
// Extracts the entries below `prefix` (ending in "/"), the prefix removed.
Status extractZipPrefix(const PackArchive& zip, std::string_view prefix, const std::string& dir);
// The top folder every entry shares, with its "/", or "".
std::string packStripPrefix(const PackArchive& zip);
// The first entry named `name` (letter case ignored, "\" read as "/"), at most 16 MiB of it.
std::optional<std::string> readZipEntry(const PackArchive& zip, std::string_view name);
// `rel` (either separator) joined beneath `base`; nothing when it is absolute, names a drive,
// climbs above `base` or names `base` itself.
std::optional<std::string> packSafeJoin(const std::string& base, std::string_view rel);
// The cleaned relative form of `rel` ("a/b") under the same rules as packSafeJoin.
std::optional<std::string> packRelativePath(std::string_view rel);
// A catalogue's file name made safe as one file name; "mod.jar" when nothing is left.
std::string sanitizeModFileName(std::string_view name);
// The name a pack is recorded under: its name, else its slug, else "modpack"; blanks become "_".
std::string modpackFolderName(const ModpackItem& item);

// Packs for the Quilt loader are refused with this.
inline constexpr std::string_view kPackNeedsQuilt =
    "This modpack needs the Quilt loader, which is not supported yet. Pick a Forge, NeoForge or "
    "Fabric pack.";
// The text under `key` of a catalogue object; "" when it is missing or not text.
std::string packText(const base::Json& obj, const char* key);

// ---- Loaders ----

// Finds the Java that runs a pack's own loader installer.
using JavaFinder = std::function<kv::Result<std::string>()>;
// The Java the Forge installer uses.
JavaFinder defaultJavaFinder(const Installer& in);

struct LoaderVersions {
  std::string loader_version;
  std::string mc_version;
};
// Installs "forge", "neoforge" or "fabric" for a Minecraft version.
kv::Result<LoaderVersions> installPackLoader(const Installer& in, const Context& ctx,
                                             const std::string& dir, std::string_view loader,
                                             std::string_view mc_version, const Progress& progress,
                                             std::string_view loader_version);
// The loader installed in a folder ("forge", "neoforge", "fabric") or "".
std::string detectInstalledLoader(const std::string& dir);
LoaderVersions detectedLoaderVersions(const std::string& dir, std::string_view loader);
// Sets up an unpacked server pack: its loader installer, its launch scripts, start scripts, EULA.
Status analyzeServerPack(const Context& ctx, const std::string& dir, const Progress& progress,
                         const JavaFinder& java);
// The loader installer a server pack names or ships, as it names it; "" when none.
std::string findPackLoaderInstaller(const std::string& dir);
// Runs the pack's installer with Java inside the folder (15 minutes at most).
Status runPackLoaderInstaller(const Context& ctx, const std::string& dir,
                              std::string_view installer, const JavaFinder& java);
// Moves the pack's own launch scripts into "_modpack_scripts".
void retirePackStartScripts(const std::string& dir);

// ---- Installs ----

// A progress callback mapping 0..1 onto start..end; empty when `p` is.
Progress scaleProgress(const Progress& p, double start, double end);
// "Fabric", "NeoForge" or "Forge".
std::string modpackServerType(std::string_view loader_tag);
// Whether a pack file may be fetched from `url`: https, or http from the loopback address when
// the settings allow it.
bool packDownloadAllowed(const Installer& in, std::string_view url);
// A "kv_modpack_" folder in the system's temporary folder, removed with its content when it
// goes.
class PackTempDir {
 public:
  static kv::Result<std::unique_ptr<PackTempDir>> Create();
  ~PackTempDir();
  PackTempDir(const PackTempDir&) = delete;
  PackTempDir& operator=(const PackTempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  PackTempDir(platform::ConfinedDir parent, std::string rel, std::string path)
      : parent_(std::move(parent)), rel_(std::move(rel)), path_(std::move(path)) {}
  platform::ConfinedDir parent_;
  std::string rel_, path_;
};
// The lower-case hex SHA-512 ("sha512") or SHA-1 ("sha1") of a file; "" when it cannot be read.
std::string fileDigest(const std::string& path, std::string_view algorithm);
// Names of files a pack lists that could not be fetched, gathered during one install.
using MissingFiles = std::vector<std::string>;

kv::Result<ModpackResult> InstallModpack(const Installer& in, const Context& ctx,
                                         const std::string& dir, const Progress& progress,
                                         const ModpackItem& item, const JavaFinder& java);

// Modrinth.
struct ModrinthFile {
  std::string url;
  std::string version;
};
// The file of a modpack's newest release, else of its newest version.
kv::Result<ModrinthFile> resolveModrinthModpackFile(const Installer& in, const Context& ctx,
                                                    const ModpackItem& item);
struct PackDependencies {
  std::string mc_version;
  std::string loader;
  std::string loader_version;
};
PackDependencies parseMrpackDependencies(const std::string& archive_path);
Status installMrpackContents(const Installer& in, const Context& ctx,
                             const std::string& archive_path, const std::string& dir,
                             const Progress& progress, MissingFiles& missing);
kv::Result<ModpackResult> installModrinthModpack(const Installer& in, const Context& ctx,
                                                 const std::string& dir, const Progress& progress,
                                                 const ModpackItem& item, MissingFiles& missing);

// CurseForge.
// The API key: CURSEFORGE_API_KEY, else the setting; "" when neither is set.
std::string curseForgeKey(const Installer& in);
using CurseForgeFile = sources::CurseForgeFile;
struct CurseForgeManifest {
  std::string mc_version;
  std::string loader;
  std::string loader_version;
  std::vector<std::pair<std::int64_t, std::int64_t>> files;  // project id, file id
};
CurseForgeManifest readCurseForgeManifest(const PackArchive& zip);
struct CurseForgePackFiles {
  std::string version;
  std::string mc_version;
  std::string loader;
  std::string loader_version;
  std::vector<std::string> removed_client_mods;
};
kv::Result<CurseForgePackFiles> installCurseForgePackFiles(
    const Installer& in, const Context& ctx, const std::string& dir, const Progress& progress,
    const CurseForgeFile& file, const JavaFinder& java, MissingFiles& missing);
kv::Result<ModpackResult> installCurseForgeModpack(const Installer& in, const Context& ctx,
                                                   const std::string& dir, const Progress& progress,
                                                   const ModpackItem& item, const JavaFinder& java,
                                                   MissingFiles& missing);

// The modpack entry of the Minecraft installer: (game version, server type, result).
kv::Result<InstallResult> installMinecraftModpack(const Installer& in, const Context& ctx,
                                                  const Progress& progress, const Options& opts,
                                                  const JavaFinder& java);

}  // namespace kv::install::detail
