#include "install/startscript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "install/detail/startscript.h"
#include "install/hytale.h"
#include "install/terraria.h"
#include "install_fixture.h"
#include "local/startscript.h"
#include "platform/file_modes.h"
#ifndef _WIN32
#include "support/hostile_folder.h"
#endif

namespace kv::install {
namespace {

namespace fs = std::filesystem;

// Windows keeps no POSIX modes: a script's mode is checked where it has one.
#ifdef _WIN32
constexpr bool kPosixModes = false;
#else
constexpr bool kPosixModes = true;
#endif
using kv::testing::ReadAll;
using kv::testing::WriteAll;

class StartScriptTest : public testing::InstallTest {
 protected:
  void SetUp() override {
    dir_ = Dir("srv");
    fs::create_directories(dir_);
  }
  std::string In(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  static int Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<int>(st.st_mode & 0777);
  }
  std::string dir_;
};

const std::string kMinecraftShell =
    detail::javaLauncherScript("-Xmx2G -Xms1G -jar \"server.jar\" nogui");

TEST_F(StartScriptTest, StartScriptPathPrefersThisSystemsKind) {
#ifdef _WIN32
  const std::string own = "start.bat", other = "start.sh";
#else
  const std::string own = "start.sh", other = "start.bat";
#endif
  EXPECT_EQ(StartScriptPath(dir_), In(own));  // neither: the one to create
  WriteAll(In(other), "the other system's\n");
  EXPECT_EQ(StartScriptPath(dir_), In(other));
  WriteAll(In(own), "this system's\n");
  EXPECT_EQ(StartScriptPath(dir_), In(own));
}

struct ReadCase {
  const char* name;
  const char* file;
  std::string text;
  std::string command;
};

TEST_F(StartScriptTest, ReadStartCommandTable) {
  const ReadCase cases[] = {
      {"forge", "start.bat", "@echo off\r\ncall run.bat nogui\r\n", "call run.bat nogui"},
      {"web framework", "start.bat",
       "@echo off\r\nsetlocal DisableDelayedExpansion\r\ncd /d \"%~dp0site\"\r\nset PORT=8080\r\n"
       "set HOST=0.0.0.0\r\nset NODE_ENV=production\r\nnode server.js\r\n",
       "node server.js"},
      {"batch for a non-ASCII folder", "start.bat",
       "@chcp 65001>nul\r\n@echo off\r\ncd /d \"%~dp0server\"\r\n"
       "\"Pal\\Binaries\\Win64\\PalServer-Win64-Shipping-Cmd.exe\" Pal -port=8211\r\npause\r\n",
       "\"Pal\\Binaries\\Win64\\PalServer-Win64-Shipping-Cmd.exe\" Pal -port=8211"},
      {"shell launcher", "start.sh", kMinecraftShell,
       "\"$JAVA_BIN\" -Xmx2G -Xms1G -jar \"server.jar\" nogui"},
      {"exec after a java line", "start.sh", "#!/bin/bash\njava -version\nexec ./run.sh nogui\n",
       "./run.sh nogui"},
      {"java line beats an earlier candidate", "start.bat",
       "@echo off\r\ntitle My Server\r\n  java -Xmx4G -jar server.jar nogui  \r\n",
       "java -Xmx4G -jar server.jar nogui"},
      {"first candidate without java", "start.bat",
       "@echo off\r\nrem x\r\n:: y\r\nfoo.exe -a\r\nbar\r\n", "foo.exe -a"},
      {"only set-up lines", "start.sh", "#!/bin/bash\nexport A=1\nB=2\ncd server\n", ""},
      {"exec cut without a second trim", "start.sh", "exec  java -jar a.jar\n", " java -jar a.jar"},
  };
  for (const auto& c : cases) {
    fs::remove(In("start.bat"));
    fs::remove(In("start.sh"));
    WriteAll(In(c.file), c.text);
    EXPECT_EQ(ReadStartCommand(dir_), c.command) << c.name;
  }
  fs::remove(In("start.sh"));
  EXPECT_EQ(ReadStartCommand(dir_), "");  // no script at all
  EXPECT_EQ(ReadStartCommand("  "), "");  // blank folder
}

struct WriteCase {
  const char* name;
  const char* file;
  std::string before;
  std::string command;
  std::string after;
};

TEST_F(StartScriptTest, WriteStartCommandGoldenTable) {
  const WriteCase cases[] = {
      {"CRLF, indentation and other lines kept", "start.bat",
       "@echo off\r\n  java -Xmx2G -jar server.jar nogui\r\npause\r\n",
       "java -Xmx4G -jar server.jar nogui",
       "@echo off\r\n  java -Xmx4G -jar server.jar nogui\r\npause\r\n"},
      {"tab indentation, LF", "start.sh", "#!/bin/bash\n\tjava -jar a.jar\n", "java -jar z.jar",
       "#!/bin/bash\n\tjava -jar z.jar\n"},
      {"no final line ending", "start.bat", "@echo off\r\njava -jar a.jar", "java -jar b.jar",
       "@echo off\r\njava -jar b.jar"},
      {"exec kept", "start.sh", kMinecraftShell, "\"$JAVA_BIN\" -Xmx3G -jar \"server.jar\" nogui",
       detail::javaLauncherScript("-Xmx3G -jar \"server.jar\" nogui")},
      {"exec given by the caller is not doubled", "start.sh", "#!/bin/bash\nexec java -jar a.jar\n",
       "exec java -jar b.jar", "#!/bin/bash\nexec java -jar b.jar\n"},
      {"code-page line stays", "start.bat",
       "@chcp 65001>nul\r\n@echo off\r\ncd /d \"%~dp0server\"\r\n\"x.exe\" -a\r\npause\r\n",
       "  \"x.exe\" -b  ",
       "@chcp 65001>nul\r\n@echo off\r\ncd /d \"%~dp0server\"\r\n\"x.exe\" -b\r\npause\r\n"},
  };
  for (const auto& c : cases) {
    fs::remove(In("start.bat"));
    fs::remove(In("start.sh"));
    WriteAll(In(c.file), c.before);
    ::chmod(In(c.file).c_str(), 0750);
    ASSERT_TRUE(WriteStartCommand(dir_, c.command).has_value()) << c.name;
    EXPECT_EQ(ReadAll(In(c.file)), c.after) << c.name;
    if (kPosixModes) {
      EXPECT_EQ(Mode(In(c.file)), 0750) << c.name << ": the script keeps its mode";
    }
  }
}

TEST_F(StartScriptTest, WriteStartCommandGeneratesScripts) {
  KV_SKIP_ON_WINDOWS();
  auto err = WriteStartCommand(dir_, "  \t ");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().What(), "command line cannot be empty");
  EXPECT_FALSE(Exists(In("start.sh")));

