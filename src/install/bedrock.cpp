#include "install/bedrock.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/crypto.h"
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
#include "platform/script.h"

namespace kv::install {

namespace fs = std::filesystem;

namespace {

using detail::report;

// The release package of one system: its entry in the download links, its folder on the
// archive host and the program in it.
struct BedrockPackage {
  bool windows;
  std::string_view folder;
  std::string_view program;
};

// The package whose program this system's start script runs.
const BedrockPackage& bedrockPackageHere() {
  const games::Program& program = games::ProgramOf("minecraft_bedrock");
  static const BedrockPackage on_windows{true, "bin-win", program.windows};
  static const BedrockPackage on_linux{false, "bin-linux", program.linux};
  return platform::NativeScriptKind() == platform::ScriptKind::Batch ? on_windows : on_linux;
}

std::string archiveURL(const Installer& in, std::string_view version) {
  return fmt::format("{}/bedrockdedicatedserver/{}/bedrock-server-{}.zip",
                     in.GetSettings().bedrock_archive_url, bedrockPackageHere().folder, version);
}

std::uint64_t randomNumber() {
  auto b = base::RandomBytes(8);
  std::uint64_t n = 0;
  for (auto c : b) n = (n << 8) | static_cast<unsigned char>(c);
  return n % 1'000'000'000;
}

Error bedrockFsError(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return Error::FromErrno(fmt::format("{} {}", what, p.string()), ec.value());
}

// Lexical walk without following links; `visit` gets the path, its relative form and status.
Status walk(const fs::path& root, const fs::path& rel,
            const std::function<Status(const fs::path&, const fs::path&, fs::file_status)>& visit) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return Fail(bedrockFsError("read folder", root / rel, ec));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path r = rel / name;
    auto st = fs::symlink_status(root / r, ec);
    if (ec) return Fail(bedrockFsError("stat", root / r, ec));
    if (auto s = visit(root / r, r, st); !s) return s;
    if (fs::is_directory(st)) {
      if (auto s = walk(root, r, visit); !s) return s;
    }
  }
  return Ok();
}

}  // namespace

bool IsBedrockVersion(std::string_view v) {
  static const RE2 re(R"(\d+\.\d+\.\d+(?:\.\d+)?)");
  return RE2::FullMatch(v, re);
}

std::string BedrockInstalledVersion(const std::string& folder, std::string_view recorded) {
  // Read beneath the folder: a link or pipe planted there neither leads out nor stalls.
  if (auto marker = platform::ReadInFolder(folder, std::string(kBedrockMarker), 4096)) {
    auto v = base::TrimSpace(*marker);
    if (IsBedrockVersion(v)) return std::string(v);
  }
  if (IsBedrockVersion(recorded)) return std::string(recorded);
  return "";
}

bool BedrockNewer(std::string_view a, std::string_view b) {
  return IsBedrockVersion(a) && IsBedrockVersion(b) && detail::compareVersion(a, b) > 0;
}

kv::Result<BedrockRelease> LatestBedrockRelease(const Installer& in, const Context& ctx) {
  base::Json doc;
  if (auto st = detail::getJSON(in, ctx,
                                in.GetSettings().bedrock_api_url + "/api/v1.0/download/links", doc);
      !st) {
    return Fail(st.error());
  }
  return detail::parseBedrockRelease(doc, bedrockPackageHere().windows,
                                     in.GetSettings().bedrock_archive_url);
}

kv::Result<InstallResult> UpdateBedrock(const Installer& in, const Context& parent,
                                        const std::string& folder, std::string_view requested,
                                        std::string_view recorded, const Progress& progress) {
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::minutes(10));
  std::string version, url;
  if (!requested.empty()) {
    if (!IsBedrockVersion(requested)) {
      return Fail(fmt::format(
          "\"{}\" is not a Bedrock version; use three or four numbers such as 1.21.50.07",
          requested));
    }
    version = requested;
    url = archiveURL(in, version);
  } else {
    report(progress, 0.03, "Checking the official Bedrock stable release...");
    auto latest = LatestBedrockRelease(in, ctx);
    if (!latest) return Fail(latest.error());
    if (BedrockNewer(BedrockInstalledVersion(folder, recorded), latest->version)) {
      return Fail("installed version is newer than stable; downgrades are blocked");
    }
    version = latest->version;
    url = latest->url;
  }
  fs::path scratch = platform::PathFromUTF8(platform::TempDir()) /
                     fmt::format("kestrova-bedrock-{}", randomNumber());
  struct RemoveAll {
    fs::path path;
    ~RemoveAll() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{scratch};
  if (auto st = platform::MkdirAll((scratch / "files").string(), platform::kPrivateDirMode); !st)
    return Fail(st.error());
  std::string zip = (scratch / "package.zip").string();
  if (auto st = detail::downloadFile(in, ctx, url, zip, progress, 0.1, 0.5); !st) {
    return Fail(st.error());
  }
  if (auto st = detail::unzip(in, zip, (scratch / "files").string()); !st) return Fail(st.error());
  report(progress, 0.6, "Backing up the stopped server...");
  auto backup = detail::applyBedrockPackage(folder, (scratch / "files").string(), version);
  if (!backup) return Fail(backup.error());
  report(progress, 1, "Bedrock " + version + " installed. Full backup: " + *backup);
  InstallResult r;
  r.game_version = version;
  return r;
}

