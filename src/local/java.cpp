#include "local/java.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "archive/archive.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "platform/cachedir.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/java.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace kv::local {

namespace fs = std::filesystem;

namespace {

constexpr int kNoUpperBound = 1 << 30;
constexpr int kOpenEnded = 1 << 29;
constexpr const char* kUserAgent = "Kestrova/1.0";

void logLine(const JavaLogFunc& log, const std::string& line) {
  if (log) log(line);
}

// Real subfolders of `dir` in name order; links do not count.
std::vector<fs::path> subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (fs::is_directory(it->symlink_status(st_ec))) out.push_back(it->path());
  }
  if (ec) return {};
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> resolveJavaExe(const fs::path& folder) {
  std::string exe = platform::JavaExecutableName();
  for (const fs::path& p : {folder / "bin" / exe, folder / "Contents" / "Home" / "bin" / exe}) {
    std::error_code ec;
    if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return p.string();
  }
  return std::nullopt;
}

int versionViaRun(const std::string& exe) {
  auto out = platform::RunCaptured({.program = exe, .args = {"-version"}}, std::chrono::seconds(2));
  if (!out) return 0;
  static const RE2 re(R"re(\bversion\s+"(?:1\.)?(\d+))re");
  std::string digits;
  if (!RE2::PartialMatch(*out, re, &digits)) return 0;
  auto v = base::ParseInt(digits);
  return v && *v > 0 && *v < kNoUpperBound ? static_cast<int>(*v) : 0;
}

std::vector<JavaInstall> scanJavaHome() {
  const std::string home = platform::JavaHomeDir();
  if (home.empty()) return {};
  auto exe = resolveJavaExe(platform::PathFromUTF8(home));
  if (!exe) return {};
  int v = versionFromPath(home);
  if (v == 0) v = versionViaRun(*exe);
  if (v == 0) return {};
  return {{v, *exe, "JAVA_HOME"}};
}

std::vector<JavaInstall> scanPath() {
  std::string found = platform::LookPath(platform::JavaExecutableName());
  if (found.empty()) return {};
  std::error_code ec;
  auto real = fs::canonical(platform::PathFromUTF8(found), ec);
  if (!ec && !real.empty()) found = real.string();
  int v = versionViaRun(found);
  if (v == 0) return {};
  return {{v, found, "PATH"}};
}

std::vector<JavaInstall> scanSystemRoots(const std::vector<std::string>& roots) {
  std::vector<JavaInstall> out;
  for (const auto& root : roots) {
    for (const auto& sub : subfolders(platform::PathFromUTF8(root))) {
      auto exe = resolveJavaExe(sub);
      if (!exe) continue;
      int v = versionFromPath(sub.string());
      if (v == 0) v = versionViaRun(*exe);
      if (v != 0) out.push_back({v, *exe, "System"});
    }
  }
  return out;
}

std::vector<JavaInstall> scanCache(const std::string& root) {
  std::vector<JavaInstall> out;
  // Beneath the user's own folder, whose name is often beyond ASCII: the text is UTF-8.
  for (const auto& a : subfolders(platform::PathFromUTF8(root))) {
    for (const auto& b : subfolders(a)) {
      auto exe = resolveJavaExe(b);
      if (!exe) continue;
      int v = versionFromPath(a.filename().string());
      if (v == 0) v = versionFromPath(b.filename().string());
      if (v != 0) out.push_back({v, *exe, "Cache"});
    }
  }
  return out;
}

std::vector<JavaInstall> dedupByPath(std::vector<JavaInstall> in) {
  std::vector<JavaInstall> out;
  std::vector<std::string> seen;
  for (auto& j : in) {
    // JAVA_HOME may be spelled with '/' on Windows, where the same launcher found on the PATH
    // comes back with '\'.
    std::string key =
        base::ToLower(platform::UTF8Of(platform::PathFromUTF8(j.executable_path).make_preferred()));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(std::move(j));
  }
  return out;
}

