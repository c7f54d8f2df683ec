#include "install/detail/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "install_fixture.h"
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

platform::Command Bash(const std::string& script) {
  return {.program = platform::LookPath("bash"), .args = {"-c", script}};
}

struct Report {
  double fraction;
  std::string message;
};

TEST(JavaInstallerTest, ProgressClimbsByLineAndStopsAt078) {
  KV_SKIP_ON_WINDOWS();
  std::vector<Report> got;
  auto st = detail::runJavaInstaller(Context::Background(),
                                     Bash("for i in $(seq 1 60); do echo line $i; done"), "Forge",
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
  KV_SKIP_ON_WINDOWS();
  std::vector<Report> got;
  // A 100-byte line, then 300 KiB without a line end, then a last line.
  auto st = detail::runJavaInstaller(
      Context::Background(),
      Bash("printf '%0100d\\n' 0; head -c 307200 /dev/zero | tr '\\0' x; printf '\\nend\\n'"),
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
  KV_SKIP_ON_WINDOWS();
  // 50 lines of 100 bytes (99 + line end) on standard error, numbered so the tail can be checked.
  auto st = detail::runJavaInstaller(
      Context::Background(),
      Bash("for i in $(seq 10 59); do printf 'E%s%096d\\n' $i 0 >&2; done; exit 3"), "Forge",
      nullptr);
  ASSERT_FALSE(st);
  const std::string& text = st.error().What();
  const std::string head = "Forge installer failed: exit status 3\n";
  ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 80);
  std::string tail = text.substr(head.size());
  EXPECT_EQ(tail.size(), 1000u);
  EXPECT_TRUE(tail.starts_with("E50")) << tail.substr(0, 10);
  EXPECT_TRUE(tail.ends_with("0\n"));
}

TEST(JavaInstallerTest, CancelKillsTheInstaller) {
  KV_SKIP_ON_WINDOWS();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread stopper([&cancel] { cancel(); });
  auto st = detail::runJavaInstaller(ctx, Bash("echo started; exec sleep 60"), "Forge", nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("Forge installer failed: context canceled"), std::string::npos)
      << st.error().What();
}

class FindOSDirTest : public testing::InstallTest {};

TEST_F(FindOSDirTest, FirstMatchInLexicalOrderIgnoringCase) {
  KV_SKIP_ON_WINDOWS();
  auto root = Dir("unpacked");
  fs::create_directories(root + "/a/windows");
  fs::create_directories(root + "/b/Windows");
  fs::create_directories(root + "/c");
  EXPECT_EQ(detail::findOSDir(root, "Windows"), root + "/a/windows");
  fs::remove_all(root + "/a");
  EXPECT_EQ(detail::findOSDir(root, "Windows"), root + "/b/Windows");
  // A file of that name is not a folder.
  fs::remove_all(root + "/b");
  kv::testing::WriteAll(root + "/c/WINDOWS", "x");
  EXPECT_EQ(detail::findOSDir(root, "Windows"), "");
  EXPECT_EQ(detail::findOSDir(Dir("missing"), "Windows"), "");
}

}  // namespace
}  // namespace kv::install
