#include "install/startscript.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <filesystem>

#include "base/strings.h"
#include "install/detail/files.h"
#include "install/detail/startscript.h"
#include "install/steam.h"
#include "local/startscript.h"
#include "platform/file_modes.h"
#include "platform/folder_file.h"
#include "platform/paths.h"
#include "platform/script.h"

namespace kv::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJvmArgsFile = "user_jvm_args.txt";
constexpr std::string_view kChcpLine = "@chcp 65001>nul\r\n";

const RE2& assignmentPattern() {
  static const RE2 re(R"(^[A-Za-z_][A-Za-z0-9_]*=)");
  return re;
}
const RE2& xmxPattern() {
  static const RE2 re(R"(-Xmx(\d+)([gGmM]))");
  return re;
}
const RE2& xmsPattern() {
  static const RE2 re(R"(-Xms(\d+)([gGmM]))");
  return re;
}
const RE2& memoryValuePattern() {
  static const RE2 re(R"(^(\d+)([gGmM])$)");
  return re;
}
const RE2& jvmXmxPattern() {
  static const RE2 re(R"((?i)-Xmx\s*(\d+)\s*([GgMm]))");
  return re;
}
const RE2& jvmHeapPattern() {
  static const RE2 re(R"((?i)-Xm[sx]\s*\d+\s*[GgMm]\b)");
  return re;
}

// The permission bits of the file at `path` (links followed); -1 when it cannot be looked at.
int modeOf(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(platform::PathFromUTF8(path), ec);
  if (ec || !fs::exists(st)) return -1;
  return static_cast<int>(st.permissions() & fs::perms::mask);
}

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Start scripts and JVM argument files are small; a larger file is not one.
constexpr std::size_t kMaxScriptBytes = 1 << 20;

// A file of the server folder's top level, read beneath the folder: a link or a pipe in its
// place is never followed or opened.
Result<std::string> readTopLevelFile(const std::string& path) {
  fs::path p = platform::PathFromUTF8(path);
  return platform::ReadInFolder(p.parent_path().string(), p.filename().string(), kMaxScriptBytes);
}

bool hasAbove126(std::string_view s) {
  for (unsigned char c : s) {
    if (c > 126) return true;
  }
  return false;
}

std::string_view stripCR(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view leadingBlanks(std::string_view line) {
  size_t n = line.find_first_not_of(" \t");
  return n == std::string_view::npos ? line : line.substr(0, n);
}

std::string upperUnit(const std::string& digits, const std::string& unit) {
  return digits + static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0])));
}

}  // namespace

namespace detail {

bool startScriptSkip(std::string_view t) {
  if (t.empty() || t.starts_with("#") || t.starts_with("::")) return true;
  if (RE2::PartialMatch(t, assignmentPattern())) return true;
  std::string_view word = t.substr(0, t.find_first_of(" \t"));
  std::string w = base::ToLower(word);
  if (w.ends_with(';')) w.pop_back();
  static constexpr std::array<std::string_view, 16> kSkip = {
      "cd",   "fi",    "if",    "rem",   "set",   "echo",  "then",   "elif",
      "else", "@echo", "@chcp", "echo.", "mkdir", "pause", "export", "setlocal"};
  for (auto s : kSkip) {
    if (w == s) return true;
  }
  return false;
}

int startCommandIndex(const std::vector<std::string>& lines) {
  int java = -1, first = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = base::TrimSpace(stripCR(lines[i]));
    if (startScriptSkip(t)) continue;
    if (t.starts_with("exec ")) return static_cast<int>(i);
    if (first < 0) first = static_cast<int>(i);
    if (java < 0) {
      std::string lower = base::ToLower(t);
      if (lower.find("java") != std::string::npos || lower.find("-jar") != std::string::npos) {
        java = static_cast<int>(i);
      }
    }
  }
  return java >= 0 ? java : first;
}

int scriptFileMode(const std::string& path) {
  if (int mode = modeOf(path); mode >= 0) return mode;
  return base::ToLower(path).ends_with(".sh") ? platform::kExecutableMode
                                              : platform::kSharedFileMode;
}