// Fetches `url` into `dest`; false when the service has no such file.
Result<bool> downloadIfAvailable(const Context& ctx, const std::string& url,
                                 const std::string& dest, const JavaLogFunc& log) {
  net::HttpClient client;
  std::int64_t last = 0;
  auto progress = [&](std::int64_t received, std::int64_t total) {
    if (received - last < 5'000'000) return;
    last = received;
    if (total > 0) {
      logLine(log, fmt::format("[Java] Downloaded {} MB / {} MB ({}%)", received / 1048576,
                               total / 1048576, received * 100 / total));
    } else {
      logLine(log, fmt::format("[Java] Downloaded {} MB", received / 1048576));
    }
  };
  auto resp = client.Download(
      ctx, url, dest, progress,
      {.timeout = std::chrono::minutes(15), .follow_redirects = true, .user_agent = kUserAgent});
  if (!resp) {
    std::error_code ec;
    fs::remove(platform::PathFromUTF8(dest + ".tmp"), ec);
    return Fail(resp.error());
  }
  return resp->status >= 200 && resp->status <= 299;
}

}  // namespace

Result<JavaInstall> JavaRuntimes::downloadAndExtractTemurin(const Context& ctx, int major,
                                                            const JavaLogFunc& log) {
  const auto& settings = settings_;
  auto target = platform::JavaDownloadPlatform();
  auto adoptium = [&](const char* image) {
    return settings.adoptium_base_url +
           fmt::format("/v3/binary/latest/{}/ga/{}/{}/{}/hotspot/normal/eclipse?project=jdk", major,
                       target.os, target.arch, image);
  };
  fs::path folder = platform::PathFromUTF8(JavaCacheRoot()) / fmt::format("temurin-{}", major);
  if (auto st = platform::MkdirAll(folder.string(), platform::kSharedDirMode); !st)
    return Fail(st.error());
  for (const auto& old : subfolders(folder)) {
    std::error_code ec;
    fs::remove_all(old, ec);
  }
  std::string archive_path = (folder / ("download." + target.archive_ext)).string();

  std::string jre = adoptium("jre");
  logLine(log, "[Java] Trying JRE: " + jre);
  auto got = downloadIfAvailable(ctx, jre, archive_path, log);
  if (!got) return Fail(got.error());
  if (!*got) {
    std::string jdk = adoptium("jdk");
    logLine(log, "[Java] JRE not available, trying JDK: " + jdk);
    got = downloadIfAvailable(ctx, jdk, archive_path, log);
    if (!got) return Fail(got.error());
  }
  if (!*got) {
    std::string corretto = settings.corretto_base_url +
                           fmt::format("/downloads/latest/amazon-corretto-{}-{}-{}-jdk.{}", major,
                                       target.arch, target.os, target.archive_ext);
    logLine(log, "[Java] Adoptium unavailable, trying Amazon Corretto: " + corretto);
    got = downloadIfAvailable(ctx, corretto, archive_path, log);
    if (!got) return Fail(got.error());
    if (!*got) {
      return Fail(fmt::format("no Java {} build available from Adoptium or Corretto for {}/{}",
                              major, target.os, target.arch));
    }
  }

  logLine(log, "[Java] Extracting…");
  if (auto st = extractArchive(archive_path, folder.string()); !st) return Fail(st.error());
  std::error_code ec;
  fs::remove(platform::PathFromUTF8(archive_path), ec);

  auto dirs = subfolders(folder);
  if (dirs.empty()) return Fail("Temurin extraction produced no directory");
  auto exe = resolveJavaExe(dirs.front());
  if (!exe) {
    return Fail(
        fmt::format("java binary missing under {} after extraction", dirs.front().string()));
  }
  logLine(log, fmt::format("[Java] Installed Java {} → {}", major, dirs.front().string()));
  return JavaInstall{major, *exe, "Downloaded"};
}

std::string JavaRuntimes::JavaCacheRoot() const {
  if (!settings_.cache_root.empty()) return settings_.cache_root;
  std::string base = platform::UserCacheDir();
  if (base.empty()) base = platform::TempDir();
  return (platform::PathFromUTF8(base) / "kestrova" / "java").string();
}

