#include "install/webframework.h"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "install/child_output.h"
#include "install/detail/files.h"
#include "install/detail/progress.h"
#include "install/detail/support.h"
#include "install/detail/tables.h"
#include "install/detail/webframework.h"
#include "install/nodejs.h"
#include "install/startscript.h"
#include "net/http_client.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace kv::install::detail {

namespace {

namespace fs = std::filesystem;

constexpr size_t kComposerLimit = 16 * 1024 * 1024;
constexpr size_t kComposerSumLimit = 1024;
constexpr std::chrono::seconds kComposerTimeout{120};

using detail::report;

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t pos = 0;;) {
    size_t hit = text.find(from, pos);
    out.append(text.substr(pos, hit - pos));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    pos = hit + from.size();
  }
}

kv::Result<std::string> fetchComposerFile(const Installer& in, const Context& ctx,
                                          const std::string& url, size_t limit) {
  net::HttpClient::Request req;
  req.url = url;
  req.timeout = kComposerTimeout;
  req.follow_redirects = true;
  req.max_body_bytes = limit;
  auto resp = in.Client().Do(ctx, req);
  if (!resp) {
    if (Is(resp.error(), net::ErrBodyTooLarge)) return Fail("Composer download exceeds limit");
    return Fail(resp.error());
  }
  if (resp->status != 200) {
    return Fail(fmt::format("Composer download returned HTTP {}", resp->status));
  }
  if (resp->body.size() > limit) return Fail("Composer download exceeds limit");
  return std::move(resp->body);
}

std::string firstWord(std::string_view text) {
  text = base::TrimSpace(text);
  size_t end = text.find_first_of(" \t\r\n\v\f");
  return std::string(text.substr(0, end));
}

// What a starter does: tool runs in the server folder or in the site, and the development
// command of the start scripts.
struct ToolRun {
  std::string program;
  std::vector<std::string> args;
  bool in_site = false;
};

Status writeExpressStarter(const std::string& site) {
  if (auto st = platform::MkdirAll(site, platform::kSharedDirMode); !st) return st;
  if (auto st = writeFileMode(
          (platform::PathFromUTF8(site) / "package.json").string(),
          R"({"name":"kestrova-site","private":true,"type":"module","scripts":{"dev":"node --watch server.js"},"dependencies":{"express":"^5.1.0"}})"
          "\n",
          platform::kSharedFileMode);
      !st) {
    return st;
  }
  return writeFileMode((platform::PathFromUTF8(site) / "server.js").string(),
                       "import express from \"express\";\n"
                       "const app = express();\n"
                       "app.get(\"/\", (req, res) => res.send(\"Express is running\"));\n"
                       "app.listen(process.env.PORT || 8080, \"0.0.0.0\");\n",
                       platform::kSharedFileMode);
}

// Removes what a failed starter made of the site folder, so that the folder is again as the
// starter found it: gone, or (when it was there) empty.
void removeSiteLeftovers(const std::string& site, bool existed) {
  std::error_code ec;
  if (!existed) {
    fs::remove_all(platform::PathFromUTF8(site), ec);
    return;
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(site, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const auto& p : entries) fs::remove_all(p, ec);
}

kv::Result<std::string> findPHP() {
  std::string php = platform::LookPath("php");
  if (php.empty()) {
    return Fail(
        "PHP was not found on PATH; install PHP with this framework's required extensions "
        "first");
  }
  std::error_code ec;
  auto abs = fs::absolute(platform::PathFromUTF8(php), ec);
  return ec ? php : abs.lexically_normal().string();
}

Status runAll(const Context& ctx, const std::vector<ToolRun>& runs, const std::string& folder,
              const std::string& site) {
  for (const auto& run : runs) {
    if (auto st = runWebTool(ctx, run.program, run.in_site ? site : folder, run.args); !st) {
      return st;
    }
  }
  return Ok();
}

std::string pinned(std::string_view package, std::string_view version) {
  return fmt::format("{}@{}", package, version.empty() ? "latest" : version);
}

}  // namespace

size_t WebOutputTail::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (bytes.size() >= kWebOutputTailBytes) {
    buf_.assign(bytes.substr(bytes.size() - kWebOutputTailBytes));
  } else {
    buf_.append(bytes);
    if (buf_.size() > kWebOutputTailBytes) buf_.erase(0, buf_.size() - kWebOutputTailBytes);
  }
  return bytes.size();
}

std::string WebOutputTail::Text() const {
  std::lock_guard lock(mu_);
  return buf_;
}

