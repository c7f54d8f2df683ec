#include "update/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "platform/cachedir.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/self_install.h"
#include "platform/spawn.h"
#include "update/detail/fetch.h"
#include "update/detail/run.h"

namespace kv::update {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxArchiveBytes = 512ull << 20;
constexpr std::uint64_t kMaxProgramBytes = 512ull << 20;
constexpr std::uint64_t kMaxTextBytes = 1ull << 20;
constexpr auto kTextTimeout = std::chrono::seconds(30);
constexpr auto kArchiveTimeout = std::chrono::minutes(15);
constexpr auto kVersionRunLimit = std::chrono::seconds(10);
constexpr int kDeleteAttempts = 5;
constexpr std::string_view kBin = "kestrova";

// The installer's variables, read from the environment it was given.
class Env {
 public:
  explicit Env(const std::vector<std::string>& entries) : entries_(entries) {}
  std::string Get(std::string_view name) const {
    for (const auto& e : entries_) {
      auto eq = e.find('=');
      if (eq != std::string::npos && std::string_view(e).substr(0, eq) == name) {
        return e.substr(eq + 1);
      }
    }
    return "";
  }
  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  const std::vector<std::string>& entries_;
};

class Say {
 public:
  explicit Say(const InstallerIO& io) : io_(io) {}
  void Progress(std::string_view text) const { line(kCyan, "==> ", text); }
  void Note(std::string_view text) const { line(kYellow, "note: ", text); }
  void Cyan(std::string_view text) const { line(kCyan, "", text); }

 private:
  static constexpr std::string_view kCyan = "\x1b[36m";
  static constexpr std::string_view kYellow = "\x1b[33m";
  static constexpr std::string_view kReset = "\x1b[0m";
  void line(std::string_view color, std::string_view prefix, std::string_view text) const {
    if (io_.color) io_.out << color;
    io_.out << prefix << text;
    if (io_.color) io_.out << kReset;
    io_.out << "\n" << std::flush;
  }
  const InstallerIO& io_;
};

std::string newHex32() { return base::HexLower(base::RandomBytes(16)); }

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(platform::PathFromUTF8(path), ec));
}

bool validReleaseVersion(const std::string& v) {
  static const std::regex re(R"([0-9]+(\.[0-9]+)+)");
  return std::regex_match(v, re);
}

// Runs `program` with `args`, its output and errors copied to `out`; its exit code.
Result<int> runForwarding(const std::string& program, std::vector<std::string> args, const Env& env,
                          std::ostream& out) {
  // The new program's own installer: it reads the program's variables.
  return detail::RunCopyingOutput({.program = program,
                                   .args = std::move(args),
                                   .dir = "",
                                   .env = env.Entries(),
                                   .program_variables = true},
                                  out);
}

// The installed program's version as it prints it ("kestrova <version>"), "" when unknown.
std::string installedVersion(const std::string& target, const Env& env) {
  platform::Command cmd{.program = target,
                        .args = {"version"},
                        .dir = "",
                        .env = env.Entries(),
                        .program_variables = true};
  auto out = platform::RunCaptured(cmd, kVersionRunLimit);
  if (!out) return "";
  std::istringstream words(*out);
  std::string first, second;
  words >> first >> second;
  return second;
}

// The hash that the first line of `checksums` naming exactly `archive` gives it.
std::optional<std::string> checksumFor(std::string_view checksums, std::string_view archive) {
  for (const auto& raw : base::Split(checksums, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.size() < 66) continue;
    auto hash = line.substr(0, 64);
    if (hash.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) continue;
    auto rest = line.substr(64);
    if (rest.front() != ' ' && rest.front() != '\t') continue;
    rest = base::TrimSpace(rest);
    if (rest.starts_with('*')) rest.remove_prefix(1);
    if (rest == archive) return base::ToLower(hash);
  }
  return std::nullopt;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Writes the first regular file of the zip archive whose own name is `name` (in whatever
// folder) to `dest`. No entry name becomes a path, so no entry can land elsewhere.
Status extractProgram(const std::string& archive_path, std::string_view name,
                      const std::string& dest) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return Fail("cannot read archives");
  archive_read_support_format_zip(a.get());
  auto failed = [&](std::string_view what) {
    const char* text = archive_error_string(a.get());
    return Fail(fmt::format("{} {}: {}", what, archive_path, text ? text : "unreadable archive"));
  };
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return failed("open");
  }
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return failed("read");
    const char* path = archive_entry_pathname(e);
    std::string_view entry = path ? path : "";
    auto slash = entry.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
    if (archive_entry_filetype(e) != AE_IFREG || base != name) continue;

    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) return Fail("create " + dest);
    std::uint64_t written = 0;
    char buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return failed("read");
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      if (written > kMaxProgramBytes) {
        return Fail(
            fmt::format("{} in {} is larger than {} bytes", name, archive_path, kMaxProgramBytes));
      }
      out.write(buf, n);
      if (!out) return Fail("write " + dest);
    }
    out.close();
    if (!out) return Fail("write " + dest);
    return Ok();
  }
  return Fail(std::string(name) + " not found in the archive");
}