  // Nothing to edit: this system's script kind is written.
  ASSERT_TRUE(WriteStartCommand(dir_, "node server.js").has_value());
  EXPECT_EQ(ReadAll(In("start.sh")), "#!/bin/bash\nnode server.js\n");
  EXPECT_EQ(Mode(In("start.sh")), 0755 & ~Umask());
  fs::remove(In("start.sh"));

  ASSERT_TRUE(WriteStartCommand(dir_, "java -Xmx2G -jar server.jar nogui").has_value());
  EXPECT_EQ(ReadAll(In("start.sh")), detail::javaLauncherScript("-Xmx2G -jar server.jar nogui"));
  EXPECT_EQ(ReadStartCommand(dir_), "\"$JAVA_BIN\" -Xmx2G -jar server.jar nogui");

  // A script without a command line is replaced by a generated one.
  fs::remove(In("start.sh"));
  WriteAll(In("start.bat"), "@echo off\r\nrem nothing\r\n");
  ASSERT_TRUE(WriteStartCommand(dir_, "java -jar é.jar").has_value());
  EXPECT_EQ(ReadAll(In("start.bat")), "@echo off\r\njava -jar é.jar\r\n");  // no code-page line
}

TEST_F(StartScriptTest, GeneratedBatchForm) {
  ASSERT_TRUE(detail::writeGeneratedStartScript(In("Run.BAT"), "java -jar x.jar").has_value());
  EXPECT_EQ(ReadAll(In("Run.BAT")), "@echo off\r\njava -jar x.jar\r\n");
  if (kPosixModes) {
    EXPECT_EQ(Mode(In("Run.BAT")), 0644 & ~Umask());
  }
}

// Start arguments, memory and JVM files are the server folder's own: a link in place of the
// script (to any file the user can write) is neither read nor written through, a pipe never
// holds the caller, and a rewrite keeps the script's mode.
TEST_F(StartScriptTest, StartArgumentWritesStayInTheFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "the fixtures are symbolic links, a POSIX named pipe and POSIX modes";
#else
  const std::string outside = Dir("outside.sh");
  const std::string outside_text = "#!/bin/bash\njava -Xmx1G -jar other.jar\n";
  WriteAll(outside, outside_text);
  EXPECT_TRUE(kv::platform::SetMode(outside, kv::platform::kSharedFileMode));
  fs::create_symlink(outside, In("start.sh"));
  EXPECT_EQ(ReadStartCommand(dir_), "");
  EXPECT_FALSE(WriteStartCommand(dir_, "java -jar server.jar"));
  EXPECT_FALSE(ApplyMemory(dir_, "4G"));
  EXPECT_TRUE(RefreshSteamStartScript(dir_, "palworld"));  // unreadable: left as it is
  EXPECT_TRUE(fs::is_symlink(In("start.sh")));
  EXPECT_EQ(ReadAll(outside), outside_text);
  EXPECT_EQ(Mode(outside), 0644);

  fs::create_symlink(Dir("outside.sh"), In("user_jvm_args.txt"));
  EXPECT_EQ(JvmArgsPath(dir_), "");
  EXPECT_EQ(ReadJvmArgsRamGB(dir_), 0);
  EXPECT_FALSE(WriteJvmArgsRamGB(dir_, 4));
  EXPECT_EQ(ReadAll(outside), outside_text);

  fs::remove(In("start.sh"));
  ASSERT_TRUE(kv::testing::MakeFifo(In("start.sh")));
  EXPECT_TRUE(kv::testing::ReturnsWithoutWriter(In("start.sh"), [&] {
    EXPECT_EQ(ReadStartCommand(dir_), "");
    EXPECT_FALSE(ApplyMemory(dir_, "4G"));
  }));
  EXPECT_TRUE(fs::is_fifo(In("start.sh")));

  fs::remove(In("start.sh"));
  WriteAll(In("start.sh"), "#!/bin/bash\nexec java -Xmx2G -jar server.jar nogui\n");
  ::chmod(In("start.sh").c_str(), 0750);
  ASSERT_TRUE(ApplyMemory(dir_, "3G"));
  EXPECT_EQ(ReadAll(In("start.sh")), "#!/bin/bash\nexec java -Xmx3G -jar server.jar nogui\n");
  EXPECT_EQ(Mode(In("start.sh")), 0750);
#endif
}

// What deletion accepts as the program's own: every script form the installers write, also
// after the start line was edited; a user's own scripts are not.
TEST(WrittenByProgramTest, KnowsTheInstallersScriptsOnly) {
  const std::string own[] = {
      detail::javaLauncherScript("-Xmx2G -Xms1G -jar \"server.jar\" nogui"),
      "@echo off\r\njava -Xmx4G -Xms1G -jar \"paper-1.21.jar\" nogui\r\n",
      "@echo off\r\ncall run.bat nogui\r\n",
      "#!/bin/bash\nbash run.sh nogui\n",
      "@echo off\r\ncd /d \"%~dp0server\"\r\n\"RustDedicated.exe\" -batchmode\r\n",
      "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nexec bash \"./FactoryServer.sh\" -Port=7777\n",
      "@echo off\r\ncd /d \"%~dp0server-data\"\r\n\"..\\server\\FXServer.exe\" +exec "
      "server.cfg\r\n",
      "@echo off\r\ncd /d \"%~dp0server-data\"\r\n\"..\\server\\cfx-server.exe\" +exec "
      "server.cfg\r\n",
      "@echo off\r\nbedrock_server.exe\r\n",
      "#!/bin/bash\nexport LD_LIBRARY_PATH=\".:${LD_LIBRARY_PATH:-}\"\nexec ./bedrock_server\n",
      "@echo off\r\nnode server.js\r\n",
      "#!/bin/bash\nexec node server.js\n",
      "#!/bin/bash\ncd \"$(dirname \"$0\")\"\nexec php -S 0.0.0.0:8080 -t .\n",
      detail::hytaleStartBat(5520),
      detail::hytaleStartSh(5520),
      detail::buildTerrariaStartBat(7777),
      detail::buildTerrariaStartSh(7777),
      "@chcp 65001>nul\r\n@echo off\r\ncd /d \"%~dp0server\"\r\n\"hlds.exe\" -game cstrike\r\n",
  };
  for (const auto& text : own) EXPECT_TRUE(local::WrittenByProgram(text)) << text;
  const std::string theirs[] = {
      "#!/bin/bash\njava -Xmx4G -jar server.jar nogui\n",
      "#!/bin/bash\ncd ~/mc && ./run.sh\n",
      "@echo off\r\njava -jar server.jar\r\npause\r\n",
      "@echo off\r\nbedrock_server.exe\r\nrmdir /s /q C:\\Users\r\n",
      "#!/bin/bash\nexec node server.js\nrm -rf ~\n",
      "",
  };
  for (const auto& text : theirs) EXPECT_FALSE(local::WrittenByProgram(text)) << text;
}

TEST(StartCommandTest, JavaAndMemoryOfCommands) {
  EXPECT_TRUE(StartCommandIsJava("\"C:\\Java\\bin\\JAVA.exe\" -jar x"));
  EXPECT_TRUE(StartCommandIsJava("run -XMX4G"));
  EXPECT_TRUE(StartCommandIsJava("foo -JAR x"));
  EXPECT_FALSE(StartCommandIsJava("call run.bat nogui"));
  EXPECT_EQ(MemoryFromCommand("java -Xmx4g -jar x"), "4G");
  EXPECT_EQ(MemoryFromCommand("java -Xms1G -Xmx2048m"), "2048M");
  EXPECT_EQ(MemoryFromCommand("java -XMX4G"), "");
  EXPECT_EQ(MemoryFromCommand("java -jar x"), "");
}

struct MemoryCase {
  const char* name;
  const char* file;
  std::string before;
  const char* value;
  std::string after;  // "" when an error is expected
  const char* error;
};

TEST_F(StartScriptTest, ApplyMemoryGoldenTable) {
  const MemoryCase cases[] = {
      {"minecraft shell script", "start.sh", kMinecraftShell, "4g",
       detail::javaLauncherScript("-Xmx4G -Xms4G -jar \"server.jar\" nogui"), nullptr},
      {"minecraft batch", "start.bat",
       "@echo off\r\njava -Xmx2G -Xms1G -jar \"server.jar\" nogui\r\n", " 4g ",
       "@echo off\r\njava -Xmx4G -Xms4G -jar \"server.jar\" nogui\r\n", nullptr},
      {"flag inserted after the first word", "start.bat", "java -jar server.jar\r\n", "2048m",
       "java -Xmx2048M -jar server.jar\r\n", nullptr},
      {"single word", "start.bat", "java\r\n", "2048m", "java -Xmx2048M\r\n", nullptr},
      {"misspelt flag gets a second one", "start.bat", "java -XMX4G -jar a.jar\n", "1G",
       "java -Xmx1G -XMX4G -jar a.jar\n", nullptr},
      {"forge", "start.bat", "@echo off\r\ncall run.bat nogui\r\n", "4G", "",
       "the start command is not a Java command"},
      {"malformed value", "start.bat", "java -jar a.jar\r\n", "4GB", "",
       "memory must look like 4G or 2048M"},
      {"no command line", "start.bat", "@echo off\r\n", "4G", "",
       "no start script command line found"},
  };
  for (const auto& c : cases) {
    fs::remove(In("start.bat"));
    fs::remove(In("start.sh"));
    WriteAll(In(c.file), c.before);
    auto st = ApplyMemory(dir_, c.value);
    if (c.error) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().What(), c.error) << c.name;
      EXPECT_EQ(ReadAll(In(c.file)), c.before) << c.name << ": nothing written";
    } else {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().What();
      EXPECT_EQ(ReadAll(In(c.file)), c.after) << c.name;
    }
  }
}

