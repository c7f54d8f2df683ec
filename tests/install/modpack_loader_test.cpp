#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "install/detail/pack.h"
#include "install_fixture.h"
#include "modpack_fixture.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "support/temp_config.h"

namespace kv::install::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::FakeDownloadHost;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

class PackLoaderTest : public testing::InstallTest {
 protected:
  void SetUp() override {
    testing::InstallTest::SetUp();
    fs::create_directories(server_);
    fs::create_directories(Dir("bin"));
    testing::WriteStubJava(java_);
  }
  JavaFinder Java() const { return testing::StubJava(java_); }
  std::vector<std::string> Calls() const { return testing::JavaCalls(java_); }
  std::string In(const std::string& rel) const { return server_ + "/" + rel; }
  std::string Abs() const {
    return platform::UTF8Of(fs::absolute(platform::PathFromUTF8(server_)).lexically_normal());
  }
  // `name` in the server folder, as an absolute path.
  std::string AbsIn(const std::string& name) const { return testing::InFolder(Abs(), name); }

  std::string server_ = Dir("server");
  std::string java_ = Dir("bin/java");
};

TEST_F(PackLoaderTest, DetectsInstalledLoaders) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string want;
  } cases[] = {
      {{"libraries/net/neoforged/neoforge/x.jar", "fabric-server-launch.jar"}, {}, "neoforge"},
      {{"libraries/net/minecraftforge/forge/x.jar"}, {}, "forge"},
      {{"forge-1.20.1-47.2.0-shim.jar"}, {"libraries/net/minecraftforge"}, "forge"},
      {{"fabric-server-launch.jar"}, {}, "fabric"},
      {{".fabric/remapped/a"}, {}, "fabric"},
      {{"Fabric-Server-mc.1.21.jar"}, {}, "fabric"},
      {{"forge-1.20.1-installer.jar", "fabric-installer.jar"}, {".fabric"}, ""},
      {{}, {"libraries/net/neoforged"}, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string dir = Dir("detect" + std::to_string(i));
    fs::create_directories(dir);
    for (const auto& d : cases[i].dirs) fs::create_directories(dir + "/" + d);
    for (const auto& f : cases[i].files) {
      fs::create_directories(fs::path(dir + "/" + f).parent_path());
      WriteAll(dir + "/" + f, "x");
    }
    EXPECT_EQ(detectInstalledLoader(dir), cases[i].want) << i;
  }
  EXPECT_EQ(detectInstalledLoader(Dir("missing")), "");
}

TEST_F(PackLoaderTest, FindsTheInstallerThePackNames) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  } cases[] = {
      {{{"startserver.bat",
         "@echo off\r\njava -jar forge-1.20.1-47.2.0-installer.jar "
         "--installServer\r\n"},
        {"neoforge-installer.jar", "x"}},
       "forge-1.20.1-47.2.0-installer.jar"},
      {{{"a-installer.jar", "x"}, {"neoforge-21.1.1-installer.jar", "x"}},
       "neoforge-21.1.1-installer.jar"},
      {{{"one-install.jar", "x"}, {"readme.sh", "echo hi"}}, "one-install.jar"},
      {{{"a-installer.jar", "x"}, {"b-installer.jar", "x"}}, ""},
      {{{"start.sh", "java -Xmx4G -jar server.jar"}}, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string dir = Dir("find" + std::to_string(i));
    fs::create_directories(dir);
    for (const auto& [name, text] : cases[i].files) WriteAll(dir + "/" + name, text);
    EXPECT_EQ(findPackLoaderInstaller(dir), cases[i].want) << i;
  }
}

TEST_F(PackLoaderTest, RunsTheInstallerWithTheArgumentsOfItsKind) {
  WriteAll(In("forge-1.20.1-47.2.0-installer.jar"), "jar");
  WriteAll(In("fabric-installer-1.0.1.jar"), "jar");
  ASSERT_TRUE(runPackLoaderInstaller(Context::Background(), server_,
                                     ".\\forge-1.20.1-47.2.0-installer.jar", Java()));
  ASSERT_TRUE(
      runPackLoaderInstaller(Context::Background(), server_, "fabric-installer-1.0.1.jar", Java()));
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{
                Abs(), "-jar", AbsIn("forge-1.20.1-47.2.0-installer.jar"), "--installServer",
                Abs(), "-jar", AbsIn("fabric-installer-1.0.1.jar"), "server", "-dir", server_}));
  EXPECT_TRUE(Exists(In("run.sh")));
}