kv::Result<WebNodeTools> webNodeTools(const std::vector<std::string>& fallbacks) {
  WebNodeTools tools;
  tools.node = findNodeExecutable();
  if (tools.node.empty()) {
    return Fail(fmt::format("Node.js was not found; install Node.js with npm first: {}",
                            "winget install -e --id OpenJS.NodeJS.LTS"));
  }
  tools.npm_cli = findNpmCli();
  for (size_t i = 0; tools.npm_cli.empty() && i < fallbacks.size(); ++i) {
    std::error_code ec;
    auto st = fs::status(platform::PathFromUTF8(fallbacks[i]), ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) tools.npm_cli = fallbacks[i];
  }
  if (tools.npm_cli.empty()) {
    return Fail("npm is required for this framework; install Node.js with npm first");
  }
  return tools;
}

Status downloadComposer(const Installer& in, const Context& ctx, const std::string& dest) {
  const std::string base = in.GetSettings().composer_url + "/download/latest-stable/composer.phar";
  auto phar = fetchComposerFile(in, ctx, base, kComposerLimit);
  if (!phar) return Fail(phar.error());
  auto sum = fetchComposerFile(in, ctx, base + ".sha256sum", kComposerSumLimit);
  if (!sum) return Fail(sum.error());
  const std::string want = firstWord(*sum);
  if (want.empty() || !base::EqualFold(want, base::HexLower(base::Sha256(*phar)))) {
    return Fail("Composer checksum mismatch; retry the download");
  }
  return writeFileMode(dest, *phar, platform::kSharedFileMode);
}

Status runWebTool(const Context& ctx, const std::string& program, const std::string& folder,
                  const std::vector<std::string>& args) {
  const std::string dir = platform::PathFromUTF8(program).parent_path().string();
  std::vector<std::string> env;
  std::string path;
  for (auto& entry : platform::CurrentEnvironment()) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "PATH") path = entry.substr(5);
    // The entries below replace these, whatever the tool's way of reading duplicates.
    if (name == "PATH" || name == "CI" || name == "NEXT_TELEMETRY_DISABLED") continue;
    env.push_back(std::move(entry));
  }
  env.push_back("CI=true");
  env.push_back("NEXT_TELEMETRY_DISABLED=1");
  env.push_back("PATH=" + dir + platform::PathListSeparator() + path);

  WebOutputTail tail;
  auto fail = [&tail](const Error& why) -> Status {
    std::string text = fmt::format("framework setup failed: {}\n{}", why.What(), tail.Text());
    return Fail(Error::Wrapping(std::string(base::TrimSpace(text)), why));
  };
  auto child = platform::Spawn(
      platform::Command{.program = program, .args = args, .dir = folder, .env = env},
      platform::Stdio{.out = true, .err_to_out = true});
  if (!child) return fail(child.error());
  auto limited = WithTimeout(ctx, kWebToolLimit);
  const Context run_ctx = limited.first;
  const int code =
      RunToExit(run_ctx, **child, [&tail](std::string_view data) { tail.Write(data); });
  const Status why_ended = run_ctx.Err();
  limited.second();
  if (code == 0) return Ok();
  return fail(!why_ended ? why_ended.error() : Error(exitText(code)));
}

std::string shellWord(std::string_view word) {
  return "'" + replaceAll(word, "'", "'\"'\"'") + "'";
}

std::string batchWord(std::string_view word) { return "\"" + replaceAll(word, "%", "%%") + "\""; }

Status writeWebFrameworkScripts(const std::string& folder, const std::string& program,
                                const std::vector<std::string>& args, int port) {
  const std::string port_text = std::to_string(port);
  const std::string site = (platform::PathFromUTF8(folder) / "site").string();
  const std::string program_dir = platform::PathFromUTF8(program).parent_path().string();
  std::vector<std::string> shell{shellWord(program)}, batch{batchWord(program)};
  for (const auto& arg : args) {
    const bool plain = arg == "--port" || arg == port_text;
    shell.push_back(plain ? arg : shellWord(arg));
    batch.push_back(plain ? arg : batchWord(arg));
  }
  const std::string bat = fmt::format(
      "@echo off\r\n"
      "setlocal DisableDelayedExpansion\r\n"
      "cd /d {} || exit /b 1\r\n"
      "set PORT={}\r\n"
      "set NEXT_TELEMETRY_DISABLED=1\r\n"
      "set \"PATH={};%PATH%\"\r\n"
      "{}\r\n",
      batchWord(site), port_text, replaceAll(program_dir, "%", "%%"), base::Join(batch, " "));
  if (auto st = WriteBatchFile((platform::PathFromUTF8(folder) / "start.bat").string(), bat); !st)
    return st;
  const std::string sh = fmt::format(
      "#!/bin/sh\n"
      "cd {} || exit 1\n"
      "export PORT={}\n"
      "export NEXT_TELEMETRY_DISABLED=1\n"
      "export PATH={}:\"$PATH\"\n"
      "exec {}\n",
      shellWord(site), port_text, shellWord(program_dir), base::Join(shell, " "));
  return writeFileMode((platform::PathFromUTF8(folder) / "start.sh").string(), sh,
                       platform::kExecutableMode);
}

