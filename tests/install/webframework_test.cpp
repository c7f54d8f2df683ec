#include "install/webframework.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/crypto.h"
#include "install/detail/webframework.h"
#include "local/server_settings.h"
#include "platform/file_modes.h"
#include "session/store.h"
#include "support/fake_http_server.h"
#include "support/run_binary.h"
#include "web_fixture.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using detail::kWebOutputTailBytes;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using ToolRuns = std::vector<std::vector<std::string>>;

constexpr char kPharPath[] = "/download/latest-stable/composer.phar";
constexpr char kSumPath[] = "/download/latest-stable/composer.phar.sha256sum";

std::string Sha256Hex(std::string_view data) { return base::HexLower(base::Sha256(data)); }

TEST(WebOutputTailTest, KeepsTheNewestBytes) {
  const std::string big(kWebOutputTailBytes + 10, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
  };
  const Case cases[] = {
      {"small writes", {"ab", "cd"}, "abcd"},
      {"exactly the cap",
       {std::string(kWebOutputTailBytes, 'y')},
       std::string(kWebOutputTailBytes, 'y')},
      {"one write over the cap", {"old", big + "END"}, big.substr(13) + "END"},
      {"many writes over the cap",
       {std::string(kWebOutputTailBytes - 1, 'a'), "bc", "d"},
       std::string(kWebOutputTailBytes - 3, 'a') + "bcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::WebOutputTail tail;
    for (const auto& w : c.writes) EXPECT_EQ(tail.Write(w), w.size());
    EXPECT_EQ(tail.Text(), c.want);
  }
}

class ComposerTest : public testing::WebTest {
 protected:
  ComposerTest() { settings_.composer_url = host_.URL(); }
  Status Download() {
    Installer in(settings_);
    return detail::downloadComposer(in, Context::Background(), Dir("composer.phar"));
  }
  FakeHttpServer host_;
  Settings settings_;
};

TEST_F(ComposerTest, WrittenOnlyWhenTheChecksumMatches) {
  const std::string phar = "<?php // composer\n" + std::string(5000, 'c');
  std::string upper = Sha256Hex(phar);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    FakeResponse phar, sum;
    std::string error;  // "": success
  };
  const Case cases[] = {
      {"lower case with file name", {200, phar}, {200, Sha256Hex(phar) + "  composer.phar\n"}, ""},
      {"upper case alone", {200, phar}, {200, upper}, ""},
      {"empty checksum", {200, phar}, {200, ""}, "Composer checksum mismatch; retry the download"},
      {"blank checksum",
       {200, phar},
       {200, " \n"},
       "Composer checksum mismatch; retry the download"},
      {"other checksum",
       {200, phar},
       {200, Sha256Hex("other")},
       "Composer checksum mismatch; retry the download"},
      {"checksum of a part",
       {200, phar},
       {200, Sha256Hex(phar.substr(1))},
       "Composer checksum mismatch; retry the download"},
      {"missing file", {404, "no"}, {200, Sha256Hex(phar)}, "Composer download returned HTTP 404"},
      {"missing checksum", {200, phar}, {500, ""}, "Composer download returned HTTP 500"},
      {"file over 16 MiB",
       {200, std::string(16 * 1024 * 1024 + 1, 'p')},
       {200, Sha256Hex(phar)},
       "Composer download exceeds limit"},
      {"checksum file over 1 KiB",
       {200, phar},
       {200, Sha256Hex(phar) + std::string(1024, ' ')},
       "Composer download exceeds limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Dir("composer.phar"));
    host_.Route(std::string("GET ") + kPharPath, c.phar);
    host_.Route(std::string("GET ") + kSumPath, c.sum);
    auto st = Download();
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().What();
      EXPECT_EQ(ReadAll(Dir("composer.phar")), phar);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
      EXPECT_FALSE(Exists(Dir("composer.phar")));
    }
  }
  // Exactly 16 MiB is still accepted.
  const std::string full(16 * 1024 * 1024, 'f');
  host_.Route(std::string("GET ") + kPharPath, FakeResponse{200, full});
  host_.Route(std::string("GET ") + kSumPath, FakeResponse{200, Sha256Hex(full)});
  ASSERT_TRUE(Download());
  EXPECT_EQ(fs::file_size(Dir("composer.phar")), full.size());
}

