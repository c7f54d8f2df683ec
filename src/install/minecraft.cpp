#include "install/detail/minecraft.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "base/strings.h"
#include "games/catalogue.h"
#include "install/detail/fetch.h"
#include "install/detail/files.h"
#include "install/detail/forge.h"
#include "install/detail/pack.h"
#include "install/detail/progress.h"
#include "install/detail/startscript.h"
#include "install/detail/support.h"
#include "install/forge.h"
#include "install/install.h"
#include "install/settings.h"
#include "install/startscript.h"
#include "platform/file_modes.h"
#include "platform/paths.h"

namespace kv::install {

namespace fs = std::filesystem;

namespace {

using base::Json;
using detail::escapePathSegment;
using detail::getJSON;

constexpr std::string_view kFabricJar = "fabric-server-launch.jar";
constexpr std::string_view kMemoryArgs = "-Xmx2G -Xms1G";

using detail::report;

bool isLatest(std::string_view v) { return v.empty() || base::EqualFold(v, "latest"); }

// A reply whose shape is not the expected one.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A text field of a JSON object: "" when missing or null; any other type is a decode error.
std::string str(const Json& obj, const char* key) {
  if (!obj.is_object()) throw DecodeError("expected an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->get<std::string>();
}

bool flag(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  return it->get<bool>();
}

// A list of the JSON value; missing or null is empty, another type is a decode error.
const Json& list(const Json& obj, const char* key) {
  static const Json kEmpty = Json::array();
  if (!obj.is_object()) throw DecodeError("expected an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) throw DecodeError("expected a list");
  return *it;
}

// Runs a decode step; a JSON type mismatch becomes an error naming what was read.
template <class F>
auto decode(std::string_view what, F&& fn) -> kv::Result<decltype(fn())> {
  try {
    return fn();
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("decode {}: {}", what, e.what()));
  } catch (const DecodeError& e) {
    return Fail(fmt::format("decode {}: {}", what, e.what()));
  }
}

std::string mojangManifestURL(const Installer& in) {
  return in.GetSettings().mojang_meta_url + "/mc/game/version_manifest_v2.json";
}

struct ManifestEntry {
  std::string id, type, url;
};
struct Manifest {
  std::string latest_release;
  std::vector<ManifestEntry> versions;
};

kv::Result<Manifest> readManifest(const Installer& in, const Context& ctx) {
  Json j;
  if (auto st = getJSON(in, ctx, mojangManifestURL(in), j); !st) return Fail(st.error());
  return decode("Minecraft version manifest", [&] {
    Manifest m;
    auto latest = j.is_object() && j.contains("latest") ? j["latest"] : Json();
    if (!latest.is_null()) m.latest_release = str(latest, "release");
    for (const auto& v : list(j, "versions")) {
      m.versions.push_back({str(v, "id"), str(v, "type"), str(v, "url")});
    }
    return m;
  });
}

kv::Result<std::vector<std::string>> vanillaVersions(const Installer& in, const Context& ctx,
                                                     bool snapshots) {
  auto m = readManifest(in, ctx);
  if (!m) return Fail(m.error());
  std::vector<std::string> out;
  for (const auto& v : m->versions) {
    if (snapshots || v.type == "release") out.push_back(v.id);
  }
  return out;
}

struct FabricEntry {
  std::string version;
  bool stable = false;
};

kv::Result<std::vector<FabricEntry>> fabricList(const Installer& in, const Context& ctx,
                                                std::string_view path) {
  std::string url = in.GetSettings().fabric_meta_url + std::string(path);
  Json j;
  if (auto st = getJSON(in, ctx, url, j); !st) return Fail(st.error());
  return decode(url, [&] {
    std::vector<FabricEntry> out;
    if (j.is_null()) return out;
    if (!j.is_array()) throw DecodeError("expected a list");
    for (const auto& e : j) out.push_back({str(e, "version"), flag(e, "stable")});
    return out;
  });
}

std::string firstStable(const std::vector<FabricEntry>& entries) {
  for (const auto& e : entries) {
    if (e.stable) return e.version;
  }
  return entries.front().version;
}

kv::Result<std::vector<std::string>> fabricGameVersions(const Installer& in, const Context& ctx,
                                                        bool snapshots) {
  auto entries = fabricList(in, ctx, "/v2/versions/game");
  if (!entries) return Fail(entries.error());
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (snapshots || e.stable) out.push_back(e.version);
  }
  if (out.empty()) {
    for (const auto& e : *entries) out.push_back(e.version);
  }
  return out;
}

kv::Result<std::vector<std::string>> purpurVersions(const Installer& in, const Context& ctx) {
  std::string url = in.GetSettings().purpur_api_url + "/v2/purpur";
  Json j;
  if (auto st = getJSON(in, ctx, url, j); !st) return Fail(st.error());
  auto versions = decode(url, [&] {
    std::vector<std::string> out;
    for (const auto& v : list(j, "versions")) out.push_back(v.get<std::string>());
    return out;
  });
  if (!versions) return versions;
  std::reverse(versions->begin(), versions->end());
  return versions;
}

std::string lastPathElement(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

}  // namespace

namespace detail {

bool safeJarName(std::string_view name) {
  static const RE2 re(R"(^[A-Za-z0-9._+-]+\.jar$)");
  return RE2::FullMatch(name, re);
}

std::string defaultServerProperties(int port) {
  return fmt::format(
      "#Minecraft server properties (Kestrova defaults)\n"
      "server-port={0}\n"
      "query.port={0}\n"
      "enable-rcon=false\n"
      "rcon.port={1}\n"
      "rcon.password=\n"
      "gamemode=survival\n"
      "difficulty=easy\n"
      "level-name=world\n"
      "motd=A Minecraft Kestrova Server\n"
      "max-players=20\n"
      "online-mode=true\n"
      "view-distance=10\n"
      "simulation-distance=10\n"
      "allow-flight=false\n"
      "white-list=false\n"
      "spawn-protection=16\n",
      port, games::PortsOf("minecraft").rcon);
}

std::string eulaText() {
  return "#By changing the setting below to TRUE you are indicating your agreement to our EULA "
         "(https://aka.ms/MinecraftEULA).\n"
         "eula=true\n";
}

kv::Result<std::vector<std::string>> paperVersions(const Installer& in, const Context& ctx) {
  std::string url = in.GetSettings().paper_api_url + "/v3/projects/paper";
  Json j;
  if (auto st = getJSON(in, ctx, url, j); !st) return Fail(st.error());
  Json versions = j.is_object() && j.contains("versions") ? j["versions"] : Json();
  std::vector<std::string> out;
  if (versions.is_null()) return out;
  bool all_text =
      versions.is_array() && !versions.empty() &&
      std::all_of(versions.begin(), versions.end(), [](const Json& v) { return v.is_string(); });
  if (all_text) {
    for (const auto& v : versions) out.push_back(v.get<std::string>());
    sortNewestFirst(out);
    return out;
  }
  // Newer replies group the versions: {"1.21": ["1.21.4", ...], ...}.
  auto grouped = decode("Paper versions", [&] {
    if (!versions.is_object()) {
      throw DecodeError("expected a list or groups of versions");
    }
    std::vector<std::string> all;
    std::set<std::string, std::less<>> seen;
    for (const auto& [group, members] : versions.items()) {
      if (members.is_null()) continue;
      if (!members.is_array()) throw DecodeError("expected a list");
      for (const auto& v : members) {
        auto text = v.get<std::string>();
        if (seen.insert(text).second) all.push_back(std::move(text));
      }
    }
    return all;
  });
  if (!grouped) return grouped;
  sortNewestFirst(*grouped);
  return grouped;
}

kv::Result<InstalledJar> installMinecraftVanilla(const Installer& in, const Context& ctx,
                                                 const std::string& dir, std::string_view version,
                                                 const Progress& progress) {
  report(progress, 0.05, "Fetching Mojang version manifest...");
  auto m = readManifest(in, ctx);
  if (!m) return Fail(m.error());
  std::string v(base::TrimSpace(version));
  if (isLatest(v)) v = m->latest_release;
  auto it = std::find_if(m->versions.begin(), m->versions.end(),
                         [&](const ManifestEntry& e) { return e.id == v; });
  if (it == m->versions.end() || it->url.empty()) {
    return Fail(fmt::format("minecraft version {} not found", base::Quote(v)));
  }
  report(progress, 0.15, "Resolving Minecraft " + v + "...");
  Json record;
  if (auto st = getJSON(in, ctx, it->url, record); !st) return Fail(st.error());
  auto jar_url = decode("Minecraft " + v, [&] {
    if (!record.is_object() || !record.contains("downloads") || record["downloads"].is_null()) {
      return std::string();
    }
    const auto& downloads = record["downloads"];
    if (!downloads.is_object() || !downloads.contains("server") || downloads["server"].is_null()) {
      return std::string();
    }
    return str(downloads["server"], "url");
  });
  if (!jar_url) return Fail(jar_url.error());
  if (jar_url->empty()) return Fail(fmt::format("no server jar for Minecraft {}", v));
  report(progress, 0.2, "Downloading vanilla server.jar...");
  std::string jar = "server.jar";
  if (auto st = downloadFile(in, ctx, *jar_url, (platform::PathFromUTF8(dir) / jar).string(),
                             progress, 0.2, 0.75);
      !st) {
    return Fail(st.error());
  }
  return InstalledJar{v, jar};
}

kv::Result<InstalledJar> installPaper(const Installer& in, const Context& ctx,
                                      const std::string& dir, std::string_view version,
                                      const Progress& progress) {
  std::string v(base::TrimSpace(version));
  if (isLatest(v)) {
    report(progress, 0.05, "Fetching Paper versions...");
    auto versions = paperVersions(in, ctx);
    if (!versions) return Fail(versions.error());
    if (versions->empty()) return Fail("no Paper versions returned");
    v = versions->front();
  }
  report(progress, 0.1, "Fetching Paper builds for " + v + "...");
  std::string url = in.GetSettings().paper_api_url + "/v3/projects/paper/versions/" +
                    escapePathSegment(v) + "/builds";
  Json j;
  if (auto st = getJSON(in, ctx, url, j); !st) return Fail(st.error());
  struct Build {
    std::int64_t id = 0;
    std::string channel, name, url;
    bool has_server = false;
  };
  auto builds = decode(url, [&] {
    std::vector<Build> out;
    if (j.is_null()) return out;
    if (!j.is_array()) throw DecodeError("expected a list");
    for (const auto& b : j) {
      Build build;
      if (!b.is_object()) throw DecodeError("expected an object");
      if (b.contains("id") && !b["id"].is_null()) build.id = b["id"].get<std::int64_t>();
      build.channel = str(b, "channel");
      if (b.contains("downloads") && b["downloads"].is_object() &&
          b["downloads"].contains("server:default") &&
          !b["downloads"]["server:default"].is_null()) {
        const auto& d = b["downloads"]["server:default"];
        build.has_server = true;
        build.name = str(d, "name");
        build.url = str(d, "url");
      }
      out.push_back(std::move(build));
    }
    return out;
  });
  if (!builds) return Fail(builds.error());
  if (builds->empty()) return Fail(fmt::format("no Paper builds for {}", v));
  const Build* chosen = &builds->front();
  for (const auto& b : *builds) {
    if (base::EqualFold(b.channel, "STABLE")) {
      chosen = &b;
      break;
    }
  }
  if (!chosen->has_server || chosen->url.empty()) return Fail("Paper server download not found");
  std::string jar = lastPathElement(chosen->name);
  if (jar.empty()) jar = fmt::format("paper-{}-{}.jar", v, chosen->id);
  if (!safeJarName(jar)) {
    return Fail(fmt::format("Paper server download has an unsafe file name: {}", base::Quote(jar)));
  }
  report(progress, 0.2, fmt::format("Downloading Paper {} build {}...", v, chosen->id));
  if (auto st = downloadFile(in, ctx, chosen->url, (platform::PathFromUTF8(dir) / jar).string(),
                             progress, 0.2, 0.75);
      !st) {
    return Fail(st.error());
  }
  return InstalledJar{v, jar};
}

kv::Result<InstalledJar> installPurpur(const Installer& in, const Context& ctx,
                                       const std::string& dir, std::string_view version,
                                       const Progress& progress) {
  std::string v(base::TrimSpace(version));
  if (isLatest(v)) {
    report(progress, 0.05, "Fetching Purpur versions...");
    auto versions = purpurVersions(in, ctx);
    if (!versions) return Fail(versions.error());
    if (versions->empty()) return Fail("no Purpur versions returned");
    v = versions->front();
  }
  report(progress, 0.1, "Fetching Purpur build for " + v + "...");
  const std::string base = in.GetSettings().purpur_api_url;
  std::string url = base + "/v2/purpur/" + escapePathSegment(v);
  Json j;
  if (auto st = getJSON(in, ctx, url, j); !st) return Fail(st.error());
  auto build = decode(url, [&] {
    if (!j.is_object() || !j.contains("builds") || j["builds"].is_null()) return std::string();
    return str(j["builds"], "latest");
  });
  if (!build) return Fail(build.error());
  if (build->empty()) return Fail(fmt::format("no Purpur build for {}", v));
  report(progress, 0.2, "Downloading Purpur " + v + " (build " + *build + ")...");
  std::string jar_url = base + fmt::format("/v2/purpur/{}/{}/download", escapePathSegment(v),
                                           escapePathSegment(*build));
  std::string jar = "purpur.jar";
  if (auto st = downloadFile(in, ctx, jar_url, (platform::PathFromUTF8(dir) / jar).string(),
                             progress, 0.2, 0.8);
      !st) {
    return Fail(st.error());
  }
  return InstalledJar{v, jar};
}

kv::Result<std::string> installFabric(const Installer& in, const Context& ctx,
                                      const std::string& dir, std::string_view version,
                                      const Progress& progress) {
  std::string v(base::TrimSpace(version));
  if (isLatest(v)) {
    auto m = readManifest(in, ctx);
    if (!m) return Fail(m.error());
    v = m->latest_release;
  }
  report(progress, 0.1, "Resolving Fabric loader...");
  auto loaders = fabricList(in, ctx, "/v2/versions/loader");
  if (!loaders) return Fail(loaders.error());
  if (loaders->empty()) return Fail("no Fabric loaders returned");
  std::string loader = firstStable(*loaders);
  auto installers = fabricList(in, ctx, "/v2/versions/installer");
  if (!installers) return Fail(installers.error());
  if (installers->empty()) return Fail("no Fabric installers returned");
  std::string installer = firstStable(*installers);
  report(progress, 0.2, "Downloading Fabric server launcher...");
  std::string url = in.GetSettings().fabric_meta_url +
                    fmt::format("/v2/versions/loader/{}/{}/{}/server/jar", escapePathSegment(v),
                                escapePathSegment(loader), escapePathSegment(installer));
  if (auto st = downloadFile(in, ctx, url, (platform::PathFromUTF8(dir) / kFabricJar).string(),
                             progress, 0.2, 0.75);
      !st) {
    return Fail(st.error());
  }
  return v;
}

Status finalizeMinecraft(const std::string& dir, int port, std::string_view version,
                         std::string_view jar, const Progress& progress) {
  if (!safeJarName(jar)) {
    return Fail(fmt::format("server jar name {} cannot go into a start script", base::Quote(jar)));
  }
  fs::path folder = platform::PathFromUTF8(dir);
  report(progress, 0.8, "Accepting Minecraft EULA...");
  if (auto st =
          writeFileMode((folder / "eula.txt").string(), eulaText(), platform::kSharedFileMode);
      !st)
    return st;
  report(progress, 0.85, "Creating server.properties...");
  if (auto st = writeFileIfMissing((folder / "server.properties").string(),
                                   defaultServerProperties(port), platform::kSharedFileMode);
      !st) {
    return st;
  }
  report(progress, 0.9, "Creating start scripts...");
  if (auto st = WriteBatchFile(
          (folder / "start.bat").string(),
          fmt::format("@echo off\r\njava {} -jar \"{}\" nogui\r\n", kMemoryArgs, jar));
      !st) {
    return st;
  }
  if (auto st =
          writeFileMode((folder / "start.sh").string(),
                        javaLauncherScript(fmt::format("{} -jar \"{}\" nogui", kMemoryArgs, jar)),
                        platform::kExecutableMode);
      !st) {
    return st;
  }
  report(progress, 1, fmt::format("Minecraft {} server ready.", version));
  return Ok();
}

kv::Result<InstallResult> installMinecraft(const Installer& in, const Context& ctx,
                                           const Progress& progress, const Options& opts) {
  if (opts.modpack) return installMinecraftModpack(in, ctx, progress, opts, defaultJavaFinder(in));
  std::string loader = base::ToLower(base::TrimSpace(opts.minecraft_loader));
  if (loader.empty()) loader = "vanilla";

  using JarInstaller = kv::Result<InstalledJar> (*)(
      const Installer&, const Context&, const std::string&, std::string_view, const Progress&);
  struct JarLoader {
    std::string_view name;
    JarInstaller install;
    std::string_view server_type;
  };
  static constexpr JarLoader kJarLoaders[] = {
      {"vanilla", installMinecraftVanilla, "Vanilla"},
      {"paper", installPaper, "PaperMC"},
      {"purpur", installPurpur, "Purpur"},
  };
  for (const auto& l : kJarLoaders) {
    if (l.name != loader) continue;
    auto installed = l.install(in, ctx, opts.path, opts.minecraft_version, progress);
    if (!installed) return Fail(installed.error());
    if (auto st =
            finalizeMinecraft(opts.path, opts.port, installed->version, installed->jar, progress);
        !st) {
      return Fail(st.error());
    }
    return InstallResult{.game_version = installed->version,
                         .server_type = std::string(l.server_type)};
  }
  if (loader == "fabric") {
    auto v = installFabric(in, ctx, opts.path, opts.minecraft_version, progress);
    if (!v) return Fail(v.error());
    if (auto st = finalizeMinecraft(opts.path, opts.port, *v, kFabricJar, progress); !st) {
      return Fail(st.error());
    }
    return InstallResult{.game_version = *v, .server_type = "Fabric"};
  }
  if (loader == "forge" || loader == "neoforge") {
    bool forge = loader == "forge";
    auto v = forge ? installForge(in, ctx, opts.path, opts.minecraft_version, opts.loader_build,
                                  progress)
                   : installNeoForge(in, ctx, opts.path, opts.minecraft_version, progress);
    if (!v) return Fail(v.error());
    // The loader's folder was completed with the default port; a failed rewrite keeps the server.
    std::string props = (platform::PathFromUTF8(opts.path) / "server.properties").string();
    const int loader_port = games::PortsOf("minecraft").game;
    (void)replaceInFile(props, fmt::format("server-port={}", loader_port),
                        fmt::format("server-port={}", opts.port));
    (void)replaceInFile(props, fmt::format("query.port={}", loader_port),
                        fmt::format("query.port={}", opts.port));
    return InstallResult{.game_version = *v, .server_type = forge ? "Forge" : "NeoForge"};
  }
  return Fail(
      fmt::format("minecraft loader {} is not implemented in the CLI yet", base::Quote(loader)));
}

}  // namespace detail

kv::Result<std::vector<std::string>> Installer::MinecraftVersions(const Context& ctx,
                                                                  std::string_view loader,
                                                                  bool include_snapshots) const {
  const Installer& in = *this;
  std::string l = base::ToLower(base::TrimSpace(loader));
  if (l == "paper") return detail::paperVersions(in, ctx);
  if (l == "fabric") return fabricGameVersions(in, ctx, include_snapshots);
  if (l == "purpur") return purpurVersions(in, ctx);
  if (l == "forge") return ForgeMinecraftVersions(in, ctx);
  // For NeoForge the versions offered are the loader's own.
  if (l == "neoforge") return detail::neoForgeVersions(in, ctx);
  return vanillaVersions(in, ctx, include_snapshots);
}

}  // namespace kv::install
