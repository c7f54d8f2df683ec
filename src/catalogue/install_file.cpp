#include <fmt/format.h>

#include <filesystem>

#include "catalogue/detail/files.h"
#include "catalogue/detail/sources.h"
#include "platform/confined.h"
#include "platform/file_modes.h"

namespace kv::catalogue::detail {

Result<InstallResult> installSingleFile(const Services& s, const Context& ctx,
                                        const std::string& root, std::string_view subfolder,
                                        std::string_view plugin_type, const CatalogueItem& item,
                                        const sources::FileHash& hash) {
  if (item.download_url.empty()) return Fail("plugin has no download URL");
  std::string name = sanitizeFileName(item.file_name);
  if (name.empty()) name = sanitizeFileName(item.slug);
  if (name.empty()) name = "plugin.jar";
  const std::string rel = std::string(subfolder) + "/" + name;
  auto [target, inside] = safeJoin(root, rel);
  if (!inside) return Fail("plugin path escapes server root");
  // The folders are made beneath the server folder without following a link, so the file
  // cannot be led elsewhere by one.
  auto dir = platform::ConfinedDir::Open(root);
  if (!dir) return Fail(dir.error());
  if (auto st = dir->MkdirAll(subfolder, platform::kSharedDirMode); !st) return Fail(st.error());
  // Fetched into a file of the program's own, then copied in beneath the folder.
  auto temp = s.http.DownloadTemp(ctx, item.download_url, "plugin", ".download", hash);
  if (!temp) return Fail(temp.error());
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove{*temp};
  auto rel_clean = safeRelative(root, rel);
  if (!rel_clean) return Fail("plugin path escapes server root");
  if (auto st = copyIntoFolder(*temp, *dir, *rel_clean); !st) return Fail(st.error());
  return InstallResult{
      .file_path = rel, .plugin_type = std::string(plugin_type), .version = item.version};
}

}  // namespace kv::catalogue::detail
