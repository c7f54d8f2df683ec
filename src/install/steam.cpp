#include "install/steam.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/strings.h"
#include "games/catalogue.h"
#include "install/detail/files.h"
#include "install/install.h"
#include "platform/paths.h"

namespace kv::install {

namespace {

namespace fs = std::filesystem;

std::string normalizedSlug(std::string_view slug) { return base::ToLower(base::TrimSpace(slug)); }

}  // namespace

bool IsSteamGame(std::string_view slug) { return steamGames().contains(normalizedSlug(slug)); }

bool RequiresPlainASCIIPath(std::string_view slug) { return games::IsCfx(normalizedSlug(slug)); }

kv::Result<std::string> ResolveCreatePath(std::string_view slug, const std::string& path,
                                          bool automatic) {
  std::string abs;
  if (!path.empty()) {
    std::error_code ec;
    auto p = fs::absolute(platform::PathFromUTF8(path), ec);
    if (ec) return Fail(Error::FromErrno("resolve " + path, ec.value()));
    abs = p.string();
  }
  if (automatic && RequiresPlainASCIIPath(slug) && (abs.empty() || !base::IsPrintableASCII(abs))) {
    std::string parent = DefaultInstallBase(slug);
    if (!base::IsPrintableASCII(parent)) {
      // Refused here, in words that say why, rather than by a folder that cannot be made.
      auto plain = detail::plainInstallBase(platform::SystemDriveRoot());
      if (!plain) return Fail(plain.error());
      parent = *plain;
    }
    auto base = (platform::PathFromUTF8(parent) / (normalizedSlug(slug) + "-server")).string();
    std::error_code ec;
    auto p = fs::absolute(platform::PathFromUTF8(UniqueDirPath(base)), ec);
    if (ec) return Fail(Error::FromErrno("resolve " + base, ec.value()));
    return p.string();
  }
  return abs;
}

std::string SteamPathFor(const std::string& path) {
  if (path.empty() || base::IsPrintableASCII(path)) return path;
  std::string short_name = platform::ShortPathName(path);
  if (!short_name.empty() && base::IsPrintableASCII(short_name)) return short_name;
  return path;
}

bool SteamPathWillWork(const std::string& path) {
  if (path.empty() || base::IsPrintableASCII(path)) return true;
  fs::path p = platform::PathFromUTF8(path).lexically_normal();
  std::error_code ec;
  for (;;) {
    if (fs::is_directory(p, ec)) {
      auto form = SteamPathFor(p.string());
      return !form.empty() && base::IsPrintableASCII(form);
    }
    fs::path up = p.parent_path();
    if (up == p || up.empty()) return true;
    p = up;
  }
}

}  // namespace kv::install
