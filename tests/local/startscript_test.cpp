#include "local/startscript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "local/helpers.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "support/temp_config.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using kv::testing::WriteAll;
using Problems = std::vector<std::string>;

TEST(ScriptRank, ByNameWithoutExtension) {
  struct Case {
    const char* name;
    int rank;
  };
  std::vector<Case> cases = {
      {"start.bat", 100}, {"START.sh", 100},       {"run.cmd", 90},        {"server.sh", 80},
      {"Launch.bat", 75}, {"StartServer.BAT", 70}, {"serverstart.sh", 70}, {"start_server.cmd", 70},
      {"start1.bat", 60}, {"runme.sh", 55},        {"go.bat", 10},         {"start", 100},
  };
  for (const auto& c : cases) EXPECT_EQ(scriptRank(c.name), c.rank) << c.name;
}

class StartScriptTest : public testing::RuntimeTest {
 protected:
  std::string dir_ = ServerDir();
  void Write(const std::string& name, const std::string& text) {
    WriteAll(dir_ + "/" + name, text);
  }
  Problems ProblemsOf(const std::string& name, const std::string& text) {
    Write(name, text);
    auto c = analyzeScript(dir_, name);
    EXPECT_TRUE(c.has_value());
    return c ? c->problems : Problems{"unreadable"};
  }
};