Status renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(platform::PathFromUTF8(from), platform::PathFromUTF8(to), ec);
  if (ec) return Fail(fmt::format("rename {} → {}: {}", from, to, ec.message()));
  return Ok();
}

// Removed with its content when the installer ends, however it ends.
class WorkFolder {
 public:
  static Result<WorkFolder> Create() {
    std::string path =
        (platform::PathFromUTF8(platform::TempDir()) / ("kv_" + newHex32())).string();
    if (auto st = platform::MkdirAll(path, platform::kPrivateDirMode); !st) return Fail(st.error());
    return WorkFolder(path);
  }
  WorkFolder(WorkFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ~WorkFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(platform::PathFromUTF8(path_), ec);
  }
  std::string Path(std::string_view name) const {
    return (platform::PathFromUTF8(path_) / name).string();
  }

 private:
  explicit WorkFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Whether prefs.json says the user turned the background service off; a file that cannot be
// read says nothing.
bool backgroundDisabledInPrefs() {
  auto dir = platform::ConfigDir();
  if (!dir) return false;
  auto text = platform::ReadFile((platform::PathFromUTF8(*dir) / "prefs.json").string());
  if (!text) return false;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return false;
  auto v = j->find("background_enabled");
  return v != j->end() && v->is_string() && v->get<std::string>() == "false";
}

class Job {
 public:
  Job(const Installer::Options& opts, const Context& ctx, const Switches& sw, const Env& env,
      const InstallerIO& io)
      : opts_(opts), ctx_(ctx), sw_(sw), env_(env), io_(io), say_(io) {}

  Status Go() {
    bool uninstall = sw_.uninstall || env_.Get("KV_UNINSTALL") == "1";
    if (auto st = findTarget(); !st) return st;
    if (uninstall) return removeProgram();
    return installProgram();
  }

 private:
  Status findTarget() {
    const std::string bin = platform::ProgramFileName();
    if (auto d = env_.Get("KV_INSTALL_DIR"); !d.empty()) {
      dir_ = d;
    } else if (auto found = platform::LookPath(bin); !found.empty()) {
      dir_ = platform::PathFromUTF8(found).parent_path().string();
    } else {
      auto d = platform::DefaultProgramDir();
      if (!d) return Fail(d.error());
      dir_ = *d;
    }
    target_ = (platform::PathFromUTF8(dir_) / bin).string();
    return Ok();
  }

  Status installProgram() {
    auto arch = platform::ReleaseArch();
    if (!arch) return Fail(arch.error());
    if (sw_.update && exists(target_)) {
      if (auto v = installedVersion(target_, env_); !v.empty()) {
        say_.Progress("Current version: " + v);
      }
    }
    auto version = resolveVersion();
    if (!version) return Fail(version.error());

    const std::string tag = "v" + *version;
    const std::string archive =
        fmt::format("{}-{}-{}-{}.zip", kBin, *version, platform::ReleaseSystemName(), *arch);
    std::string folder = from_releases_ ? releaseFolder(tag) : opts_.settings.download_url;

    auto work = WorkFolder::Create();
    if (!work) return Fail(work.error());
    const std::string archive_path = work->Path(archive);
    say_.Progress("Downloading " + archive + "...");
    auto got = fetchFile(folder + "/" + archive, archive_path);
    if (!got && !from_releases_) {
      say_.Note("download failed - trying GitHub releases");
      folder = releaseFolder(tag);
      got = fetchFile(folder + "/" + archive, archive_path);
    }
    if (!got) return got;

    auto sums = detail::FetchReleaseText(ctx_, http_, folder + "/checksums.txt?version=" + *version,
                                         textLimits());
    if (!sums) return Fail(sums.error());
    auto want = checksumFor(*sums, archive);
    if (!want) {
      return Fail(fmt::format(
          "checksum entry missing for {}; release files may still be syncing, retry later. "
          "Existing installation was kept.",
          archive));
    }
    auto have = base::FileSha256Hex(archive_path);
    if (!have) return Fail(have.error());
    if (*have != *want) {
      return Fail(
          fmt::format("checksum mismatch for {} (expected {}, got {})", archive, *want, *have));
    }
    say_.Progress("Checksum OK.");

    say_.Progress("Extracting...");
    const std::string program = work->Path("program");
    if (auto st = extractProgram(archive_path, platform::ProgramFileName(), program); !st) {
      return st;
    }
    if (auto st = swap(program); !st) return st;
    say_.Progress(fmt::format("Installed {} {} -> {}", kBin, *version, target_));
    // The user's own search path is a setting of Windows alone; here the shell's is the user's.

    if (auto st = setUpService(); !st) return st;
    removeBackup();
    say_.Cyan(fmt::format("Run '{}' to get started.", kBin));
    return Ok();
  }

