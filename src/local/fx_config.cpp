// The tunnel block of an FX server's live server.cfg, the rules that find that file and the
// txAdmin profile, and txAdmin launches.
#include <re2/re2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/ip_address.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "local/file_locks.h"
#include "local/fileutil.h"
#include "local/fx.h"
#include "platform/file_modes.h"
#include "platform/folder_file.h"
#include "platform/paths.h"
#include "platform/script.h"

namespace kv::local {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartMarker =
    "# kestrova: farwire tunnel (auto generated, do not edit)";
constexpr std::string_view kEndMarker = "# kestrova: end farwire tunnel";
constexpr std::string_view kReenablePrefix = "# kestrova: disabled for farwire tunnel | ";
// A server.cfg is a few kilobytes; anything far larger is not one.
constexpr std::size_t kFXMaxCfgBytes = 4 << 20;

bool isIP(const std::string& host) { return base::IPAddress::Parse(host).has_value(); }

std::string_view trimTabsSpaces(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

bool IsFXServerGame(std::string_view slug) {
  return games::IsCfx(slug, games::Match::kAnyCaseTrimmed);
}

FXTunnelEndpoint FXParseTunnelAddress(std::string_view address) {
  std::string s(base::TrimSpace(address));
  if (s.empty()) return {};
  if (auto p = s.find("://"); p != std::string::npos) s.erase(0, p + 3);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (auto p = s.find('/'); p != std::string::npos) s.erase(p);
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return {};
  std::string port_text = s.substr(colon + 1);
  for (char c : port_text) {
    if (c < '0' || c > '9') return {};
  }
  auto port = base::ParseInt(port_text);
  if (!port || *port < 1 || *port > 65535) return {};
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  static const RE2 dns(R"(^[A-Za-z0-9][A-Za-z0-9-]*(?:\.[A-Za-z0-9][A-Za-z0-9-]*)*\.?$)");
  if (!isIP(host) && !RE2::FullMatch(host, dns)) return {};
  return {host, static_cast<int>(*port), true};
}

std::string fxProxyBlock(std::string_view address) {
  auto ep = FXParseTunnelAddress(address);
  if (!ep.ok) return "";
  std::string endpoint = ep.host.find(':') != std::string::npos
                             ? "[" + ep.host + "]:" + std::to_string(ep.port)
                             : ep.host + ":" + std::to_string(ep.port);
  std::vector<std::string> lines = {std::string(kStartMarker),
                                    "# Advertise the game endpoint through the tunnel.",
                                    "set sv_forceIndirectListing true"};
  if (!isIP(ep.host)) lines.push_back("set sv_listingHostOverride \"" + ep.host + "\"");
  lines.push_back("set sv_endpoints \"" + endpoint + "\"");
  lines.push_back("set sv_proxyIPRanges \"127.0.0.1/32\"");
  lines.push_back(std::string(kEndMarker));
  return base::Join(lines, "\n");
}

bool fxWriteManagedBlock(FileLocks& locks, const std::string& folder, const std::string& cfg_path,
                         const std::string& block) {
  // Only a regular file inside the server folder: a linked server.cfg (or config folder) may
  // lead to a file that is not this server's, so it is neither read nor rewritten.
  // Rewrites of one server.cfg (a start and the web panel, say) never overlap.
  auto lock = locks.For(cfg_path);
  std::lock_guard lk(*lock);
  auto read = platform::ReadInFolder(folder, cfg_path, kFXMaxCfgBytes);
  if (!read) return false;
  const std::string& old = *read;
  std::string eol = old.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  auto lines = base::Split(detail::normalizeNewlines(old), '\n');
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]).starts_with(kStartMarker)) {
      size_t end = i + 1;
      while (end < lines.size() && !base::TrimSpace(lines[end]).starts_with(kEndMarker)) ++end;
      // A start marker without its end marker drops only itself: the user's lines after it stay.
      if (end < lines.size()) i = end;
      continue;
    }
    std::string_view rest = trimTabsSpaces(lines[i]);
    if (rest.starts_with(kReenablePrefix)) {
      kept.emplace_back(trimTabsSpaces(rest.substr(kReenablePrefix.size())));
      continue;
    }
    kept.push_back(lines[i]);
  }
  while (!kept.empty() && base::TrimSpace(kept.back()).empty()) kept.pop_back();
  std::string text = base::Join(kept, eol);
  if (!block.empty()) {
    std::string b = detail::normalizeNewlines(block);
    text += eol + eol + base::Join(base::Split(b, '\n'), eol) + eol;
  } else {
    text += eol;
  }
  if (text == old) return false;
  return platform::ReplaceInFolder(folder, cfg_path, text, platform::kSharedFileMode).has_value();
}

std::string fxFindTxAdminProfile(const std::string& folder) {
  if (auto rec = ReadFXImport(folder)) return rec->DataPath;
  fs::path tx = platform::PathFromUTF8(folder) / "txData";
  std::error_code ec;
  fs::directory_iterator it(tx, ec);
  if (ec) return "";
  struct Cand {
    std::string path;
    bool has_cfg;
    fs::file_time_type mtime;
  };
  std::vector<Cand> cands;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
    std::string p = it->path().string();
    bool has_cfg = detail::isRegularFile((it->path() / "server.cfg").string()) ||
                   (fs::exists(it->path() / "server.cfg", e2) &&
                    !fs::is_directory(it->path() / "server.cfg", e2));
    bool base_dir = base::ToLower(it->path().filename().string()).ends_with(".base");
    if (!has_cfg && !base_dir) continue;
    auto mt = fs::last_write_time(it->path(), e2);
    if (e2) mt = fs::file_time_type::min();
    cands.push_back({p, has_cfg, mt});
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Cand& a, const Cand& b) { return a.mtime > b.mtime; });
  for (const auto& c : cands) {
    if (c.has_cfg) return c.path;
  }
  return cands.empty() ? "" : cands.front().path;
}

