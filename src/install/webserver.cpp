#include "install/webserver.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/strings.h"
#include "install/detail/files.h"
#include "install/detail/progress.h"
#include "install/detail/tables.h"
#include "install/startscript.h"
#include "install/webframework.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace kv::install::detail {

namespace {

namespace fs = std::filesystem;

using detail::report;

std::string webserverJoin(const std::string& dir, std::string_view name) {
  return (platform::PathFromUTF8(dir) / name).string();
}

}  // namespace

std::string webFrameworkSlug(std::string_view requested) {
  std::string slug = base::ToLower(requested);
  if (slug.empty()) return "php";
  if (slug == "node") return "nodejs";
  return slug;
}

std::string webIndexPage() {
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestrova</title>
<style>
body { margin: 0; padding: 48px; background: #0a0a0a; color: #f5f5f5;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
</style>
</head>
<body>
<h1>Kestrova</h1>
<p>Your web server is running.</p>
</body>
</html>
)";
}

std::string nodeServerScript(int port) {
  // The request path is used as it arrives (no decoding, query included). What it names is
  // followed through every link to where it really is, which must be inside this folder, and
  // only a regular file is served: a pipe would hold the reader, a link could lead anywhere.
  return fmt::format(R"(const http = require("http");
const fs = require("fs");
const path = require("path");

const root = fs.realpathSync(__dirname);
const port = {};
const openFlags =
  fs.constants.O_RDONLY | (fs.constants.O_NOFOLLOW || 0) | (fs.constants.O_NONBLOCK || 0);

function notFound(res) {{
  res.writeHead(404);
  res.end("Not found");
}}

http
  .createServer((req, res) => {{
    const name = req.url === "/" ? "index.html" : "." + req.url;
    const asked = path.resolve(root, name);
    if (!asked.startsWith(root + path.sep)) return notFound(res);
    fs.realpath(asked, (err, file) => {{
      if (err || !file.startsWith(root + path.sep)) return notFound(res);
      fs.open(file, openFlags, (err, fd) => {{
        if (err) return notFound(res);
        fs.fstat(fd, (err, st) => {{
          if (err || !st.isFile()) return fs.close(fd, () => notFound(res));
          fs.readFile(fd, (err, data) => {{
            fs.close(fd, () => {{}});
            if (err) return notFound(res);
            res.writeHead(200);
            res.end(data);
          }});
        }});
      }});
    }});
  }})
  .listen(port, "0.0.0.0", () => console.log("Listening on " + port));
)",
                     port);
}

kv::Result<InstallResult> installWebServer(const Installer& in, const Context& ctx,
                                           const Progress& progress, const Options& opts) {
  const std::string slug = webFrameworkSlug(opts.web_framework);
  if (!webFrameworkNames().contains(slug)) {
    return Fail(fmt::format("unknown web framework: {}", slug));
  }
  if (slug != "php" && slug != "nodejs") return installWebFramework(in, ctx, progress, opts);

  report(progress, 0.2, "Creating web files...");
  if (auto st = writeFileIfMissing(webserverJoin(opts.path, "index.html"), webIndexPage(),
                                   platform::kSharedFileMode);
      !st) {
    return Fail(st.error());
  }
  InstallResult result;
  // No "pause" at the end of start.bat: the server's input stays open, so it would wait forever
  // after the server ends.
  if (slug == "nodejs") {
    if (platform::LookPath("node").empty()) return Fail("Node.js was not found on PATH");
    if (auto st = writeFileMode(webserverJoin(opts.path, "server.js"), nodeServerScript(opts.port),
                                platform::kSharedFileMode);
        !st) {
      return Fail(st.error());
    }
    if (auto st = WriteBatchFile(webserverJoin(opts.path, "start.bat"),
                                 "@echo off\r\nnode server.js\r\n");
        !st) {
      return Fail(st.error());
    }
    if (auto st = writeFileMode(webserverJoin(opts.path, "start.sh"),
                                "#!/bin/bash\nexec node server.js\n", platform::kExecutableMode);
        !st) {
      return Fail(st.error());
    }
    report(progress, 1, "Node.js web server ready.");
    result.server_type = "Node.js";
    return result;
  }

  if (platform::LookPath("php").empty()) return Fail("PHP was not found on PATH");
  // "%~dp0" ends in a backslash, which would escape the closing quote for PHP's argument
  // parser; the "." keeps the folder one argument.
  // Only a convenience page: the site works without it.
  (void)writeFileIfMissing(webserverJoin(opts.path, "phpinfo.php"), "<?php phpinfo(); ?>\n",
                           platform::kSharedFileMode);
  if (auto st = WriteBatchFile(
          webserverJoin(opts.path, "start.bat"),
          fmt::format("@echo off\r\nphp -S 0.0.0.0:{} -t \"%~dp0.\"\r\n", opts.port));
      !st) {
    return Fail(st.error());
  }
  if (auto st = writeFileMode(
          webserverJoin(opts.path, "start.sh"),
          fmt::format("#!/bin/bash\ncd \"$(dirname \"$0\")\"\nexec php -S 0.0.0.0:{} -t .\n",
                      opts.port),
          platform::kExecutableMode);
      !st) {
    return Fail(st.error());
  }
  report(progress, 1, "PHP web server ready.");
  result.server_type = "PHP";
  return result;
}

}  // namespace kv::install::detail
