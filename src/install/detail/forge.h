// The Forge and NeoForge installers and the pieces the modpack installer shares with them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "install/install.h"
#include "local/java.h"

namespace kv::install::detail {

// Installs Forge for a Minecraft version and build (empty: the newest one) and completes the
// folder; returns the Minecraft version installed.
kv::Result<std::string> installForge(const Installer& in, const Context& ctx,
                                     const std::string& dir, std::string_view mc_version,
                                     std::string_view build, const Progress& progress);
// Installs a NeoForge version (empty or "latest": the newest stable one); returns it.
kv::Result<std::string> installNeoForge(const Installer& in, const Context& ctx,
                                        const std::string& dir, std::string_view version,
                                        const Progress& progress);
// The build part of a Forge version ("1.20.1-47.2.0" gives "47.2.0").
std::string forgeBuildOf(std::string_view forge_version);
// The Java executable the loader installers run.
kv::Result<std::string> resolveJava();
// start.bat and start.sh for a folder laid out by the Forge or NeoForge installer.
Status writeForgeStartScripts(const std::string& dir);

// Two version lists, each filled by its first successful read and kept for the owner's
// lifetime. Each has its own lock, held across the read, so concurrent first callers wait for
// one read instead of reading in parallel.
class LoaderVersionCache {
 public:
  using Reader = std::function<kv::Result<std::vector<std::string>>()>;
  kv::Result<std::vector<std::string>> Forge(const Reader& read) { return get(forge_, read); }
  kv::Result<std::vector<std::string>> NeoForge(const Reader& read) { return get(neo_, read); }

 private:
  struct Slot {
    std::mutex mu;
    std::optional<std::vector<std::string>> list;
  };
  static kv::Result<std::vector<std::string>> get(Slot& slot, const Reader& read);
  Slot forge_, neo_;
};

// A Forge version and the Minecraft version it belongs to.
struct ForgeChoice {
  std::string version;
  std::string mc_version;
};

// Every version of the Forge maven's metadata, in its order (cached).
kv::Result<std::vector<std::string>> forgeMavenVersions(const Installer& in, const Context& ctx);
// The promoted build of a Minecraft version (empty: the newest promoted Minecraft version); the
// latest promotion wins over the recommended one.
kv::Result<ForgeChoice> forgePromotions(const Installer& in, const Context& ctx,
                                        std::string_view mc_version);
// The Forge version to install for a Minecraft version (empty or "latest": the newest) and a
// build (empty: the newest), falling back to the promotions when the maven cannot be read.
kv::Result<ForgeChoice> resolveForgeVersion(const Installer& in, const Context& ctx,
                                            std::string_view mc_version, std::string_view build);
kv::Result<std::vector<std::string>> forgeMCVersionsFromPromotions(const Installer& in,
                                                                   const Context& ctx);

// Every NeoForge version, newest first (cached).
kv::Result<std::vector<std::string>> neoAllVersions(const Installer& in, const Context& ctx);
// With `stable_only`, the versions without a "-" when there are any, else all of them.
std::vector<std::string> neoStableFirst(const std::vector<std::string>& versions, bool stable_only);
// The NeoForge versions offered to the user: the stable ones when there are any.
kv::Result<std::vector<std::string>> neoForgeVersions(const Installer& in, const Context& ctx);

// The versions of the Forge maven's maven-metadata.xml, trimmed, in its order; an error when it
// does not parse or lists none.
kv::Result<std::vector<std::string>> parseForgeMavenMetadata(std::string_view text);
// The NeoForge maven's answer for its version list (read from `url`), newest first; an error
// when it is not the list or lists none.
kv::Result<std::vector<std::string>> parseNeoForgeVersions(const base::Json& j,
                                                           std::string_view url);

// Whether a loader version may become part of a file name or an address.
bool loaderVersionUsable(std::string_view version);

// Java 21 or newer from the runtimes `java` describes (found or downloaded), else "java" on
// PATH whatever its version.
kv::Result<std::string> resolveJava(const local::JavaSettings& java);
// Runs a downloaded loader installer headless in `dir` with the Java of resolveJava.
Status runLoaderInstaller(const Installer& in, const Context& ctx, const std::string& jar,
                          const std::string& dir, std::string_view label, const Progress& progress);
// eula.txt, a default server.properties (Minecraft's default port) when missing, the mods folder
// and the start scripts.
Status finalizeForgeLike(const std::string& dir, const Progress& progress);
// The first jar file of the folder by name that is not an installer; empty for none.
std::string findServerJar(const std::string& dir);

}  // namespace kv::install::detail
