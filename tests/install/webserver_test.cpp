#include "install/webserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "local/server_settings.h"
#include "platform/spawn.h"
#include "session/store.h"
#ifndef _WIN32
#include "support/hostile_folder.h"
#endif
#include "support/run_binary.h"
#include "web_fixture.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using testing::RawGet;

class WebServerTest : public testing::WebTest {
 protected:
  Options Request(const std::string& framework, int port) {
    Options o;
    o.game.slug = "webserver";
    o.game.name = "Web Server";
    o.path = Dir("srv");
    o.port = port;
    o.web_framework = framework;
    return o;
  }
  kv::Result<InstallResult> Run(const std::string& framework, int port) {
    return installer_.Install(Context::Background(), log_.Fn(), Request(framework, port));
  }
  static int Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<int>(st.st_mode & 0777);
  }

  Installer installer_;
  testing::ProgressLog log_;
};

TEST_F(WebServerTest, SlugPicksTheSite) {
  KV_SKIP_ON_WINDOWS();
  FakeTool("node");
  FakeTool("php");
  struct Case {
    std::string framework, server_type;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"", "PHP", {"index.html", "phpinfo.php", "start.bat", "start.sh"}},
      {"PHP", "PHP", {"index.html", "phpinfo.php", "start.bat", "start.sh"}},
      {"node", "Node.js", {"index.html", "server.js", "start.bat", "start.sh"}},
      {"NodeJS", "Node.js", {"index.html", "server.js", "start.bat", "start.sh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framework);
    fs::remove_all(Dir("srv"));
    log_.entries.clear();
    auto r = Run(c.framework, 8080);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->server_type, c.server_type);
    EXPECT_EQ(r->game_version, "");
    EXPECT_EQ(Listing(Dir("srv")), c.files);
    EXPECT_EQ(log_.Milestones(), (std::vector<std::string>{"Creating web files...",
                                                           c.server_type + " web server ready."}));
    EXPECT_EQ(log_.entries.back().first, 1.0);
    EXPECT_EQ(Mode(Dir("srv/start.sh")), 0755 & ~Umask());
    EXPECT_EQ(Mode(Dir("srv/index.html")), 0644 & ~Umask());
  }
  EXPECT_TRUE(Runs("node").empty());  // only looked up, never run
  EXPECT_TRUE(Runs("php").empty());
}

