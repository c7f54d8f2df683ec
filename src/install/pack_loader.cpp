#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "games/catalogue.h"
#include "install/detail/files.h"
#include "install/detail/forge.h"
#include "install/detail/minecraft.h"
#include "install/detail/pack.h"
#include "install/detail/progress.h"
#include "install/detail/support.h"
#include "install/forge.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace kv::install::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoaderFabricJar = "fabric-server-launch.jar";
// A pack's own loader installer downloads the whole loader; it gets this long.
constexpr std::chrono::minutes kPackInstallerLimit{15};
// Output of the pack's installer kept for its failure message.
constexpr size_t kInstallerTail = 1000;

using detail::report;

// The top-level files of a folder in name order; links and folders left out.
std::vector<std::string> topLevelFiles(const platform::ConfinedDir& root) {
  std::vector<std::string> out;
  auto entries = root.List("");
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.type == platform::FileType::kFile) out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool hasEntries(const platform::ConfinedDir& root, std::string_view rel) {
  auto list = root.List(rel);
  return list && !list->empty();
}

bool isFile(const platform::ConfinedDir& root, std::string_view rel) {
  auto st = root.Stat(rel);
  return st && st->type == platform::FileType::kFile;
}

std::string readSmallFile(const platform::ConfinedDir& root, std::string_view rel) {
  constexpr size_t kMax = 1 << 20;  // launch scripts are small
  auto f = root.OpenRead(rel);
  if (!f) return {};
  std::string out;
  char buf[8192];
  while (out.size() < kMax) {
    auto n = f->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

JavaFinder defaultJavaFinder(const Installer& in) {
  // The same Java the Forge and NeoForge installers use.
  return [&in] { return resolveJava(in.GetSettings().loader_java); };
}

kv::Result<LoaderVersions> installPackLoader(const Installer& in, const Context& ctx,
                                             const std::string& dir, std::string_view loader,
                                             std::string_view mc_version, const Progress& progress,
                                             std::string_view loader_version) {
  std::string tag = base::ToLower(loader);
  if (tag == "fabric") {
    auto v = installFabric(in, ctx, dir, mc_version, progress);
    if (!v) return Fail(v.error());
    if (auto st = finalizeMinecraft(dir, games::PortsOf("minecraft").game, *v, kLoaderFabricJar,
                                    progress);
        !st) {
      return Fail(st.error());
    }
    std::error_code ec;
    fs::create_directories(platform::PathFromUTF8(dir) / "mods", ec);
    if (ec) return Fail(fmt::format("create mods folder: {}", ec.message()));
    return LoaderVersions{std::string(loader_version), *v};
  }
  if (tag == "neoforge") {
    std::string version(loader_version);
    if (version.empty() && !mc_version.empty()) {
      auto builds = NeoForgeBuildsFor(in, ctx, mc_version);
      if (!builds.empty()) version = builds.front();
    }
    auto installed = installNeoForge(in, ctx, dir, version, progress);
    if (!installed) return Fail(installed.error());
    std::string mc(mc_version);
    if (mc.empty()) mc = NeoForgeMcVersion(*installed);
    return LoaderVersions{*installed, mc};
  }
  if (tag == "forge") {
    auto mc = installForge(in, ctx, dir, mc_version, loader_version, progress);
    if (!mc) return Fail(mc.error());
    std::string build(loader_version);
    if (build.empty()) build = forgeBuildOf(DetectForgeVersion(dir));
    return LoaderVersions{build, *mc};
  }
  return Fail(fmt::format("mod loader {} is not supported", base::Quote(loader)));
}

std::string detectInstalledLoader(const std::string& dir) {
  auto root = platform::ConfinedDir::Open(dir);
  if (!root) return "";
  if (hasEntries(*root, "libraries/net/neoforged")) return "neoforge";
  if (hasEntries(*root, "libraries/net/minecraftforge")) return "forge";
  if (isFile(*root, kLoaderFabricJar)) return "fabric";
  if (hasEntries(*root, ".fabric")) return "fabric";
  for (const auto& name : topLevelFiles(*root)) {
    std::string lower = base::ToLower(name);
    if (!lower.ends_with(".jar") || lower.find("installer") != std::string::npos) continue;
    if (lower.starts_with("fabric-server")) return "fabric";
    if (lower.starts_with("forge-")) return "forge";
  }
  return "";
}

LoaderVersions detectedLoaderVersions(const std::string& dir, std::string_view loader) {
  if (loader == "forge") {
    std::string v = DetectForgeVersion(dir);
    auto dash = v.find('-', 1);
    return {forgeBuildOf(v), dash == std::string::npos ? v : v.substr(0, dash)};
  }
  if (loader == "neoforge") {
    std::string v = DetectNeoForgeVersion(dir);
    if (v.empty()) return {};
    return {v, NeoForgeMcVersion(v)};
  }
  return {};
}

std::string findPackLoaderInstaller(const std::string& dir) {
  auto root = platform::ConfinedDir::Open(dir);
  if (!root) return "";
  std::vector<std::string> scripts, jars;
  for (const auto& name : topLevelFiles(*root)) {
    std::string lower = base::ToLower(name);
    if (lower.ends_with(".bat") || lower.ends_with(".sh")) scripts.push_back(name);
    if (lower.ends_with(".jar") && lower.find("install") != std::string::npos) {
      jars.push_back(name);
    }
  }
  static const RE2 named(R"re((?i)java\s+.*?-jar\s+["']?([^"'\s]+installer[^"'\s]*\.jar)["']?)re");
  for (const auto& s : scripts) {
    std::string jar;
    if (RE2::PartialMatch(readSmallFile(*root, s), named, &jar)) return jar;
  }
  for (const auto& j : jars) {
    std::string lower = base::ToLower(j);
    if (lower.find("forge") != std::string::npos || lower.find("fabric") != std::string::npos) {
      return j;
    }
  }
  return jars.size() == 1 ? jars.front() : "";
}

Status runPackLoaderInstaller(const Context& ctx, const std::string& dir,
                              std::string_view installer, const JavaFinder& java) {
  std::string path(installer);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.starts_with("./")) path.erase(0, 2);
  auto root = platform::ConfinedDir::Open(dir);
  if (!root) return Ok();
  // The pack's script may name a path that leaves the folder; only a regular file inside it
  // (reached without a link) runs.
  std::optional<std::string> chosen;
  for (const std::string& candidate : {path, platform::PathFromUTF8(path).filename().string()}) {
    auto rel = packRelativePath(candidate);
    auto joined = packSafeJoin(dir, candidate);
    if (!rel || !joined) continue;
    if (isFile(*root, *rel)) {
      chosen = *joined;
      break;
    }
  }
  if (!chosen) return Ok();
  auto java_path = java();
  if (!java_path) return Fail(java_path.error());
  std::vector<std::string> args = {"-jar", *chosen, "--installServer"};
  if (base::ToLower(platform::PathFromUTF8(*chosen).filename().string()).find("fabric") !=
      std::string::npos) {
    args = {"-jar", *chosen, "server", "-dir", dir};
  }
  auto [run_ctx, cancel] = WithTimeout(ctx, kPackInstallerLimit);
  auto child = platform::Spawn({.program = *java_path, .args = args, .dir = dir},
                               platform::Stdio{.out = true, .err_to_out = true});
  if (!child) {
    cancel();
    return Fail(
        fmt::format("the modpack's mod loader installer failed: {}\n", child.error().What()));
  }
  platform::ChildProcess& proc = **child;
  auto out = proc.TakeStdout();
  // Cancelling and the deadline both end the installer's whole tree.
  auto [watch_ctx, stop_watch] = WithCancel(run_ctx);
  std::atomic<bool> exited{false};
  std::string tail;
  int code = 0;
  {
    std::jthread watchdog([&, wctx = watch_ctx] {
      wctx.Wait();
      if (!exited.load()) proc.KillTree();
    });
    std::jthread pump([&] {
      char buf[4096];
      while (true) {
        auto n = out->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        tail.append(buf, *n);
        if (tail.size() > 4 * kInstallerTail) tail.erase(0, tail.size() - kInstallerTail);
      }
    });
    code = proc.WaitExit();
    exited.store(true);
    stop_watch();
    out->DrainAndStop();
  }
  proc.Release();
  std::string why;
  if (run_ctx.Done()) {
    why = run_ctx.Err().error().What();
  } else if (code != 0) {
    why = exitText(code);
  }
  cancel();
  if (why.empty()) return Ok();
  return Fail(fmt::format("the modpack's mod loader installer failed: {}\n{}", why,
                          lastBytes(tail, kInstallerTail)));
}

void retirePackStartScripts(const std::string& dir) {
  auto root = platform::ConfinedDir::Open(dir);
  if (!root) return;
  for (const auto& name : topLevelFiles(*root)) {
    std::string lower = base::ToLower(name);
    if (!lower.ends_with(".bat") && !lower.ends_with(".sh")) continue;
    if (lower == "run.bat" || lower == "run.sh" || lower == "start.bat" || lower == "start.sh") {
      continue;
    }
    if (lower.find("start") == std::string::npos && lower.find("launch") == std::string::npos) {
      continue;
    }
    if (!root->MkdirAll("_modpack_scripts", platform::kSharedDirMode)) return;
    (void)root->Remove("_modpack_scripts/" + name);
    (void)root->Rename(name, "_modpack_scripts/" + name);
  }
}

Status analyzeServerPack(const Context& ctx, const std::string& dir, const Progress& progress,
                         const JavaFinder& java) {
  if (std::string installer = findPackLoaderInstaller(dir); !installer.empty()) {
    report(progress, 0.62, "Installing the mod loader");
    if (auto st = runPackLoaderInstaller(ctx, dir, installer, java); !st) return st;
    report(progress, 0.92, "Installing the mod loader");
  }
  retirePackStartScripts(dir);
  std::error_code ec;
  fs::path folder = platform::PathFromUTF8(dir);
  bool both = fs::exists(folder / "start.bat", ec) && fs::exists(folder / "start.sh", ec);
  if (!both) {
    if (auto st = writeForgeStartScripts(dir); !st) return st;
  }
  return writeFileIfMissing((folder / "eula.txt").string(), eulaText(), platform::kSharedFileMode);
}

}  // namespace kv::install::detail
