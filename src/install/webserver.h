// Web servers: a folder with a small site and a start script that serves it on the server's
// port through PHP's built-in server or a tiny Node.js file server, so that it starts, stops and
// is tunnelled like a game server. Framework starters are handed on to webframework.h.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"

namespace kv::install::detail {

// The framework slug of a request: lower case, "" meaning "php" and "node" meaning "nodejs".
std::string webFrameworkSlug(std::string_view requested);
// The welcome page of a new site.
std::string webIndexPage();
// The Node.js file server for `port`: answers "/" with index.html and any other path with the
// file it names inside its own folder; 404 "Not found" outside the folder or for what cannot be
// read.
std::string nodeServerScript(int port);

kv::Result<InstallResult> installWebServer(const Installer& in, const Context& ctx,
                                           const Progress& progress, const Options& opts);

}  // namespace kv::install::detail