  std::string releaseFolder(const std::string& tag) const {
    return fmt::format("{}/{}/releases/download/{}", opts_.settings.releases_url,
                       opts_.settings.release_repo, tag);
  }

  detail::FetchLimits textLimits() const {
    return {opts_.settings.allow_loopback_http, kMaxTextBytes, kTextTimeout};
  }

  Status fetchFile(const std::string& url, const std::string& target) {
    return detail::FetchReleaseFile(
        ctx_, http_, url, target,
        {opts_.settings.allow_loopback_http, kMaxArchiveBytes, kArchiveTimeout});
  }

  // KV_VERSION, else the versions document, else the code host's latest release (which then
  // also serves the files).
  Result<std::string> resolveVersion() {
    std::string version = env_.Get("KV_VERSION");
    if (version.empty()) {
      say_.Progress("Resolving latest CLI version...");
      version = versionFromDocument();
      if (version.empty()) version = versionFromReleases();
    }
    if (version.empty()) {
      return Fail("could not determine the latest version (set $env:KV_VERSION)");
    }
    // The version becomes part of file names and addresses: nothing but numbers and dots.
    if (!validReleaseVersion(version)) return Fail("invalid release version: " + version);
    return version;
  }

  std::string versionFromDocument() {
    net::HttpClient::Request req;
    req.url = opts_.settings.versions_url + "/api/versions";
    req.timeout = kTextTimeout;
    req.max_body_bytes = kMaxTextBytes;
    auto resp = http_.Do(ctx_, req);
    auto entry = resp ? detail::ParseVersionsDocument(resp->body)
                      : Result<std::optional<detail::PlatformVersion>>(Fail(resp.error()));
    if (!entry) {
      say_.Note("versions API unavailable - trying GitHub releases");
      return "";
    }
    return *entry ? std::string(base::TrimSpace((*entry)->version)) : "";
  }

  std::string versionFromReleases() {
    net::HttpClient::Request req;
    req.url = fmt::format("{}/repos/{}/releases/latest", opts_.settings.releases_api_url,
                          opts_.settings.release_repo);
    req.timeout = kTextTimeout;
    req.max_body_bytes = kMaxTextBytes;
    req.follow_redirects = true;
    req.user_agent = "kestrova-installer";
    auto resp = http_.Do(ctx_, req);
    if (!resp || resp->status < 200 || resp->status > 299) return "";
    auto j = base::ParseJsonBounded(resp->body);
    if (!j || !j->is_object()) return "";
    auto tag = j->find("tag_name");
    if (tag == j->end() || !tag->is_string()) return "";
    std::string v = tag->get<std::string>();
    if (v.starts_with('v')) v.erase(0, 1);
    if (!v.empty()) from_releases_ = true;
    return v;
  }