std::string javaLauncherScript(std::string_view java_args) {
  std::string s =
      "#!/bin/bash\n"
      "if [ -n \"$SNAP_USER_COMMON\" ]; then\n"
      "  mkdir -p \"$SNAP_USER_COMMON/tmp\"\n"
      "  export TMPDIR=\"$SNAP_USER_COMMON/tmp\"\n"
      "fi\n"
      "JAVA_BIN=\"\"\n"
      "if [ -n \"$JAVA_HOME\" ] && [ -x \"$JAVA_HOME/bin/java\" ]; then\n"
      "  JAVA_BIN=\"$JAVA_HOME/bin/java\"\n"
      "elif command -v java >/dev/null 2>&1; then\n"
      "  JAVA_BIN=\"$(command -v java)\"\n"
      "elif [ -x /usr/bin/java ]; then\n"
      "  JAVA_BIN=\"/usr/bin/java\"\n"
      "fi\n"
      "if [ -z \"$JAVA_BIN\" ]; then\n"
      "  echo \"Java was not found. Install Java and retry.\"\n"
      "  exit 127\n"
      "fi\n"
      "exec \"$JAVA_BIN\" ";
  s += java_args;
  s += "\n";
  return s;
}

Status writeGeneratedStartScript(const std::string& path, std::string_view command) {
  if (base::ToLower(path).ends_with(".bat")) {
    return writeFileMode(path, fmt::format("@echo off\r\n{}\r\n", command),
                         platform::kSharedFileMode);
  }
  if (command.starts_with("java ")) {
    return writeFileMode(path, javaLauncherScript(command.substr(5)), platform::kExecutableMode);
  }
  return writeFileMode(path, fmt::format("#!/bin/bash\n{}\n", command), platform::kExecutableMode);
}

std::pair<std::string, bool> replaceScriptExe(std::string_view text, std::string_view exe,
                                              bool is_batch) {
  bool crlf = text.find("\r\n") != std::string_view::npos;
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    norm.push_back(text[i]);
  }
  std::string want(exe);
  if (!is_batch) {
    for (char& c : want) {
      if (c == '\\') c = '/';
    }
  }
  const std::string_view prefix = is_batch ? "\"" : "\"./";
  auto lines = base::Split(norm, '\n');
  for (auto& line : lines) {
    std::string_view t = base::TrimSpace(line);
    if (!is_batch) {
      if (!t.starts_with("exec ")) continue;
      t = base::TrimSpace(t.substr(5));
      if (t.starts_with("bash ")) t = base::TrimSpace(t.substr(5));
    }
    if (!t.starts_with(prefix)) continue;
    std::string_view rest = t.substr(prefix.size());
    size_t close = rest.find('"');
    if (close == std::string_view::npos) continue;
    std::string_view current = rest.substr(0, close);
    if (current == want) continue;
    // A program named by its full path is one the user chose, not the game's in this folder
    // (which a shell script names as "./"): it is left alone.
    if (is_batch && (current.starts_with('\\') || current.starts_with('/') ||
                     (current.size() > 1 && current[1] == ':'))) {
      continue;
    }
    std::string updated(leadingBlanks(line));
    updated += is_batch ? "\"" + want + "\"" : "exec \"./" + want + "\"";
    updated += rest.substr(close + 1);
    line = std::move(updated);
    return {base::Join(lines, crlf ? "\r\n" : "\n"), true};
  }
  return {std::string(text), false};
}

}  // namespace detail

std::string StartScriptPath(const std::string& folder) {
  auto native = platform::NativeScriptKind();
  auto other = native == platform::ScriptKind::Batch ? platform::ScriptKind::Shell
                                                     : platform::ScriptKind::Batch;
  fs::path first = platform::PathFromUTF8(folder) / local::StartScriptName(native);
  if (pathExists(first)) return first.string();
  fs::path second = platform::PathFromUTF8(folder) / local::StartScriptName(other);
  if (pathExists(second)) return second.string();
  return first.string();
}