TEST_F(PackLoaderTest, AnInstallerOutsideTheFolderIsNeverRun) {
  fs::create_directories(platform::PathFromUTF8(Dir("other")));
  WriteAll(Dir("other/installer.jar"), "jar");
  // Missing inside: nothing runs, setup goes on.
  for (const char* outside : {"../../other/installer.jar", "..\\..\\other\\installer.jar"}) {
#ifndef _WIN32
    if (std::string(outside).contains('\\')) continue;  // a name character here
#endif
    ASSERT_TRUE(runPackLoaderInstaller(Context::Background(), server_, outside, Java()));
    EXPECT_TRUE(Calls().empty()) << outside;
  }
#ifndef _WIN32  // Wine makes no symbolic links
  // A link inside the folder that points out of it does not count either.
  fs::create_symlink(Dir("other/installer.jar"), In("installer.jar"));
  ASSERT_TRUE(runPackLoaderInstaller(Context::Background(), server_, "installer.jar", Java()));
  EXPECT_TRUE(Calls().empty());
  fs::remove(In("installer.jar"));
#endif
  // The file of that name inside the folder runs instead.
  WriteAll(In("installer.jar"), "jar");
  ASSERT_TRUE(
      runPackLoaderInstaller(Context::Background(), server_, "../../other/installer.jar", Java()));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], AbsIn("installer.jar"));
}

TEST_F(PackLoaderTest, InstallerFailuresCarryTheOutputTail) {
  WriteAll(In("forge-installer.jar"), "jar");
  WriteAll(Dir("bin/java-mode"), "fail");
  auto st = runPackLoaderInstaller(Context::Background(), server_, "forge-installer.jar", Java());
  ASSERT_FALSE(st);
  const std::string head = "the modpack's mod loader installer failed: exit status 3\n";
  ASSERT_TRUE(st.error().What().starts_with(head)) << st.error().What();
  std::string tail = st.error().What().substr(head.size());
  EXPECT_EQ(tail.size(), 1000u);
  EXPECT_TRUE(tail.ends_with("eeeLAST-LINE"));

  // No Java: its error, and nothing runs.
  auto none = runPackLoaderInstaller(Context::Background(), server_, "forge-installer.jar",
                                     [] { return kv::Result<std::string>(Fail("no java here")); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no java here");
}

TEST_F(PackLoaderTest, AHangingInstallerEndsWithTheCallersContext) {
  WriteAll(In("forge-installer.jar"), "jar");
  WriteAll(Dir("bin/java-mode"), "hang");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto began = std::chrono::steady_clock::now();
  auto st = runPackLoaderInstaller(ctx, server_, "forge-installer.jar", Java());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("the modpack's mod loader installer failed: "));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

TEST_F(PackLoaderTest, LaunchScriptsAreMovedAside) {
  for (const char* name : {"LaunchServer.sh", "ServerStart.bat", "run.sh", "start.sh",
                           "install.bat", "startup-notes.txt"}) {
    WriteAll(In(name), name);
  }
  fs::create_directories(In("_modpack_scripts"));
  WriteAll(In("_modpack_scripts/LaunchServer.sh"), "old");
  fs::create_directories(In("start-folder.sh"));
  retirePackStartScripts(server_);
  EXPECT_EQ(ReadAll(In("_modpack_scripts/LaunchServer.sh")), "LaunchServer.sh");
  EXPECT_TRUE(Exists(In("_modpack_scripts/ServerStart.bat")));
  for (const char* stays :
       {"run.sh", "start.sh", "install.bat", "startup-notes.txt", "start-folder.sh"}) {
    EXPECT_TRUE(Exists(In(stays))) << stays;
  }
  EXPECT_FALSE(Exists(In("LaunchServer.sh")));
}

TEST_F(PackLoaderTest, ServerPackSetUpRunsItsInstallerAndKeepsItsStartScripts) {
  WriteAll(In("startserver.bat"),
           "@echo off\r\njava -jar forge-1.20.1-47.2.0-installer.jar --installServer\r\n");
  WriteAll(In("forge-1.20.1-47.2.0-installer.jar"), "jar");
  WriteAll(In("start.bat"), "pack bat");
  WriteAll(In("start.sh"), "pack sh");
  testing::ProgressLog log;
  ASSERT_TRUE(analyzeServerPack(Context::Background(), server_, log.Fn(), Java()));
  EXPECT_EQ(log.entries,
            (std::vector<std::pair<double, std::string>>{{0.62, "Installing the mod loader"},
                                                         {0.92, "Installing the mod loader"}}));
  EXPECT_EQ(Calls().at(3), "--installServer");
  EXPECT_TRUE(Exists(In("_modpack_scripts/startserver.bat")));
  EXPECT_EQ(ReadAll(In("start.bat")), "pack bat");
  EXPECT_EQ(ReadAll(In("start.sh")), "pack sh");
  EXPECT_TRUE(ReadAll(In("eula.txt")).ends_with("eula=true\n"));
  EXPECT_EQ(detectInstalledLoader(server_), "forge");
}

// The same set-up with a real JVM and an installer jar compiled here.
TEST_F(PackLoaderTest, ARealJavaRunsThePacksInstaller) {
  std::string java = platform::LookPath("java"), javac = platform::LookPath("javac");
  if (java.empty() || javac.empty()) GTEST_SKIP() << "no JDK on this machine";
  fs::create_directories(Dir("src"));
  WriteAll(Dir("src/Installer.java"), R"java(
import java.nio.file.*;
public class Installer {
  public static void main(String[] args) throws Exception {
    if (args.length != 1 || !args[0].equals("--installServer")) {
      System.err.println("unexpected arguments: " + String.join(" ", args));
      System.exit(2);
    }
    Files.createDirectories(Paths.get("libraries/net/minecraftforge/forge/1.20.1-47.2.0"));
    Files.writeString(Paths.get("libraries/net/minecraftforge/forge/1.20.1-47.2.0/f.jar"), "x");
    Files.writeString(Paths.get("run.sh"), "#!/bin/sh\n");
    System.out.println("installed");
  }
}
)java");
  auto compiled = platform::RunCaptured(
      {.program = javac, .args = {"-d", Dir("classes"), Dir("src/Installer.java")}}, 120s);
  ASSERT_TRUE(compiled) << compiled.error().What();
  ASSERT_TRUE(Exists(Dir("classes/Installer.class"))) << *compiled;
  for (const char* name : {"forge-1.20.1-47.2.0-installer.jar", "fabric-installer-1.0.jar"}) {
    auto w = archive::Writer::ToFile(In(name), archive::Format::kZip);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->AddFile("META-INF/MANIFEST.MF",
                              "Manifest-Version: 1.0\r\nMain-Class: Installer\r\n\r\n"));
    ASSERT_TRUE((*w)->AddFileFrom("Installer.class", Dir("classes/Installer.class"), {}));
    ASSERT_TRUE((*w)->Close());
  }
  WriteAll(
      In("startserver.bat"),
      "@echo off\r\njava -Xmx4G -jar \"forge-1.20.1-47.2.0-installer.jar\" --installServer\r\n");
  WriteAll(In("start.bat"), "pack bat");
  WriteAll(In("start.sh"), "pack sh");
  JavaFinder real = [java] { return kv::Result<std::string>(java); };
  ASSERT_TRUE(analyzeServerPack(Context::Background(), server_, {}, real));
  EXPECT_TRUE(Exists(In("run.sh")));
  EXPECT_EQ(detectInstalledLoader(server_), "forge");
  EXPECT_TRUE(Exists(In("_modpack_scripts/startserver.bat")));

  // A Fabric installer gets Fabric's arguments; this one refuses them and its words come back.
  auto st =
      runPackLoaderInstaller(Context::Background(), server_, "fabric-installer-1.0.jar", real);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "the modpack's mod loader installer failed: exit status 2\nunexpected arguments: "
            "server -dir " +
                server_ + "\n");
}