kv::Result<InstallResult> installWebFramework(const Installer& in, const Context& ctx,
                                              const Progress& progress, const Options& opts) {
  const std::string slug = base::ToLower(base::TrimSpace(opts.web_framework));
  const auto& names = webFrameworkNames();
  auto name_it = names.find(slug);
  // The plain sites have no starter.
  if (name_it == names.end() || slug == "php" || slug == "nodejs") {
    return Fail(fmt::format("unknown web framework: {}", slug));
  }
  const std::string& display = name_it->second;
  const std::string site = (platform::PathFromUTF8(opts.path) / "site").string();

  bool site_existed = false;
  {
    std::error_code ec;
    fs::directory_iterator it(site, ec);
    if (!ec) {
      if (it != fs::directory_iterator()) {
        return Fail(
            "the site folder already contains files; choose an empty folder for a framework "
            "starter");
      }
      site_existed = true;
    } else if (!Is(ec, ErrNotFound)) {
      return Fail(Error::FromErrno(site, ec.value()));
    }
  }
  report(progress, 0.05, "Preparing " + display + "...");

  const Settings& settings = in.GetSettings();
  std::vector<ToolRun> runs;
  ToolRun dev;
  auto steps = [&]() -> Status {
    const std::string port = std::to_string(opts.port);
    if (slug == "codeigniter" || slug == "laravel") {
      auto php = findPHP();
      if (!php) return Fail(php.error());
      WebNodeTools node;
      if (slug == "laravel") {
        auto tools = webNodeTools();
        if (!tools) return Fail(tools.error());
        node = *tools;
      }
      const std::string composer = (platform::PathFromUTF8(opts.path) / "composer.phar").string();
      if (auto st = downloadComposer(in, ctx, composer); !st) return st;
      const bool laravel = slug == "laravel";
      std::vector<std::string> create{composer,
                                      "create-project",
                                      "--no-interaction",
                                      "--prefer-dist",
                                      laravel ? "laravel/laravel" : "codeigniter4/appstarter",
                                      "site"};
      const std::string& version =
          laravel ? settings.laravel_version : settings.codeigniter_version;
      if (!version.empty()) create.push_back(version);
      runs.push_back({*php, create});
      if (laravel) {
        runs.push_back({node.node, {node.npm_cli, "install", "--no-audit", "--no-fund"}, true});
        runs.push_back({node.node, {node.npm_cli, "run", "build"}, true});
      }
      dev = {*php, {laravel ? "artisan" : "spark", "serve", "--host", "0.0.0.0", "--port", port}};
      return runAll(ctx, runs, opts.path, site);
    }
    auto tools = webNodeTools();
    if (!tools) return Fail(tools.error());
    const WebNodeTools& node = *tools;
    if (slug == "nextjs") {
      runs.push_back({node.node,
                      {node.npm_cli, "exec", "--yes", "--",
                       pinned("create-next-app", settings.next_app_version), "site", "--yes",
                       "--use-npm", "--disable-git"}});
      dev = {node.node,
             {node.npm_cli, "run", "dev", "--", "--hostname", "0.0.0.0", "--port", port}};
    } else if (slug == "express") {
      if (auto st = writeExpressStarter(site); !st) return st;
      dev = {node.node, {node.npm_cli, "run", "dev"}};
    } else {
      runs.push_back(
          {node.node,
           {node.npm_cli, "exec", "--yes", "--", pinned("create-vite", settings.vite_version),
            "site", "--template", slug, "--no-interactive"}});
      dev = {
          node.node,
          {node.npm_cli, "run", "dev", "--", "--host", "0.0.0.0", "--port", port, "--strictPort"}};
    }
    runs.push_back({node.node, {node.npm_cli, "install", "--no-audit", "--no-fund"}, true});
    return runAll(ctx, runs, opts.path, site);
  };
  auto finish = [&]() -> Status {
    if (auto st = steps(); !st) return st;
    report(progress, 0.9, "Creating development start scripts...");
    if (auto st = writeWebFrameworkScripts(opts.path, dev.program, dev.args, opts.port); !st) {
      return st;
    }
    return writeFileMode((platform::PathFromUTF8(opts.path) / "DEVELOPMENT.md").string(),
                         fmt::format("# {}\n\nThe project files are in `site/`. Kestrova starts a "
                                     "development server on the selected port; a production web "
                                     "host must be configured separately before deployment.\n",
                                     display),
                         platform::kSharedFileMode);
  };
  if (auto st = finish(); !st) {
    removeSiteLeftovers(site, site_existed);
    return Fail(st.error());
  }
  report(progress, 1, display + " ready.");
  InstallResult result;
  result.server_type = display;
  return result;
}

}  // namespace kv::install::detail