std::string ReadStartCommand(const std::string& folder) {
  if (base::TrimSpace(folder).empty()) return "";
  auto text = readTopLevelFile(StartScriptPath(folder));
  if (!text) return "";
  auto lines = base::Split(*text, '\n');
  int idx = detail::startCommandIndex(lines);
  if (idx < 0) return "";
  std::string_view cmd = base::TrimSpace(stripCR(lines[static_cast<size_t>(idx)]));
  if (cmd.starts_with("exec ")) cmd.remove_prefix(5);
  return std::string(cmd);
}

Status WriteStartCommand(const std::string& folder, std::string_view command) {
  std::string cmd(base::TrimSpace(command));
  if (cmd.empty()) return Fail("command line cannot be empty");
  std::string path = StartScriptPath(folder);
  auto text = readTopLevelFile(path);
  std::vector<std::string> lines;
  int idx = -1;
  if (text) {
    lines = base::Split(*text, '\n');
    idx = detail::startCommandIndex(lines);
  }
  if (idx < 0) return detail::writeGeneratedStartScript(path, cmd);

  std::string& old = lines[static_cast<size_t>(idx)];
  if (base::TrimSpace(old).starts_with("exec ") && !cmd.starts_with("exec ")) {
    cmd = "exec " + cmd;
  }
  std::string updated(leadingBlanks(old));
  updated += cmd;
  if (old.ends_with('\r')) updated += '\r';
  old = std::move(updated);
  return detail::writeFileMode(path, base::Join(lines, "\n"), detail::scriptFileMode(path));
}

bool StartCommandIsJava(std::string_view command) {
  std::string lower = base::ToLower(command);
  return lower.find("-xmx") != std::string::npos || lower.find("java") != std::string::npos ||
         lower.find("-jar") != std::string::npos;
}

std::string MemoryFromCommand(std::string_view command) {
  std::string digits, unit;
  if (!RE2::PartialMatch(command, xmxPattern(), &digits, &unit)) return "";
  return upperUnit(digits, unit);
}

Status ApplyMemory(const std::string& folder, std::string_view memory) {
  std::string digits, unit;
  if (!RE2::FullMatch(base::TrimSpace(memory), memoryValuePattern(), &digits, &unit)) {
    return Fail("memory must look like 4G or 2048M");
  }
  std::string value = upperUnit(digits, unit);
  std::string cmd = ReadStartCommand(folder);
  if (cmd.empty()) return Fail("no start script command line found");
  if (!StartCommandIsJava(cmd)) return Fail("the start command is not a Java command");
  if (RE2::PartialMatch(cmd, xmxPattern())) {
    RE2::GlobalReplace(&cmd, xmxPattern(), "-Xmx" + value);
  } else if (size_t sp = cmd.find(' '); sp != std::string::npos) {
    cmd = cmd.substr(0, sp) + " -Xmx" + value + " " + cmd.substr(sp + 1);
  } else {
    cmd += " -Xmx" + value;
  }
  if (RE2::PartialMatch(cmd, xmsPattern())) RE2::GlobalReplace(&cmd, xmsPattern(), "-Xms" + value);
  return WriteStartCommand(folder, cmd);
}

std::string JvmArgsPath(const std::string& folder) {
  if (base::TrimSpace(folder).empty()) return "";
  fs::path p = platform::PathFromUTF8(folder) / kJvmArgsFile;
  auto info = platform::StatInFolder(folder, std::string(kJvmArgsFile));
  if (!info || info->type != platform::FileType::kFile) return "";
  return p.string();
}

std::int64_t ReadJvmArgsRamGB(const std::string& folder) {
  std::string path = JvmArgsPath(folder);
  if (path.empty()) return 0;
  auto text = readTopLevelFile(path);
  if (!text) return 0;
  for (const auto& raw : base::Split(*text, '\n')) {
    std::string_view line = base::TrimSpace(stripCR(raw));
    if (line.empty() || line.starts_with('#')) continue;
    std::string digits, unit;
    if (!RE2::PartialMatch(line, jvmXmxPattern(), &digits, &unit)) continue;
    auto n = base::ParseInt(digits);
    if (!n) continue;
    if (unit == "G" || unit == "g") return *n;
    std::int64_t gb = *n / 1024 + (*n % 1024 >= 512 ? 1 : 0);
    return gb == 0 ? 1 : gb;
  }
  return 0;
}

