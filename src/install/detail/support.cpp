#include "install/detail/support.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "install/detail/files.h"
#include "platform/paths.h"

namespace kv::install::detail {

namespace fs = std::filesystem;

void sortNewestFirst(std::vector<std::string>& versions) {
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) { return compareVersion(a, b) > 0; });
}

void sortNewestFirstBy(std::vector<std::string>& entries,
                       const std::function<std::string(const std::string&)>& key) {
  std::sort(entries.begin(), entries.end(), [&key](const std::string& a, const std::string& b) {
    return compareVersion(key(a), key(b)) > 0;
  });
}

LineReader::LineReader(platform::PipeReader& pipe, size_t max_line)
    : pipe_(pipe), max_line_(max_line) {}

std::optional<std::string> LineReader::Next() {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (dropping_) {
      if (nl == std::string::npos) {
        buf_.clear();
      } else {
        buf_.erase(0, nl + 1);
        dropping_ = false;
        continue;
      }
    } else if (nl != std::string::npos) {
      std::string line = buf_.substr(0, std::min(nl, max_line_));
      buf_.erase(0, nl + 1);
      if (nl <= max_line_ && !line.empty() && line.back() == '\r') line.pop_back();
      return line;
    } else if (buf_.size() >= max_line_) {
      std::string line = buf_.substr(0, max_line_);
      buf_.erase(0, max_line_);
      dropping_ = true;
      return line;
    }
    if (eof_) {
      if (buf_.empty() || dropping_) return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char chunk[8192];
    auto n = pipe_.Read(chunk, sizeof chunk);
    if (!n || *n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, *n);
  }
}

std::string shortLine(std::string_view line) {
  if (line.size() <= 72) return std::string(line);
  return std::string(line.substr(0, 71)) + "...";
}

std::string lastBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(text.size() - n));
}

ScopedDownload::~ScopedDownload() {
  std::error_code ec;
  fs::remove(platform::PathFromUTF8(path_), ec);
  fs::remove(platform::PathFromUTF8(path_ + ".tmp"), ec);
}

std::string exitText(int code) {
  if (code < 0) return "signal: killed";
  return fmt::format("exit status {}", code);
}

Status runJavaInstaller(const Context& ctx, const platform::Command& cmd, std::string_view label,
                        const Progress& progress) {
  auto child = platform::Spawn(cmd, platform::Stdio{.out = true, .err = true});
  if (!child) return Fail(child.error());
  platform::ChildProcess& proc = **child;
  auto out = proc.TakeStdout();
  auto err = proc.TakeStderr();
  auto cancel_id = ctx.OnCancel([&proc] { proc.KillTree(); });
  std::mutex errors_mu;
  std::string errors;
  int code = 0;
  {
    std::jthread out_pump([&] {
      double value = 0.55;
      LineReader lines(*out, kInstallerLineLimit);
      while (auto line = lines.Next()) {
        value = std::min(value + 0.004, 0.78);
        if (progress) progress(value, fmt::format("{}: {}", label, shortLine(*line)));
      }
    });
    std::jthread err_pump([&] {
      LineReader lines(*err, kInstallerLineLimit);
      while (auto line = lines.Next()) {
        std::lock_guard lock(errors_mu);
        errors += *line;
        errors += '\n';
      }
    });
    code = proc.WaitExit();
    // A grandchild that kept the pipes open must not hold the install.
    out->DrainAndStop();
    err->DrainAndStop();
  }
  ctx.RemoveOnCancel(cancel_id);
  proc.Release();
  if (code == 0) return Ok();
  std::string why = ctx.Done() ? ctx.Err().error().What() : exitText(code);
  return Fail(fmt::format("{} installer failed: {}\n{}", label, why, lastBytes(errors, 1000)));
}

namespace {

// Lexical depth-first walk; returns true when `visit` asked to stop.
bool walkSorted(const fs::path& dir, const std::function<bool(const fs::path&, bool)>& visit) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path p = dir / name;
    bool is_dir = fs::is_directory(fs::symlink_status(p, ec));
    if (visit(p, is_dir)) return true;
    if (is_dir && walkSorted(p, visit)) return true;
  }
  return false;
}

}  // namespace

std::string findOSDir(const std::string& root, std::string_view name) {
  std::string found;
  // The folder is UTF-8 text, often beneath a user's folder named beyond ASCII.
  walkSorted(platform::PathFromUTF8(root), [&](const fs::path& p, bool is_dir) {
    if (is_dir && base::EqualFold(platform::UTF8Of(p.filename()), name)) {
      found = platform::UTF8Of(p);
      return true;
    }
    return false;
  });
  return found;
}

}  // namespace kv::install::detail
