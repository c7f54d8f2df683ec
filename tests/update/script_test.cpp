// The installer script that the Windows build runs with Windows PowerShell: how it is written
// and started (against a stand-in shell that records what it was given), and what its text
// holds of the steps that only Windows can run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/strings.h"
#include "platform/file_modes.h"
#include "platform/powershell.h"
#include "support/temp_config.h"
#include "update/update.h"

namespace kv::update {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using ::testing::HasSubstr;

TEST(ScriptInstallerCommand, RunsTheScriptFileAsAnUpdateWithoutProfileOrPolicy) {
  auto cmd = ScriptInstallerCommand("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                                    "C:\\Users\\A B\\AppData\\Local\\Temp\\kestrova-update-1\\install.ps1",
                                    {"KV_INSTALL_DIR=C:\\K"});
  EXPECT_EQ(cmd.program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{
                          "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                          "-File", "C:\\Users\\A B\\AppData\\Local\\Temp\\kestrova-update-1\\install.ps1",
                          "-Update"}));
  ASSERT_TRUE(cmd.env.has_value());
  EXPECT_EQ(*cmd.env, std::vector<std::string>{"KV_INSTALL_DIR=C:\\K"});
  // The installer's own variables reach it.
  EXPECT_TRUE(cmd.program_variables);
}

class ScriptRunTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the PowerShell stand-in is a bash script that reports the script's mode "
                    "with stat(1); Windows runs no such script";
#endif
    bin_ = config_.Root() + "/bin";
    fs::create_directories(bin_);
    shell_ = bin_ + "/powershell";
    // Records its arguments, its environment, the script's mode and text, and whether the
    // script's folder is its own; answers with the exit status in the file "status".
    WriteAll(shell_,
             "#!/bin/bash\n"
             "out='" + config_.Root() + "'\n"
             "printf '%s\\n' \"$@\" > \"$out/args\"\n"
             "env > \"$out/env\"\n"
             "stat -c %a \"$7\" > \"$out/mode\"\n"
             "cp \"$7\" \"$out/script\"\n"
             "dirname \"$7\" > \"$out/folder\"\n"
             "ls -A \"$(dirname \"$7\")\" > \"$out/listing\"\n"
             "echo '==> from the script'\n"
             "echo 'to errors' >&2\n"
             "exit \"$(cat \"$out/status\" 2>/dev/null || echo 0)\"\n");
    ASSERT_TRUE(platform::SetMode(shell_, platform::kExecutableMode));
  }
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& l : base::Split(ReadAll(config_.Root() + "/" + name), '\n')) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  Status run(bool background_disabled, std::string* output) {
    std::istringstream in;
    std::ostringstream out, err;
    InstallerIO io{in, out, err};
    auto st = ExecuteInstallerScript(shell_, "/opt/Kestrova Tools/kestrova",
                                     {"PATH=/usr/bin:/bin", "PSModulePath=/ps",
                                      "KV_INSTALL_DIR=/elsewhere", "TMPDIR=" + config_.Root()},
                                     background_disabled, io);
    *output = out.str();
    return st;
  }

  std::string bin_, shell_;
};

TEST_F(ScriptRunTest, WritesThePrivateScriptIntoAFolderOfItsOwnAndRemovesItAfterwards) {
  std::string out;
  auto st = run(true, &out);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(out, "==> from the script\nto errors\n");
  auto args = lines("args");
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[6], lines("folder").at(0) + "/install.ps1");
  EXPECT_EQ(args[7], "-Update");
  EXPECT_EQ(ReadAll(config_.Root() + "/script"), InstallerScript());
  EXPECT_EQ(lines("mode"), std::vector<std::string>{"600"});
  EXPECT_EQ(lines("listing"), std::vector<std::string>{"install.ps1"});
  std::string folder = lines("folder").at(0);
  EXPECT_TRUE(fs::path(folder).filename().string().starts_with("kestrova-update-")) << folder;
  EXPECT_FALSE(fs::exists(folder)) << "the folder goes with the script";

  auto env = lines("env");
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("KV_INSTALL_DIR=/opt/Kestrova Tools"));
  EXPECT_TRUE(has("KV_UPDATE_PID=" + std::to_string(::getpid())));
  EXPECT_TRUE(has("KV_NO_SERVICE=1"));
  EXPECT_FALSE(has("PSModulePath=/ps"));
  EXPECT_FALSE(has("KV_INSTALL_DIR=/elsewhere"));
}

TEST_F(ScriptRunTest, AFailedScriptFailsTheUpdate) {
  WriteAll(config_.Root() + "/status", "3");
  std::string out;
  auto st = run(false, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "update failed: exit status 3");
  EXPECT_FALSE(fs::exists(lines("folder").at(0)));
  auto env = lines("env");
  EXPECT_EQ(std::find(env.begin(), env.end(), "KV_NO_SERVICE=1"), env.end());

  std::istringstream in;
  std::ostringstream o, e;
  auto missing = ExecuteInstallerScript(bin_ + "/none", "/opt/kestrova", {}, false, {in, o, e});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("update failed: ")) << missing.error().What();
}