Status WriteJvmArgsRamGB(const std::string& folder, std::int64_t gb) {
  std::string path = JvmArgsPath(folder);
  if (path.empty()) return Fail(fmt::format("this server has no {}", kJvmArgsFile));
  if (gb < 1) return Fail("memory must be at least 1 GB");
  auto text = readTopLevelFile(path);
  if (!text) return Fail(text.error());
  const std::string_view eol = text->find("\r\n") != std::string::npos ? "\r\n" : "\n";
  auto pieces = base::Split(*text, '\n');
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  std::vector<std::string> out;
  for (const auto& raw : pieces) {
    std::string line(stripCR(raw));
    std::string_view t = base::TrimSpace(line);
    if (t.empty() || t.starts_with('#')) {
      out.push_back(std::move(line));
      continue;
    }
    RE2::GlobalReplace(&line, jvmHeapPattern(), "");
    std::string kept(base::TrimSpace(line));
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  out.push_back(fmt::format("-Xms{}G", gb));
  out.push_back(fmt::format("-Xmx{}G", gb));
  std::string result = base::Join(out, eol);
  result += eol;
  return detail::writeFileMode(path, result, platform::kSharedFileMode);
}

std::string BatchPath(const std::string& path) {
  if (path.empty() || !hasAbove126(path)) return path;
  std::string form = SteamPathFor(path);
  return hasAbove126(form) ? path : form;
}

Status WriteBatchFile(const std::string& path, std::string_view text) {
  return detail::writeBatchFile(path, text, platform::kSharedFileMode,
                                platform::ModeRule::kKeepExisting);
}

Status detail::writeBatchFile(const std::string& path, std::string_view text, int mode,
                              platform::ModeRule rule) {
  std::string body(text);
  if (hasAbove126(text) && !text.starts_with(kChcpLine)) body = std::string(kChcpLine) + body;
  fs::path p = platform::PathFromUTF8(path);
  return platform::ReplaceInFolder(p.parent_path().string(), p.filename().string(), body, mode,
                                   rule);
}

Status RefreshSteamStartScript(const std::string& folder, std::string_view slug) {
  const auto& games = steamGames();
  auto it = games.find(base::ToLower(slug));
  if (it == games.end()) return Ok();
  std::string path = StartScriptPath(folder);
  auto text = readTopLevelFile(path);
  if (!text) return Ok();
  bool is_batch = base::ToLower(path).ends_with(".bat");
  auto [updated, changed] =
      detail::replaceScriptExe(*text, it->second.ScriptExe(is_batch), is_batch);
  if (!changed) return Ok();
  return detail::writeFileMode(path, updated, detail::scriptFileMode(path));
}

std::string LoaderLine(const games::LoaderBuild& build) {
  if (build.start_env.empty()) return "";
  // One line, so that the executable refresh, which edits the first "exec" line, passes it by.
  std::string test;
  for (std::string_view f : build.installed_files) {
    test += fmt::format("[ -f \"./{}\" ] && ", f);
  }
  if (!build.installed_folder.empty())
    test += fmt::format("[ -d \"./{}\" ] && ", build.installed_folder);
  test.resize(test.size() - 4);
  std::string line = fmt::format("if {}; then export", test);
  for (std::string_view e : build.start_env) {
    line += ' ';
    line += e;
  }
  return line + "; fi\n";
}

std::pair<std::string, bool> WithLoaderLine(std::string_view text,
                                            const games::LoaderBuild& build) {
  const std::string line = LoaderLine(build);
  if (line.empty() || text.find(line) != std::string_view::npos) return {std::string(text), false};
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (base::TrimSpace(text.substr(at, end - at)).starts_with("exec ")) {
      std::string out(text.substr(0, at));
      out += line;
      out += text.substr(at);
      return {out, true};
    }
    at = end + 1;
  }
  return {std::string(text), false};
}

}  // namespace kv::install
