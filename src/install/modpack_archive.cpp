#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "install/detail/pack.h"
#include "install/detail/progress.h"
#include "install/detail/tables.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/paths.h"

namespace kv::install::detail {

namespace fs = std::filesystem;

namespace {

// Ends an archive walk early; never leaves this file.
constexpr ErrorKind kArchiveWalkStopped{"walk stopped"};

std::string slashed(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

using detail::report;

}  // namespace

namespace {

bool namesDrive(std::string_view rel) {
  return rel.size() >= 2 && std::isalpha(static_cast<unsigned char>(rel[0])) && rel[1] == ':';
}

}  // namespace

std::optional<std::string> packRelativePath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return std::nullopt;
  if (namesDrive(rel)) return std::nullopt;
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&]() -> bool {
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
    part.clear();
    return true;
  };
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      part.push_back(c);
    }
  }
  // "x/../C:/y" names the drive once cleaned.
  if (!flush() || parts.empty() || namesDrive(parts.front())) return std::nullopt;
  return base::Join(parts, "/");
}

namespace {

// The first entries named like `names` (letter case ignored), read in one walk.
std::vector<std::optional<std::string>> readZipEntries(const PackArchive& zip,
                                                       const std::vector<std::string>& names) {
  std::vector<std::optional<std::string>> out(names.size());
  std::vector<bool> seen(names.size(), false);
  size_t left = names.size();
  auto st =
      archive::ForEach(zip.path, archive::Format::kZip,
                       [&](const archive::Entry& e, const archive::ReadContent& read) -> Status {
                         std::string name = slashed(e.name);
                         for (size_t k = 0; k < names.size(); ++k) {
                           if (seen[k] || !base::EqualFold(name, names[k])) continue;
                           seen[k] = true;
                           --left;
                           std::string data;
                           auto got = read([&](std::string_view piece) -> Status {
                             size_t room = kPackEntryReadLimit - data.size();
                             data.append(piece.substr(0, std::min(room, piece.size())));
                             if (data.size() >= kPackEntryReadLimit)
                               return Fail(Error(kArchiveWalkStopped));
                             return Ok();
                           });
                           if (got || Is(got.error(), kArchiveWalkStopped))
                             out[k] = std::move(data);
                           break;
                         }
                         if (left == 0) return Fail(Error(kArchiveWalkStopped));
                         return Ok();
                       });
  (void)st;  // a broken archive leaves the entries not read as missing
  return out;
}

// Writes one entry beneath `dir`; paths that would leave it are skipped.
Status writeZipEntry(const platform::ConfinedDir& dir, const archive::Entry& entry,
                     const archive::ReadContent& read, std::string_view rel_name) {
  auto rel = packRelativePath(rel_name);
  if (!rel) return Ok();
  auto confined = [](Status st) -> Status {
    if (!st && Is(st.error(), platform::ErrOutsideFolder)) return Ok();
    return st;
  };
  if (rel_name.ends_with('/') || entry.type == archive::EntryType::kDir) {
    return confined(dir.MkdirAll(*rel, platform::kSharedDirMode));
  }
  // A link in a pack is never made: it could point anywhere.
  if (entry.type != archive::EntryType::kFile) return Ok();
  auto slash = rel->rfind('/');
  if (slash != std::string::npos) {
    if (auto st = dir.MkdirAll(rel->substr(0, slash), platform::kSharedDirMode); !st)
      return confined(st);
  }
  auto file = dir.Create(*rel, platform::kSharedFileMode);
  if (!file) return confined(Status(Fail(file.error())));
  auto copied = read([&](std::string_view piece) { return file->WriteAll(piece); });
  auto closed = file->Close();
  if (!copied) return copied;
  return closed;
}

// Walks the archive, handing every entry with its index to `write`.
Status forEachEntry(const PackArchive& zip,
                    const std::function<Status(size_t, const archive::Entry&,
                                               const archive::ReadContent&)>& visit) {
  size_t i = 0;
  return archive::ForEach(zip.path, archive::Format::kZip,
                          [&](const archive::Entry& e, const archive::ReadContent& read) {
                            return visit(i++, e, read);
                          });
}

// side = "CLIENT" in the mod's own tables; dependency tables name other mods' sides.
bool tomlDeclaresClientSide(std::string_view text) {
  static const RE2 header(R"(^\s*\[\[?\s*([^\]]*?)\s*\]\]?)");
  static const RE2 side(R"((?i)^\s*side\s*=\s*"CLIENT")");
  bool in_dependency = false;
  for (const auto& line : base::Split(text, '\n')) {
    std::string table;
    if (RE2::PartialMatch(line, header, &table)) {
      in_dependency = base::StartsWithFold(table, "dependencies");
      continue;
    }
    if (!in_dependency && RE2::PartialMatch(line, side)) return true;
  }
  return false;
}

}  // namespace

kv::Result<PackArchive> openPackArchive(const std::string& path) {
  auto entries = archive::List(path, archive::Format::kZip);
  if (!entries) return Fail(entries.error());
  return PackArchive{path, std::move(*entries)};
}

bool isClientOnlyModId(std::string_view id) { return clientOnlyMods().contains(id); }

