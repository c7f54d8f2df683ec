// Web framework starters: a starter project made by the framework's own tool (Composer or npm)
// in the folder "site" of a web server, start scripts that run its development server on the
// server's port, and a short DEVELOPMENT.md.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"

namespace kv::install::detail {

// Creates the starter of opts.web_framework (codeigniter, laravel, nextjs, express, react, vue,
// svelte) in "<path>/site", which must be missing or empty. A failure removes what it made of
// "site", so that the same request can be tried again.
kv::Result<InstallResult> installWebFramework(const Installer& in, const Context& ctx,
                                              const Progress& progress, const Options& opts);

}  // namespace kv::install::detail