TEST_F(StartScriptTest, JvmArgsPathNeedsAFile) {
  EXPECT_EQ(JvmArgsPath(dir_), "");
  EXPECT_EQ(JvmArgsPath(" "), "");
  fs::create_directory(In("user_jvm_args.txt"));
  EXPECT_EQ(JvmArgsPath(dir_), "");
  fs::remove(In("user_jvm_args.txt"));
  WriteAll(In("user_jvm_args.txt"), "");
  EXPECT_EQ(JvmArgsPath(dir_), In("user_jvm_args.txt"));
}

TEST_F(StartScriptTest, ReadJvmArgsRamGBTable) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"-Xmx512M\n", 1},
      {"-Xmx1536M\n", 2},
      {"-Xmx2560m\n", 3},  // a half goes up
      {"-Xmx1535M\n", 1},
      {"-Xmx511M\n", 1},  // never below 1
      {"-Xmx 6 g\n", 6},
      {"# -Xmx8G\n", 0},
      {"   # -Xmx8G\r\n-XX:+UseG1GC\r\n", 0},
      {"-Xms2G -Xmx4G\n", 4},
      {"-XMX12G\n", 12},
      {"-Xmx99999999999999999999G\n-Xmx3G\n", 3},  // too large to read: the next line decides
      {"", 0},
  };
  for (const auto& [text, gb] : cases) {
    WriteAll(In("user_jvm_args.txt"), text);
    EXPECT_EQ(ReadJvmArgsRamGB(dir_), gb) << text;
  }
  fs::remove(In("user_jvm_args.txt"));
  EXPECT_EQ(ReadJvmArgsRamGB(dir_), 0);
}

