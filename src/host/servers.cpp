#include "host/servers.h"

#include <boost/asio/ip/address.hpp>
#include <filesystem>

#include "base/strings.h"
#include "install/startscript.h"
#include "local/process.h"

namespace kv::host {

bool ServerFolderExists(const std::string& path) {
  if (base::TrimSpace(path).empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool IsIPAddress(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

std::optional<std::int64_t> ParseServerID(std::string_view text) {
  auto v = base::ParseInt(text);
  if (!v || *v < 1) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

void RefreshStartScript(local::Process& p) {
  std::string folder = p.Path();
  std::string slug = p.GameSlug();
  if (!folder.empty() && !slug.empty()) (void)install::RefreshSteamStartScript(folder, slug);
}

Status RunPowerAction(local::Process& p, std::string_view action) {
  if (action == "start") {
    RefreshStartScript(p);
    return p.Start();
  }
  if (action == "stop") return p.Stop();
  if (action == "restart") {
    RefreshStartScript(p);
    return p.Restart();
  }
  return Fail("unknown power action: " + std::string(action));
}

bool SingleLineCommand(std::string_view command) {
  return command.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace kv::host