int versionFromPath(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  std::string name = base::ToLower(cut == std::string_view::npos ? path : path.substr(cut + 1));
  for (std::string_view prefix :
       {"jdk-", "jdk", "jre-", "jre", "java-", "temurin-", "zulu-", "corretto-", "liberica-",
        "libericajdk-", "graalvm-", "openjdk-"}) {
    if (name.starts_with(prefix)) {
      name.erase(0, prefix.size());
      break;
    }
  }
  auto digitRun = [](std::string_view s, size_t from) -> std::pair<size_t, size_t> {
    size_t start = from;
    while (start < s.size() && !(s[start] >= '0' && s[start] <= '9')) ++start;
    size_t end = start;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    return {start, end};
  };
  auto positive = [](std::string_view digits) -> int {
    auto v = base::ParseInt(digits);
    return v && *v > 0 && *v < kNoUpperBound ? static_cast<int>(*v) : 0;
  };
  auto [start, end] = digitRun(name, 0);
  if (start == end) return 0;
  int v = positive(std::string_view(name).substr(start, end - start));
  if (v == 0) return 0;
  if (v == 1 && start == 0 && end < name.size() && name[end] == '.') {
    size_t s2 = end + 1, e2 = s2;
    while (e2 < name.size() && name[e2] >= '0' && name[e2] <= '9') ++e2;
    int minor = positive(std::string_view(name).substr(s2, e2 - s2));
    return minor > 0 ? minor : 1;
  }
  return v;
}

std::string describeRange(int min, int max) {
  if (max >= kOpenEnded) return fmt::format("{}+", min);
  if (min == max) return std::to_string(min);
  return fmt::format("{}-{}", min, max);
}

std::optional<JavaInstall> pickBest(const std::vector<JavaInstall>& installs, int min, int max) {
  const JavaInstall* inside = nullptr;
  const JavaInstall* above = nullptr;
  for (const auto& j : installs) {
    if (j.major >= min && j.major <= max) {
      if (inside == nullptr || j.major > inside->major) inside = &j;
    } else if (j.major >= min) {
      if (above == nullptr || j.major < above->major) above = &j;
    }
  }
  if (inside != nullptr) return *inside;
  if (above != nullptr) return *above;
  return std::nullopt;
}

std::vector<JavaInstall> JavaRuntimes::ListJavaInstalls() const {
  std::vector<JavaInstall> all = scanJavaHome();
  for (auto& j : scanPath()) all.push_back(std::move(j));
  for (auto& j : scanSystemRoots(settings_.system_roots.value_or(platform::JavaSystemRoots()))) {
    all.push_back(std::move(j));
  }
  for (auto& j : scanCache(JavaCacheRoot())) all.push_back(std::move(j));
  return dedupByPath(std::move(all));
}

Result<JavaInstall> JavaRuntimes::EnsureJava(const Context& ctx, int min, int max,
                                             const JavaLogFunc& log) {
  if (max <= 0) max = kNoUpperBound;
  if (auto best = pickBest(ListJavaInstalls(), min, max)) {
    logLine(log, fmt::format("[Java] Using {} Java {} at {}", best->source, best->major,
                             best->executable_path));
    return *best;
  }
  int want = max < kOpenEnded ? max : min;
  logLine(log, fmt::format("[Java] No Java {} found on system. Downloading Temurin {}…",
                           describeRange(min, max), want));
  std::lock_guard lk(download_mu_);
  if (auto best = pickBest(ListJavaInstalls(), min, max)) {
    logLine(log, fmt::format("[Java] Found Java {} in cache.", best->major));
    return *best;
  }
  return downloadAndExtractTemurin(ctx, want, log);
}

Status extractArchive(const std::string& archive_path, const std::string& dest) {
  auto format = archive::FormatOf(archive_path);
  if (!format) return Fail(format.error());
  // Runtimes for this system may hold symbolic links (their legal notices do); each must stay
  // inside the runtime's folder.
  return archive::ExtractAll(archive_path, dest,
                             {.format = *format, .label = "zip", .links = archive::Links::kCreate});
}

}  // namespace kv::local