TEST_F(StartScriptTest, WriteJvmArgsRamGBGoldenTable) {
  // Columns: name, file before, gigabytes, file after, what the reader then finds.
  const std::tuple<const char*, std::string, std::int64_t, std::string, std::int64_t> cases[] = {
      {"forge default, CRLF",
       "# Xmx and Xms set the heap\r\n-Xmx4G -XX:+UseG1GC\r\n\r\n  -Xms2G\r\n-Xmx8GB\r\n", 6,
       "# Xmx and Xms set the heap\r\n-XX:+UseG1GC\r\n\r\n-Xmx8GB\r\n-Xms6G\r\n-Xmx6G\r\n",
       8},  // -Xmx8GB is no heap flag to the writer, but the reader sees -Xmx8G in it
      {"LF without a final line ending", "# c\n  -Xmx 2 g -Dfoo=1", 3,
       "# c\n-Dfoo=1\n-Xms3G\n-Xmx3G\n", 3},
      {"empty file", "", 1, "-Xms1G\n-Xmx1G\n", 1},
      {"comment lines keep their heap flags", "#-Xmx2G\n", 2, "#-Xmx2G\n-Xms2G\n-Xmx2G\n", 2},
  };
  for (const auto& [name, before, gb, after, read_back] : cases) {
    WriteAll(In("user_jvm_args.txt"), before);
    ::chmod(In("user_jvm_args.txt").c_str(), 0640);
    ASSERT_TRUE(WriteJvmArgsRamGB(dir_, gb).has_value()) << name;
    EXPECT_EQ(ReadAll(In("user_jvm_args.txt")), after) << name;
    EXPECT_EQ(ReadJvmArgsRamGB(dir_), read_back) << name;
    // Idempotent: the same value again leaves the same bytes.
    ASSERT_TRUE(WriteJvmArgsRamGB(dir_, gb).has_value()) << name;
    EXPECT_EQ(ReadAll(In("user_jvm_args.txt")), after) << name << " (second write)";
    if (kPosixModes) {
      EXPECT_EQ(Mode(In("user_jvm_args.txt")), 0640) << name;
    }
  }
}

