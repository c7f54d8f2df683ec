// Forge and NeoForge installs: the loader's own installer jar, run headless with Java, lays out
// the folder; the rest is completed like the other Minecraft loaders.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "games/catalogue.h"
#include "install/detail/fetch.h"
#include "install/detail/files.h"
#include "install/detail/forge.h"
#include "install/detail/minecraft.h"
#include "install/detail/progress.h"
#include "install/detail/startscript.h"
#include "install/detail/support.h"
#include "install/startscript.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/java.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace kv::install::detail {

namespace fs = std::filesystem;

namespace {

using detail::report;

// Downloads "<prefix>-<version>-installer.jar" from `folder_url`/<version>/ into `dir` and runs
// it. The version becomes a file name and part of an address, so it must be plain.
Status fetchAndRun(const Installer& in, const Context& ctx, const std::string& dir,
                   const std::string& folder_url, std::string_view prefix,
                   const std::string& version, std::string_view label, const Progress& progress) {
  if (!loaderVersionUsable(version)) {
    return Fail(fmt::format("{} version {} is not a valid version", label, base::Quote(version)));
  }
  std::string file = fmt::format("{}-{}-installer.jar", prefix, version);
  std::string jar = (platform::PathFromUTF8(dir) / file).string();
  report(progress, 0.1, fmt::format("Downloading {} {} installer...", label, version));
  if (auto st = downloadFile(in, ctx, fmt::format("{}/{}/{}", folder_url, version, file), jar,
                             progress, 0.1, 0.5);
      !st) {
    return st;
  }
  report(progress, 0.55, fmt::format("Running {} installer...", label));
  return runLoaderInstaller(in, ctx, jar, dir, label, progress);
}

Status writeScripts(const fs::path& folder, const std::string& bat, const std::string& sh) {
  if (auto st = WriteBatchFile((folder / "start.bat").string(), bat); !st) return st;
  return writeFileMode((folder / "start.sh").string(), sh, platform::kExecutableMode);
}

}  // namespace

kv::Result<std::string> installForge(const Installer& in, const Context& ctx,
                                     const std::string& dir, std::string_view mc_version,
                                     std::string_view build, const Progress& progress) {
  report(progress, 0.05, "Resolving Forge version...");
  auto choice = resolveForgeVersion(in, ctx, mc_version, build);
  if (!choice) return Fail(choice.error());
  if (auto st =
          fetchAndRun(in, ctx, dir, in.GetSettings().forge_maven_url + "/net/minecraftforge/forge",
                      "forge", choice->version, "Forge", progress);
      !st) {
    return Fail(st.error());
  }
  if (auto st = finalizeForgeLike(dir, progress); !st) return Fail(st.error());
  report(progress, 1, fmt::format("Forge {} ready.", choice->version));
  return choice->mc_version;
}

kv::Result<std::string> installNeoForge(const Installer& in, const Context& ctx,
                                        const std::string& dir, std::string_view version,
                                        const Progress& progress) {
  report(progress, 0.05, "Resolving NeoForge version...");
  std::string v(base::TrimSpace(version));
  if (v.empty() || base::EqualFold(v, "latest")) {
    auto all = neoAllVersions(in, ctx);
    if (!all) return Fail(all.error());
    auto offered = neoStableFirst(*all, true);
    if (offered.empty()) return Fail("no NeoForge versions available");
    v = offered.front();
  }
  if (auto st = fetchAndRun(
          in, ctx, dir, in.GetSettings().neoforge_maven_url + "/releases/net/neoforged/neoforge",
          "neoforge", v, "NeoForge", progress);
      !st) {
    return Fail(st.error());
  }
  if (auto st = finalizeForgeLike(dir, progress); !st) return Fail(st.error());
  report(progress, 1, fmt::format("NeoForge {} ready.", v));
  return v;
}

kv::Result<std::string> resolveJava(const local::JavaSettings& java) {
  local::JavaRuntimes runtimes(java);
  auto found = runtimes.EnsureJava(Context::Background(), 21, 0, {});
  if (found && !found->executable_path.empty()) return found->executable_path;
  if (std::string on_path = platform::LookPath(platform::JavaExecutableName()); !on_path.empty()) {
    return on_path;
  }
  if (!found) return Fail(found.error());
  return Fail("Java is required for this Minecraft loader but was not found on PATH");
}

kv::Result<std::string> resolveJava() { return resolveJava(local::JavaSettings{}); }

Status runLoaderInstaller(const Installer& in, const Context& ctx, const std::string& jar,
                          const std::string& dir, std::string_view label,
                          const Progress& progress) {
  auto java = resolveJava(in.GetSettings().loader_java);
  if (!java) return Fail(java.error());
  return runJavaInstaller(
      ctx,
      platform::Command{.program = *java, .args = {"-jar", jar, "--installServer"}, .dir = dir},
      label, progress);
}

Status finalizeForgeLike(const std::string& dir, const Progress& progress) {
  fs::path folder = platform::PathFromUTF8(dir);
  report(progress, 0.85, "Accepting Minecraft EULA...");
  if (auto st =
          writeFileMode((folder / "eula.txt").string(), eulaText(), platform::kSharedFileMode);
      !st)
    return st;
  report(progress, 0.9, "Creating server.properties...");
  if (auto st = writeFileIfMissing((folder / "server.properties").string(),
                                   defaultServerProperties(games::PortsOf("minecraft").game),
                                   platform::kSharedFileMode);
      !st) {
    return st;
  }
  if (auto st = platform::MkdirAll((folder / "mods").string(), platform::kSharedDirMode); !st)
    return st;
  report(progress, 0.94, "Creating start scripts...");
  return writeForgeStartScripts(dir);
}

Status writeForgeStartScripts(const std::string& dir) {
  fs::path folder = platform::PathFromUTF8(dir);
  std::error_code ec;
  if (fs::exists(folder / "run.bat", ec) || fs::exists(folder / "run.sh", ec)) {
    return writeScripts(folder, "@echo off\r\ncall run.bat nogui\r\n",
                        "#!/bin/bash\nbash run.sh nogui\n");
  }
  if (std::string jar = findServerJar(dir); !jar.empty()) {
    // The name comes from whatever the installer left in the folder; only a plain one may go
    // into a command line.
    if (!safeJarName(jar)) {
      return Fail(
          fmt::format("server jar name {} cannot go into a start script", base::Quote(jar)));
    }
    return writeScripts(folder,
                        fmt::format("@echo off\r\njava -Xmx2G -Xms1G -jar \"{}\" nogui\r\n", jar),
                        javaLauncherScript(fmt::format("-Xmx2G -Xms1G -jar \"{}\" nogui", jar)));
  }
  return writeScripts(folder,
                      "@echo off\r\necho Install may be incomplete. Check installer log.\r\n",
                      "#!/bin/bash\necho 'Install may be incomplete. Check installer log.'\n");
}

std::string findServerJar(const std::string& dir) {
  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::error_code type_ec;
    if (fs::is_directory(platform::PathFromUTF8(dir) / n, type_ec)) continue;
    std::string name = n.string();
    std::string lower = base::ToLower(name);
    if (lower.ends_with(".jar") && lower.find("installer") == std::string::npos) return name;
  }
  return {};
}

}  // namespace kv::install::detail