  // Stages the new program beside the target (one folder, so the last move is a rename), moves
  // the old one aside and the new one into its place; a failed last move puts the old one back.
  Status swap(const std::string& program) {
    if (auto st = platform::MkdirAll(dir_, platform::kSharedDirMode); !st) return st;
    const std::string ext =
        platform::PathFromUTF8(platform::ProgramFileName()).extension().string();
    const std::string staged =
        (platform::PathFromUTF8(dir_) / (".kestrova-update-" + newHex32() + ext)).string();
    struct RemoveStaged {
      const std::string& path;
      ~RemoveStaged() {
        std::error_code ec;
        fs::remove(platform::PathFromUTF8(path), ec);
      }
    } remove_staged{staged};
    std::error_code ec;
    fs::copy_file(platform::PathFromUTF8(program), platform::PathFromUTF8(staged),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(fmt::format("copy {} → {}: {}", program, staged, ec.message()));
    if (auto st = platform::SetMode(staged, platform::kExecutableMode); !st)
      return Fail(st.error());

    const auto& rename = opts_.rename_file ? opts_.rename_file : renameFile;
    if (exists(target_)) {
      backup_ = target_ + ".old-" + newHex32();
      if (auto st = rename(target_, backup_); !st) {
        backup_.clear();
        return st;
      }
    }
    if (auto st = rename(staged, target_); !st) {
      if (backup_.empty()) return st;
      if (auto back = rename(backup_, target_); !back) {
        return Fail(fmt::format("{}; the previous program could not be put back and is at {}: {}",
                                st.error().What(), backup_, back.error().What()));
      }
      backup_.clear();
      return Fail(Wrap(st.error(), "the previous program was kept"));
    }
    return Ok();
  }

  Status setUpService() {
    if (env_.Get("KV_NO_SERVICE") == "1" || backgroundDisabledInPrefs()) {
      say_.Note(fmt::format(
          "background service disabled - skipped service setup (run '{} service install' "
          "anytime)",
          kBin));
      return Ok();
    }
    say_.Progress("Setting up the background service...");
    // The new program registers itself, so the service runs the file now in place.
    auto code = runForwarding(target_, {"service", "install"}, env_, io_.out);
    if (!code || *code != 0) {
      return Fail(fmt::format(
          "binary updated, but service restart failed - retry with: {} service install", kBin));
    }
    say_.Progress("Background service active - the web panel runs without a terminal.");
    return Ok();
  }

  // The old file may be the updating program's own: it goes at once, or once that program
  // has ended where the system keeps a running program's file; when even that fails it is
  // left for the user.
  void removeBackup() {
    if (backup_.empty()) return;
    if (auto st = platform::RemoveProgramFile(backup_); !st && exists(backup_)) {
      say_.Note(fmt::format(
          "previous executable still in use: {} (remove it after closing old CLI sessions)",
          backup_));
    }
  }

  Status removeProgram() {
    say_.Progress("Removing the background service...");
    if (exists(target_)) (void)runForwarding(target_, {"service", "uninstall"}, env_, io_.out);
    auto scheduler = opts_.scheduler
                         ? opts_.scheduler
                         : std::shared_ptr<platform::TaskScheduler>(platform::NewTaskScheduler());
    (void)scheduler->End();
    (void)scheduler->Delete();

    if (exists(target_)) {
      say_.Progress("Removing " + target_ + "...");
      // The program may still be ending.
      std::error_code ec;
      for (int i = 0; i < kDeleteAttempts; ++i) {
        if (i > 0) {
          if (auto st = SleepFor(ctx_, opts_.delete_retry_pause); !st) return st;
        }
        fs::remove(platform::PathFromUTF8(target_), ec);
        if (!ec) break;
      }
      if (ec) return Fail(fmt::format("remove {}: {}", target_, ec.message()));
      if (fs::is_empty(platform::PathFromUTF8(dir_), ec) && !ec)
        fs::remove(platform::PathFromUTF8(dir_), ec);
    } else {
      say_.Note("no installed binary found at " + target_);
    }

    if (auto cfg = platform::ConfigDir(); cfg && exists(*cfg)) {
      bool remove = sw_.yes;
      if (!remove) {
        io_.out << "Remove the configuration in " << *cfg << "? [y/N] " << std::flush;
        std::string answer;
        std::getline(io_.in, answer);
        auto a = base::TrimSpace(answer);
        remove = base::EqualFold(a, "y") || base::EqualFold(a, "yes");
      }
      std::error_code ec;
      if (remove) fs::remove_all(platform::PathFromUTF8(*cfg), ec);
      if (remove && ec) return Fail(fmt::format("remove {}: {}", *cfg, ec.message()));
      if (remove) {
        say_.Progress("Removed " + *cfg);
      } else {
        say_.Note("kept configuration at " + *cfg + " (pass -Yes to remove it)");
      }
    }

    say_.Progress("Kestrova was uninstalled.");
    auto home = platform::HomeDir();
    say_.Cyan("Your server files were kept in " +
              (home.empty() ? std::string("Kestrova Servers (in your home folder)")
                            : (platform::PathFromUTF8(home) / "Kestrova Servers").string()));
    return Ok();
  }

  const Installer::Options& opts_;
  const Context& ctx_;
  const Switches& sw_;
  const Env& env_;
  const InstallerIO& io_;
  const Say say_;
  const net::HttpClient http_;
  std::string dir_, target_;
  std::string backup_;  // the old program while the swap is under way
  bool from_releases_ = false;
};

}  // namespace

Installer::Installer(Options opts) : opts_(std::move(opts)) {}

Status Installer::Run(const Context& ctx, const Switches& sw, const std::vector<std::string>& env,
                      const InstallerIO& io) const {
  Env e(env);
  return Job(opts_, ctx, sw, e, io).Go();
}

}  // namespace kv::update