TEST_F(StartScriptTest, WriteJvmArgsRamGBErrors) {
  auto st = WriteJvmArgsRamGB(dir_, 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "this server has no user_jvm_args.txt");  // checked first
  WriteAll(In("user_jvm_args.txt"), "-Xmx2G\n");
  st = WriteJvmArgsRamGB(dir_, 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "memory must be at least 1 GB");
  EXPECT_EQ(ReadAll(In("user_jvm_args.txt")), "-Xmx2G\n");
}

TEST_F(StartScriptTest, WriteBatchFileAddsOneCodePageLine) {
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"plain text", "@echo off\r\nfoo.exe\r\n", "@echo off\r\nfoo.exe\r\n"},
      {"non-ASCII text", "@echo off\r\ncd /d \"C:\\Zoë\"\r\n",
       "@chcp 65001>nul\r\n@echo off\r\ncd /d \"C:\\Zoë\"\r\n"},
      {"already has it", "@chcp 65001>nul\r\n@echo off\r\ncd /d \"C:\\Zoë\"\r\n",
       "@chcp 65001>nul\r\n@echo off\r\ncd /d \"C:\\Zoë\"\r\n"},
      {"line without CRLF does not count", "@chcp 65001>nul\n\"é.exe\"\r\n",
       "@chcp 65001>nul\r\n@chcp 65001>nul\n\"é.exe\"\r\n"},
  };
  for (const auto& [name, text, want] : cases) {
    ASSERT_TRUE(WriteBatchFile(In("start.bat"), text).has_value()) << name;
    EXPECT_EQ(ReadAll(In("start.bat")), want) << name;
    // Writing the written text again never adds the line twice.
    ASSERT_TRUE(WriteBatchFile(In("start.bat"), want).has_value()) << name;
    EXPECT_EQ(ReadAll(In("start.bat")), want) << name;
  }
  if (kPosixModes) {
    EXPECT_EQ(Mode(In("start.bat")), 0644 & ~Umask());
  }
}

