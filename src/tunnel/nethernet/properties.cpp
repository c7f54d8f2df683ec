// Reading a Bedrock server's settings and the checks on its folder before the single-port mode.
#include "tunnel/nethernet/properties.h"

#include <re2/re2.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "base/ip_address.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/netif.h"
#include "platform/paths.h"
#include "tunnel/nethernet/properties_lines.h"

namespace kv::tunnel::nethernet {

namespace {

// Caps on what is read from a server folder, far above any real file of these kinds.
constexpr std::size_t kMaxPropertiesBytes = 4 << 20;
constexpr std::size_t kMaxHowToBytes = 8 << 20;
constexpr std::size_t kMaxScriptBytes = 1 << 20;

bool blankByte(char c) { return c == ' ' || c == '\t'; }

// The value of the last line (a line starts at the text's start or after an LF) that sets `key`;
// nothing when none does.
std::optional<std::string> propertyValue(std::string_view text, std::string_view key) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::optional<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t i = start;
    while (i < text.size() && blankByte(text[i])) ++i;
    if (text.substr(i).starts_with(key)) {
      std::size_t j = i + key.size();
      while (j < text.size() && blankByte(text[j])) ++j;
      if (j < text.size() && text[j] == '=') {
        std::size_t end = text.find_first_of("\r\n", j + 1);
        if (end == std::string_view::npos) end = text.size();
        out = std::string(base::TrimSpace(text.substr(j + 1, end - j - 1)));
      }
    }
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

// The text as read for settings while an older managed block is present: the saved lines that
// are not server-udp-ports count again.
std::string legacyAdjusted(std::string_view text) {
  std::string out;
  for (std::string_view line : splitLines(text)) {
    auto saved = bedrockSavedUnrelated(line);
    if (saved && saved->second) {
      out += saved->first;
      out += '\n';
    } else {
      out += line;
    }
  }
  return out;
}

std::optional<base::IPAddress> parseHostAddress(std::string_view host) {
  auto ip = base::IPAddress::Parse(host);
  if (!ip) return std::nullopt;
  return ip->Unmapped();
}

bool interfaceAddress(const base::IPAddress& ip) {
  auto list = platform::ListInterfaces();
  if (!list) return false;
  for (const auto& iface : *list) {
    for (const auto& a : iface.addrs) {
      auto mine = parseHostAddress(a.ip);
      if (mine && mine->IsV4() == ip.IsV4() && mine->Bytes() == ip.Bytes()) return true;
    }
  }
  return false;
}

std::string withoutTrailingSeparators(std::string s) {
  while (s.size() > 1 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

}  // namespace

BedrockSettings readBedrockSettings(std::string_view properties, std::string_view how_to) {
  std::string adjusted;
  if (properties.find(kLegacyBegin) != std::string_view::npos) {
    adjusted = legacyAdjusted(properties);
    properties = adjusted;
  }
  BedrockSettings out;
  if (auto transport = propertyValue(properties, "transport")) {
    out.nether_net = *transport == "nethernet";
  } else {
    static const RE2 kDefaultNetherNet(R"re((?i)<b>nethernet</b>\s*\(default\))re");
    out.nether_net = RE2::PartialMatch(how_to, kDefaultNetherNet);
  }
  if (auto port = propertyValue(properties, "server-port")) {
    auto n = base::ParseInt(*port);
    out.server_port = n && *n > 0 && *n <= 0x7fffffff ? static_cast<int>(*n) : 0;
  }
  out.server_ip = propertyValue(properties, "server-ip").value_or("");
  return out;
}

Result<BedrockFolderSettings> bedrockSettingsAt(const std::string& folder) {
  auto read = platform::ReadInFolder(folder, "server.properties", kMaxPropertiesBytes);
  if (!read) return Fail(read.error());
  auto how_to = platform::ReadInFolder(folder, "bedrock_server_how_to.html", kMaxHowToBytes);
  BedrockFolderSettings out;
  out.settings = readBedrockSettings(*read, how_to ? *how_to : std::string());
  out.read_bytes = std::move(*read);
  return out;
}

std::string BedrockTunnelProtocol(const std::string& folder, std::string_view game_slug,
                                  const std::string& fallback) {
  if (!games::IsBedrock(game_slug)) return fallback;
  auto at = bedrockSettingsAt(folder);
  return at && at->settings.nether_net ? "both" : fallback;
}

std::string_view bedrockExecutableName(platform::ScriptKind kind) {
  return games::ProgramOf("minecraft_bedrock")
      .On(kind == platform::ScriptKind::Batch ? games::System::kWindows : games::System::kLinux);
}

bool bedrockNativeLaunch(const std::string& folder, const std::string& script) {
  return bedrockNativeLaunchFor(platform::NativeScriptKind(), folder, script);
}

bool bedrockNativeLaunchFor(platform::ScriptKind kind, const std::string& folder,
                            const std::string& script) {
  namespace fs = std::filesystem;
  if (folder.empty() || script.empty()) return false;
  std::error_code ec;
  fs::path abs_folder = fs::absolute(platform::PathFromUTF8(folder), ec);
  if (ec) return false;
  fs::path abs_script = fs::absolute(platform::PathFromUTF8(script), ec);
  if (ec) return false;
  std::string root = withoutTrailingSeparators(abs_folder.string());
  if (abs_script.parent_path().string() != root) return false;
  auto exe = platform::StatPath(
      (platform::PathFromUTF8(root) / bedrockExecutableName(kind)).string(), true);
  if (!exe || exe->type != platform::FileType::kFile) return false;
  auto text = platform::ReadInFolder(root, abs_script.filename().string(), kMaxScriptBytes);
  if (!text) return false;

  // Only lines that set up the environment may stand beside the one launch of the server.
  // Either system's program: a folder may hold both packages' files.
  static const std::string kProgram = [] {
    const games::Program& p = games::ProgramOf("minecraft_bedrock");
    return "(?:" + RE2::QuoteMeta(p.windows) + "|" + RE2::QuoteMeta(p.linux) + ")";
  }();
  static const RE2 kAllowed(
      R"re((?i)^(?:(?:exec\s+)?(?:\.[\\/])?)re" + kProgram +
      R"re(|@?echo off|pause|set -e|export (?:LD_LIBRARY_PATH|TMPDIR)=.*|if \[ -n "\$SNAP_USER_COMMON" \]; then|mkdir -p "\$SNAP_USER_COMMON/tmp"|fi)$)re");
  static const RE2 kLaunch(R"re((?i)^(?:exec\s+)?(?:\.[\\/])?)re" + kProgram + "$");
  int launches = 0;
  for (const std::string& raw : base::Split(*text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    if (base::StartsWithFold(line, "rem ")) continue;
    if (!RE2::FullMatch(line, kAllowed)) return false;
    if (RE2::FullMatch(line, kLaunch)) ++launches;
  }
  return launches == 1;
}

bool bedrockLocalHost(std::string_view host) {
  if (host.empty() || base::EqualFold(host, "localhost")) return true;
  auto ip = parseHostAddress(host);
  if (!ip) return false;
  if (ip->IsLoopback()) return true;
  return interfaceAddress(*ip);
}

Result<std::array<std::uint8_t, 4>> bedrockTCPBindAddress(const BedrockSettings& settings) {
  if (settings.server_ip.empty()) return std::array<std::uint8_t, 4>{0, 0, 0, 0};
  auto ip = parseHostAddress(settings.server_ip);
  if (!ip || !ip->IsV4()) return Fail(std::string(kErrBindAddress));
  const auto& b = ip->Bytes();
  std::array<std::uint8_t, 4> out{b[12], b[13], b[14], b[15]};
  bool any = out == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  if (!any && !bedrockLocalHost(settings.server_ip)) return Fail(std::string(kErrBindAddress));
  return out;
}

}  // namespace kv::tunnel::nethernet