namespace detail {

kv::Result<BedrockRelease> parseBedrockRelease(const base::Json& doc, bool windows,
                                               std::string_view archive_base) {
  const std::string type = windows ? "serverBedrockWindows" : "serverBedrockLinux";
  const RE2 form("^" + RE2::QuoteMeta(archive_base) + "/bedrockdedicatedserver/" +
                 (windows ? "bin-win" : "bin-linux") +
                 R"(/bedrock-server-(\d+\.\d+\.\d+(?:\.\d+)?)\.zip$)");
  const base::Json* links = nullptr;
  if (doc.is_object() && doc.contains("result") && doc["result"].is_object() &&
      doc["result"].contains("links") && doc["result"]["links"].is_array()) {
    links = &doc["result"]["links"];
  }
  if (links != nullptr) {
    for (const auto& link : *links) {
      if (!link.is_object()) continue;
      auto t = link.find("downloadType");
      auto u = link.find("downloadUrl");
      if (t == link.end() || u == link.end() || !t->is_string() || !u->is_string()) continue;
      if (t->get<std::string>() != type) continue;
      BedrockRelease r{.url = u->get<std::string>()};
      if (RE2::FullMatch(r.url, form, &r.version)) return r;
    }
  }
  return Fail("the official Bedrock stable release is unavailable; try again later");
}

bool bedrockPreserve(std::string_view rel) {
  static constexpr std::string_view kKept[] = {"config",
                                               "worlds",
                                               "start.sh",
                                               "start.bat",
                                               "allowlist.json",
                                               "whitelist.json",
                                               "world_templates",
                                               "permissions.json",
                                               "server.properties",
                                               "development_skin_packs",
                                               "development_behavior_packs",
                                               "development_resource_packs",
                                               kBedrockMarker};
  size_t end = rel.find_first_of("\\/");
  std::string first = base::ToLower(rel.substr(0, end));
  for (auto k : kKept) {
    if (first == k) return true;
  }
  return false;
}

Status bedrockCheckTree(const std::string& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(platform::PathFromUTF8(folder), ec);
  if (ec) return Fail(bedrockFsError("resolve", folder, ec));
  for (fs::path p = abs;; p = p.parent_path()) {
    auto st = fs::symlink_status(p, ec);
    if (ec) return Fail(bedrockFsError("stat", p, ec));
    if (fs::is_symlink(st)) return Fail("Bedrock updates do not follow linked folders");
    if (p.parent_path() == p || p.parent_path().empty()) break;
  }
  return walk(abs, fs::path(),
              [](const fs::path& p, const fs::path&, fs::file_status st) -> Status {
                if (fs::is_directory(st) || fs::is_regular_file(st)) return Ok();
                return Fail("Bedrock updates require regular files: " + p.string());
              });
}

Status bedrockCopy(const std::string& from, const std::string& to) {
  std::error_code ec;
  auto st = fs::status(platform::PathFromUTF8(from), ec);
  if (ec) return Fail(bedrockFsError("open", from, ec));
  if (auto s = platform::MkdirAll(platform::PathFromUTF8(to).parent_path().string(),
                                  platform::kSharedDirMode);
      !s)
    return s;
  if (auto s = platform::CopyFile(from, to); !s) return s;
  fs::permissions(to, st.permissions(), fs::perm_options::replace, ec);
  if (ec) return Fail(bedrockFsError("chmod", to, ec));
  return Ok();
}

kv::Result<std::string> applyBedrockPackage(const std::string& server_in,
                                            const std::string& package, std::string_view version) {
  std::error_code ec;
  fs::path server = fs::absolute(platform::PathFromUTF8(server_in), ec).lexically_normal();
  if (ec) return Fail(bedrockFsError("resolve", server_in, ec));
  if (server.has_filename() == false) server = server.parent_path();
  if (server.parent_path() == server) return Fail("a server folder is required");
  if (auto s = bedrockCheckTree(server.string()); !s) return Fail(s.error());
  if (auto s = bedrockCheckTree(package); !s) return Fail(s.error());
  fs::path exe = platform::PathFromUTF8(package) / bedrockPackageHere().program;
  auto exe_st = fs::symlink_status(exe, ec);
  if (ec || !fs::is_regular_file(exe_st) || fs::file_size(exe, ec) == 0 || ec) {
    return Fail("package has no Bedrock server executable");
  }
  const fs::path backups = server.string() + ".backups";
  if (auto s = platform::MkdirAll(backups.string(), platform::kSharedDirMode); !s)
    return Fail(s.error());
  if (auto s = bedrockCheckTree(backups.string()); !s) return Fail(s.error());
  const fs::path backup = backups / fmt::format("bedrock-{:%Y%m%d-%H%M%S}-{}",
                                                fmt::localtime(std::time(nullptr)), randomNumber());
  if (auto s = platform::MkdirAll(backup.string(), platform::kSharedDirMode); !s)
    return Fail(s.error());

  auto copied = walk(server, fs::path(),
                     [&](const fs::path& p, const fs::path& rel, fs::file_status st) -> Status {
                       if (fs::is_directory(st)) {
                         std::error_code e;
                         fs::create_directories(backup / rel, e);
                         if (!e) fs::permissions(backup / rel, st.permissions(), e);
                         if (e) return Fail(bedrockFsError("create", backup / rel, e));
                         return Ok();
                       }
                       return bedrockCopy(p.string(), (backup / rel).string());
                     });
  if (!copied) return Fail(Wrap(copied.error(), "backup failed before replacing files"));

  std::vector<fs::path> changed;
  auto applied = walk(platform::PathFromUTF8(package), fs::path(),
                      [&](const fs::path& p, const fs::path& rel, fs::file_status st) -> Status {
                        if (fs::is_directory(st)) return Ok();
                        const std::string generic = rel.generic_string();
                        if (bedrockPreserve(generic)) {
                          std::error_code e;
                          bool is_new_config = base::ToLower(generic).starts_with("config/") &&
                                               !fs::exists(fs::symlink_status(server / rel, e));
                          if (!is_new_config) return Ok();
                        }
                        std::error_code e;
                        if (fs::is_directory(fs::symlink_status(server / rel, e))) {
                          return Fail("folder conflicts with package file: " + generic);
                        }
                        changed.push_back(rel);
                        return bedrockCopy(p.string(), (server / rel).string());
                      });
  if (applied) {
    changed.push_back(platform::PathFromUTF8(kBedrockMarker));
    applied = platform::ReplaceInFolder(server.string(), std::string(kBedrockMarker), version, platform::kSharedFileMode);
    if (applied) {
      // The marker keeps its bits when it existed; its content is all that matters.
      return backup.string();
    }
  }
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    std::error_code e;
    Status restored = Ok();
    if (fs::exists(fs::symlink_status(backup / *it, e))) {
      restored = bedrockCopy((backup / *it).string(), (server / *it).string());
    } else {
      fs::remove(server / *it, e);
      if (e) restored = Fail(bedrockFsError("remove", server / *it, e));
    }
    if (!restored) {
      return Fail(
          fmt::format("update failed ({}); rollback incomplete ({}); restore full backup: {}",
                      applied.error().What(), restored.error().What(), backup.string()));
    }
  }
  return Fail(Error::Wrapping(fmt::format("update failed; previous files restored; full backup: "
                                          "{}: {}",
                                          backup.string(), applied.error().What()),
                              applied.error()));
}