TEST(BatchPathTest, KeepsPathsWithoutShortForms) {
  EXPECT_EQ(BatchPath(""), "");
  EXPECT_EQ(BatchPath("C:\\Servers\\mc"), "C:\\Servers\\mc");
  // This system has no 8.3 names, so a non-ASCII path stays as it is.
  EXPECT_EQ(BatchPath("/home/zoë/servers"), "/home/zoë/servers");
}

TEST_F(StartScriptTest, SteamRefreshGoldenTable) {
  const std::tuple<const char*, const char*, const char*, std::string, std::string> cases[] = {
      {"palworld batch, CRLF", "palworld", "start.bat",
       "@echo off\r\ncd /d \"%~dp0server\"\r\n"
       "  \"Pal\\Binaries\\Win64\\PalServer-Win64-Test-Cmd.exe\" Pal -port=8211 -log\r\npause\r\n",
       "@echo off\r\ncd /d \"%~dp0server\"\r\n"
       "  \"Pal\\Binaries\\Win64\\PalServer-Win64-Shipping-Cmd.exe\" Pal -port=8211 -log\r\n"
       "pause\r\n"},
      {"palworld shell twin", "PalWorld", "start.sh",
       "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nexec \"./OldPalServer.sh\" Pal -port=8211\n",
       "#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\nexec \"./PalServer.sh\" Pal -port=8211\n"},
      {"satisfactory through bash", "satisfactory", "start.sh",
       "#!/bin/bash\nexec bash \"./OldServer.sh\" -log -unattended\n",
       "#!/bin/bash\nexec \"./FactoryServer.sh\" -log -unattended\n"},
      {"current executable", "rust", "start.bat",
       "@echo off\r\n\"RustDedicated.exe\" -batchmode\r\n",
       "@echo off\r\n\"RustDedicated.exe\" -batchmode\r\n"},
      {"not a Steam game", "minecraft", "start.bat", "@echo off\r\n\"java.exe\" -jar a.jar\r\n",
       "@echo off\r\n\"java.exe\" -jar a.jar\r\n"},
      {"no quoted executable", "valheim", "start.bat", "@echo off\r\nvalheim.exe -port 2456\r\n",
       "@echo off\r\nvalheim.exe -port 2456\r\n"},
      // The user's own program, by its full path: not the game's executable in this folder.
      {"a program by its full path", "valheim", "start.bat",
       "@echo off\r\n\"D:\\Tools\\wrapper.exe\" -port 2456\r\n\"\\\\nas\\v\\v.exe\" -x\r\n",
       "@echo off\r\n\"D:\\Tools\\wrapper.exe\" -port 2456\r\n\"\\\\nas\\v\\v.exe\" -x\r\n"},
  };
  for (const auto& [name, slug, file, before, after] : cases) {
    fs::remove(In("start.bat"));
    fs::remove(In("start.sh"));
    WriteAll(In(file), before);
    ASSERT_TRUE(RefreshSteamStartScript(dir_, slug).has_value()) << name;
    EXPECT_EQ(ReadAll(In(file)), after) << name;
    // A second refresh changes nothing.
    ASSERT_TRUE(RefreshSteamStartScript(dir_, slug).has_value()) << name;
    EXPECT_EQ(ReadAll(In(file)), after) << name << " (second refresh)";
  }
  fs::remove(In("start.bat"));
  fs::remove(In("start.sh"));
  EXPECT_TRUE(RefreshSteamStartScript(dir_, "palworld").has_value());  // no script: no error
  EXPECT_FALSE(Exists(In("start.sh")));
}

