#include "install/addons.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "archive/archive.h"
#include "base/strings.h"
#include "install/detail/addons.h"
#include "platform/paths.h"

namespace kv::install {
namespace fs = std::filesystem;

namespace {

// Metadata text is bytes of any encoding; matching byte-wise keeps every byte of a value.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

std::string normType(std::string_view type) { return base::ToLower(base::TrimSpace(type)); }

bool isJar(const fs::directory_entry& e) {
  std::error_code ec;
  if (e.is_directory(ec)) return false;
  const std::string name = e.path().filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && base::ToLower(std::string_view(name).substr(dot)) == ".jar";
}

// The jar entries of the add-on folder in listing order; none when it is missing or unreadable.
std::vector<fs::directory_entry> listJars(const std::string& dir) {
  std::vector<fs::directory_entry> out;
  if (dir.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (isJar(*it)) out.push_back(*it);
  }
  return out;
}

// Candidate metadata entries, the first present one wins.
constexpr std::array<std::string_view, 5> kMetadataEntries = {
    "META-INF/mods.toml", "META-INF/neoforge.mods.toml", "fabric.mod.json", "plugin.yml",
    "paper-plugin.yml"};

// Ends a walk of the jar once what it was after is in hand.
constexpr ErrorKind kStopWalk{"stop walk"};

detail::JarMetadata parseEntry(std::size_t candidate, std::string_view text) {
  switch (candidate) {
    case 0:
    case 1:
      return detail::parseModsToml(text);
    case 2:
      return detail::parseFabricJSON(text);
    default:
      return detail::parsePluginYml(text);
  }
}

}  // namespace

namespace detail {

std::string addonDir(const std::string& server_folder, std::string_view server_type) {
  if (base::TrimSpace(server_folder).empty()) return "";
  fs::path dir = platform::PathFromUTF8(server_folder) / AddonFolderFor(server_type);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return "";
  return dir.string();
}

JarMetadata readJarMetadata(const std::string& jar_path) {
  const std::size_t n = kMetadataEntries.size();
  std::array<std::optional<std::string>, kMetadataEntries.size()> content;
  // Settled: read, unreadable, or known to be absent.
  std::array<bool, kMetadataEntries.size()> settled{};
  auto best_settled = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      if (!settled[i]) return false;
      if (content[i]) return true;
    }
    return true;
  };
  // One walk reads the first entry of every candidate name, but a walk ends early when an
  // entry is cut at the cap or fails to read (the archive can't go on past either); a new walk
  // then skips what is settled. Each walk settles at least one more candidate.
  for (std::size_t walk = 0; walk <= n && !best_settled(); ++walk) {
    std::array<bool, kMetadataEntries.size()> seen{};
    bool ended_in_entry = false;
    Status st = archive::ForEach(
        jar_path, archive::Format::kZip,
        [&](const archive::Entry& e, const archive::ReadContent& read) -> Status {
          if (e.type != archive::EntryType::kFile) return Ok();
          const auto it = std::find(kMetadataEntries.begin(), kMetadataEntries.end(), e.name);
          if (it == kMetadataEntries.end()) return Ok();
          const auto i = static_cast<std::size_t>(it - kMetadataEntries.begin());
          if (seen[i]) return Ok();
          seen[i] = true;
          if (settled[i]) return Ok();
          settled[i] = true;
          std::string text;
          bool cut = false;
          Status rs = read([&](std::string_view piece) -> Status {
            const std::size_t room = kMaxJarMetadataBytes - text.size();
            text.append(piece.substr(0, room));
            if (piece.size() > room) {
              cut = true;
              return Fail(Error(kStopWalk));
            }
            return Ok();
          });
          if (!rs && !cut) {
            ended_in_entry = true;  // unreadable: counts as absent
            return rs;
          }
          content[i] = std::move(text);
          if (cut || i == 0) {
            ended_in_entry = true;
            return Fail(Error(kStopWalk));
          }
          return Ok();
        });
    if (st || !ended_in_entry) {
      // The walk saw every entry (or the archive can't be read at all): unseen names are absent.
      settled.fill(true);
      break;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (content[i]) return parseEntry(i, *content[i]);
  }
  return {};
}

std::string tomlValue(std::string_view text, std::string_view key) {
  const RE2 re("(?im)^\\s*" + RE2::QuoteMeta(key) + "\\s*=\\s*['\"]([^'\"]*)['\"]", byteOptions());
  std::string value;
  if (!re.ok() || !RE2::PartialMatch(text, re, &value)) return "";
  return value;
}

JarMetadata parseModsToml(std::string_view text) {
  constexpr std::string_view kMods = "[[mods]]";
  if (auto start = text.find(kMods); start != std::string_view::npos) {
    text = text.substr(start + kMods.size());
    if (auto end = text.find(kMods); end != std::string_view::npos) text = text.substr(0, end);
  }
  JarMetadata m{.name = tomlValue(text, "displayName"),
                .version = tomlValue(text, "version"),
                .id = tomlValue(text, "modId")};
  // A version left as a build template (${...}) says nothing.
  if (m.version.find("${") != std::string::npos) m.version.clear();
  return m;
}

JarMetadata parseFabricJSON(std::string_view text) {
  auto value = [&](std::string_view key) {
    const RE2 re("\"" + RE2::QuoteMeta(key) + "\"\\s*:\\s*\"([^\"]*)\"", byteOptions());
    std::string v;
    if (!RE2::PartialMatch(text, re, &v)) return std::string();
    return v;
  };
  return {.name = value("name"), .version = value("version"), .id = value("id")};
}

JarMetadata parsePluginYml(std::string_view text) {
  auto value = [&](std::string_view key) {
    const RE2 re("(?im)^\\s*" + RE2::QuoteMeta(key) + "\\s*:\\s*['\"]?([^'\"\\r\\n#]*)",
                 byteOptions());
    std::string v;
    if (!RE2::PartialMatch(text, re, &v)) return std::string();
    return std::string(base::TrimSpace(v));
  };
  JarMetadata m{.name = value("name"), .version = value("version")};
  m.id = m.name;
  return m;
}

std::string prettyFromFileName(std::string_view file_name) {
  std::string base(file_name.substr(0, std::min(file_name.rfind('.'), file_name.size())));
  static const RE2 kBeforeVersion("^(.*?)[-_+]\\d", byteOptions());
  std::string head;
  if (RE2::PartialMatch(base, kBeforeVersion, &head) && !head.empty()) base = head;
  std::replace(base.begin(), base.end(), '_', ' ');
  std::replace(base.begin(), base.end(), '-', ' ');
  return std::string(base::TrimSpace(base));
}

}  // namespace detail