TEST_F(WebServerTest, ScriptsAndPage) {
  KV_SKIP_ON_WINDOWS();
  FakeTool("node");
  FakeTool("php");
  ASSERT_TRUE(Run("php", 8123));
  EXPECT_EQ(ReadAll(Dir("srv/start.bat")), "@echo off\r\nphp -S 0.0.0.0:8123 -t \"%~dp0.\"\r\n");
  EXPECT_EQ(ReadAll(Dir("srv/start.sh")),
            "#!/bin/bash\ncd \"$(dirname \"$0\")\"\nexec php -S 0.0.0.0:8123 -t .\n");
  EXPECT_EQ(ReadAll(Dir("srv/phpinfo.php")), "<?php phpinfo(); ?>\n");
  const std::string page = ReadAll(Dir("srv/index.html"));
  for (const char* part :
       {"<!DOCTYPE html>", "charset=\"utf-8\"", "<title>Kestrova</title>", "#0a0a0a", "#f5f5f5",
        "48px", "system-ui", "<h1>Kestrova</h1>", "<p>Your web server is running.</p>"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }

  fs::remove_all(Dir("srv"));
  ASSERT_TRUE(Run("nodejs", 8124));
  EXPECT_EQ(ReadAll(Dir("srv/start.bat")), "@echo off\r\nnode server.js\r\n");
  EXPECT_EQ(ReadAll(Dir("srv/start.sh")), "#!/bin/bash\nexec node server.js\n");
  EXPECT_NE(ReadAll(Dir("srv/server.js")).find("const port = 8124;"), std::string::npos);
}

TEST_F(WebServerTest, UnknownFrameworkOrMissingProgram) {
  struct Case {
    std::string framework, tool, error;
  };
  const Case cases[] = {
      {"Ruby", "", "unknown web framework: ruby"},
      {"node", "", "Node.js was not found on PATH"},
      {"", "", "PHP was not found on PATH"},
      {"php", "node", "PHP was not found on PATH"},
      {"nodejs", "php", "Node.js was not found on PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framework + " with " + c.tool);
    fs::remove_all(Bin());
    fs::create_directories(Bin());
    if (!c.tool.empty()) FakeTool(c.tool);
    fs::remove_all(Dir("srv"));
    auto r = Run(c.framework, 8080);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    // The unknown framework fails before a file is written; a missing program after the page.
    EXPECT_EQ(Listing(Dir("srv")), c.framework == "Ruby" ? std::vector<std::string>{}
                                                         : std::vector<std::string>{"index.html"});
  }
}

TEST_F(WebServerTest, ReinstallOnAnotherPortKeepsTheUsersFiles) {
  KV_SKIP_ON_WINDOWS();
  FakeTool("node");
  FakeTool("php");
  ASSERT_TRUE(Run("nodejs", 8080));
  WriteAll(Dir("srv/index.html"), "my page");
  WriteAll(Dir("srv/phpinfo.php"), "<?php echo 1; ?>");
  ASSERT_TRUE(Run("nodejs", 9090));
  EXPECT_EQ(ReadAll(Dir("srv/index.html")), "my page");
  const std::string js = ReadAll(Dir("srv/server.js"));
  EXPECT_NE(js.find("const port = 9090;"), std::string::npos);
  EXPECT_EQ(js.find("8080"), std::string::npos);

  ASSERT_TRUE(Run("php", 9191));
  EXPECT_EQ(ReadAll(Dir("srv/phpinfo.php")), "<?php echo 1; ?>");
  EXPECT_NE(ReadAll(Dir("srv/start.sh")).find("0.0.0.0:9191 "), std::string::npos);
  EXPECT_NE(ReadAll(Dir("srv/start.bat")).find("0.0.0.0:9191 "), std::string::npos);
}

// The runtime finds the port of every kind of web server folder again.
TEST_F(WebServerTest, RuntimeReadsThePortBack) {
  KV_SKIP_ON_WINDOWS();
  FakeTool("node");
  FakeTool("php");
  for (const char* framework : {"php", "nodejs"}) {
    SCOPED_TRACE(framework);
    fs::remove_all(Dir("srv"));
    ASSERT_TRUE(Run(framework, 8642));
    EXPECT_EQ(local::ConfiguredServerPort(session::Store(), 1, Dir("srv"), "webserver", 1), 8642);
    fs::remove(Dir("srv/start.sh"));  // the batch file alone
    EXPECT_EQ(local::ConfiguredServerPort(session::Store(), 1, Dir("srv"), "webserver", 1), 8642);
  }
}

// The sites' start scripts run by bash, with a stand-in for PHP and links to Node.js.
#ifndef _WIN32
// The PHP start script, run by real bash from another folder, starts PHP in the site's folder
// with the site as document root.
TEST_F(WebServerTest, PhpStartScriptRunsPhpInTheSiteFolder) {
  FakeTool("php", "echo serving\n");
  ASSERT_TRUE(Run("php", 8765));
  auto r = kv::testing::RunCommand({"/bin/bash", Dir("srv/start.sh")},
                                   {.env = {{"PATH", Bin() + ":/usr/bin:/bin"}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "serving\n");
  EXPECT_EQ(Runs("php"),
            (std::vector<std::vector<std::string>>{
                {"cwd=" + Dir("srv"), "arg=-S", "arg=0.0.0.0:8765", "arg=-t", "arg=."}}));
}

// The generated file server, run by the machine's Node.js through its start script.
class NodeSiteTest : public WebServerTest {
 protected:
  void SetUp() override {
    node_ = platform::LookPath("node");  // before PATH becomes the private bin folder
    WebServerTest::SetUp();
    if (node_.empty()) GTEST_SKIP() << "no node on this machine";
    fs::create_symlink(node_, Bin() + "/node");
  }
  std::string node_;
};

TEST_F(NodeSiteTest, ServesItsFolderAndNothingOutsideIt) {
  const int port = kv::testing::FreePort();
  ASSERT_TRUE(Run("nodejs", port));
  fs::create_directories(Dir("srv/sub"));
  WriteAll(Dir("srv/sub/page.txt"), "inner page");
  WriteAll(Dir("secret.txt"), "secret beside the site");
  fs::create_directories(Dir("srv-other"));
  WriteAll(Dir("srv-other/secret.txt"), "secret in a look-alike folder");

  // The runtime starts the script in the server folder.
  kv::testing::Child server({"-c", "cd \"$1\" && exec /bin/bash ./start.sh", "start", Dir("srv")},
                            {.env = {{"PATH", Bin()}}, .program = "/bin/bash"});
  ASSERT_TRUE(server.WaitForOut("Listening on " + std::to_string(port), std::chrono::seconds(20)))
      << server.Err();

  auto home = RawGet(port, "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, ReadAll(Dir("srv/index.html")));
  auto inner = RawGet(port, "/sub/page.txt");
  EXPECT_EQ(inner.status, 200);
  EXPECT_EQ(inner.body, "inner page");

  for (const char* target :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2E%2E%2Fsecret.txt",
        "/sub/../../secret.txt", "/./../secret.txt", "//../secret.txt", "/..\\secret.txt",
        "/../srv-other/secret.txt", "/../../../../../../../etc/passwd", "/index.html?x=1",
        "/missing.html", "/sub", "//"}) {
    SCOPED_TRACE(target);
    auto r = RawGet(port, target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not found");
  }
  // Still serving after every refusal.
  EXPECT_EQ(RawGet(port, "/index.html").status, 200);
}

// Links inside the site are followed to where they lead: another place inside the site is
// served, anything outside it never is; a pipe is never opened.
TEST_F(NodeSiteTest, LinksLeadingOutsideAndPipesAreNotServed) {
  const int port = kv::testing::FreePort();
  ASSERT_TRUE(Run("nodejs", port));
  fs::create_directories(Dir("srv/sub"));
  WriteAll(Dir("srv/sub/page.txt"), "inner page");
  WriteAll(Dir("secret.txt"), "secret beside the site");
  fs::create_directories(Dir("outside-dir"));
  WriteAll(Dir("outside-dir/key.txt"), "secret in a linked folder");
  fs::create_symlink(Dir("secret.txt"), Dir("srv/leak.txt"));
  fs::create_symlink("../secret.txt", Dir("srv/sub/relative.txt"));
  fs::create_directory_symlink(Dir("outside-dir"), Dir("srv/linked-dir"));
  fs::create_symlink("/etc/passwd", Dir("srv/passwd"));
  fs::create_symlink("sub/page.txt", Dir("srv/alias.txt"));
  ASSERT_TRUE(kv::testing::MakeFifo(Dir("srv/pipe.txt")));

  kv::testing::Child server({"-c", "cd \"$1\" && exec /bin/bash ./start.sh", "start", Dir("srv")},
                            {.env = {{"PATH", Bin()}}, .program = "/bin/bash"});
  ASSERT_TRUE(server.WaitForOut("Listening on " + std::to_string(port), std::chrono::seconds(20)))
      << server.Err();

  for (const char* target :
       {"/leak.txt", "/sub/relative.txt", "/linked-dir/key.txt", "/passwd", "/pipe.txt"}) {
    SCOPED_TRACE(target);
    auto r = RawGet(port, target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not found");
  }
  auto alias = RawGet(port, "/alias.txt");
  EXPECT_EQ(alias.status, 200);
  EXPECT_EQ(alias.body, "inner page");
  // The pipe held nothing: the server still answers.
  EXPECT_EQ(RawGet(port, "/index.html").status, 200);
}

#endif

}  // namespace
}  // namespace kv::install
