#include "gameconfig/hytale_items.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "archive/archive.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "platform/confined.h"
#include "platform/folder_file.h"
#include "platform/paths.h"

namespace kv::gameconfig {

namespace {

namespace fs = std::filesystem;

// An asset archive holds many thousands of members; beyond these it is not taken as one.
const archive::Limits kArchiveLimits{.max_total_bytes = 512ull << 20, .max_entries = 1'000'000};
// One item definition: its first JSON value, nested no deeper than this (the walk for its texts
// recurses once per level).
const base::JsonLimits kItemDefinitionLimits{.max_depth = 64, .first_value_only = true};

// The extension from the last dot after the last separator, lower-cased, with its dot.
std::string extensionOf(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::ToLower(base.substr(dot));
}

// The base name without its extension, letter case kept.
std::string stemOf(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

// The archive opened beneath its folder: never through a link, and nothing but a regular file,
// so that a pipe or a link put in its place neither holds the request nor lists another zip.
Result<platform::File> openArchive(const std::string& path) {
  fs::path p = platform::PathFromUTF8(path);
  auto dir = platform::ConfinedDir::Open(p.parent_path().string());
  if (!dir) return Fail(dir.error());
  return dir->OpenRead(p.filename().string());
}

bool isPlainFile(const std::string& folder, const std::string& name) {
  auto info = platform::StatInFolder(folder, name);
  return info && info->type == platform::FileType::kFile;
}

std::optional<std::int64_t> modStamp(const std::string& path) {
  if (!isPlainFile(platform::PathFromUTF8(path).parent_path().string(),
                   platform::PathFromUTF8(path).filename().string())) {
    return std::nullopt;
  }
  std::error_code ec;
  auto t = fs::last_write_time(platform::PathFromUTF8(path), ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

// Reads the current member whole unless it passes `cap` bytes.
std::optional<std::string> readCapped(const archive::ReadContent& read, std::uint64_t cap) {
  std::string out;
  auto st = read([&](std::string_view piece) -> Status {
    if (out.size() + piece.size() > cap) return Fail("member too large");
    out.append(piece);
    return Ok();
  });
  if (!st) return std::nullopt;
  return out;
}

}  // namespace

std::string normalizeZipPath(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return base::ToLower(s);
}

bool isHytaleItemDefinition(std::string_view name) {
  std::string n = normalizeZipPath(name);
  size_t b = n.find_first_not_of('/');
  if (b == std::string::npos) return false;
  size_t e = n.find_last_not_of('/');
  n = "/" + n.substr(b, e - b + 1);
  return n.ends_with(".json") && n.find("/items/") != std::string::npos &&
         n.find("/recipes/") == std::string::npos && n.find("/loot") == std::string::npos;
}

bool isImagePath(std::string_view name) {
  std::string ext = extensionOf(name);
  return ext == ".png" || ext == ".webp" || ext == ".jpg" || ext == ".jpeg";
}

std::string normalizeItemQuery(std::string_view q) {
  if (q.starts_with('/')) q.remove_prefix(1);
  std::string s(base::TrimSpace(q));
  std::replace(s.begin(), s.end(), '_', ' ');
  std::replace(s.begin(), s.end(), '-', ' ');
  return base::ToLower(s);
}

bool looksTranslationKey(std::string_view s) {
  return s.find(':') != std::string_view::npos || std::count(s.begin(), s.end(), '.') > 1;
}

std::string humanizeID(std::string_view id) {
  std::string s(id);
  for (char& c : s) {
    if (c == '_' || c == '-' || c == ':') c = ' ';
  }
  std::vector<std::string> words;
  std::string word;
  for (char c : s + " ") {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  for (auto& w : words) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return base::Join(words, " ");
}

std::string firstJSONText(const base::Json& v, const std::set<std::string>& lower_names) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->is_string() && lower_names.contains(base::ToLower(it.key())) &&
          !base::TrimSpace(it->get_ref<const std::string&>()).empty()) {
        return it->get<std::string>();
      }
    }
    for (const auto& m : v) {
      if (auto s = firstJSONText(m, lower_names); !s.empty()) return s;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (auto s = firstJSONText(e, lower_names); !s.empty()) return s;
    }
  }
  return "";
}

std::string resolveHytaleIcon(std::string_view ref, std::string_view id,
                              const std::map<std::string, std::string>& members,
                              const std::map<std::string, std::string>& images) {
  if (!ref.empty()) {
    std::string n = normalizeZipPath(ref);
    if (n.starts_with('/')) n.erase(0, 1);
    for (const char* ext : {"", ".png", ".webp"}) {
      if (auto it = members.find(n + ext); it != members.end()) return it->second;
    }
    if (auto it = images.find(base::ToLower(stemOf(ref))); it != images.end()) return it->second;
  }
  if (auto it = images.find(base::ToLower(id)); it != images.end()) return it->second;
  return "";
}

std::string findHytaleAssets(const std::string& folder) {
  if (base::TrimSpace(folder).empty()) return "";
  fs::path dir = platform::PathFromUTF8(folder);
  fs::path parent = dir.lexically_normal();
  if (!parent.has_filename()) parent = parent.parent_path();
  parent = parent.parent_path();
  // A link, pipe or other special file in a candidate's place is no archive.
  for (const auto& [where, name] : {std::pair{dir, "Assets.zip"}, std::pair{dir, "assets.zip"},
                                    std::pair{parent, "Assets.zip"}}) {
    if (isPlainFile(where.string(), name)) return (where / name).string();
  }
  return "";
}

std::optional<std::vector<CommandItem>> readHytaleItems(const std::string& archive_path) {
  // What an item needs of its definition; the decoded tree itself is dropped at once, so the
  // archive's thousands of definitions never stand in memory together.
  struct Definition {
    std::string member;
    std::string id;
    std::string label;
    std::string icon_ref;
  };
  std::map<std::string, std::string> members, images;
  std::vector<Definition> definitions;
  auto file = openArchive(archive_path);
  if (!file) return std::nullopt;
  auto st = archive::ForEach(
      *file, archive::Format::kZip,
      [&](const archive::Entry& e, const archive::ReadContent& read) -> Status {
        members[normalizeZipPath(e.name)] = e.name;
        if (isImagePath(e.name)) images.emplace(base::ToLower(stemOf(e.name)), e.name);
        if (e.type != archive::EntryType::kFile || !isHytaleItemDefinition(e.name)) return Ok();
        auto text = readCapped(read, kMaxItemDefinitionBytes);
        if (!text) return Ok();
        // The first JSON value counts; whatever follows it is ignored. A definition nested
        // deeper than any real one is not a definition.
        auto j = base::ParseJsonBounded(*text, kItemDefinitionLimits);
        if (!j) return Ok();
        definitions.push_back(
            {.member = e.name,
             .id = firstJSONText(*j, {"id", "itemid"}),
             .label = firstJSONText(*j, {"displayname", "name"}),
             .icon_ref = firstJSONText(*j, {"icon", "iconpath", "iconasset", "texture"})});
        return Ok();
      },
      kArchiveLimits);
  if (!st) return std::nullopt;
  std::map<std::string, CommandItem> by_id;
  for (auto& d : definitions) {
    CommandItem item;
    item.id = std::move(d.id);
    if (item.id.empty()) item.id = stemOf(d.member);
    if (item.id.empty()) continue;
    item.label = std::move(d.label);
    if (item.label.empty() || looksTranslationKey(item.label)) item.label = humanizeID(item.id);
    item.icon_entry = resolveHytaleIcon(d.icon_ref, item.id, members, images);
    by_id[base::ToLower(item.id)] = std::move(item);
  }
  std::vector<CommandItem> out;
  out.reserve(by_id.size());
  for (auto& [_, item] : by_id) out.push_back(std::move(item));
  std::stable_sort(out.begin(), out.end(), [](const CommandItem& a, const CommandItem& b) {
    return base::ToLower(a.label) < base::ToLower(b.label);
  });
  return out;
}

HytaleItemCache::List HytaleItemCache::Load(const std::string& archive_path) {
  auto stamp = modStamp(archive_path);
  if (!stamp) return std::make_shared<const std::vector<CommandItem>>();
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(archive_path); it != entries_.end() && it->second.stamp == *stamp) {
      return it->second.items;
    }
  }
  auto items = readHytaleItems(archive_path);
  // An archive that cannot be read leaves what was stored; the next request tries again.
  if (!items) return std::make_shared<const std::vector<CommandItem>>();
  auto list = std::make_shared<const std::vector<CommandItem>>(std::move(*items));
  std::lock_guard lock(mu_);
  entries_[archive_path] = {*stamp, list};
  return list;
}

