#include "install/prereq.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "install_fixture.h"
#include "support/fake_http_server.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;

TEST(ElevatedCommandTest, QuotingAndArguments) {
  struct Case {
    std::string program, args, want;
  };
  const Case cases[] = {
      {"C:\\Temp\\vcredist-x64.exe", "/install /quiet /norestart",
       "$p = Start-Process -FilePath 'C:\\Temp\\vcredist-x64.exe' -Verb RunAs -PassThru -Wait "
       "-ArgumentList '/install /quiet /norestart'; exit $p.ExitCode"},
      {"C:\\Users\\O'Brien\\dx.exe", "/Q /T:\"C:\\Users\\O'Brien\\dx\"",
       "$p = Start-Process -FilePath 'C:\\Users\\O''Brien\\dx.exe' -Verb RunAs -PassThru -Wait "
       "-ArgumentList '/Q /T:\"C:\\Users\\O''Brien\\dx\"'; exit $p.ExitCode"},
      {"C:\\x.exe", "  ",
       "$p = Start-Process -FilePath 'C:\\x.exe' -Verb RunAs -PassThru -Wait; exit $p.ExitCode"},
  };
  for (const auto& c : cases) EXPECT_EQ(ElevatedCommand(c.program, c.args), c.want);
  EXPECT_EQ(ArgumentListClause(""), "");
}

TEST(InstallerExitStatusTest, Table) {
  for (int ok : {0, 1638, 1641, 3010}) EXPECT_TRUE(InstallerExitStatus(ok)) << ok;
  struct Case {
    int code;
    std::string want;
  };
  for (const auto& c :
       {Case{1223, "permission was declined"}, Case{1, "installer exit code 1"},
        Case{-1, "installer exit code -1"}, Case{1603, "installer exit code 1603"}}) {
    auto st = InstallerExitStatus(c.code);
    ASSERT_FALSE(st) << c.code;
    EXPECT_EQ(st.error().What(), c.want);
  }
}

