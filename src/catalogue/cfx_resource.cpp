#include <filesystem>

#include "catalogue/detail/files.h"
#include "catalogue/detail/sources.h"
#include "local/fx.h"
#include "platform/confined.h"

namespace kv::catalogue::detail {

std::string cfxResourcesFolder(const std::string& root) {
  namespace fs = std::filesystem;
  std::string folder = (fs::path(root) / "server-data" / "resources").string();
  if (auto imported = local::ReadFXImport(root)) {
    folder = (fs::path(imported->DataPath) / "resources").string();
  }
  auto is_dir = [](const std::string& p) {
    auto info = platform::StatPath(p, /*follow_links=*/false);
    return info && info->type == platform::FileType::kDir;
  };
  if (!is_dir(folder)) {
    std::string own = (fs::path(root) / "resources").string();
    if (is_dir(own)) return own;
  }
  return folder;
}

// The resource install itself (download, unpacking without the wrapper, the ensure line) comes
// with the FiveM and RedM resource source; until then these entries are refused.
Result<InstallResult> installCfxResource(const Services&, const Context&, const std::string&,
                                         std::string_view, const CatalogueItem& item) {
  return Fail("installing FiveM and RedM resources is not available yet; install " + item.name +
              " by hand from " +
              (item.website_url.empty() ? "the cfx.re forum" : item.website_url));
}

}  // namespace kv::catalogue::detail