bool isClientOnlyJar(const std::string& path) {
  auto zip = openPackArchive(path);
  if (!zip) return false;
  auto found = readZipEntries(
      *zip, {"META-INF/mods.toml", "META-INF/neoforge.mods.toml", "fabric.mod.json"});
  static const RE2 toml_id(R"re((?i)modId\s*=\s*"([^"]+)")re");
  for (size_t k = 0; k < 2; ++k) {
    if (!found[k]) continue;
    if (tomlDeclaresClientSide(*found[k])) return true;
    std::string id;
    if (RE2::PartialMatch(*found[k], toml_id, &id) && isClientOnlyModId(base::ToLower(id))) {
      return true;
    }
  }
  if (found[2]) {
    const std::string& text = *found[2];
    auto json = base::ParseJsonBounded(text);
    if (json && json->is_object()) {
      auto env = json->find("environment");
      if (env != json->end() && env->is_string() &&
          base::EqualFold(env->get<std::string>(), "client")) {
        return true;
      }
      auto id = json->find("id");
      if (id != json->end() && id->is_string() &&
          isClientOnlyModId(base::ToLower(id->get<std::string>()))) {
        return true;
      }
    } else {
      static const RE2 fabric_env(R"re((?i)"environment"\s*:\s*"client")re");
      static const RE2 fabric_id(R"re("id"\s*:\s*"([^"]+)")re");
      if (RE2::PartialMatch(text, fabric_env)) return true;
      std::string id;
      if (RE2::PartialMatch(text, fabric_id, &id) && isClientOnlyModId(base::ToLower(id))) {
        return true;
      }
    }
  }
  std::string name = platform::PathFromUTF8(path).filename().string();
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  name = base::ToLower(name);
  for (std::string_view id : clientOnlyMods()) {
    if (name == id) return true;
    if (name.size() > id.size() && name.starts_with(id) &&
        (name[id.size()] == '-' || name[id.size()] == '_')) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> removeClientOnlyMods(const std::string& dir) {
  std::vector<std::string> moved;
  auto root = platform::ConfinedDir::Open(dir);
  if (!root) return moved;
  auto entries = root->List("mods");
  if (!entries) return moved;
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    if (e.type != platform::FileType::kFile) continue;
    auto dot = e.name.rfind('.');
    if (dot == std::string::npos || !base::EqualFold(e.name.substr(dot), ".jar")) continue;
    if (!isClientOnlyJar((platform::PathFromUTF8(dir) / "mods" / e.name).string())) continue;
    if (!root->MkdirAll("mods/removed_clientside", platform::kSharedDirMode)) continue;
    std::string target = "mods/removed_clientside/" + e.name;
    (void)root->Remove(target);
    if (root->Rename("mods/" + e.name, target)) moved.push_back(e.name);
  }
  return moved;
}

std::string packStripPrefix(const PackArchive& zip) {
  std::string top;
  bool any = false;
  for (const auto& e : zip.entries) {
    if (e.name.empty()) continue;
    std::string name = slashed(e.name);
    auto slash = name.find('/');
    if (slash == std::string::npos || slash == 0) return "";
    std::string_view first(name.data(), slash);
    if (!any) {
      top = std::string(first);
      any = true;
    } else if (!base::EqualFold(first, top)) {
      return "";
    }
  }
  return any ? top + "/" : "";
}

Status extractPackEntries(const PackArchive& zip, const std::string& dir, const Progress& progress,
                          double start, double end) {
  auto root = platform::ConfinedDir::Open(dir);
  if (!root) return Fail(root.error());
  std::string prefix = packStripPrefix(zip);
  size_t n = zip.entries.size();
  auto st = forEachEntry(
      zip, [&](size_t i, const archive::Entry& e, const archive::ReadContent& read) -> Status {
        std::string name = slashed(e.name);
        if (!prefix.empty() && base::StartsWithFold(name, prefix)) name.erase(0, prefix.size());
        if (name.empty()) return Ok();
        if (auto w = writeZipEntry(*root, e, read, name); !w) return w;
        if (i % 25 == 0) {
          report(progress, start + static_cast<double>(i) * (end - start) / static_cast<double>(n),
                 "Extracting modpack");
        }
        return Ok();
      });
  if (!st) return st;
  report(progress, end, "Extracting modpack");
  return Ok();
}

Status extractZipPrefix(const PackArchive& zip, std::string_view prefix, const std::string& dir) {
  auto root = platform::ConfinedDir::Open(dir);
  if (!root) return Fail(root.error());
  return forEachEntry(
      zip, [&](size_t, const archive::Entry& e, const archive::ReadContent& read) -> Status {
        std::string name = slashed(e.name);
        if (name.size() <= prefix.size() || !base::StartsWithFold(name, prefix)) return Ok();
        return writeZipEntry(*root, e, read, std::string_view(name).substr(prefix.size()));
      });
}

std::optional<std::string> readZipEntry(const PackArchive& zip, std::string_view name) {
  return readZipEntries(zip, {std::string(name)})[0];
}

std::optional<std::string> packSafeJoin(const std::string& base, std::string_view rel) {
  auto clean = packRelativePath(rel);
  if (!clean) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(platform::PathFromUTF8(base), ec);
  if (ec) return std::nullopt;
  std::string root = abs.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return (platform::PathFromUTF8(root) / *clean).string();
}

std::string sanitizeModFileName(std::string_view name) {
  std::string s = slashed(base::TrimSpace(name));
  if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  for (char& c : s) {
    if (c == '\0' || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  size_t b = s.find_first_not_of(" .");
  if (b == std::string::npos) return "mod.jar";
  size_t e = s.find_last_not_of(" .");
  return s.substr(b, e - b + 1);
}

std::string modpackFolderName(const ModpackItem& item) {
  std::string name(base::TrimSpace(item.name));
  if (name.empty()) name = std::string(base::TrimSpace(item.slug));
  if (name.empty()) name = "modpack";
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

}  // namespace kv::install::detail
