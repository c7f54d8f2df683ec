#include "local/startscript.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "games/catalogue.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"

namespace kv::local {

namespace fs = std::filesystem;

namespace {

// The extension from the last dot, in lower case; "" without a dot.
std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(name.substr(dot));
}

std::string_view stem(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string lastElement(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(platform::PathFromUTF8(path), ec);
}

const RE2& launchPattern() {
  static const RE2 re(
      R"re((?i)\b(java|javaw)\b|-jar\b|\.(exe|jar)\b|\b(run|start)\.(sh|bat|cmd)\b)re");
  return re;
}
const RE2& installerPattern() {
  static const RE2 re(R"re((?i)BuildTools|--installServer|forge-.*-installer)re");
  return re;
}
const RE2& jarPattern() {
  static const RE2 re(R"re((?i)-jar\s+"?([^"\r\n]+?\.jar)"?)re");
  return re;
}
const RE2& windowsPathPattern() {
  static const RE2 re(R"re(([A-Za-z]:\\[^"\r\n|>&]+))re");
  return re;
}

// Comment and blank lines removed, the rest trimmed and joined with line feeds.
std::string scriptBody(std::string_view text) {
  std::vector<std::string> kept;
  for (const auto& raw : base::Split(text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("::") || line.starts_with("#")) continue;
    if (base::StartsWithFold(line, "rem ")) continue;
    kept.emplace_back(line);
  }
  return base::Join(kept, "\n");
}

// Where start scripts are shell scripts, a script also starts something when it runs a program
// by its path: "./name", or the path of an executable file.
bool runsProgramByPath(const std::string& folder, std::string_view body) {
  if (platform::NativeScriptKind() != ScriptKind::Shell) return false;
  for (const auto& line : base::Split(body, '\n')) {
    std::string word;
    auto judge = [&]() {
      std::string_view w = word;
      while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
      while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
      if (w.size() > 2 && w.starts_with("./")) return true;
      if (w.find('/') == std::string_view::npos ||
          w.find_first_of("$%`") != std::string_view::npos) {
        return false;
      }
      fs::path p = platform::PathFromUTF8(w);
      if (!p.is_absolute()) p = platform::PathFromUTF8(folder) / p;
      std::error_code ec;
      auto st = fs::status(p, ec);
      constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      return !ec && fs::is_regular_file(st) && (st.permissions() & exec) != fs::perms::none;
    };
    for (char c : line + " ") {
      if (std::string_view(" \t;&|()").find(c) == std::string_view::npos) {
        word.push_back(c);
        continue;
      }
      if (!word.empty() && judge()) return true;
      word.clear();
    }
  }
  return false;
}

// Start scripts are small; a larger file is not one.
constexpr std::size_t kMaxScriptBytes = 1 << 20;

std::string shortPath(const std::string& path) {
  if (path.size() <= 48) return path;
  return "…" + path.substr(path.size() - 45);
}

}  // namespace

bool WrittenByProgram(std::string_view text) {
  // The installers' forms, whole; a start line edited in the panel keeps its program's shape.
  auto quoted = [](std::string_view name) { return RE2::QuoteMeta(name); };
  const games::Program& fx_legacy = games::ProgramOf("fivem");
  const games::Program& fx_enhanced = games::ProgramOf("fivem", true);
  const games::StartScripts& bedrock = games::StartScriptsOf("minecraft_bedrock");
  static const RE2 kForms[] = {
      // Minecraft Java (java ... -jar "<jar>" nogui) and its Java launcher.
      RE2(R"re((?s)@echo off\r\njava [^\r\n]*-jar "[^"\r\n]+" nogui\r\n)re"),
      RE2(R"re((?s)#!/bin/bash\nif \[ -n "\$SNAP_USER_COMMON" \]; then\n.*\nJAVA_BIN=""\n.*)re"
          R"re(\nexec "\$JAVA_BIN" [^\n]*\n)re"),
      // Forge and NeoForge.
      RE2(R"re(@echo off\r\ncall run\.bat nogui\r\n)re"),
      RE2(R"re(#!/bin/bash\nbash run\.sh nogui\n)re"),
      RE2(R"re(@echo off\r\necho Install may be incomplete\. Check installer log\.\r\n)re"),
      RE2(R"re(#!/bin/bash\necho 'Install may be incomplete\. Check installer log\.'\n)re"),
      // SteamCMD games.
      RE2(R"re(@echo off\r\ncd /d "%~dp0server"\r\n"[^"\r\n]+"[^\r\n]*\r\n)re"),
      RE2(R"re(#!/bin/bash\ncd "\$\(dirname "\$0"\)/server"\nexec (bash )?"\./[^"\n]+"[^\n]*\n)re"),
      // FiveM and RedM, and an imported FXServer folder.
      RE2(R"re(@echo off\r\ncd /d "%~dp0server-data"\r\n)re"
          R"re("\.\.\\server\\()re" + quoted(fx_legacy.windows) + "|" +
          quoted(fx_enhanced.windows) + R"re()" \+exec server\.cfg\r\n)re"),
      RE2(R"re(@echo off\r\nsetlocal DisableDelayedExpansion\r\ncd /d "[^"\r\n]*"\r\n)re"
          R"re("[^"\r\n]*" \+exec "[^"\r\n]*"\r\n)re"),
      RE2(R"re(#!/bin/bash\ncd '[^\n]*' \|\| exit 1\nexec '[^\n]*' \+exec '[^\n]*'\n)re"),
      // Minecraft Bedrock.
      RE2(quoted(bedrock.batch)),
      RE2(quoted(bedrock.shell)),
      // Web servers and framework starters.
      RE2(R"re(@echo off\r\nnode server\.js\r\n)re"),
      RE2(R"re(#!/bin/bash\nexec node server\.js\n)re"),
      RE2(R"re(@echo off\r\nphp -S 0\.0\.0\.0:\d+ -t "%~dp0\."\r\n)re"),
      RE2(R"re(#!/bin/bash\ncd "\$\(dirname "\$0"\)"\nexec php -S 0\.0\.0\.0:\d+ -t \.\n)re"),
      RE2(R"re((?s)@echo off\r\nsetlocal DisableDelayedExpansion\r\ncd /d [^\r\n]* \|\| exit /b 1\r\n)re"
          R"re(set PORT=\d+\r\nset NEXT_TELEMETRY_DISABLED=1\r\n.*)re"),
      RE2(R"re((?s)#!/bin/sh\ncd [^\n]* \|\| exit 1\nexport PORT=\d+\nexport NEXT_TELEMETRY_DISABLED=1\n.*)re"),
      // Hytale and Terraria.
      RE2(R"re((?s)@echo off\nsetlocal EnableDelayedExpansion\ncd /d "%~dp0"\n)re"
          R"re(if not exist "Server\\HytaleServer\.jar" .*)re"),
      RE2(R"re((?s)#!/usr/bin/env bash\nset -e\ncd "\$\(dirname "\$0"\)"\n)re"
          R"re(if \[ ! -f Server/HytaleServer\.jar \] .*)re"),
      RE2(R"re((?s)@echo off\r\ncd /d "%~dp0"\r\nif exist "tModLoader\.dll" goto tmodloader\r\n.*)re"),
      RE2(R"re((?s)#!/bin/bash\ncd "\$\(dirname "\$0"\)" \|\| exit 1\nmkdir -p Worlds\n)re"
          R"re(if \[ -f tModLoader\.dll \]; then\n.*)re"),
  };
  // A batch file with text above code 126 begins with the code-page switch.
  constexpr std::string_view kChcp = "@chcp 65001>nul\r\n";
  if (text.starts_with(kChcp)) text.remove_prefix(kChcp.size());
  re2::StringPiece in(text.data(), text.size());
  for (const auto& form : kForms) {
    if (RE2::FullMatch(in, form)) return true;
  }
  return false;
}

bool HasProgramStartScript(const std::string& folder) {
  for (auto kind : {ScriptKind::Batch, ScriptKind::Shell}) {
    auto text = platform::ReadInFolder(folder, StartScriptName(kind), kMaxScriptBytes);
    if (text && WrittenByProgram(*text)) return true;
  }
  return false;
}

std::string StartScriptName(ScriptKind kind) {
  return kind == ScriptKind::Batch ? "start.bat" : "start.sh";
}

int scriptRank(std::string_view file_name) {
  std::string name = base::ToLower(stem(file_name));
  if (name == "start") return 100;
  if (name == "run") return 90;
  if (name == "server") return 80;
  if (name == "launch") return 75;
  if (name == "serverstart" || name == "startserver" || name == "start_server") return 70;
  if (name.starts_with("start")) return 60;
  if (name.starts_with("run")) return 55;
  return 10;
}

std::optional<ScriptCandidate> analyzeScript(const std::string& folder,
                                             const std::string& file_name) {
  std::string full = (platform::PathFromUTF8(folder) / file_name).string();
  // Beneath the folder and only a regular file: a pipe named like a script would hold a start.
  auto text = platform::ReadInFolder(folder, file_name, kMaxScriptBytes);
  if (!text) return std::nullopt;
  ScriptCandidate c;
  c.file_name = file_name;
  c.full_path = full;
  std::string ext = extensionOf(file_name);
  c.is_batch = ext == ".bat" || ext == ".cmd";
  c.kind = c.is_batch ? ScriptKind::Batch : ScriptKind::Shell;
  c.rank = scriptRank(file_name);

  std::string body = scriptBody(*text);
  if (body.empty()) {
    c.problems.push_back("the file is empty");
  } else if (!RE2::PartialMatch(body, launchPattern()) && !runsProgramByPath(folder, body)) {
    c.problems.push_back("it does not start anything");
  }
  if (RE2::PartialMatch(body, installerPattern())) {
    c.problems.push_back("it looks like an installer, not a launcher");
  }

  re2::StringPiece input(body);
  std::string jar;
  while (RE2::FindAndConsume(&input, jarPattern(), &jar)) {
    std::string path(base::TrimSpace(jar));
    if (path.find_first_of("%$") != std::string::npos) continue;
    std::string local = path;
    std::replace(local.begin(), local.end(), '\\', '/');
    if (!platform::PathFromUTF8(local).is_absolute())
      local = (platform::PathFromUTF8(folder) / local).string();
    if (!exists(local)) {
      c.problems.push_back("it runs \"" + lastElement(path) + "\", which is not in this folder");
    }
  }

  input = re2::StringPiece(body);
  std::string abs;
  while (RE2::FindAndConsume(&input, windowsPathPattern(), &abs)) {
    while (!abs.empty() && (abs.back() == ' ' || abs.back() == '\t' || abs.back() == '"')) {
      abs.pop_back();
    }
    if (abs.find('%') != std::string::npos || exists(abs)) continue;
    std::string lower = base::ToLower(abs);
    // The runtime brings its own Java, so a missing one does not matter.
    if (lower.ends_with("java.exe") || lower.ends_with("javaw.exe")) continue;
    c.problems.push_back("it points at \"" + shortPath(abs) +
                         "\", which doesn't exist on this machine");
  }
  return c;
}

std::vector<ScriptCandidate> FindStartScripts(const std::string& folder) {
  std::vector<ScriptCandidate> out;
  if (base::TrimSpace(folder).empty()) return out;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) continue;
    std::string name = it->path().filename().string();
    std::string ext = extensionOf(name);
    if (ext == ".bat" || ext == ".cmd" || ext == ".sh") names.push_back(name);
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (auto c = analyzeScript(folder, name)) out.push_back(std::move(*c));
  }
  std::stable_sort(out.begin(), out.end(), [](const ScriptCandidate& a, const ScriptCandidate& b) {
    if (a.Usable() != b.Usable()) return a.Usable();
    return a.rank > b.rank;
  });
  return out;
}

std::optional<ScriptCandidate> BestStartScript(const std::string& folder, ScriptKind kind) {
  for (auto& c : FindStartScripts(folder)) {
    if (c.Usable() && c.kind == kind) return std::move(c);
  }
  return std::nullopt;
}

std::optional<std::string> ChooseStartScript(const std::string& folder) {
  std::string native = (platform::PathFromUTF8(folder) / NativeStartScriptName()).string();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(platform::PathFromUTF8(native), ec))) return native;
  if (auto best = BestStartScript(folder)) return best->full_path;
  return std::nullopt;
}

}  // namespace kv::local
