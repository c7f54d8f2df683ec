// The Minecraft Java installers of vanilla, Paper, Purpur and Fabric, and the files every
// Minecraft server folder gets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"

namespace kv::install::detail {

// The installed version and the server jar's file name.
struct InstalledJar {
  std::string version;
  std::string jar;
};

kv::Result<InstallResult> installMinecraft(const Installer& in, const Context& ctx,
                                           const Progress& progress, const Options& opts);
kv::Result<InstalledJar> installMinecraftVanilla(const Installer& in, const Context& ctx,
                                                 const std::string& dir, std::string_view version,
                                                 const Progress& progress);
kv::Result<InstalledJar> installPaper(const Installer& in, const Context& ctx,
                                      const std::string& dir, std::string_view version,
                                      const Progress& progress);
kv::Result<InstalledJar> installPurpur(const Installer& in, const Context& ctx,
                                       const std::string& dir, std::string_view version,
                                       const Progress& progress);
// The installed game version; the jar is always "fabric-server-launch.jar".
kv::Result<std::string> installFabric(const Installer& in, const Context& ctx,
                                      const std::string& dir, std::string_view version,
                                      const Progress& progress);
// Writes eula.txt, server.properties (only when missing), start.bat and start.sh.
Status finalizeMinecraft(const std::string& dir, int port, std::string_view version,
                         std::string_view jar, const Progress& progress);

kv::Result<std::vector<std::string>> paperVersions(const Installer& in, const Context& ctx);
std::string defaultServerProperties(int port);
// The two lines of eula.txt with the licence accepted.
std::string eulaText();
// Whether a jar file name may go into a start script.
bool safeJarName(std::string_view name);

}  // namespace kv::install::detail
