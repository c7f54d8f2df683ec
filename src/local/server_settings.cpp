#include "local/server_settings.h"

#include <re2/re2.h>

#include <cstdio>
#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "local/fx.h"
#include "local/gmod.h"
#include "platform/file_modes.h"
#include "platform/folder_file.h"
#include "platform/paths.h"
#include "platform/script.h"

namespace kv::local {

namespace fs = std::filesystem;

namespace {

// Files the port is read from are configuration files and scripts; nothing larger is one.
constexpr std::size_t kMaxPortFileBytes = 4 << 20;
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

std::string join(const std::string& folder, std::initializer_list<std::string_view> parts) {
  fs::path p = platform::PathFromUTF8(folder);
  for (auto part : parts) p /= part;
  return p.string();
}

}  // namespace

std::vector<portCandidate> scriptPortCandidates(const std::string& folder,
                                                const std::string& pattern) {
  return {{join(folder, {"start.bat"}), pattern}, {join(folder, {"start.sh"}), pattern}};
}

int readPort(const std::string& folder, const std::string& file, const std::string& pattern) {
  auto read = platform::ReadInFolder(folder, file, kMaxPortFileBytes);
  if (!read) return 0;
  RE2 re(pattern);
  std::string digits;
  if (!re.ok() || !RE2::PartialMatch(*read, re, &digits)) return 0;
  auto n = base::ParseInt(digits);
  if (!n || *n < 1 || *n > 65535) return 0;
  return static_cast<int>(*n);
}

int ConfiguredServerPort(const session::Store& store, std::int64_t server_id,
                         const std::string& folder, const std::string& game_slug, int fallback) {
  if (base::TrimSpace(folder).empty()) return fallback;
  std::string slug = base::ToLower(base::TrimSpace(game_slug));
  std::vector<portCandidate> cands;
  auto add = [&](std::vector<portCandidate> more) {
    cands.insert(cands.end(), more.begin(), more.end());
  };
  switch (games::PortFileOf(slug)) {
    case games::PortFile::kNone:
      break;
    case games::PortFile::kGmodStart:
      return gmodPort(folder, fallback);
    case games::PortFile::kCfxServerCfg: {
      std::string cfg = FXResolveLiveServerCfg(store, server_id, folder);
      if (cfg.empty()) cfg = join(folder, {"server-data", "server.cfg"});
      cands.push_back(
          {cfg, R"re((?im)^\s*endpoint_add_(?:tcp|udp)\s+["']?(?:[^:"'\s]+:)?(\d{1,5}))re"});
      break;
    }
    case games::PortFile::kScriptBind:
      add(scriptPortCandidates(folder, R"((?i)--bind\s+(\d{1,5}))"));
      break;
    case games::PortFile::kPalworldSettings: {
      const std::string pat = R"re((?i)\bPublicPort\s*=\s*["']?(\d{1,5}))re";
      // First the folder of the build this system's start script runs, which is the one it reads.
      const games::ConfigFile& settings = games::ConfigOf(slug);
      bool windows = platform::NativeScriptKind() == platform::ScriptKind::Batch;
      for (bool build : {windows, !windows}) {
        fs::path file = platform::PathFromUTF8(folder);
        for (const auto& step : games::ConfigPath(settings, build)) file /= step;
        cands.push_back({file.string(), pat});
      }
      break;
    }
    case games::PortFile::kTerrariaConfig:
      cands.push_back({join(folder, {"serverconfig.txt"}), R"((?im)^\s*port\s*=\s*(\d{1,5}))"});
      break;
    case games::PortFile::kServerProperties:
      cands.push_back(
          {join(folder, {"server.properties"}), R"((?im)^\s*server-port\s*=\s*(\d{1,5}))"});
      break;
    case games::PortFile::kWebServerScripts:
      add(scriptPortCandidates(folder, R"((?im)(?:0\.0\.0\.0|localhost):(\d{1,5}))"));
      add(scriptPortCandidates(folder, R"re((?im)--port\s+["']?(\d{1,5}))re"));
      add(scriptPortCandidates(folder, R"re((?im)^\s*(?:export\s+|set\s+)?["']?PORT=(\d{1,5}))re"));
      cands.push_back(
          {join(folder, {"server.js"}), R"((?im)\b(?:const|let|var)\s+port\s*=\s*(\d{1,5}))"});
      break;
    case games::PortFile::kServerConfigXml:
      cands.push_back({join(folder, {"server", "serverconfig.xml"}),
                       R"re((?i)name\s*=\s*["']ServerPort["'][^>]*value\s*=\s*["'](\d{1,5}))re"});
      break;
    case games::PortFile::kZomboidIni:
      cands.push_back({join(folder, {"data", "Server", "kestrova.ini"}),
                       R"((?im)^\s*DefaultPort\s*=\s*(\d{1,5}))"});
      break;
  }
  for (const auto& c : cands) {
    if (int port = readPort(folder, c.file, c.pattern); port > 0) return port;
  }
  return fallback;
}

ServerConfig LoadServerConfig(const std::string& folder) {
  ServerConfig cfg;
  if (base::TrimSpace(folder).empty()) return cfg;
  auto read = platform::ReadInFolder(folder, kServerConfigFile, kMaxSettingsBytes);
  if (!read) return cfg;
  // Anyone with file access writes this file: parsed within a request body's bounds.
  auto j = base::ParseJsonBounded(*read).value_or(base::Json());
  if (!j.is_object()) return cfg;
  if (auto it = j.find("cpu_cores"); it != j.end() && it->is_number_integer()) {
    cfg.CPUCores = it->get<int>();
  }
  if (auto it = j.find("nethernet_single_public_port"); it != j.end() && it->is_boolean()) {
    cfg.NetherNetSinglePort = it->get<bool>();
  }
  if (auto it = j.find("server_id"); it != j.end() && it->is_number_integer()) {
    cfg.ServerID = it->get<std::int64_t>();
  }
  return cfg;
}

Status SaveServerConfig(const std::string& folder, const ServerConfig& cfg) {
  std::string path = join(folder, {kServerConfigFile});
  base::Json j = base::Json::object();
  if (auto read = platform::ReadInFolder(folder, kServerConfigFile, kMaxSettingsBytes)) {
    auto parsed = base::ParseJsonBounded(*read);
    if (!parsed) return Fail("parse " + path + ": invalid JSON");
    j = std::move(*parsed);
    if (!j.is_object()) return Fail("parse " + path + ": not a JSON object");
  } else if (!Is(read.error(), ErrNotFound)) {
    return Fail(read.error());
  }
  if (cfg.CPUCores != 0) {
    j["cpu_cores"] = cfg.CPUCores;
  } else {
    j.erase("cpu_cores");
  }
  if (cfg.NetherNetSinglePort) j["nethernet_single_public_port"] = *cfg.NetherNetSinglePort;
  if (cfg.ServerID > 0) j["server_id"] = cfg.ServerID;
  return platform::ReplaceInFolder(folder, kServerConfigFile, j.dump(2), platform::kSharedFileMode);
}

Status SetBedrockSinglePortEnabled(const std::string& folder, bool enabled) {
  ServerConfig cfg = LoadServerConfig(folder);
  cfg.NetherNetSinglePort = enabled;
  return SaveServerConfig(folder, cfg);
}

Status RecordServerFolder(const std::string& folder, std::int64_t server_id) {
  ServerConfig cfg = LoadServerConfig(folder);
  cfg.ServerID = server_id;
  return SaveServerConfig(folder, cfg);
}

void ObserveBedrockVersion(const std::string& folder, const std::string& line) {
  static const RE2 re(R"((?:^|\]\s*)Version:\s*(\d+\.\d+\.\d+(?:\.\d+)?)\s*$)");
  std::string version;
  if (!RE2::PartialMatch(line, re, &version)) return;
  (void)platform::ReplaceInFolder(folder, kBedrockVersionFile, version, platform::kSharedFileMode);
}

}  // namespace kv::local
