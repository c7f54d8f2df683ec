// The embedded browser front-end: its files, and the application page for every path that
// names no file.
#include <string>
#include <string_view>

#include "base/embed.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::base {
const EmbeddedFS& Embedded_wwwroot();
}

namespace kv::webpanel::detail {

namespace {

// The application loads nothing but its own files: no inline script or style, no plugins, no
// other site's scripts. Pictures of games, avatars and modpacks come from the account's and
// the catalogues' hosts; files the page builds itself (downloads) are blob: addresses. The
// console's WebSocket is the page's own host, which 'self' covers for ws: and wss:.
constexpr std::string_view kFrontEndPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: blob: https: http:; connect-src 'self'; font-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

}  // namespace

FrontEnd::FrontEnd() : files_(base::Embedded_wwwroot()) {}

void FrontEnd::Register(RouteTable& t) {
  t.Add("/", [this](net::Request& req, net::ResponseWriter& w) { handleStatic(req, w); });
}

void FrontEnd::handleStatic(net::Request& req, net::ResponseWriter& w) {
  std::string name = req.path.starts_with('/') ? req.path.substr(1) : req.path;
  // A route the panel does not have is no page of the application.
  if (name == "api" || name.starts_with("api/")) return writeError(w, 404, "No such route.");
  if (name.empty()) name = "index.html";
  auto bytes = files_.Read(name);
  if (!bytes) {
    auto slash = name.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(name)
                                                       : std::string_view(name).substr(slash + 1);
    // A path with an extension names a file; any other is a page of the application.
    if (last.find('.') == std::string_view::npos) {
      name = "index.html";
      bytes = files_.Read(name);
    }
  }
  if (!bytes) {
    w.Reply(404, "404 page not found\n");
    return;
  }
  w.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  w.SetHeader("Content-Security-Policy", kFrontEndPolicy);
  serveContent(req, w, contentType(name), *bytes);
}

}  // namespace kv::webpanel::detail