std::vector<CommandItem> queryHytaleItems(const std::vector<CommandItem>& items,
                                          std::string_view query, size_t limit) {
  std::string q = normalizeItemQuery(query);
  std::vector<std::pair<int, const CommandItem*>> scored;
  for (const auto& item : items) {
    int score = 0;
    if (!q.empty()) {
      std::string id = normalizeItemQuery(item.id), label = normalizeItemQuery(item.label);
      if (id.starts_with(q)) {
        score = 0;
      } else if (label.starts_with(q)) {
        score = 1;
      } else if (id.find(q) != std::string::npos || label.find(q) != std::string::npos) {
        score = 2;
      } else {
        continue;
      }
    }
    scored.emplace_back(score, &item);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return base::ToLower(a.second->label) < base::ToLower(b.second->label);
  });
  std::vector<CommandItem> out;
  for (size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(*scored[i].second);
  return out;
}

std::map<std::string, std::string> readHytaleIcons(const std::string& archive_path,
                                                   const std::vector<CommandItem>& items) {
  std::set<std::string> wanted;
  for (const auto& item : items) {
    if (!item.icon_entry.empty()) wanted.insert(normalizeZipPath(item.icon_entry));
  }
  std::map<std::string, std::string> out;
  if (wanted.empty()) return out;
  auto file = openArchive(archive_path);
  if (!file) return out;
  (void)archive::ForEach(
      *file, archive::Format::kZip,
      [&](const archive::Entry& e, const archive::ReadContent& read) -> Status {
        if (e.type != archive::EntryType::kFile) return Ok();
        std::string n = normalizeZipPath(e.name);
        if (!wanted.contains(n) || e.size > kMaxItemIconBytes) return Ok();
        // The declared size is the archive's word; the bytes inflated are what count.
        if (auto bytes = readCapped(read, kMaxItemIconBytes)) out[n] = std::move(*bytes);
        return Ok();
      },
      kArchiveLimits);
  return out;
}

std::string iconDataURL(std::string_view entry, std::string_view bytes) {
  std::string ext = extensionOf(entry);
  std::string type = "image/png";
  if (ext == ".jpg" || ext == ".jpeg") type = "image/jpeg";
  if (ext == ".webp") type = "image/webp";
  return "data:" + type + ";base64," + base::Base64Encode(bytes);
}

}  // namespace kv::gameconfig