TEST_F(ScriptRunTest, OnlyAShellThatTellsItsVersionRunsTheScript) {
  struct Case {
    const char* name;
    std::string body;
    bool runs;
  } cases[] = {
      {"answers", "echo 5", true},
      {"answers with a line end", "printf '5\\r\\n'", true},
      // Wine's powershell.exe: nothing said, success reported.
      {"stub", "exit 0", false},
      {"says something else", "echo 'not recognised'", false},
  };
  for (const auto& c : cases) {
    std::string probe = bin_ + "/probe";
    WriteAll(probe, "#!/bin/bash\n[ \"$5\" = '$PSVersionTable.PSVersion.Major' ] || exit 9\n" +
                        c.body + "\n");
    ASSERT_TRUE(platform::SetMode(probe, platform::kExecutableMode));
    EXPECT_EQ(platform::PowerShellRunsScripts(probe), c.runs) << c.name;
  }
  EXPECT_FALSE(platform::PowerShellRunsScripts(bin_ + "/none"));
}

// What Windows alone can run is checked in the text: each step's message and the forms that
// keep paths and hashes intact.
TEST(InstallerScriptText, HoldsEachStepOfTheUpdateAndTheUninstall) {
  std::string_view s = InstallerScript();
  ASSERT_FALSE(s.empty());
  const char* wanted[] = {
      "[switch]$Update", "[switch]$Uninstall", "[switch]$Yes",
      "$ProgressPreference = 'SilentlyContinue'", "[Net.SecurityProtocolType]::Tls12",
      "Write-Host \"==> $text\" -ForegroundColor Cyan",
      "Write-Host \"note: $text\" -ForegroundColor Yellow",
      "if ($env:KV_UNINSTALL -eq '1') { $Uninstall = $true }",
      "Join-Path $env:LOCALAPPDATA 'Programs\\kestrova'",
      // uninstall
      "Say 'Removing the background service...'", "& $dest service uninstall",
      // a task tool's error output would stop the script: each call is guarded
      "try { & schtasks.exe /End /TN $task 2>&1 | Out-Null } catch {}",
      "try { & schtasks.exe /Delete /TN $task /F 2>&1 | Out-Null } catch {}",
      "Start-Sleep -Milliseconds 600", "Note \"no installed binary found at $dest\"",
      "\"Remove the configuration in $cfg? [y/N]\"", "'^(?i:y|yes)$'",
      "Note \"kept configuration at $cfg (pass -Yes to remove it)\"",
      "Say 'Kestrova was uninstalled.'", "Join-Path $env:USERPROFILE 'Kestrova Servers'",
      // update
      "'AMD64' { $arch = 'amd64' }", "'ARM64' { $arch = 'arm64' }",
      "Fail \"unsupported architecture: $($env:PROCESSOR_ARCHITECTURE)\"",
      "Say \"Current version: $current\"", "Say 'Resolving latest CLI version...'",
      "\"$versionsUrl/api/versions\"", "Note 'versions API unavailable - trying GitHub releases'",
      "-UserAgent 'kestrova-installer'",
      "Fail 'could not determine the latest version (set $env:KV_VERSION)'",
      "'^[0-9]+(\\.[0-9]+)+$'", "Fail \"invalid release version: $version\"",
      "$archive = \"$bin-$version-windows-$arch.zip\"",
      "Join-Path $env:TEMP ('kv_' + (New-Hex32))", "[Guid]::NewGuid().ToString('N')",
      "Say \"Downloading $archive...\"", "Note 'download failed - trying GitHub releases'",
      "\"$folder/checksums.txt?version=$version\"", "'^([0-9A-Fa-f]{64})\\s+\\*?(.+)$'",
      "$Matches[2] -ceq $archive",
      "checksum entry missing for $archive; release files may still be syncing, retry later. "
      "Existing installation was kept.",
      "Fail \"checksum mismatch for $archive (expected $want, got $got)\"",
      "Say 'Checksum OK.'", "Say 'Extracting...'", "Fail \"$bin.exe not found in the archive\"",
      "'.kestrova-update-' + (New-Hex32) + '.exe'", "$backup = \"$dest.old-$(New-Hex32)\"",
      "Rename-Item -LiteralPath $backup -NewName $exe", "Say \"Installed $bin $version -> $dest\"",
      "Note \"Added $dir to your PATH. Open a new terminal, then run '$bin'.\"",
      "Join-Path $env:APPDATA 'kestrova\\prefs.json'", "Say 'Setting up the background service...'",
      "& $dest service install",
      "Fail \"binary updated, but service restart failed - retry with: $bin service install\"",
      "Say 'Background service active - the web panel runs without a terminal.'",
      "Note \"background service disabled - skipped service setup (run '$bin service install' "
      "anytime)\"",
      // the old file: a single-quoted literal, the command as UTF-16LE in base64
      "$env:KV_UPDATE_PID -match '^[0-9]+$'", "\"'\" + $backup.Replace(\"'\", \"''\") + \"'\"",
      "Wait-Process -Id $($env:KV_UPDATE_PID)",
      "[Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($command))",
      "Join-Path $PSHOME 'powershell.exe'", "-WindowStyle Hidden",
      "@('-NoProfile', '-NonInteractive', '-EncodedCommand', $encoded)",
      "Note \"previous executable still in use: $backup (remove it after closing old CLI "
      "sessions)\"",
      "Write-Host \"Run '$bin' to get started.\" -ForegroundColor Cyan",
  };
  for (const char* w : wanted) EXPECT_THAT(std::string(s), HasSubstr(w)) << w;
  // Every path the script touches is taken literally: no wildcard reading of "[" in a name.
  EXPECT_EQ(std::string(s).find("Remove-Item -Path"), std::string::npos);
  EXPECT_EQ(std::string(s).find("Test-Path $"), std::string::npos);
}

}  // namespace
}  // namespace kv::update
