// The host's own folder dialog, opened on this PC's desktop for a browser running here.
#include "webpanel/detail/pick_folder.h"

#include "base/ip_address.h"
#include "base/strings.h"
#include "platform/folder_picker.h"
#include "webpanel/detail/files.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr const char* kPickerUnavailable = "Native folder picker unavailable.";
// The body holds one folder path.
constexpr size_t kMaxBodyBytes = 64 * 1024;

// The host part of a Host header: the port and IPv6 brackets removed.
std::string hostName(std::string_view host) {
  if (host.starts_with('[')) {
    auto end = host.find(']');
    return std::string(end == std::string_view::npos ? host.substr(1) : host.substr(1, end - 1));
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

bool loopbackLiteral(const std::string& host) {
  auto addr = base::IPAddress::Parse(host);
  return addr && addr->Unmapped().IsLoopback();
}

// The host and port of an origin ("scheme://host:port"); nothing when it has none.
std::optional<std::string> originHost(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = origin.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace

bool isNativeFolderRequest(const net::Request& req) {
  if (!isLoopback(req)) return false;
  std::string host = hostName(req.Header("Host"));
  return base::EqualFold(host, "localhost") || loopbackLiteral(host);
}

FolderPicker FolderPicker::Native() {
  return {.available = [] { return platform::FolderPickerAvailable(); },
          .pick = [](const Context& ctx,
                     const std::string& start) { return platform::PickFolder(ctx, start); }};
}

PickFolderRoutes::PickFolderRoutes(FolderPicker picker) : picker_(std::move(picker)) {}

void PickFolderRoutes::Register(RouteTable& t) {
  t.Add("POST /api/create/pick-folder", RouteGate::HostOwner(),
        [this](auto& req, auto& w, auto& caller) { handlePickFolder(req, w, caller); },
        {.max_body_bytes = kMaxBodyBytes});
}

void PickFolderRoutes::handlePickFolder(net::Request& req, net::ResponseWriter& w, const Caller&) {
  if (!isNativeFolderRequest(req) || req.Header("X-Native-Folder-Picker") != "1") {
    return writeError(w, 403, "Only available on the local machine.");
  }
  if (std::string origin = req.Header("Origin"); !origin.empty()) {
    auto host = originHost(origin);
    if (!host || !base::EqualFold(*host, req.Header("Host"))) {
      return writeError(w, 403, "Invalid origin.");
    }
  }
  if (!picker_.available()) return writeError(w, 503, kPickerUnavailable);
  auto body = base::ParseOrderedJsonBounded(req.body);
  if (!body || !body->is_object()) return writeError(w, 400, "Invalid request body.");
  auto start = strictBodyText(*body, "path");
  if (!start) return writeError(w, 400, "Invalid request body.");

  std::unique_lock lock(pick_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return writeError(w, 409, "A folder picker is already open.");
  auto chosen = picker_.pick(w.Ctx(), *start);
  if (!chosen) return writeError(w, 503, kPickerUnavailable);
  writeJSON(w, 200, {{"path", *chosen}, {"cancelled", chosen->empty()}});
}

}  // namespace kv::webpanel::detail