base::Json ToJson(const ModEntry& e) {
  return {{"fileName", e.file_name},
          {"name", e.name},
          {"version", e.version},
          {"modId", e.mod_id},
          {"size", e.size}};
}

base::Json ToJson(const std::vector<ModEntry>& entries) {
  base::Json out = base::Json::array();
  for (const auto& e : entries) out.push_back(ToJson(e));
  return out;
}

std::string AddonFolderFor(std::string_view server_type) {
  const std::string t = normType(server_type);
  if (t == "paper" || t == "papermc" || t == "spigot" || t == "bukkit" || t == "purpur") {
    return "plugins";
  }
  return "mods";
}

bool SupportsAddons(std::string_view server_type) {
  static constexpr std::array<std::string_view, 8> kTypes = {
      "forge", "neoforge", "fabric", "paper", "papermc", "purpur", "spigot", "bukkit"};
  const std::string t = normType(server_type);
  return std::find(kTypes.begin(), kTypes.end(), t) != kTypes.end();
}

int CountAddons(const std::string& server_folder, std::string_view server_type) {
  return static_cast<int>(listJars(detail::addonDir(server_folder, server_type)).size());
}

std::vector<ModEntry> ScanAddons(const std::string& server_folder, std::string_view server_type) {
  std::vector<ModEntry> out;
  for (const auto& jar : listJars(detail::addonDir(server_folder, server_type))) {
    ModEntry e;
    e.file_name = jar.path().filename().string();
    std::error_code ec;
    const auto size = jar.file_size(ec);
    e.size = ec ? 0 : static_cast<std::int64_t>(size);
    // Only a regular file is opened: a pipe or device named like a jar would never end the read.
    detail::JarMetadata m;
    if (jar.is_regular_file(ec)) m = detail::readJarMetadata(jar.path().string());
    e.name = base::TrimSpace(m.name).empty() ? detail::prettyFromFileName(e.file_name) : m.name;
    e.version = std::move(m.version);
    e.mod_id = std::move(m.id);
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const ModEntry& a, const ModEntry& b) {
    return base::ToLower(a.name) < base::ToLower(b.name);
  });
  return out;
}

}  // namespace kv::install