TEST_F(StartScriptTest, JudgesWhatAScriptDoes) {
  std::string sixty = "D:\\" + std::string(57, 'a');  // 60 bytes, missing
  struct Case {
    const char* name;
    std::string text;
    Problems want;
  };
  std::vector<Case> cases = {
      {"comments and blanks only", "\r\n  \nrem hello\nREM x\n:: y\n# z\n", {"the file is empty"}},
      {"bare rem is not a comment", "rem\n", {"it does not start anything"}},
      {"java launch",
       "java -Xmx4G -jar server.jar nogui\n",
       {"it runs \"server.jar\", which is not in this folder"}},
      {"variable jar path", "java -Xmx4G -jar %~dp0server.jar nogui\n", {}},
      {"shell variable jar path", "java -jar \"$DIR/server.jar\"\n", {}},
      {"another script", "call run.bat\n", {}},
      {"an executable", "bedrock_server.exe\n", {}},
      {"installer",
       "java -jar forge-1.20.1-47.2.0-installer.jar --installServer\n",
       {"it looks like an installer, not a launcher",
        "it runs \"forge-1.20.1-47.2.0-installer.jar\", which is not in this folder"}},
      {"quoted absolute jar",
       "java -jar \"C:\\srv\\server.jar\"\n",
       {"it runs \"server.jar\", which is not in this folder",
        "it points at \"C:\\srv\\server.jar\", which doesn't exist on this machine"}},
      {"missing java.exe does not matter",
       "\"C:\\Program Files\\Java\\jdk-21\\bin\\java.exe\" -version\n",
       {}},
      {"long missing path",
       sixty + "\\run.bat\n",
       {"it points at \"…" + (sixty + "\\run.bat").substr(sixty.size() + 8 - 45) +
        "\", which doesn't exist on this machine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProblemsOf("probe.bat", c.text), c.want);
  }
}

TEST_F(StartScriptTest, AProgramRunByItsPathIsALauncherOfAShellScript) {
#ifdef _WIN32
  GTEST_SKIP() << "a program run by its path in a shell script is found by its POSIX mode";
#endif
  ASSERT_EQ(NativeStartScriptName(), "start.sh");
  fs::create_directories(dir_ + "/bin");
  Write("bin/srcds_linux", "x");
  EXPECT_TRUE(
      kv::platform::SetMode(dir_ + "/bin/srcds_linux", kv::platform::kPrivateExecutableMode));
  Write("bin/readme", "x");
  struct Case {
    const char* name;
    std::string text;
    Problems want;
  };
  std::vector<Case> cases = {
      {"dot-slash launcher", "LD_LIBRARY_PATH=. ./bedrock_server\n", {}},
      {"exec of a quoted one",
       "cd \"$(dirname \"$0\")\"\nexec \"./FXServer\" +exec server.cfg\n",
       {}},
      {"executable file by path", "bin/srcds_linux -game garrysmod\n", {}},
      {"absolute executable file", dir_ + "/bin/srcds_linux -game garrysmod\n", {}},
      {"file that is not executable", "bin/readme\n", {"it does not start anything"}},
      {"a bare name", "srcds_linux -game garrysmod\n", {"it does not start anything"}},
      {"a lone dot-slash", "cd ./\n", {"it does not start anything"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProblemsOf("launch.sh", c.text), c.want);
  }
}

TEST_F(StartScriptTest, AJarInTheFolderIsFine) {
  Write("server.jar", "jar");
  EXPECT_EQ(ProblemsOf("start.bat", "java -jar server.jar\n"), Problems{});
  EXPECT_FALSE(analyzeScript(dir_, "missing.bat").has_value());
}

TEST_F(StartScriptTest, CandidatesAreSortedUsableFirstThenByRankThenName) {
  Write("server.jar", "jar");
  std::string ok = "java -jar server.jar\n";
  Write("run.bat", ok);
  Write("start.cmd", "rem nothing\n");  // unusable
  Write("launch.bat", ok);
  Write("start2.bat", ok);
  Write("start1.bat", ok);
  Write("start.sh", ok);
  Write("notes.txt", ok);
  fs::create_directory(dir_ + "/folder.bat");
  std::vector<std::string> names;
  for (const auto& c : FindStartScripts(dir_)) names.push_back(c.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"start.sh", "run.bat", "launch.bat", "start1.bat",
                                             "start2.bat", "start.cmd"}));
  EXPECT_TRUE(FindStartScripts("  ").empty());
  EXPECT_TRUE(FindStartScripts(dir_ + "/nowhere").empty());
}

TEST_F(StartScriptTest, BestScriptIsTheFirstUsableOfTheWantedKind) {
  Write("server.jar", "jar");
  std::string ok = "java -jar server.jar\n";
  Write("start.cmd", "rem nothing\n");
  Write("launch.bat", ok);
  Write("start.sh", "rem nothing\n");
  Write("run.sh", ok);
  auto batch = BestStartScript(dir_, ScriptKind::Batch);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->file_name, "launch.bat");  // usability before rank
  EXPECT_TRUE(batch->is_batch);
  auto shell = BestStartScript(dir_, ScriptKind::Shell);
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(kv::platform::PathFromUTF8(shell->full_path), kv::platform::PathFromUTF8(dir_ + "/run.sh"));
  EXPECT_FALSE(shell->is_batch);

  fs::remove(dir_ + "/launch.bat");
  EXPECT_FALSE(BestStartScript(dir_, ScriptKind::Batch).has_value());  // a usable .sh never counts
}

TEST_F(StartScriptTest, TheNativeStartScriptWinsWheneverItExists) {
#ifdef _WIN32
  const std::string native = "start.bat", other = "run.bat";
#else
  const std::string native = "start.sh", other = "run.sh";
#endif
  EXPECT_EQ(NativeStartScriptName(), native);
  EXPECT_EQ(StartScriptName(ScriptKind::Batch), "start.bat");
  EXPECT_EQ(StartScriptName(ScriptKind::Shell), "start.sh");
  auto chosen = [&] {
    auto script = ChooseStartScript(dir_);
    return script ? std::optional(kv::platform::PathFromUTF8(*script)) : std::nullopt;
  };
  EXPECT_FALSE(chosen().has_value());
  Write("server.jar", "jar");
  Write(other, "java -jar server.jar\n");
  EXPECT_EQ(chosen(), kv::platform::PathFromUTF8(dir_ + "/" + other));
  Write(native, "");  // unusable, but it is the installers' script
  EXPECT_EQ(chosen(), kv::platform::PathFromUTF8(dir_ + "/" + native));
}

}  // namespace
}  // namespace kv::local
