// The import record of an existing FiveM/RedM folder and the path rules it is checked with.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>

#include "base/strings.h"
#include "games/catalogue.h"
#include "local/fileutil.h"
#include "platform/folder_file.h"
#include "local/fx.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "platform/script.h"

namespace kv::local {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxRecord = 1 << 20;

const RE2& profileName() {
  static const RE2 re("^[A-Za-z0-9_-]+$");
  return re;
}

std::string cleanAbs(const std::string& p) {
  std::error_code ec;
  auto a = fs::absolute(platform::PathFromUTF8(p), ec);
  if (ec) return "";
  std::string s = a.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool hasRuntime(const std::string& dir, bool enhanced) {
  return !FXRuntimeLauncher(dir, enhanced).empty();
}

// A value in single quotes for bash.
std::string shellQuote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

base::Json FXImportResult::ToJson() const {
  return base::Json{{"rootPath", RootPath},
                    {"dataPath", DataPath},
                    {"cfgPath", CfgPath},
                    {"artifactPath", ArtifactPath},
                    {"txDataPath", TxDataPath},
                    {"profile", Profile},
                    {"port", Port},
                    {"enhanced", Enhanced},
                    {"needsRuntime", NeedsRuntime},
                    {"error", Error},
                    {"summary", Summary},
                    {"ok", OK}};
}

std::optional<FXImportResult> FXImportResult::FromJson(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  try {
    FXImportResult r;
    auto str = [&](const char* k, std::string& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto boolean = [&](const char* k, bool& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<bool>();
    };
    str("rootPath", r.RootPath);
    str("dataPath", r.DataPath);
    str("cfgPath", r.CfgPath);
    str("artifactPath", r.ArtifactPath);
    str("txDataPath", r.TxDataPath);
    str("profile", r.Profile);
    if (auto it = j.find("port"); it != j.end() && !it->is_null()) r.Port = it->get<int>();
    boolean("enhanced", r.Enhanced);
    boolean("needsRuntime", r.NeedsRuntime);
    str("error", r.Error);
    str("summary", r.Summary);
    boolean("ok", r.OK);
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string FXRuntimeLauncher(const std::string& artifact_dir, bool enhanced) {
  fs::path d = platform::PathFromUTF8(artifact_dir);
  const games::Program& program = games::ProgramOf("fivem", enhanced);
  const std::string_view mark = games::ProgramOf("fivem", true).linux_mark;
  std::string exe = (d / program.windows).string();
  std::string run = (d / program.linux).string();
  // The Linux build is Enhanced when its alpine folder holds the Enhanced build's program.
  bool linux_build =
      detail::isRegularFile(run) &&
      detail::isDirectory((d / platform::PathFromUTF8(mark).begin()->string()).string()) &&
      detail::isRegularFile((d / mark).string()) == enhanced;
  bool windows_build = detail::isRegularFile(exe);
  bool shell_first = platform::NativeScriptKind() == platform::ScriptKind::Shell;
  if (linux_build && (shell_first || !windows_build)) return run;
  if (windows_build) return exe;
  return "";
}

bool fxImportSafe(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 32 || c > 126) return false;
    if (std::string_view("\"%!?`$;&|<>^").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool fxImportInside(const std::string& root, const std::string& path) {
  return platform::IsWithin(path, root);
}

std::string fxImportAbs(const std::string& base, const std::string& path) {
  fs::path p = platform::PathFromUTF8(path);
  if (!p.is_absolute()) p = platform::PathFromUTF8(base) / p;
  return cleanAbs(p.string());
}

std::optional<FXImportResult> ReadFXImport(const std::string& folder) {
  std::string root = cleanAbs(folder);
  if (root.empty()) return std::nullopt;
  auto text =
      detail::readFileUpTo((platform::PathFromUTF8(root) / kFXImportFile).string(), kMaxRecord);
  if (!text) return std::nullopt;
  // Files of the server folder are parsed within a request body's bounds.
  auto parsed = base::ParseJsonBounded(*text);
  if (!parsed) return std::nullopt;
  const base::Json& j = *parsed;
  auto r = FXImportResult::FromJson(j);
  if (!r || !r->OK || r->NeedsRuntime || r->RootPath != root) return std::nullopt;
  if (!detail::isRegularFile(r->CfgPath) || !fxImportInside(r->RootPath, r->DataPath) ||
      !fxImportInside(r->DataPath, r->CfgPath) || !detail::isDirectory(r->RootPath) ||
      !detail::isDirectory(r->DataPath) || !detail::isDirectory(r->ArtifactPath) ||
      !hasRuntime(r->ArtifactPath, r->Enhanced)) {
    return std::nullopt;
  }
  if (!r->Profile.empty()) {
    if (!RE2::FullMatch(r->Profile, profileName()) || !detail::isDirectory(r->TxDataPath)) {
      return std::nullopt;
    }
    auto cfg_text = detail::readFileUpTo(
        (platform::PathFromUTF8(r->TxDataPath) / r->Profile / "config.json").string(), kMaxRecord);
    if (!cfg_text) return std::nullopt;
    auto cj = base::ParseJsonBounded(*cfg_text).value_or(base::Json());
    if (!cj.is_object()) return std::nullopt;
    auto runner = cj.find("fxRunner");
    if (runner == cj.end() || !runner->is_object()) return std::nullopt;
    auto sdp = runner->find("serverDataPath");
    if (sdp == runner->end() || !sdp->is_string()) return std::nullopt;
    std::string data = sdp->get<std::string>();
    if (!platform::PathFromUTF8(data).is_absolute() || cleanAbs(data) != r->DataPath)
      return std::nullopt;
    std::string cfg = "server.cfg";
    if (auto c = runner->find("cfgPath");
        c != runner->end() && c->is_string() && !c->get<std::string>().empty()) {
      cfg = c->get<std::string>();
    }
    if (fxImportAbs(r->DataPath, cfg) != r->CfgPath) return std::nullopt;
  }
  for (const auto* p :
       {&r->RootPath, &r->DataPath, &r->CfgPath, &r->ArtifactPath, &r->TxDataPath, &r->Profile}) {
    if (!fxImportSafe(*p)) return std::nullopt;
  }
  for (const auto* p : {&r->RootPath, &r->DataPath, &r->CfgPath, &r->ArtifactPath}) {
    if (!platform::PathFromUTF8(*p).is_absolute()) return std::nullopt;
  }
  if (!r->TxDataPath.empty() && !platform::PathFromUTF8(r->TxDataPath).is_absolute())
    return std::nullopt;
  return r;
}

}  // namespace kv::local

namespace kv::local {

namespace {

bool fileAt(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Subfolders that are real folders (no links), in name order.
std::vector<fs::path> fxSubfolders(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void addOnce(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

}  // namespace

std::string fxLauncherLiteral(const std::string& script_dir, const std::string& current,
                              std::string_view raw) {
  std::string w(raw);
  while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.erase(0, 1);
  while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.pop_back();
  static const RE2 dp0("(?i)%~dp0");
  // The folder as a rewrite, in which "\" escapes: Windows folders are full of them.
  std::string repl;
  for (char c : script_dir + "/") {
    if (c == '\\') repl += '\\';
    repl += c;
  }
  RE2::GlobalReplace(&w, dp0, repl);
  std::string t(base::TrimSpace(w));
  if (t.empty() || !fxImportSafe(t)) return "";
  // Batch files write folders with backslashes.
  std::replace(t.begin(), t.end(), '\\', '/');
  return fxImportAbs(current, t);
}

FXDiscovery discoverFXImport(const std::string& root) {
  FXDiscovery d;
  static const RE2 cd_re(R"re((?i)^@?cd(?:\s*/d)?\s+("[^"]*"|'[^']*'|[^\s;&|]+))re");
  // Any build's program, as a user's own script names it.
  static const std::string programs = [] {
    const games::Program& legacy = games::ProgramOf("fivem");
    const games::Program& enhanced = games::ProgramOf("fivem", true);
    return "(?:" + RE2::QuoteMeta(legacy.windows) + "|" + RE2::QuoteMeta(enhanced.windows) + "|" +
           RE2::QuoteMeta(legacy.linux) + ")";
  }();
  static const RE2 rt_re("(?i)(\"[^\"]*" + programs + "\"|'[^']*" + programs + "'|[^\\s\"'&|]*" +
                         programs + ")");
  static const RE2 exec_re(R"re((?i)\+exec\s+("[^"]*"|'[^']*'|[^\s;&|]+))re");
  static const std::set<std::string> skip = {"resources",    "cache", "logs",  "crash-logs",
                                             "node_modules", ".git",  "vendor"};
  std::deque<std::pair<std::string, int>> queue = {{root, 0}};
  while (!queue.empty() && d.folders.size() < 512) {
    auto [dir, depth] = queue.front();
    queue.pop_front();
    d.folders.push_back(dir);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    int seen = 0;
    for (; it != fs::directory_iterator() && seen < 512; it.increment(ec), ++seen) {
      if (ec) break;
      std::error_code e2;
      if (it->is_symlink(e2)) continue;
      std::string name = it->path().filename().string();
      if (it->is_directory(e2)) {
        if (depth < 5 && !skip.contains(base::ToLower(name)) &&
            queue.size() + d.folders.size() < 512) {
          queue.emplace_back(it->path().string(), depth + 1);
        }
        continue;
      }
      std::string ext = base::ToLower(it->path().extension().string());
      if (ext != ".bat" && ext != ".cmd" && ext != ".sh") continue;
      auto text = detail::readFileUpTo(it->path().string(), 65536);
      if (!text) continue;
      std::string current = dir;
      auto lines = base::Split(*text, '\n');
      if (lines.size() > 1024) lines.resize(1024);
      for (const auto& raw : lines) {
        std::string line(base::TrimSpace(raw));
        if (line.starts_with("#") || line.starts_with("::") || base::StartsWithFold(line, "rem ")) {
          continue;
        }
        std::string target;
        if (RE2::PartialMatch(line, cd_re, &target)) {
          std::string p = fxLauncherLiteral(dir, current, target);
          if (!p.empty() && detail::isDirectory(p)) current = p;
        }
        re2::StringPiece in(line);
        std::string word;
        while (RE2::FindAndConsume(&in, rt_re, &word)) {
          std::string p = fxLauncherLiteral(dir, current, word);
          if (!p.empty() && detail::isRegularFile(p)) {
            addOnce(d.runtimes, platform::PathFromUTF8(p).parent_path().string());
          }
        }
        in = re2::StringPiece(line);
        while (RE2::FindAndConsume(&in, exec_re, &word)) {
          std::string p = fxLauncherLiteral(dir, current, word);
          if (!p.empty() && detail::isRegularFile(p) && fxImportInside(root, current) &&
              fxImportInside(current, p)) {
            fxDiscoveredConfig c{current, p};
            if (std::find(d.configs.begin(), d.configs.end(), c) == d.configs.end()) {
              d.configs.push_back(c);
            }
          }
        }
      }
    }
  }
  return d;
}

FXImportResult InspectFXImport(const std::string& game, const std::string& folder,
                               const std::string& runtime_folder) {
  FXImportResult r;
  auto fail = [&](std::string msg) {
    r.Error = std::move(msg);
    r.OK = false;
    return r;
  };
  if (!IsFXServerGame(game)) return fail("Import is only available for FiveM and RedM.");
  bool redm = games::CfxOf(game, games::Match::kAnyCaseTrimmed) == games::CfxGame::kRedM;
  std::string chosen(base::TrimSpace(folder));
  if (chosen.empty() || !fxImportSafe(chosen) || !fxImportSafe(runtime_folder)) {
    return fail("Choose a valid existing server folder.");
  }
  r.RootPath = cleanAbs(chosen);
  if (r.RootPath.empty() || !detail::isDirectory(r.RootPath))
    return fail("Server folder not found.");
  std::string runtime(base::TrimSpace(runtime_folder));
  if (auto rec = ReadFXImport(r.RootPath)) {
    r.DataPath = rec->DataPath;
    r.CfgPath = rec->CfgPath;
    r.TxDataPath = rec->TxDataPath;
    r.Profile = rec->Profile;
    if (runtime.empty()) runtime = rec->ArtifactPath;
  }
  FXDiscovery disc = discoverFXImport(r.RootPath);

  fs::path root = platform::PathFromUTF8(r.RootPath);
  std::string tx = (root / "txData").string();
  if (!detail::isDirectory(tx)) {
    for (const auto& f : disc.folders) {
      if (base::EqualFold(platform::PathFromUTF8(f).filename().string(), "txData")) {
        tx = f;
        break;
      }
    }
  }
  if (base::EqualFold(root.filename().string(), "txData")) tx = r.RootPath;
  if (base::EqualFold(root.parent_path().filename().string(), "txData")) {
    tx = root.parent_path().string();
  }
  bool own_cfg = fileAt(root / "server.cfg");

  if (r.CfgPath.empty()) {
    struct Prof {
      std::string data, cfg, name;
    };
    std::vector<Prof> cands;
    for (const auto& sub : fxSubfolders(tx)) {
      auto text = detail::readFileUpTo((sub / "config.json").string(), kMaxRecord);
      if (!text) continue;
      auto j = base::ParseJsonBounded(*text).value_or(base::Json());
      bool shape = j.is_object() &&
                   (!j.contains("fxRunner") || j["fxRunner"].is_object());
      std::string sdp, cfg = "server.cfg";
      if (shape && j.contains("fxRunner")) {
        auto& fr = j["fxRunner"];
        if (fr.contains("serverDataPath") && !fr["serverDataPath"].is_null()) {
          if (!fr["serverDataPath"].is_string())
            shape = false;
          else
            sdp = fr["serverDataPath"].get<std::string>();
        }
        if (fr.contains("cfgPath") && !fr["cfgPath"].is_null()) {
          if (!fr["cfgPath"].is_string())
            shape = false;
          else if (!fr["cfgPath"].get<std::string>().empty())
            cfg = fr["cfgPath"].get<std::string>();
        }
      }
      if (!shape) {
        if (!own_cfg) return fail("A txAdmin profile configuration is invalid.");
        continue;
      }
      if (sdp.empty()) continue;
      if (!platform::PathFromUTF8(sdp).is_absolute() || !fxImportSafe(sdp)) {
        return fail("txAdmin serverDataPath must be a safe absolute path.");
      }
      std::string data = cleanAbs(sdp);
      if (own_cfg && data != r.RootPath) continue;
      std::string cfg_path = fxImportAbs(data, cfg);
      if (!fxImportSafe(cfg_path) || !fxImportInside(data, cfg_path) || !fileAt(cfg_path)) {
        return fail("The txAdmin profile config is missing or outside its server-data folder.");
      }
      std::string name = sub.filename().string();
      if (!RE2::FullMatch(name, profileName()))
        return fail("The txAdmin profile name is unsupported.");
      cands.push_back({data, cfg_path, name});
    }
    if (cands.size() > 1) {
      auto def = std::find_if(cands.begin(), cands.end(),
                              [](const Prof& p) { return p.name == "default"; });
      if (def != cands.end()) cands = {*def};
    }
    if (cands.size() > 1) {
      return fail(
          "Multiple txAdmin profiles were found. Select the server-data or .base folder to "
          "import.");
    }
    if (cands.size() == 1) {
      r.DataPath = cands[0].data;
      r.CfgPath = cands[0].cfg;
      r.TxDataPath = tx;
      r.Profile = cands[0].name;
    }
  }

  if (r.CfgPath.empty()) {
    std::vector<fxDiscoveredConfig> cands;
    for (const auto& d : {root, root / "server-data"}) {
      if (fileAt(d / "server.cfg")) cands.push_back({d.string(), (d / "server.cfg").string()});
    }
    if (cands.empty()) {
      for (const auto& sub : fxSubfolders(tx)) {
        if (fileAt(sub / "server.cfg"))
          cands.push_back({sub.string(), (sub / "server.cfg").string()});
      }
    }
    if (cands.empty()) {
      if (disc.configs.size() == 1) {
        cands.push_back(disc.configs[0]);
      } else {
        for (const auto& f : disc.folders) {
          fs::path cfg = platform::PathFromUTF8(f) / "server.cfg";
          if (fileAt(cfg)) cands.push_back({f, cfg.string()});
        }
      }
    }
    if (cands.size() > 1 && disc.configs.size() == 1) {
      for (const auto& c : cands) {
        if (c.cfg == disc.configs[0].cfg) {
          cands = {disc.configs[0]};
          break;
        }
      }
    }
    if (cands.size() > 1) {
      return fail(
          "Multiple server.cfg files were found. Select the server-data or .base folder to "
          "import.");
    }
    if (cands.empty()) {
      return fail(
          "No server.cfg was found. Select the server-data, .base, or configured txData folder.");
    }
    r.DataPath = cands[0].data;
    r.CfgPath = cands[0].cfg;
  }

  if (!fxImportSafe(r.DataPath) || !fxImportSafe(r.CfgPath) || !fxImportSafe(r.TxDataPath) ||
      !fxImportSafe(r.Profile)) {
    return fail("The detected configuration contains unsupported path characters.");
  }
  if (!fxImportInside(r.RootPath, r.DataPath)) {
    return fail(
        "The configured server data folder is outside the selected folder. Select the server data "
        "folder or a parent containing it.");
  }
  auto cfg_text = detail::readFileUpTo(r.CfgPath, 4'194'304);
  if (!cfg_text) return fail("The server configuration could not be read.");

  bool rdr3 = false;
  for (const auto& raw : base::Split(*cfg_text, '\n')) {
    std::string line(base::TrimSpace(raw));
    if (line.starts_with("#") || line.starts_with("//")) continue;
    std::vector<std::string> words;
    for (const auto& w : base::Split(line, ' ')) {
      for (const auto& w2 : base::Split(w, '\t')) {
        std::string t(base::TrimSpace(w2));
        if (!t.empty()) words.push_back(t);
      }
    }
    auto unquote = [](std::string s) {
      while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.erase(0, 1);
      while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.pop_back();
      return s;
    };
    if (words.size() >= 3 &&
        (base::EqualFold(words[0], "set") || base::EqualFold(words[0], "sets") ||
         base::EqualFold(words[0], "setr")) &&
        base::EqualFold(words[1], "gamename")) {
      rdr3 = base::EqualFold(unquote(words[2]), "rdr3");
    }
    if (words.size() >= 2 && (words[0] == "endpoint_add_tcp" || words[0] == "endpoint_add_udp")) {
      std::string addr = unquote(words[1]);
      auto colon = addr.rfind(':');
      auto n = base::ParseInt(colon == std::string::npos ? addr : addr.substr(colon + 1));
      if (n && *n >= 1 && *n <= 65535) r.Port = static_cast<int>(*n);
    }
  }
  if (rdr3 && !redm) return fail("This configuration belongs to RedM. Select RedM to import it.");
  if (!rdr3 && redm)
    return fail("RedM requires 'set gamename rdr3' in the existing configuration.");

  std::vector<std::string> tries;
  if (!runtime.empty()) {
    std::string abs = cleanAbs(runtime);
    tries = {abs, (platform::PathFromUTF8(abs) / "server").string()};
  } else {
    fs::path txp = platform::PathFromUTF8(tx).parent_path();
    tries = {(root / "server").string(), r.RootPath, (txp / "server").string(), txp.string()};
    if (r.DataPath == r.RootPath) {
      tries.push_back((root.parent_path() / "server").string());
      tries.push_back(root.parent_path().string());
    }
  }
  for (const auto& t : tries) {
    if (!fxImportSafe(t)) {
      return fail("The FXServer runtime path must be plain ASCII without shell characters.");
    }
    if (redm && hasRuntime(t, false)) {
      r.ArtifactPath = t;
      break;
    }
    if (hasRuntime(t, true)) {
      r.ArtifactPath = t;
      r.Enhanced = true;
      break;
    }
    if (hasRuntime(t, false)) {
      r.ArtifactPath = t;
      break;
    }
  }
  if (r.ArtifactPath.empty()) {
    FXDiscovery rt_disc = runtime.empty() ? disc : discoverFXImport(cleanAbs(runtime));
    bool fivem = games::CfxOf(base::TrimSpace(game)) == games::CfxGame::kFiveM;
    auto usable = [&](const std::string& f) {
      return fxImportSafe(f) && (hasRuntime(f, false) || (fivem && hasRuntime(f, true)));
    };
    std::vector<std::string> found;
    for (const auto& f : rt_disc.runtimes) {
      if (usable(f)) addOnce(found, f);
    }
    if (found.empty()) {
      for (const auto& f : rt_disc.folders) {
        if (usable(f)) addOnce(found, f);
      }
    }
    if (found.size() > 1) {
      r.NeedsRuntime = true;
      return fail("Multiple FXServer runtimes were found. Select the runtime folder to use.");
    }
    if (found.size() == 1) {
      r.ArtifactPath = found[0];
      r.Enhanced = fivem && hasRuntime(found[0], true);
    }
  }
  r.NeedsRuntime = r.ArtifactPath.empty();
  if (redm && r.Enhanced) {
    r.NeedsRuntime = true;
    return fail(fmt::format(
        "RedM requires the Legacy FXServer runtime. Select a folder containing {}.",
        games::ProgramOf("redm").windows));
  }
  r.OK = !r.NeedsRuntime;
  r.Summary = "Existing server.cfg and resources will be preserved.";
  if (r.NeedsRuntime) {
    r.Summary = "Server data found. Select the folder containing the FXServer runtime to continue.";
    r.Error = fmt::format(
        "FXServer runtime not found. Select the folder containing {}, {}, or {}.",
        games::ProgramOf("fivem").windows, games::ProgramOf("fivem", true).windows,
        games::ProgramOf("fivem").linux);
  }
  return r;
}

Status PrepareFXImport(const FXImportResult& r) {
  if (!r.OK || r.NeedsRuntime) return Fail("select a valid FXServer runtime before importing");
  for (const auto* p :
       {&r.RootPath, &r.DataPath, &r.CfgPath, &r.ArtifactPath, &r.TxDataPath, &r.Profile}) {
    if (!fxImportSafe(*p)) return Fail("unsupported path characters");
  }
  if (!fxImportInside(r.RootPath, r.DataPath) || !fxImportInside(r.DataPath, r.CfgPath) ||
      !detail::isRegularFile(r.CfgPath)) {
    return Fail("server config must remain inside its data folder");
  }
  if (!r.Profile.empty() && !RE2::FullMatch(r.Profile, profileName())) {
    return Fail("unsupported txAdmin profile name");
  }
  fs::path rel = platform::PathFromUTF8(r.CfgPath).lexically_relative(r.DataPath);
  if (rel.empty()) return Fail("relative path of " + r.CfgPath + " from " + r.DataPath);
  std::string launcher = FXRuntimeLauncher(r.ArtifactPath, r.Enhanced);
  if (launcher.empty()) return Fail("FXServer runtime not found");
  auto quote = [](const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
      out += c;
      if (c == '%') out += '%';
    }
    return out + "\"";
  };
  // Both kinds of start script, as installs write them; each is left alone when it exists.
  std::string bat = "@echo off\r\nsetlocal DisableDelayedExpansion\r\ncd /d " + quote(r.DataPath) +
                    "\r\n" + quote(launcher) + " +exec " + quote(rel.string()) + "\r\n";
  std::string sh = "#!/bin/bash\ncd " + shellQuote(r.DataPath) + " || exit 1\nexec " +
                   shellQuote(launcher) + " +exec " + shellQuote(rel.string()) + "\n";
  for (const auto& [name, text] : {std::pair{"start.bat", &bat}, std::pair{"start.sh", &sh}}) {
    fs::path script = platform::PathFromUTF8(r.RootPath) / name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(script, ec))) continue;
    // Written beneath the imported folder, never through a link put there meanwhile.
    if (auto st = platform::ReplaceInFolder(r.RootPath, name, *text, platform::kExecutableMode,
                                            platform::ModeRule::kExactly);
        !st) {
      return st;
    }
  }
  return platform::ReplaceInFolder(r.RootPath, kFXImportFile, r.ToJson().dump(2), platform::kPrivateFileMode,
                                   platform::ModeRule::kExactly);
}

}  // namespace kv::local
