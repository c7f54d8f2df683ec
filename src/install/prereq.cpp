#include "install/prereq.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/strings.h"
#include "games/catalogue.h"
#include "install/detail/fetch.h"
#include "install/detail/support.h"
#include "platform/cachedir.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/runtimes.h"
#include "platform/spawn.h"

namespace kv::install {

namespace {

namespace fs = std::filesystem;

std::string doubleQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// PowerShell elevated through its Start-Process; the exit code is the installer's.
kv::Result<int> powershellElevated(const Context& ctx, const std::string& program,
                                   const std::string& args) {
  std::string ps = platform::LookPath("powershell");
  if (ps.empty()) return Fail("powershell was not found");
  auto child = platform::Spawn(
      {.program = ps,
       .args = {"-NoProfile", "-NonInteractive", "-Command", ElevatedCommand(program, args)}},
      {});
  if (!child) return Fail(child.error());
  auto id = ctx.OnCancel([&c = **child] { c.KillTree(); });
  int code = (*child)->WaitExit();
  ctx.RemoveOnCancel(id);
  (*child)->Release();
  if (ctx.Done()) return Fail(ctx.Err().error());
  return code;
}

}  // namespace

std::string ArgumentListClause(std::string_view args) {
  if (base::TrimSpace(args).empty()) return "";
  return " -ArgumentList '" + doubleQuotes(args) + "'";
}

std::string ElevatedCommand(std::string_view program, std::string_view args) {
  return fmt::format(
      "$p = Start-Process -FilePath '{}' -Verb RunAs -PassThru -Wait{}; exit $p.ExitCode",
      doubleQuotes(program), ArgumentListClause(args));
}

Status InstallerExitStatus(int code) {
  switch (code) {
    case 0:     // success
    case 1638:  // another version is already installed
    case 1641:  // success, a restart was started
    case 3010:  // success, a restart is required
      return Ok();
    case 1223:
      return Fail("permission was declined");
    default:
      return Fail(fmt::format("installer exit code {}", code));
  }
}

Prerequisites::Prerequisites(const Installer& in) : Prerequisites(in, Hooks{}) {}

Prerequisites::Prerequisites(const Installer& in, Hooks hooks) : in_(in), hooks_(std::move(hooks)) {
  if (!hooks_.vc_installed) hooks_.vc_installed = platform::VCRuntimeInstalled;
  if (!hooks_.dx_installed) hooks_.dx_installed = platform::DirectXInstalled;
  if (!hooks_.run_elevated) hooks_.run_elevated = powershellElevated;
}

Prerequisite Prerequisites::vcRedist(std::string_view arch) const {
  std::string a(arch);
  return {.id = "vcredist-" + a,
          .name = "Microsoft Visual C++ Runtime (" + a + ")",
          .url = in_.GetSettings().vc_redist_url + "/vs/17/release/vc_redist." + a + ".exe",
          .silent_args = "/install /quiet /norestart",
          .installed = [check = hooks_.vc_installed, a] { return check(a); }};
}

Prerequisite Prerequisites::directX() const {
  return {.id = "directx",
          .name = "DirectX Runtime",
          .url = in_.GetSettings().directx_url +
                 "/download/8/4/A/84A35BF1-DAFE-4AE8-82AF-AD2AE20B6B14/directx_Jun2010_redist.exe",
          .installed = hooks_.dx_installed,
          .extract_then_run = true};
}

std::vector<Prerequisite> Prerequisites::RequiredFor(std::string_view slug) const {
  const games::Game* game = games::Find(slug, games::Match::kAnyCase);
  switch (game ? game->prerequisites : games::Prerequisites::kNone) {
    case games::Prerequisites::kVcRedistX64AndDirectX:
      return {vcRedist("x64"), directX()};
    case games::Prerequisites::kVcRedistX64:
      return {vcRedist("x64")};
    case games::Prerequisites::kVcRedistX86:
      return {vcRedist("x86")};
    case games::Prerequisites::kNone:
      break;
  }
  return {};
}

std::vector<Prerequisite> Prerequisites::Missing(std::string_view slug) const {
  std::vector<Prerequisite> out;
  for (auto& p : RequiredFor(slug)) {
    if (!p.installed || !p.installed()) out.push_back(std::move(p));
  }
  return out;
}

bool Prerequisites::Ensure(const Context& ctx, std::string_view slug,
                           const std::function<void(const std::string&)>& say) const {
  auto missing = Missing(slug);
  if (missing.empty()) return true;
  auto tell = [&say](const std::string& m) {
    if (say) say(m);
  };
  std::vector<std::string> names;
  for (const auto& p : missing) names.push_back(p.name);
  tell("Missing runtimes: " + base::Join(names, ", ") + ".");
  tell("Windows will ask for permission to install them.");
  bool ok = true;
  for (const auto& p : missing) {
    tell("Installing " + p.name + "...");
    auto st = hooks_.install ? hooks_.install(ctx, p) : Install(ctx, p);
    if (st) {
      tell(p.name + " installed.");
      continue;
    }
    if (p.installed && p.installed()) {
      tell(p.name + " is already present.");
      continue;
    }
    tell("Could not install " + p.name + ": " + st.error().What());
    tell("Install it manually from " + p.url + " and start the server again.");
    ok = false;
  }
  return ok;
}

Status Prerequisites::Install(const Context& ctx, const Prerequisite& p) const {
  fs::path dir = platform::PathFromUTF8(platform::TempDir()) / "kestrova-prereq";
  if (auto st = platform::MkdirAll(dir.string(), platform::kSharedDirMode); !st) return st;
  std::string file = (dir / (p.id + ".exe")).string();
  detail::ScopedDownload remove(file);
  auto [dctx, cancel] = WithTimeout(ctx, std::chrono::minutes(10));
  if (auto st = detail::downloadFile(in_, dctx, p.url, file, nullptr, 0, 1); !st) return st;
  if (p.extract_then_run) return runDirectXSetup(ctx, file);
  return runElevated(ctx, file, p.silent_args);
}

Status Prerequisites::runElevated(const Context& ctx, const std::string& program,
                                  const std::string& args) const {
  auto code = hooks_.run_elevated(ctx, program, args);
  if (!code) return Fail(code.error());
  return InstallerExitStatus(*code);
}

Status Prerequisites::runDirectXSetup(const Context& ctx, const std::string& archive) const {
  fs::path dir = platform::PathFromUTF8(platform::TempDir()) / "kestrova-prereq" / "dx";
  struct RemoveAll {
    fs::path path;
    ~RemoveAll() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{dir};
  if (auto st = platform::MkdirAll(dir.string(), platform::kSharedDirMode); !st) return st;
  if (auto st = runElevated(ctx, archive, "/Q /T:\"" + dir.string() + "\""); !st) return st;
  fs::path setup = dir / "DXSETUP.exe";
  std::error_code ec;
  if (!fs::is_regular_file(setup, ec)) return Fail("the DirectX archive did not unpack");
  return runElevated(ctx, setup.string(), "/silent");
}

}  // namespace kv::install
