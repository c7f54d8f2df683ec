#include "local/java_mitigation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "local/helpers.h"
#include "local/manager.h"
#include "platform/file_modes.h"
#include "platform/spawn.h"
#include "support/build_paths.h"
#include "support/temp_config.h"
#ifdef _WIN32
#include "support/windows/stand_ins.h"
#endif

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using kv::testing::WriteAll;
using namespace std::chrono_literals;

TEST(JavaMitigation, AffectedVersions) {
  struct Case {
    std::string version, arch, vm;
    bool want;
  } cases[] = {
      {"21.0.5+11", "amd64", "OpenJDK 64-Bit Server VM", true},
      {"21.0.14", "amd64", "", false},
      {"17.0.22", "amd64", "", false},
      {"25.0.6", "amd64", "", false},
      {"27.0.2", "amd64", "", false},
      {"21.0.13", "x86_64", "", true},
      {"21.0.13.1", "x86_64", "", false},
      {"27.0.1", "x64", "", true},
      {"27.0.1.1", "x64", "", false},
      {"17.0.5", "amd64", "", false},
      {"17.0.6", "amd64", "", true},
      {"18.0.2", "amd64", "", true},
      {"24.0.9", "amd64", "", true},
      {"26.0.99", "amd64", "", true},
      {"25.0.6-ea", "amd64", "", true},
      {"11.0.20", "amd64", "", false},
      {"1.8.0_392", "amd64", "", false},
      {"1.8.0_461-perf", "amd64", "", true},
      {"1.8.0_521-perf", "amd64", "", false},
      {"21.0.5", "amd64", "Eclipse OpenJ9 VM", false},
      {"21.0.5", "aarch64", "", false},
      {"AMD64", "AMD64", "", false},
      {"abc", "amd64", "", true},
      {"", "amd64", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needsJavaBase64Mitigation(c.version, c.arch, c.vm), c.want) << c.version << c.arch;
  }
}

TEST(JavaMitigation, PropertiesAndEnvironment) {
  std::string out =
      "Property settings:\n    os.arch = amd64\n    java.runtime.version = 21.0.5+11\n";
  EXPECT_EQ(javaProperty(out, "os.arch"), "amd64");
  EXPECT_EQ(javaProperty(out, "java.runtime.version"), "21.0.5+11");
  EXPECT_EQ(javaProperty(out, "missing"), "");
  EXPECT_EQ(javaEnvironmentValue({"_JAVA_OPTIONS=a", "_java_options=b", "X=1"}, "_JAVA_OPTIONS"),
            "b");
  EXPECT_EQ(javaEnvironmentValue({"X=1"}, "PATH"), "");
}

// A stub java whose answers depend on its environment, as a real runtime's would. On Windows it
// is the Java stand-in program, told its version by the runtime's release file and whether it
// ignores _JAVA_OPTIONS by a file beside it, so that both may change while it runs.
class StubJavaTest : public testing::RuntimeTest {
 protected:
#ifdef _WIN32
  static constexpr const char* kExe = "java.exe";
  static constexpr const char* kPathSep = ";";
  // What the server's Java says of the options it was given.
  static constexpr const char* kOptionsLine = "Picked up _JAVA_OPTIONS: ";
#else
  static constexpr const char* kExe = "java";
  static constexpr const char* kPathSep = ":";
  static constexpr const char* kOptionsLine = "opts=";
#endif