TEST(ReplaceScriptExeTest, ChangesOnlyTheFirstOutdatedLine) {
  auto [text, changed] =
      detail::replaceScriptExe("\"new.exe\" -a\n\"old.exe\" -b\n\"old.exe\" -c\n", "new.exe", true);
  EXPECT_TRUE(changed);
  EXPECT_EQ(text, "\"new.exe\" -a\n\"new.exe\" -b\n\"old.exe\" -c\n");

  std::tie(text, changed) = detail::replaceScriptExe("\"unterminated.exe -a\n", "x.exe", true);
  EXPECT_FALSE(changed);
  EXPECT_EQ(text, "\"unterminated.exe -a\n");

  // A shell script takes the executable with forward slashes.
  std::tie(text, changed) =
      detail::replaceScriptExe("exec \"./a/old\" -x\r\n", "game\\bin\\cs2", false);
  EXPECT_TRUE(changed);
  EXPECT_EQ(text, "exec \"./game/bin/cs2\" -x\r\n");
}

TEST(StartScriptSkipTest, SetUpLinesAreNotCommands) {
  for (const char* line : {"",
                           "# c",
                           ":: c",
                           "FOO_1=bar",
                           "cd server",
                           "fi",
                           "if [ x ]; then",
                           "REM x",
                           "set X=1",
                           "echo hi",
                           "then",
                           "elif x",
                           "else",
                           "@echo off",
                           "@chcp 65001>nul",
                           "echo.",
                           "mkdir -p x",
                           "pause",
                           "export A=1",
                           "setlocal",
                           "fi;",
                           "Then;"}) {
    EXPECT_TRUE(detail::startScriptSkip(line)) << line;
  }
  for (const char* line : {"call run.bat", "title x", "java -jar a", "\"x.exe\"", "exec java",
                           "1A=2", "exit 127", "echo2 x"}) {
    EXPECT_FALSE(detail::startScriptSkip(line)) << line;
  }
}

}  // namespace
}  // namespace kv::install
