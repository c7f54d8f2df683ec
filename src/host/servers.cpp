/*
 * Checks on folder paths, address texts, server ids and console commands, plus the refresh of a
 * Steam start script.
 */
#include "host/servers.h"

#include <filesystem>

#include "base/ip_address.h"
#include "base/strings.h"
#include "install/startscript.h"
#include "local/process.h"

namespace kv::host {

bool ServerFolderExists(const std::string& path) {
  if (base::TrimSpace(path).empty()) return false;
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as no folder instead of throwing.
  return std::filesystem::is_directory(path, ec);
}

bool IsIPAddress(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return false;
  return base::IPAddress::Parse(text).has_value();
}

std::optional<std::int64_t> ParseServerID(std::string_view text) {
  auto v = base::ParseInt(text);
  if (!v || *v < 1) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

void RefreshStartScript(local::Process& p) {
  std::string folder = p.Path();
  std::string slug = p.GameSlug();
  // Needs both the folder and the game; the result is dropped, so a failed refresh does not reach
  // the caller.
  if (!folder.empty() && !slug.empty()) (void)install::RefreshSteamStartScript(folder, slug);
}

bool SingleLineCommand(std::string_view command) {
  return command.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace kv::host