kv::Result<InstallResult> installBedrock(const Installer& in, const Context& ctx,
                                         const Progress& progress, const Options& opts) {
  const fs::path dir = platform::PathFromUTF8(opts.path);
  report(progress, 0.05, "Fetching Bedrock download link...");
  auto latest = LatestBedrockRelease(in, ctx);
  if (!latest) return Fail(latest.error());
  report(progress, 0.15, "Downloading Bedrock server...");
  ScopedDownload zip((dir / "bedrock-server.zip").string());
  if (auto st = downloadFile(in, ctx, latest->url, zip.Path(), progress, 0.15, 0.7); !st) {
    return Fail(st.error());
  }
  report(progress, 0.75, "Extracting Bedrock server...");
  if (auto st = unzip(in, zip.Path(), dir.string()); !st) return Fail(st.error());
  if (auto st = writeFileMode((dir / kBedrockMarker).string(), latest->version,
                              platform::kSharedFileMode);
      !st) {
    return Fail(st.error());
  }
  report(progress, 0.85, "Creating start scripts...");
  const games::StartScripts& scripts = games::StartScriptsOf("minecraft_bedrock");
  if (auto st = WriteBatchFile((dir / "start.bat").string(), scripts.batch); !st) {
    return Fail(st.error());
  }
  if (auto st = writeFileMode((dir / "start.sh").string(), scripts.shell,
                              platform::kExecutableMode);
      !st) {
    return Fail(st.error());
  }
  // The package's server.properties names the game's default port.
  (void)replaceInFile((dir / "server.properties").string(),
                      fmt::format("server-port={}", games::PortsOf("minecraft_bedrock").game),
                      fmt::format("server-port={}", opts.port));
  report(progress, 1, "Bedrock server ready.");
  InstallResult r;
  r.game_version = latest->version;
  return r;
}

}  // namespace detail
}  // namespace kv::install