class PackLoaderHostTest : public PackLoaderTest {
 protected:
  FakeDownloadHost host_;
  Installer installer_{testing::HostSettings(host_)};
};

TEST_F(PackLoaderHostTest, FabricKeepsThePacksLoaderVersion) {
  auto v = installPackLoader(installer_, Context::Background(), server_, "Fabric", "1.21.4", {},
                             "0.15.7");
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_EQ(v->loader_version, "0.15.7");
  EXPECT_EQ(v->mc_version, "1.21.4");
  EXPECT_EQ(ReadAll(In("fabric-server-launch.jar")),
            FakeDownloadHost::JarBytes("fabric-1.21.4-0.16.10-1.0.1"));
  EXPECT_TRUE(fs::is_directory(In("mods")));
  EXPECT_TRUE(Exists(In("start.sh")));
  EXPECT_TRUE(ReadAll(In("server.properties")).find("server-port=25565\n") != std::string::npos);

  auto latest =
      installPackLoader(installer_, Context::Background(), Dir("latest"), "fabric", "", {}, "");
  ASSERT_TRUE(latest) << latest.error().What();
  EXPECT_EQ(latest->mc_version, "1.21.4");
  EXPECT_EQ(latest->loader_version, "");

  auto quilt =
      installPackLoader(installer_, Context::Background(), server_, "quilt", "1.21.4", {}, "");
  ASSERT_FALSE(quilt);
  EXPECT_EQ(quilt.error().What(), "mod loader \"quilt\" is not supported");
}

}  // namespace
}  // namespace kv::install::detail