  void SetUp() override {
    dir_ = ServerDir();
    java_ = testing::Native(dir_ + "/jdk/bin/" + kExe);
    fs::create_directories(dir_ + "/jdk/bin");
    Stub("21.0.5");
  }
  void Stub(const std::string& version, bool honours = true) {
#ifdef _WIN32
    std::error_code ec;
    fs::copy_file(kv::platform::PathFromUTF8(kv::testing::WindowsStandIn("fake_program.exe")),
                  kv::platform::PathFromUTF8(java_), fs::copy_options::skip_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    WriteAll(dir_ + "/jdk/release",
             "JAVA_VERSION=\"" + version + "\"\r\nJAVA_RUNTIME_VERSION=\"" + version + "\"\r\n");
    const std::string ignores = dir_ + "/jdk/bin/java-ignores-options";
    if (honours) {
      fs::remove(kv::platform::PathFromUTF8(ignores));
    } else {
      WriteAll(ignores, "");
    }
#else
    WriteAll(
        java_,
        "#!/bin/bash\n"
        "if [ \"$1\" = -XshowSettings:properties ]; then\n"
        "  echo 'Property settings:'\n"
        "  echo '    os.arch = amd64'\n"
        "  echo '    java.runtime.version = " +
            version +
            "'\n"
            "  echo '    java.vm.name = OpenJDK 64-Bit Server VM'\n"
            "  exit 0\nfi\n"
            "if [ \"$1\" = -jar ]; then echo \"opts=$_JAVA_OPTIONS\"; exec '" +
            std::string(kv::testing::FakeGameServerPath()) +
            "'; fi\n"
            "flag=true\n" +
            std::string(
                honours
                    ? "case \"$_JAVA_OPTIONS\" in *-XX:-UseBASE64Intrinsics*) flag=false;; esac\n"
                    : "") +
            "echo \"     bool UseBASE64Intrinsics                      = $flag    {diagnostic} "
            "{default}\"\n");
    EXPECT_TRUE(kv::platform::SetMode(java_, kv::platform::kExecutableMode));
#endif
  }
  platform::Command Cmd(std::vector<std::string> env) {
    return {.program = "/bin/bash", .args = {}, .dir = dir_, .env = std::move(env)};
  }
  std::string dir_, java_;
};

TEST_F(StubJavaTest, AffectedRuntimeGetsOptions) {
  auto cmd = Cmd({"PATH=/usr/bin:/bin", "_JAVA_OPTIONS=-Xss2m"});
  auto msg = applyJavaBase64Mitigation(cmd, java_);
  ASSERT_TRUE(msg) << msg.error().What();
  EXPECT_EQ(*msg,
            "[Java] Applied temporary mitigation for CVE-2026-114938 to Java 21.0.5. Update Java "
            "for the permanent fix.");
  ASSERT_TRUE(cmd.env);
  EXPECT_EQ(cmd.env->back(),
            "_JAVA_OPTIONS=-Xss2m -XX:+UnlockDiagnosticVMOptions -XX:-UseBASE64Intrinsics");
}

TEST_F(StubJavaTest, AnExistingJavaOptionsEntryIsReplacedNotRepeated) {
  auto cmd = Cmd({"_JAVA_OPTIONS=-Xss2m", "PATH=/usr/bin:/bin", "_JAVA_OPTIONS=-Xmx1G"});
  ASSERT_TRUE(applyJavaBase64Mitigation(cmd, java_));
  EXPECT_EQ(*cmd.env,
            (std::vector<std::string>{"PATH=/usr/bin:/bin",
                                      "_JAVA_OPTIONS=-Xmx1G -XX:+UnlockDiagnosticVMOptions "
                                      "-XX:-UseBASE64Intrinsics"}));
}

TEST_F(StubJavaTest, UnaffectedRuntimeUnchanged) {
  Stub("21.0.14");
  auto cmd = Cmd({"PATH=/usr/bin:/bin"});
  auto msg = applyJavaBase64Mitigation(cmd, java_);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "");
  EXPECT_EQ(cmd.env->size(), 1u);
}

TEST_F(StubJavaTest, RefusedStarts) {
  Stub("21.0.5", false);
  auto cmd = Cmd({"PATH=/usr/bin:/bin"});
  auto msg = applyJavaBase64Mitigation(cmd, java_);
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().What(),
            "could not apply the Java mitigation for CVE-2026-114938. Update Java before starting "
            "this server");
  EXPECT_EQ(cmd.env->size(), 1u);
  auto missing = applyJavaBase64Mitigation(cmd, dir_ + "/nojava");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(),
            "could not verify the Java runtime for CVE-2026-114938. Select an updated Java "
            "installation");
}

