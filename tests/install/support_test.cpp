#include "install/detail/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "install_fixture.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;

TEST(VersionOrderTest, NewestFirst) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"1.20.1", "1.21", "1.20.10", "1.9"}, {"1.21", "1.20.10", "1.20.1", "1.9"}},
      {{"1.20-pre1", "1.20.1"}, {"1.20.1", "1.20-pre1"}},
      {{"47.2.0", "47.10.1", "47.3.22"}, {"47.10.1", "47.3.22", "47.2.0"}},
  };
  for (const auto& c : cases) {
    auto v = c.in;
    detail::sortNewestFirst(v);
    EXPECT_EQ(v, c.want) << base::Join(c.in, ",");
  }
  // Forge's full versions sort by their build part.
  std::vector<std::string> full = {"1.20.1-47.2.0", "1.20.1-47.10.1", "1.20.1-47.3.0"};
  detail::sortNewestFirstBy(full, [](const std::string& s) { return s.substr(s.find('-') + 1); });
  EXPECT_EQ(full, (std::vector<std::string>{"1.20.1-47.10.1", "1.20.1-47.3.0", "1.20.1-47.2.0"}));
}

TEST(ShortLineTest, CutsAt72Bytes) {
  EXPECT_EQ(detail::shortLine(std::string(72, 'a')), std::string(72, 'a'));
  EXPECT_EQ(detail::shortLine(std::string(100, 'b')), std::string(71, 'b') + "...");
}

// The installer as this system's shell runs it: `bash` under bash, `cmd` under cmd.exe on Windows.
platform::Command Shell(const std::string& bash, const std::string& cmd) {
#ifdef _WIN32
  (void)bash;
  return {.program = platform::LookPath("cmd.exe"), .args = {"/d", "/c", cmd}};
#else
  (void)cmd;
  return {.program = platform::LookPath("bash"), .args = {"-c", bash}};
#endif
}

struct Report {
  double fraction;
  std::string message;
};

TEST(JavaInstallerTest, ProgressClimbsByLineAndStopsAt078) {
  std::vector<Report> got;
  auto st = detail::runJavaInstaller(Context::Background(),
                                     Shell("for i in $(seq 1 60); do echo line $i; done",
                                           "for /l %i in (1,1,60) do @echo line %i"),
                                     "Forge",
                                     [&](double f, const std::string& m) {
                                       got.push_back({f, m});
                                     });
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_EQ(got.size(), 60u);
  EXPECT_NEAR(got[0].fraction, 0.554, 1e-9);
  EXPECT_EQ(got[0].message, "Forge: line 1");
  EXPECT_LT(got[56].fraction, 0.78);
  EXPECT_NEAR(got[57].fraction, 0.78, 1e-9);  // the 58th line
  EXPECT_DOUBLE_EQ(got[59].fraction, got[57].fraction);
}

TEST(JavaInstallerTest, LongLinesAreCutAndNeverBlock) {
  std::vector<Report> got;
  // A 100-byte line, then 300 KiB without a line end, then a last line.
  auto st = detail::runJavaInstaller(
      Context::Background(),
      Shell("printf '%0100d\\n' 0; head -c 307200 /dev/zero | tr '\\0' x; printf '\\nend\\n'",
            "echo " + std::string(100, '0') + "& for /l %i in (1,1,3072) do @set /p=" +
                std::string(100, 'x') + "<nul& echo.& echo end"),
      "NeoForge", [&](double f, const std::string& m) {
        got.push_back({f, m});
      });
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, "NeoForge: " + std::string(71, '0') + "...");
  EXPECT_EQ(got[1].message, "NeoForge: " + std::string(71, 'x') + "...");
  EXPECT_EQ(got[2].message, "NeoForge: end");
}

TEST(JavaInstallerTest, FailureCarriesTheLast1000BytesOfStandardError) {
  // 50 lines of 100 bytes (line end included) on standard error, numbered so the tail can be
  // checked; cmd.exe's echo keeps the blank before the redirection, and a line's CR is dropped.
  auto st = detail::runJavaInstaller(
      Context::Background(),
      Shell("for i in $(seq 10 59); do printf 'E%s%096d\\n' $i 0 >&2; done; exit 3",
            "(for /l %i in (10,1,59) do @echo E%i" + std::string(95, '0') + " >&2)& exit 3"),
      "Forge", nullptr);
  ASSERT_FALSE(st);
  const std::string& text = st.error().What();
  const std::string head = "Forge installer failed: exit status 3\n";
  ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 80);
  std::string tail = text.substr(head.size());
  EXPECT_EQ(tail.size(), 1000u);
  EXPECT_TRUE(tail.starts_with("E50")) << tail.substr(0, 10);
#ifdef _WIN32
  EXPECT_TRUE(tail.ends_with("0 \n"));
#else
  EXPECT_TRUE(tail.ends_with("0\n"));
#endif
}

TEST(JavaInstallerTest, CancelKillsTheInstaller) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread stopper([&cancel] { cancel(); });
  auto began = std::chrono::steady_clock::now();
  auto st = detail::runJavaInstaller(
      ctx, Shell("echo started; exec sleep 60", "echo started& ping -n 60 127.0.0.1 >nul"),
      "Forge", nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("Forge installer failed: context canceled"), std::string::npos)
      << st.error().What();
}

class FindOSDirTest : public testing::InstallTest {};

// Beneath a folder named beyond ASCII, as an unpacked archive in a user's folder often is.
TEST_F(FindOSDirTest, FirstMatchInLexicalOrderIgnoringCase) {
  auto root = Dir("Zo\xc3\xab/unpacked");
  auto in = [&](const std::string& name) { return testing::InFolder(root, name); };
  fs::create_directories(platform::PathFromUTF8(in("a/windows")));
  fs::create_directories(platform::PathFromUTF8(in("b/Windows")));
  fs::create_directories(platform::PathFromUTF8(in("c")));
  EXPECT_EQ(detail::findOSDir(root, "Windows"), in("a/windows"));
  fs::remove_all(platform::PathFromUTF8(in("a")));
  EXPECT_EQ(detail::findOSDir(root, "Windows"), in("b/Windows"));
  // A file of that name is not a folder.
  fs::remove_all(platform::PathFromUTF8(in("b")));
  kv::testing::WriteAll(in("c/WINDOWS"), "x");
  EXPECT_EQ(detail::findOSDir(root, "Windows"), "");
  EXPECT_EQ(detail::findOSDir(Dir("missing"), "Windows"), "");
}

}  // namespace
}  // namespace kv::install