class WebToolTest : public testing::WebTest {};

TEST_F(WebToolTest, FailureCarriesTheLastOutput) {
  KV_SKIP_ON_WINDOWS();
  FakeTool("tool",
           "for ((i = 0; i < 2000; i++)); do printf '%09d\\n' $i; done\n"
           "echo 'last words' >&2\nexit 3\n");
  std::string all;
  for (int i = 0; i < 2000; ++i) all += fmt::format("{:09d}\n", i);
  all += "last words\n";
  auto st =
      detail::runWebTool(Context::Background(), Bin() + "/tool", config_.Root(), {"a b", "c"});
  ASSERT_FALSE(st);
  const std::string tail = all.substr(all.size() - kWebOutputTailBytes);
  EXPECT_EQ(st.error().What(),
            "framework setup failed: exit status 3\n" + tail.substr(0, tail.size() - 1));
  EXPECT_EQ(Runs("tool"), (ToolRuns{{"cwd=" + config_.Root(), "arg=a b", "arg=c"}}));
  fs::remove(Dir("tool.runs"));

  FakeTool("quiet");
  EXPECT_TRUE(detail::runWebTool(Context::Background(), Bin() + "/quiet", config_.Root(), {}));

  auto missing = detail::runWebTool(Context::Background(), Bin() + "/none", config_.Root(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("framework setup failed: fork/exec "))
      << missing.error().What();
}

TEST_F(WebToolTest, EnvironmentForTheTools) {
  KV_SKIP_ON_WINDOWS();
  env_.Set("CI", "false");
  env_.Set("NEXT_TELEMETRY_DISABLED", "0");
  FakeTool("tool", "echo \"CI=$CI NTD=$NEXT_TELEMETRY_DISABLED PATH=$PATH HOME=$HOME\"\nexit 1\n");
  auto st = detail::runWebTool(Context::Background(), Bin() + "/tool", config_.Root(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "framework setup failed: exit status 1\nCI=true NTD=1 PATH=" +
                                   Bin() + ":" + Bin() + " HOME=" + config_.Home());
}

TEST_F(WebToolTest, DeadlineEndsTheToolAndWhatItStarted) {
  KV_SKIP_ON_WINDOWS();
  FakeTool("tool", "echo started\n/bin/sleep 60 &\necho $! > '" + Dir("sleeper") + "'\nwait\n");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
  const auto began = std::chrono::steady_clock::now();
  auto st = detail::runWebTool(ctx, Bin() + "/tool", config_.Root(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "framework setup failed: context deadline exceeded\nstarted");
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  const std::string sleeper(base::TrimSpace(ReadAll(Dir("sleeper"))));
  EXPECT_FALSE(Exists("/proc/" + sleeper + "/cmdline") &&
               ReadAll("/proc/" + sleeper + "/cmdline").starts_with("/bin/sleep"))
      << "the tool's child outlived it";
}

// Start scripts for a server folder and a program folder whose paths hold "%" and "'".
TEST_F(WebToolTest, StartScriptsEscapeTheFolders) {
  KV_SKIP_ON_WINDOWS();
  const std::string root = config_.Root();
  const std::string server = Dir("it's 100% o'clock");
  const std::string tools = Dir("tools 5% 'x'");
  fs::create_directories(server + "/site");
  fs::create_directories(tools);
  const std::string node = tools + "/node";
  WriteAll(node,
           "#!/bin/bash\n{ echo \"cwd=$PWD\"; for a in \"$@\"; do echo \"arg=$a\"; done; "
           "echo \"PORT=$PORT NTD=$NEXT_TELEMETRY_DISABLED\"; echo \"PATH=$PATH\"; } > '" +
               Dir("ran") + "'\n");
  EXPECT_TRUE(kv::platform::SetMode(node, kv::platform::kPrivateExecutableMode));
  ASSERT_TRUE(detail::writeWebFrameworkScripts(
      server, node,
      {"/n/npm-cli.js", "run", "dev", "--", "--hostname", "0.0.0.0", "--port", "3000"}, 3000));

  EXPECT_EQ(ReadAll(server + "/start.sh"),
            "#!/bin/sh\n"
            "cd '" +
                root +
                "/it'\"'\"'s 100% o'\"'\"'clock/site' || exit 1\n"
                "export PORT=3000\n"
                "export NEXT_TELEMETRY_DISABLED=1\n"
                "export PATH='" +
                root +
                "/tools 5% '\"'\"'x'\"'\"'':\"$PATH\"\n"
                "exec '" +
                root +
                "/tools 5% '\"'\"'x'\"'\"'/node' '/n/npm-cli.js' 'run' 'dev' '--' "
                "'--hostname' '0.0.0.0' --port 3000\n");
  EXPECT_EQ(ReadAll(server + "/start.bat"),
            "@echo off\r\n"
            "setlocal DisableDelayedExpansion\r\n"
            "cd /d \"" +
                root +
                "/it's 100%% o'clock/site\" || exit /b 1\r\n"
                "set PORT=3000\r\n"
                "set NEXT_TELEMETRY_DISABLED=1\r\n"
                "set \"PATH=" +
                root +
                "/tools 5%% 'x';%PATH%\"\r\n"
                "\"" +
                root +
                "/tools 5%% 'x'/node\" \"/n/npm-cli.js\" \"run\" \"dev\" \"--\" "
                "\"--hostname\" \"0.0.0.0\" --port 3000\r\n");
  EXPECT_EQ(fs::status(server + "/start.sh").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  // Real bash runs it from elsewhere: the program starts in the site with every word intact.
  auto r = kv::testing::RunCommand({"/bin/bash", server + "/start.sh"},
                                   {.env = {{"PATH", "/usr/bin:/bin"}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadAll(Dir("ran")),
            "cwd=" + server +
                "/site\narg=/n/npm-cli.js\narg=run\narg=dev\narg=--\narg=--hostname\n"
                "arg=0.0.0.0\narg=--port\narg=3000\nPORT=3000 NTD=1\nPATH=" +
                tools + ":/usr/bin:/bin\n");

  // A folder name beyond ASCII makes the batch file UTF-8 for cmd.exe.
  const std::string accented = Dir("café");
  fs::create_directories(accented);
  ASSERT_TRUE(detail::writeWebFrameworkScripts(accented, "/usr/bin/php", {"spark"}, 8080));
  EXPECT_TRUE(ReadAll(accented + "/start.bat").starts_with("@chcp 65001>nul\r\n@echo off\r\n"));
}

// Whole starters through the install entry, with stand-in php and node (npm's script beside
// node) and a stand-in Composer site.
class StarterTest : public testing::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    settings_.composer_url = host_.URL();
    host_.Route(std::string("GET ") + kPharPath, FakeResponse{200, kPhar});
    host_.Route(std::string("GET ") + kSumPath, FakeResponse{200, Sha256Hex(kPhar)});
    fs::create_directories(Bin() + "/node_modules/npm/bin");
    WriteAll(NpmCli(), "// npm\n");
  }
  std::string NpmCli() const { return Bin() + "/node_modules/npm/bin/npm-cli.js"; }
  std::string Srv() const { return Dir("srv"); }
  // Tools that create what the real ones would, enough for the next step.
  void GoodTools() {
    FakeTool("php",
             "if [ \"$2\" = create-project ]; then /bin/mkdir -p site && echo made > "
             "site/README; fi\n");
    FakeTool("node",
             "case \"$2\" in\n"
             "  exec) /bin/mkdir -p site && echo made > site/README ;;\n"
             "  install) /bin/mkdir -p node_modules ;;\n"
             "esac\n");
  }
  kv::Result<InstallResult> Run(const std::string& framework, int port = 8080) {
    Options o;
    o.game.slug = "webserver";
    o.path = Srv();
    o.port = port;
    o.web_framework = framework;
    Installer in(settings_);
    return in.Install(Context::Background(), log_.Fn(), o);
  }
  std::string LastLine(const std::string& file) const {
    auto lines = base::Split(base::TrimSpace(ReadAll(file)), '\n');
    return lines.back();
  }

  static constexpr char kPhar[] = "<?php // stand-in composer\n";
  FakeHttpServer host_;
  Settings settings_;
  testing::ProgressLog log_;
};

TEST_F(StarterTest, EachFramework) {
  KV_SKIP_ON_WINDOWS();
  GoodTools();
  const std::string php = "'" + Bin() + "/php' ";
  const std::string npm = "'" + Bin() + "/node' '" + NpmCli() + "' ";
  const std::string cwd_srv = "cwd=" + Srv(), cwd_site = "cwd=" + Srv() + "/site";
  const std::string phar = "arg=" + Srv() + "/composer.phar";
  const std::vector<std::string> npm_install = {cwd_site, "arg=" + NpmCli(), "arg=install",
                                                "arg=--no-audit", "arg=--no-fund"};
  auto create_vite = [&](const std::string& slug) {
    return std::vector<std::string>{
        cwd_srv,       "arg=" + NpmCli(),       "arg=exec", "arg=--yes",
        "arg=--",      "arg=create-vite@9.4.1", "arg=site", "arg=--template",
        "arg=" + slug, "arg=--no-interactive"};
  };
  struct Case {
    std::string framework, name;
    int port;
    ToolRuns php, node;
    std::string dev;
  };
  const Case cases[] = {
      {"codeigniter",
       "CodeIgniter",
       8080,
       {{cwd_srv, phar, "arg=create-project", "arg=--no-interaction", "arg=--prefer-dist",
         "arg=codeigniter4/appstarter", "arg=site", "arg=^4.6"}},
       {},
       "exec " + php + "'spark' 'serve' '--host' '0.0.0.0' --port 8080"},
      {"Laravel",
       "Laravel",
       8080,
       {{cwd_srv, phar, "arg=create-project", "arg=--no-interaction", "arg=--prefer-dist",
         "arg=laravel/laravel", "arg=site", "arg=^12.0"}},
       {npm_install, {cwd_site, "arg=" + NpmCli(), "arg=run", "arg=build"}},
       "exec " + php + "'artisan' 'serve' '--host' '0.0.0.0' --port 8080"},
      {"nextjs",
       "Next.js",
       3000,
       {},
       {{cwd_srv, "arg=" + NpmCli(), "arg=exec", "arg=--yes", "arg=--",
         "arg=create-next-app@16.4.3", "arg=site", "arg=--yes", "arg=--use-npm",
         "arg=--disable-git"},
        npm_install},
       "exec " + npm + "'run' 'dev' '--' '--hostname' '0.0.0.0' --port 3000"},
      {"express", "Express", 8080, {}, {npm_install}, "exec " + npm + "'run' 'dev'"},
      {"react",
       "React (Vite)",
       8080,
       {},
       {create_vite("react"), npm_install},
       "exec " + npm + "'run' 'dev' '--' '--host' '0.0.0.0' --port 8080 '--strictPort'"},
      {"vue",
       "Vue (Vite)",
       8080,
       {},
       {create_vite("vue"), npm_install},
       "exec " + npm + "'run' 'dev' '--' '--host' '0.0.0.0' --port 8080 '--strictPort'"},
      {"svelte",
       "Svelte (Vite)",
       5173,
       {},
       {create_vite("svelte"), npm_install},
       "exec " + npm + "'run' 'dev' '--' '--host' '0.0.0.0' --port 5173 '--strictPort'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framework);
    fs::remove_all(Srv());
    fs::remove(RunLog("php"));
    fs::remove(RunLog("node"));
    host_.ClearRequests();
    log_.entries.clear();
    auto r = Run(c.framework, c.port);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->server_type, c.name);
    EXPECT_EQ(r->game_version, "");
    EXPECT_EQ(Runs("php"), c.php);
    EXPECT_EQ(Runs("node"), c.node);
    EXPECT_EQ(LastLine(Srv() + "/start.sh"), c.dev);
    EXPECT_EQ(local::ConfiguredServerPort(session::Store(), 1, Srv(), "webserver", 1), c.port);
    EXPECT_EQ(ReadAll(Srv() + "/DEVELOPMENT.md"),
              "# " + c.name +
                  "\n\nThe project files are in `site/`. Kestrova starts a development server on "
                  "the selected port; a production web host must be configured separately before "
                  "deployment.\n");
    const bool composer = !c.php.empty();
    EXPECT_EQ(host_.Requests().size(), composer ? 2u : 0u);
    EXPECT_EQ(Exists(Srv() + "/composer.phar"), composer);
    EXPECT_EQ(log_.entries, (std::vector<std::pair<double, std::string>>{
                                {0.05, "Preparing " + c.name + "..."},
                                {0.9, "Creating development start scripts..."},
                                {1.0, c.name + " ready."}}));
  }
}

TEST_F(StarterTest, ExpressStarterFiles) {
  KV_SKIP_ON_WINDOWS();
  GoodTools();
  ASSERT_TRUE(Run("express"));
  EXPECT_EQ(
      ReadAll(Srv() + "/site/package.json"),
      R"({"name":"kestrova-site","private":true,"type":"module","scripts":{"dev":"node --watch server.js"},"dependencies":{"express":"^5.1.0"}})"
      "\n");
  const std::string js = ReadAll(Srv() + "/site/server.js");
  EXPECT_EQ(base::Split(base::TrimSpace(js), '\n').size(), 4u);
  EXPECT_NE(js.find("process.env.PORT || 8080"), std::string::npos);
  EXPECT_NE(js.find("\"Express is running\""), std::string::npos);
  EXPECT_NE(ReadAll(Srv() + "/start.sh").find("\nexport PORT=8080\n"), std::string::npos);
}

// The real Node.js runs the Express starter's server module far enough to parse it.
TEST_F(StarterTest, ExpressServerModuleParses) {
  KV_SKIP_ON_WINDOWS();
  const std::string real_node = "/usr/bin/node";
  if (!fs::exists(real_node)) GTEST_SKIP() << "no node on this machine";
  GoodTools();
  ASSERT_TRUE(Run("express"));
  auto r = kv::testing::RunCommand({real_node, "--check", Srv() + "/site/server.js"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(StarterTest, RefusalsBeforeAnythingRuns) {
  KV_SKIP_ON_WINDOWS();
  struct Case {
    std::string framework;
    std::vector<std::string> tools;
    bool npm_cli = true;
    bool site_file = false;
    std::string error;
  };
  const Case cases[] = {
      {"django", {"php", "node"}, true, false, "unknown web framework: django"},
      {"laravel",
       {"php", "node"},
       true,
       true,
       "the site folder already contains files; choose an empty folder for a framework starter"},
      {"react",
       {"php", "node"},
       true,
       true,
       "the site folder already contains files; choose an empty folder for a framework starter"},
      {"codeigniter",
       {"node"},
       true,
       false,
       "PHP was not found on PATH; install PHP with this framework's required extensions first"},
      {"laravel",
       {"php"},
       true,
       false,
       "Node.js was not found; install Node.js with npm first: winget install -e --id "
       "OpenJS.NodeJS.LTS"},
      {"vue",
       {"php"},
       true,
       false,
       "Node.js was not found; install Node.js with npm first: winget install -e --id "
       "OpenJS.NodeJS.LTS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framework + " " + c.error);
    fs::remove_all(Srv());
    fs::remove(Bin() + "/php");
    fs::remove(Bin() + "/node");
    fs::remove(RunLog("php"));
    fs::remove(RunLog("node"));
    for (const auto& t : c.tools) FakeTool(t);
    if (c.site_file) {
      fs::create_directories(Srv() + "/site");
      WriteAll(Srv() + "/site/keep.txt", "mine");
    }
    host_.ClearRequests();
    auto r = Run(c.framework);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    EXPECT_TRUE(host_.Requests().empty());
    EXPECT_TRUE(Runs("php").empty());
    EXPECT_TRUE(Runs("node").empty());
    EXPECT_EQ(Listing(Srv()), (c.site_file ? std::vector<std::string>{"site", "site/keep.txt"}
                                           : std::vector<std::string>{}));
  }
}

TEST_F(StarterTest, NpmScriptLookup) {
  KV_SKIP_ON_WINDOWS();
  FakeTool("node");
  fs::remove(NpmCli());
  auto none = detail::webNodeTools({Dir("nowhere/npm-cli.js"), Bin()});  // a folder never counts
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(),
            "npm is required for this framework; install Node.js with npm first");
  WriteAll(Dir("npm-cli.js"), "");
  auto fallback = detail::webNodeTools({Bin(), Dir("npm-cli.js")});
  ASSERT_TRUE(fallback) << fallback.error().What();
  EXPECT_EQ(fallback->node, Bin() + "/node");
  EXPECT_EQ(fallback->npm_cli, Dir("npm-cli.js"));

  // Beside node wins over the system's; the "../lib" layout of a prefix install counts too.
  fs::create_directories(Dir("prefix/bin"));
  fs::create_directories(Dir("prefix/lib/node_modules/npm/bin"));
  WriteAll(Dir("prefix/lib/node_modules/npm/bin/npm-cli.js"), "");
  fs::copy(Bin() + "/node", Dir("prefix/bin/node"));
  env_.Set("PATH", Dir("prefix/bin"));
  auto prefix = detail::webNodeTools({Dir("npm-cli.js")});
  ASSERT_TRUE(prefix) << prefix.error().What();
  EXPECT_EQ(prefix->npm_cli, Dir("prefix/lib/node_modules/npm/bin/npm-cli.js"));
}

TEST_F(StarterTest, EmptySiteFolderIsAccepted) {
  KV_SKIP_ON_WINDOWS();
  GoodTools();
  fs::create_directories(Srv() + "/site");
  // The starter itself also takes the slug with blanks around it.
  Options o;
  o.path = Srv();
  o.port = 8080;
  o.web_framework = " VUE ";
  Installer in(settings_);
  auto r = detail::installWebFramework(in, Context::Background(), nullptr, o);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->server_type, "Vue (Vite)");
  EXPECT_TRUE(Exists(Srv() + "/site/README"));
}

// A failed step leaves the site folder as the starter found it, so that a retry can run.
TEST_F(StarterTest, FailureRemovesTheSiteForARetry) {
  KV_SKIP_ON_WINDOWS();
  FakeTool("php");
  FakeTool("node",
           "case \"$2\" in\n"
           "  exec) /bin/mkdir -p site/src && echo made > site/src/app.js ;;\n"
           "  install) echo 'npm ERR! network' >&2; exit 1 ;;\n"
           "esac\n");
  for (bool site_existed : {false, true}) {
    SCOPED_TRACE(site_existed ? "empty site beforehand" : "no site beforehand");
    fs::remove_all(Srv());
    if (site_existed) fs::create_directories(Srv() + "/site");
    auto r = Run("react");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "framework setup failed: exit status 1\nnpm ERR! network");
    EXPECT_EQ(Listing(Srv()),
              (site_existed ? std::vector<std::string>{"site"} : std::vector<std::string>{}));
  }
  // Express makes the site itself before npm fails.
  fs::remove_all(Srv());
  ASSERT_FALSE(Run("express"));
  EXPECT_EQ(Listing(Srv()), std::vector<std::string>{});

  // A failed Composer download leaves no site either; composer.phar is not written.
  fs::remove_all(Srv());
  host_.Route(std::string("GET ") + kSumPath, FakeResponse{200, Sha256Hex("tampered")});
  auto bad = Run("codeigniter");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "Composer checksum mismatch; retry the download");
  EXPECT_EQ(Listing(Srv()), std::vector<std::string>{});
  EXPECT_TRUE(Runs("php").empty());

  GoodTools();
  auto retry = Run("react");
  ASSERT_TRUE(retry) << retry.error().What();
  EXPECT_TRUE(Exists(Srv() + "/site/README"));
}

}  // namespace
}  // namespace kv::install