std::vector<std::string> Ids(const std::vector<Prerequisite>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

TEST(PrerequisitesTest, RequiredForEachGame) {
  Installer in;
  Prerequisites pre(in, {.vc_installed = [](std::string_view) { return false; },
                         .dx_installed = [] { return false; }});
  const std::map<std::string, std::vector<std::string>> want = {
      {"ark", {"vcredist-x64", "directx"}},
      {"ARK_Ascended", {"vcredist-x64", "directx"}},
      {"palworld", {"vcredist-x64", "directx"}},
      {"satisfactory", {"vcredist-x64", "directx"}},
      {"cs2", {"vcredist-x64"}},
      {"rust", {"vcredist-x64"}},
      {"valheim", {"vcredist-x64"}},
      {"7daystodie", {"vcredist-x64"}},
      {"cs16", {"vcredist-x86"}},
      {"gmod", {}},
      {"projectzomboid", {}},
      {"minecraft", {}},
  };
  for (const auto& [slug, ids] : want) EXPECT_EQ(Ids(pre.RequiredFor(slug)), ids) << slug;
  auto vc = pre.RequiredFor("cs16").at(0);
  EXPECT_EQ(vc.name, "Microsoft Visual C++ Runtime (x86)");
  EXPECT_EQ(vc.url, "https://aka.ms/vs/17/release/vc_redist.x86.exe");
  EXPECT_EQ(vc.silent_args, "/install /quiet /norestart");
  EXPECT_FALSE(vc.extract_then_run);
  auto dx = pre.RequiredFor("ark").at(1);
  EXPECT_EQ(dx.name, "DirectX Runtime");
  EXPECT_TRUE(dx.url.ends_with("/directx_Jun2010_redist.exe"));
  EXPECT_TRUE(dx.extract_then_run);
}

TEST(PrerequisitesTest, MissingAsksEachCheck) {
  Installer in;
  Prerequisites pre(in, {.vc_installed = [](std::string_view arch) { return arch == "x86"; },
                         .dx_installed = [] { return false; }});
  EXPECT_EQ(Ids(pre.Missing("cs16")), std::vector<std::string>{});
  EXPECT_EQ(Ids(pre.Missing("palworld")), (std::vector<std::string>{"vcredist-x64", "directx"}));
#ifndef _WIN32  // on Windows what they find depends on the PC's runtimes
  // This system's own checks: nothing is ever missing here.
  Prerequisites native(in);
  for (const char* slug : {"ark", "cs16", "rust"}) EXPECT_TRUE(native.Missing(slug).empty());
  EXPECT_TRUE(native.Ensure(Context::Background(), "ark", nullptr));
#endif
}

TEST(PrerequisitesTest, EnsureTellsEachStepAndGoesOnAfterAFailure) {
  Installer in;
  bool vc = false;
  std::vector<std::string> ran;
  Prerequisites pre(in, {.vc_installed = [&vc](std::string_view) { return vc; },
                         .dx_installed = [] { return false; },
                         .install = [&ran](const Context&, const Prerequisite& p) -> Status {
                           ran.push_back(p.id);
                           if (p.id == "vcredist-x64") return InstallerExitStatus(1223);
                           return InstallerExitStatus(3010);
                         }});
  std::vector<std::string> said;
  EXPECT_FALSE(pre.Ensure(Context::Background(), "palworld",
                          [&said](const std::string& m) { said.push_back(m); }));
  EXPECT_EQ(ran, (std::vector<std::string>{"vcredist-x64", "directx"}));
  const std::vector<std::string> want = {
      "Missing runtimes: Microsoft Visual C++ Runtime (x64), DirectX Runtime.",
      "Windows will ask for permission to install them.",
      "Installing Microsoft Visual C++ Runtime (x64)...",
      "Could not install Microsoft Visual C++ Runtime (x64): permission was declined",
      "Install it manually from https://aka.ms/vs/17/release/vc_redist.x64.exe and start the "
      "server again.",
      "Installing DirectX Runtime...",
      "DirectX Runtime installed.",
  };
  EXPECT_EQ(said, want);

  // A failed installer whose runtime is there after all counts as installed.
  said.clear();
  ran.clear();
  Prerequisites later(in, {.vc_installed = [&vc](std::string_view) { return vc; },
                           .dx_installed = [] { return true; },
                           .install = [&vc](const Context&, const Prerequisite&) -> Status {
                             vc = true;
                             return Fail("installer exit code 1603");
                           }});
  EXPECT_TRUE(later.Ensure(Context::Background(), "rust",
                           [&said](const std::string& m) { said.push_back(m); }));
  EXPECT_EQ(said.back(), "Microsoft Visual C++ Runtime (x64) is already present.");
}

class PrereqInstallTest : public testing::InstallTest {
 protected:
  // The temporary folder by the name of each system (TMP and TEMP on Windows).
  PrereqInstallTest() : tmp_("TMPDIR", Dir("tmp")) {
    tmp_.Set("TMP", Dir("tmp"));
    tmp_.Set("TEMP", Dir("tmp"));
    fs::create_directories(Dir("tmp"));
  }
  kv::testing::ScopedEnv tmp_;
  FakeHttpServer ms_;
};

TEST_F(PrereqInstallTest, DownloadsRunsElevatedAndRemovesTheInstaller) {
  ms_.Route("GET /vs/17/release/vc_redist.x64.exe", FakeResponse{.body = "MZvc"});
  Settings s;
  s.vc_redist_url = ms_.URL();
  Installer in(s);
  struct Run {
    std::string program, args, content;
  };
  std::vector<Run> runs;
  Prerequisites pre(in, {.vc_installed = [](std::string_view) { return false; },
                         .run_elevated = [&runs](const Context&, const std::string& program,
                                                 const std::string& args) -> kv::Result<int> {
                           runs.push_back({program, args, kv::testing::ReadAll(program)});
                           return 1641;
                         }});
  auto vc = pre.RequiredFor("rust").at(0);
  ASSERT_TRUE(pre.Install(Context::Background(), vc));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, testing::InFolder(Dir("tmp"), "kestrova-prereq/vcredist-x64.exe"));
  EXPECT_EQ(runs[0].args, "/install /quiet /norestart");
  EXPECT_EQ(runs[0].content, "MZvc");
  EXPECT_FALSE(Exists(runs[0].program));

  // Only a successful reply is run.
  ms_.Route("GET /vs/17/release/vc_redist.x64.exe", FakeResponse{.status = 404});
  EXPECT_FALSE(pre.Install(Context::Background(), vc));
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(PrereqInstallTest, DirectXUnpacksThenRunsItsSetup) {
  ms_.Route("GET /download/8/4/A/84A35BF1-DAFE-4AE8-82AF-AD2AE20B6B14/directx_Jun2010_redist.exe",
            FakeResponse{.body = "MZdx"});
  Settings s;
  s.directx_url = ms_.URL();
  Installer in(s);
  const std::string dx_dir = testing::InFolder(Dir("tmp"), "kestrova-prereq/dx");
  for (bool unpacks : {true, false}) {
    std::vector<std::string> runs;
    Prerequisites pre(in, {.dx_installed = [] { return false; },
                           .run_elevated = [&](const Context&, const std::string& program,
                                               const std::string& args) -> kv::Result<int> {
                             runs.push_back(program + " " + args);
                             if (unpacks && runs.size() == 1) {
                               kv::testing::WriteAll(dx_dir + "/DXSETUP.exe", "MZ");
                             }
                             return 0;
                           }});
    auto st = pre.Install(Context::Background(), pre.RequiredFor("ark").at(1));
    if (unpacks) {
      ASSERT_TRUE(st) << st.error().What();
      ASSERT_EQ(runs.size(), 2u);
      EXPECT_EQ(runs[0], testing::InFolder(Dir("tmp"), "kestrova-prereq/directx.exe") +
                             " /Q /T:\"" + dx_dir + "\"");
      EXPECT_EQ(runs[1], testing::InFolder(dx_dir, "DXSETUP.exe") + " /silent");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), "the DirectX archive did not unpack");
    }
    EXPECT_FALSE(Exists(dx_dir));
  }
}

}  // namespace
}  // namespace kv::install
