// The item list of a Hytale server's asset archive, for the console's command helper: built
// from the item definitions inside the archive, kept per archive until its modification time
// changes, searched by id and label, with the icons of the chosen items read on demand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kv::gameconfig {

struct CommandItem {
  std::string id;
  std::string label;
  std::string icon_entry;  // the icon's member name as stored; "" when none
  bool operator==(const CommandItem&) const = default;
};

// Largest item definition and icon read, by the bytes actually inflated.
inline constexpr std::uint64_t kMaxItemDefinitionBytes = 1 << 20;
inline constexpr std::uint64_t kMaxItemIconBytes = 2 << 20;

// The lists built so far, by archive path. Lists are never changed once stored, so readers
// share them without the lock. Thread-safe.
class HytaleItemCache {
 public:
  using List = std::shared_ptr<const std::vector<CommandItem>>;
  // The archive's items, rebuilt when its modification time differs from the stored one; an
  // unreadable archive gives an empty list and keeps what was stored.
  List Load(const std::string& archive_path);

 private:
  struct Entry {
    std::int64_t stamp = 0;
    List items;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // mu_
};

// "Assets.zip" or "assets.zip" in the folder, else "Assets.zip" beside it; "" when none.
std::string findHytaleAssets(const std::string& folder);
// Every item of the archive in label order; nothing when it cannot be read.
std::optional<std::vector<CommandItem>> readHytaleItems(const std::string& archive_path);
// Up to `limit` best matches of `query`, best first.
std::vector<CommandItem> queryHytaleItems(const std::vector<CommandItem>& items,
                                          std::string_view query, size_t limit);
// The icons' bytes by normalised member name; icons that cannot be read are left out.
std::map<std::string, std::string> readHytaleIcons(const std::string& archive_path,
                                                   const std::vector<CommandItem>& items);
// "data:<type>;base64,..." of an icon's bytes, the type following the member's extension.
std::string iconDataURL(std::string_view entry, std::string_view bytes);

std::string firstJSONText(const base::Json& v, const std::set<std::string>& lower_names);
std::string resolveHytaleIcon(std::string_view ref, std::string_view id,
                              const std::map<std::string, std::string>& members,
                              const std::map<std::string, std::string>& images);
bool isHytaleItemDefinition(std::string_view name);
bool isImagePath(std::string_view name);
std::string normalizeZipPath(std::string_view name);
std::string normalizeItemQuery(std::string_view q);
std::string humanizeID(std::string_view id);
bool looksTranslationKey(std::string_view s);

}  // namespace kv::gameconfig