TEST_F(StubJavaTest, FindingJava) {
  const std::string exe = kExe;
  WriteAll(dir_ + "/start.sh", "\xEF\xBB\xBF# x\nexec \"" + java_ + "\" -jar server.jar\n");
  EXPECT_EQ(explicitJavaExecutable(dir_ + "/start.sh", dir_), java_);
  WriteAll(dir_ + "/start.sh", "jdk/bin/" + exe + " -jar server.jar\n");
  EXPECT_EQ(explicitJavaExecutable(dir_ + "/start.sh", dir_), java_);
  WriteAll(dir_ + "/start.sh", "java -jar server.jar\n$JAVA_HOME/bin/java -jar x\n");
  EXPECT_EQ(explicitJavaExecutable(dir_ + "/start.sh", dir_), "");
  EXPECT_EQ(testing::Native(javaOnPath(Cmd({"JAVA_HOME=" + dir_ + "/jdk"}))), java_);
  EXPECT_EQ(javaOnPath(Cmd({"PATH=/nowhere" + std::string(kPathSep) + "jdk/bin"})), java_);
  EXPECT_EQ(javaOnPath(Cmd({"PATH=/nowhere"})), "");
}

TEST_F(StubJavaTest, MinecraftStartRunsWithMitigation) {
#ifdef _WIN32
  WriteAll(dir_ + "/start.bat", "@echo off\r\n\"" + java_ + "\" -jar server.jar nogui\r\n");
#else
  WriteAll(dir_ + "/start.sh", "#!/bin/bash\n\"" + java_ + "\" -jar server.jar nogui\n");
  EXPECT_TRUE(kv::platform::SetMode(dir_ + "/start.sh", kv::platform::kExecutableMode));
#endif
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(21, dir_, "minecraft", 25565);
  ASSERT_TRUE(p->Start());
  EXPECT_TRUE(testing::WaitForLine(
      *p,
      "[Java] Applied temporary mitigation for CVE-2026-114938 to Java 21.0.5. Update Java "
      "for the permanent fix."));
  EXPECT_TRUE(
      testing::WaitUntil([&] { return !testing::LineStartingWith(*p, kOptionsLine).empty(); }));
  EXPECT_NE(testing::LineStartingWith(*p, kOptionsLine).find("-XX:-UseBASE64Intrinsics"),
            std::string::npos);

  Stub("21.0.5", false);
  ASSERT_TRUE(p->Stop());
  ASSERT_TRUE(testing::WaitUntil([&] { return !p->IsRunning(); }));
  auto st = p->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "could not apply the Java mitigation for CVE-2026-114938. Update Java before starting "
            "this server");
}

// A real JVM reads the first _JAVA_OPTIONS entry of its environment and says what it picked up:
// the check's own probe and the server must both get the user's options and the mitigation.
TEST_F(StubJavaTest, TheRealJdkGetsTheMitigationBesideTheUsersJavaOptions) {
  std::string java = platform::LookPath("java");
  if (java.empty()) GTEST_SKIP() << "no JDK on this machine";
  const std::string merged =
      "Picked up _JAVA_OPTIONS: -Xss2m -XX:+UnlockDiagnosticVMOptions -XX:-UseBASE64Intrinsics";

  auto cmd = Cmd({"_JAVA_OPTIONS=-Xss2m", "PATH=/usr/bin:/bin"});
  auto msg = applyJavaBase64Mitigation(cmd, java);
  ASSERT_TRUE(msg) << msg.error().What();
  if (msg->empty()) GTEST_SKIP() << "the JDK on this machine is not affected";
  auto out = platform::RunCaptured(
      {.program = java, .args = {"-XX:+PrintFlagsFinal", "-version"}, .dir = dir_, .env = cmd.env},
      30s);
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_NE(out->find(merged + "\n"), std::string::npos) << out->substr(0, 300);

  WriteAll(dir_ + "/start.sh", "#!/bin/bash\nexec '" + java + "' -XX:+PrintFlagsFinal -version\n");
  EXPECT_TRUE(kv::platform::SetMode(dir_ + "/start.sh", kv::platform::kExecutableMode));
  kv::testing::ScopedEnv env;
  env.Set("_JAVA_OPTIONS", "-Xss2m");
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(22, dir_, "minecraft", 25565);
  auto st = p->Start();
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(testing::WaitForLine(*p, merged, 30s));
}

}  // namespace
}  // namespace kv::local
