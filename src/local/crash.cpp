#include "local/crash.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "local/fileutil.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/timezone.h"

namespace kv::local {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kPreviewLimit = 2'097'152;

std::tm localTm(std::time_t t) { return platform::LocalTime(t); }

std::string zoneOffset(const std::tm& tm) {
  long off = platform::UtcOffsetSeconds(tm);
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string rfc3339(std::chrono::system_clock::time_point tp, bool fraction) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tp - secs).count();
  std::tm tm = localTm(std::chrono::system_clock::to_time_t(secs));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (fraction && nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + zoneOffset(tm);
}

std::string randomDigits() {
  auto bytes = base::RandomBytes(8);
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | static_cast<std::uint8_t>(b);
  return std::to_string(v % 1'000'000'000ULL);
}

}  // namespace

bool validCrashReportName(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  if (name == "." || name == "..") return false;
  return (name.starts_with("crashlog-") && name.ends_with(".txt")) ||
         (name.starts_with("crash-") && name.ends_with(".log"));
}

Result<std::string> safeCrashDir(const std::string& folder) {
  fs::path dir = platform::PathFromUTF8(folder) / "crash-logs";
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(st)) {
    if (!ec || Is(ec, ErrNotFound)) {
      return Fail(Error("lstat " + dir.string() + ": no such file or directory", &ErrNotFound));
    }
    return Fail("lstat " + dir.string() + ": " + ec.message());
  }
  if (!fs::is_directory(st)) return Fail("invalid crash directory");
  return dir.string();
}

Result<std::vector<CrashReport>> ListCrashReports(const std::string& folder) {
  auto dir = safeCrashDir(folder);
  if (!dir) {
    if (Is(dir.error(), ErrNotFound)) return std::vector<CrashReport>{};
    return Fail(dir.error());
  }
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return Fail("read " + *dir + ": " + ec.message());
  struct Entry {
    CrashReport r;
    fs::file_time_type mtime;
  };
  std::vector<Entry> all;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!validCrashReportName(name)) continue;
    std::error_code e2;
    auto st = fs::symlink_status(it->path(), e2);
    if (e2 || !fs::is_regular_file(st)) continue;
    auto mt = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    auto size = fs::file_size(it->path(), e2);
    if (e2) continue;
    auto sys = std::chrono::file_clock::to_sys(mt);
    all.push_back({{name, rfc3339(sys, true), static_cast<std::int64_t>(size)}, mt});
  }
  std::sort(all.begin(), all.end(),
            [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  if (all.size() > 100) all.resize(100);
  std::vector<CrashReport> out;
  out.reserve(all.size());
  for (auto& e : all) out.push_back(std::move(e.r));
  return out;
}

Result<std::string> ReadCrashReport(const std::string& folder, const std::string& name) {
  if (!validCrashReportName(name)) return Fail("invalid crash report");
  auto dir = safeCrashDir(folder);
  if (!dir) return Fail(dir.error());
  fs::path p = platform::PathFromUTF8(*dir) / name;
  // Beneath the server folder: a link swapped in after any check still leads nowhere.
  auto text = platform::ReadInFolder(folder, p.string(), kPreviewLimit);
  if (!text) {
    if (Is(text.error(), ErrNotFound)) {
      return Fail(Error("lstat " + p.string() + ": no such file or directory", &ErrNotFound));
    }
    return Fail("crash report unavailable or exceeds the 2 MB preview limit");
  }
  return text;
}

std::string crashNotice(int exit_code, const std::string& name) {
  std::string line = fmt::format("[kestrova] Server crashed (exit code {}).", exit_code);
  if (validCrashReportName(name)) {
    line += " \x1b]8;;kestrova-crash:" + name + "\aClick here to see the crash log.\x1b]8;;\a";
  }
  return line;
}

Result<std::string> writeCrashReportWithTail(const std::string& folder, std::int64_t server_id,
                                             const std::string& game_slug, int exit_code,
                                             const std::vector<std::string>& lines) {
  fs::path dir = platform::PathFromUTF8(folder) / "crash-logs";
  // Made and written beneath the server folder: a link planted as crash-logs must not take the
  // report (and the console lines in it) elsewhere.
  auto root = platform::ConfinedDir::Open(folder);
  if (!root) return Fail(root.error());
  if (auto st = root->MkdirAll("crash-logs", platform::kPrivateDirMode); !st) return Fail(st.error());
  auto logs = root->Sub("crash-logs");
  if (!logs) return Fail(logs.error());
  auto now = std::chrono::system_clock::now();
  std::tm tm = localTm(std::chrono::system_clock::to_time_t(now));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  std::string text = fmt::format(
      "Kestrova crash log\nServer : {} ({})\nTime   : {}\nExit   : {}\n\n-- Recent console "
      "output --\n",
      server_id, game_slug, rfc3339(now, true), exit_code);
  for (const auto& l : lines) text += l + "\n";
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = std::string("crashlog-") + stamp + "-" + randomDigits() + ".txt";
    fs::path path = dir / name;
    auto f = logs->Create(name, platform::kPrivateFileMode, /*exclusive=*/true);
    if (!f) {
      if (Is(f.error(), platform::ErrExists)) continue;
      return Fail(f.error());
    }
    Status written = f->WriteAll(text);
    Status closed = f->Close();
    if (!written || !closed) return Fail("write " + path.string());
    return path.string();
  }
  return Fail("create crash report in " + dir.string() + ": name collision");
}

}  // namespace kv::local