bool TxAdminEnabled(const session::Store& store, std::int64_t server_id) {
  if (server_id <= 0) return false;
  return store.GetPref("txadmin_enabled_" + std::to_string(server_id), "false").value_or("false") ==
         "true";
}

Status SetTxAdminEnabled(const session::Store& store, std::int64_t server_id, bool enabled) {
  return store.SetPrefs(
      {{"txadmin_enabled_" + std::to_string(server_id), enabled ? "true" : "false"}});
}

std::string FXResolveLiveServerCfg(const session::Store& store, std::int64_t server_id,
                                   const std::string& folder) {
  if (auto rec = ReadFXImport(folder)) return rec->CfgPath;
  if (base::TrimSpace(folder).empty()) return "";
  auto fileAt = [&](const fs::path& p) {
    auto info = platform::StatInFolder(folder, p.string());
    return info && info->type == platform::FileType::kFile;
  };
  if (TxAdminEnabled(store, server_id)) {
    std::string prof = fxFindTxAdminProfile(folder);
    if (!prof.empty() && fileAt(platform::PathFromUTF8(prof) / "server.cfg")) {
      return (platform::PathFromUTF8(prof) / "server.cfg").string();
    }
  }
  fs::path def = platform::PathFromUTF8(folder) / "server-data" / "server.cfg";
  if (fileAt(def)) return def.string();
  return "";
}

bool SyncFXProxyConfig(FileLocks& locks, const session::Store& store, std::int64_t server_id,
                       const std::string& folder, const std::string& game_slug,
                       const std::string& address) {
  if (!IsFXServerGame(game_slug)) return false;
  std::string cfg = FXResolveLiveServerCfg(store, server_id, folder);
  if (cfg.empty()) return false;
  if (base::TrimSpace(address).empty()) return fxWriteManagedBlock(locks, folder, cfg, "");
  std::string block = fxProxyBlock(address);
  if (block.empty()) return false;
  return fxWriteManagedBlock(locks, folder, cfg, block);
}

// --- txAdmin ---

std::string FXServerLauncher(const std::string& folder) {
  if (auto rec = ReadFXImport(folder)) return FXRuntimeLauncher(rec->ArtifactPath, rec->Enhanced);
  std::string dir = (platform::PathFromUTF8(folder) / "server").string();
  std::string enhanced = FXRuntimeLauncher(dir, true), legacy = FXRuntimeLauncher(dir, false);
  // The Linux build's script where this system runs shell scripts, as FXRuntimeLauncher does.
  const std::string linux_script = "/" + std::string(games::ProgramOf("fivem").linux);
  if (platform::NativeScriptKind() == platform::ScriptKind::Shell) {
    for (const auto* l : {&enhanced, &legacy}) {
      if (l->ends_with(linux_script)) return *l;
    }
  }
  return enhanced.empty() ? legacy : enhanced;
}

std::string FXTxAdminDataPath(const std::string& folder) {
  if (auto rec = ReadFXImport(folder); rec && !rec->TxDataPath.empty()) return rec->TxDataPath;
  return (platform::PathFromUTF8(folder) / "txData").string();
}

FXTxAdminCommand txAdminCommandFor(const std::string& folder) {
  std::error_code ec;
  auto abs = fs::absolute(platform::PathFromUTF8(folder), ec);
  if (ec) return {};
  std::string root = abs.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string exe = FXServerLauncher(root);
  if (exe.empty()) return {};
  FXTxAdminCommand out;
  if (exe.ends_with("/" + std::string(games::ProgramOf("fivem").linux))) {
    auto cmd = platform::ScriptCommand(exe, root);
    if (!cmd) return {};
    out.command = std::move(*cmd);
    out.process_name = platform::ScriptProcessName();
  } else {
    out.command.program = exe;
    out.command.dir = root;
    out.process_name = platform::PathFromUTF8(exe).filename().string();
  }
  if (auto rec = ReadFXImport(root); rec && !rec->Profile.empty()) {
    for (const char* a : {"+set", "serverProfile"}) out.command.args.push_back(a);
    out.command.args.push_back(rec->Profile);
  }
  auto env = platform::CurrentEnvironment();
  env.push_back("TXHOST_DATA_PATH=" + FXTxAdminDataPath(root));
  out.command.env = std::move(env);
  out.ok = true;
  return out;
}

std::string txAdminHint(const std::string& folder) {
  std::string prof = fxFindTxAdminProfile(folder);
  if (!prof.empty()) {
    return "[txAdmin] Starting in txAdmin mode (data: " + std::string(base::TrimSpace(prof)) + ").";
  }
  return "[txAdmin] Starting in txAdmin mode. Finish setup in the browser (default "
         "http://localhost:40120).";
}

bool isFatalLicenseOutputFor(std::string_view slug, std::string_view line) {
  if (!IsFXServerGame(slug)) return false;
  static const RE2 colour(R"(\x1b\[[0-9;]*m)");
  std::string clean(line);
  RE2::GlobalReplace(&clean, colour, "");
  return clean.find(
             "Error: Could not authenticate server license key. Invalid key format specified.") !=
         std::string::npos;
}

}  // namespace kv::local
