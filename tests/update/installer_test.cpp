#include "update/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/fake_download_host.h"
#include "support/temp_config.h"
#include "update/detail/fetch.h"
#include "update/release.h"

namespace kv::update {
namespace {

namespace fs = std::filesystem;
using kv::testing::FakeDownloadHost;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using testing::ArchiveName;
using ::testing::HasSubstr;
using testing::MakeZip;
using testing::ProgramScript;
using testing::WriteProgram;

// A scheduler that only counts what it is asked.
class CountingScheduler : public platform::TaskScheduler {
 public:
  std::string TaskName() const override { return "Scheduled Task Kestrova"; }
  Status Create(const std::string&, const std::vector<std::string>&) override { return Ok(); }
  Status Run() override { return Ok(); }
  Result<std::string> Query() override { return Fail("not registered"); }
  Status End() override {
    ++ends;
    return Ok();
  }
  Status Delete() override {
    ++deletes;
    return Ok();
  }
  Status SetEnabled(bool) override { return Ok(); }
  int ends = 0, deletes = 0;
};

class InstallerTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the programs it installs are shell scripts and its archives are made by "
                    "python3; Windows runs neither";
#endif
    dir_ = config_.Root() + "/install";
    target_ = dir_ + "/kestrova";
    fs::create_directories(dir_);
    WriteProgram(target_, ProgramScript("1.0.0"));
    // Work folders go here, so the test can see that none is left behind.
    temp_ = config_.Root() + "/tmp";
    fs::create_directories(temp_);
    env_guard_.Set("TMPDIR", temp_);
    archive_ = ArchiveName("9.9.9");
    zip_ =
        MakeZip(config_.Root() + "/zip", {{"kestrova-9.9.9/", ""},
                                          {"kestrova-9.9.9/README.txt", "read me"},
                                          {"kestrova-9.9.9/bin/kestrova", ProgramScript("9.9.9")}});
    host_.PublishCli("9.9.9", archive_, zip_);
    env_ = {"KV_INSTALL_DIR=" + dir_, "KV_NO_SERVICE=1",
            "KV_TEST_SERVICE_LOG=" + config_.Root() + "/service.log",
            std::string("PATH=") + std::getenv("PATH")};
  }

  Settings settings() {
    return Settings{.versions_url = host_.Kestrova().URL(),
                    .download_url = host_.Kestrova().URL() + "/cli",
                    .releases_api_url = host_.GitHub().URL(),
                    .releases_url = host_.GitHub().URL(),
                    .allow_loopback_http = true};
  }

  Installer::Options options() { return {.settings = settings()}; }

  Status run(Switches sw = {.update = true}) { return run(sw, options()); }
  Status run(Switches sw, Installer::Options opts) {
    opts.delete_retry_pause = std::chrono::milliseconds(1);
    std::ostringstream out, err;
    InstallerIO io{in_, out, err};
    auto st = Installer(std::move(opts)).Run(Context::Background(), sw, env_, io);
    out_ = out.str();
    return st;
  }

  // Every file of the install folder and of the temporary folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& d : {dir_, temp_}) {
      if (!fs::exists(d)) continue;
      for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void expectUntouched() {
    EXPECT_EQ(ReadAll(target_), ProgramScript("1.0.0"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{target_});
  }

  FakeDownloadHost host_;
  kv::testing::ScopedEnv env_guard_;
  std::string dir_, target_, temp_, archive_, zip_;
  std::vector<std::string> env_;
  std::istringstream in_;
  std::string out_;
};

TEST_F(InstallerTest, UpdateReplacesTheProgram) {
  ASSERT_TRUE(run()) << out_;
  EXPECT_EQ(ReadAll(target_), ProgramScript("9.9.9"));
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(leftovers(), std::vector<std::string>{target_});  // no staged, old or work files
  EXPECT_EQ(out_,
            "==> Current version: 1.0.0\n"
            "==> Resolving latest CLI version...\n"
            "==> Downloading " +
                archive_ +
                "...\n"
                "==> Checksum OK.\n"
                "==> Extracting...\n"
                "==> Installed kestrova 9.9.9 -> " +
                target_ +
                "\n"
                "note: background service disabled - skipped service setup (run 'kestrova "
                "service install' anytime)\n"
                "Run 'kestrova' to get started.\n");
  auto reqs = host_.Kestrova().Requests();
  auto sums = std::find_if(reqs.begin(), reqs.end(),
                           [](const auto& r) { return r.path == "/cli/checksums.txt"; });
  ASSERT_NE(sums, reqs.end());
  EXPECT_EQ(sums->Query("version"), "9.9.9");
  EXPECT_FALSE(fs::exists(config_.Root() + "/service.log"));
}

TEST_F(InstallerTest, FailuresBeforeTheSwapTouchNothing) {
  const std::string other_zip =
      MakeZip(config_.Root() + "/zip2", {{"kestrova-9.9.9/kestrova.sh", ProgramScript("9.9.9")}});
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"no line for the archive",
       [&] {
         host_.Kestrova().Route(
             "GET /cli/checksums.txt",
             FakeResponse{200, FakeDownloadHost::ChecksumLine(zip_, archive_ + ".sig"), {}});
       },
       "checksum entry missing for " + archive_ +
           "; release files may still be syncing, retry later. Existing installation was kept."},
      {"wrong hash",
       [&] {
         host_.Kestrova().Route(
             "GET /cli/checksums.txt",
             FakeResponse{200, FakeDownloadHost::ChecksumLine("tampered", "*" + archive_), {}});
       },
       "checksum mismatch for " + archive_ + " (expected "},
      {"checksums missing",
       [&] {
         host_.Kestrova().Route("GET /cli/checksums.txt", FakeResponse{404, "", {}});
       },
       "/cli/checksums.txt?version=9.9.9: HTTP 404"},
      {"archive missing everywhere",
       [&] {
         host_.Kestrova().Route("GET /cli/" + archive_, FakeResponse{404, "", {}});
       },
       "/kestrova/kestrova-cli/releases/download/v9.9.9/" + archive_ + ": HTTP 404"},
      {"no program in the archive", [&] { host_.PublishCli("9.9.9", archive_, other_zip); },
       "kestrova not found in the archive"},
      {"not an archive", [&] { host_.PublishCli("9.9.9", archive_, "not a zip"); },
       "open " + temp_ + "/kv_"},
      {"version with a path in it", [&] { env_.push_back("KV_VERSION=9.9.9/../../x"); },
       "invalid release version: 9.9.9/../../x"},
      {"no version anywhere",
       [&] {
         host_.Kestrova().Route("GET /api/versions", FakeResponse::Json({{"cli", nullptr}}));
       },
       "could not determine the latest version (set $env:KV_VERSION)"},
  };
  const auto base_env = env_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = base_env;
    host_.PublishCli("9.9.9", archive_, zip_);
    c.arrange();
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(c.error));
    expectUntouched();
  }
}

TEST_F(InstallerTest, ReleaseFilesComeOverHttpsOnly) {
  // Without the test allowance the local http host is refused before any request.
  auto opts = options();
  opts.settings.allow_loopback_http = false;
  auto st = run({.update = true}, opts);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("release files are only fetched over https"));
  EXPECT_EQ(host_.Kestrova().Count("/cli/" + archive_), 0);
  expectUntouched();

  // A redirect is followed only to an address that passes the same rule.
  host_.Kestrova().Route("GET /cli/" + archive_, [&](net::Request&) {
    FakeResponse r{302, "", {}};
    r.headers.emplace("Location", "/mirror/" + archive_);
    return r;
  });
  host_.Kestrova().Route("GET /mirror/" + archive_, FakeResponse{200, zip_, {}});
  ASSERT_TRUE(run()) << out_;
  EXPECT_EQ(ReadAll(target_), ProgramScript("9.9.9"));

  WriteProgram(target_, ProgramScript("1.0.0"));
  const std::string elsewhere =
      "http://localhost:" + std::to_string(host_.Kestrova().Port()) + "/mirror/" + archive_;
  auto to_elsewhere = [&](net::Request&) {
    FakeResponse r{302, "", {}};
    r.headers.emplace("Location", elsewhere);
    return r;
  };
  host_.Kestrova().Route("GET /cli/" + archive_, to_elsewhere);
  host_.GitHub().Route("GET /kestrova/kestrova-cli/releases/download/v9.9.9/" + archive_,
                       to_elsewhere);
  st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), elsewhere + ": release files are only fetched over https");
  EXPECT_EQ(host_.Kestrova().Count("/mirror/" + archive_), 1);  // the earlier run's only
  expectUntouched();
}

TEST(ReleaseURL, Rules) {
  struct Case {
    const char* url;
    bool with_allowance;
    bool want;
  } cases[] = {
      {"https://downloads.example.com/cli/a.zip", false, true},
      {"HTTPS://downloads.example.com/", false, true},
      {"http://downloads.example.com/cli/a.zip", true, false},
      {"http://127.0.0.1:8080/cli/a.zip", false, false},
      {"http://127.0.0.1:8080/cli/a.zip", true, true},
      {"http://127.0.0.1/a", true, true},
      {"http://127.0.0.1@evil.example/a", true, false},
      {"http://127.0.0.1.evil.example/a", true, false},
      {"http://localhost:8080/a", true, false},
      {"ftp://127.0.0.1/a", true, false},
      {"https:///a", false, false},
      {"/cli/a.zip", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ReleaseURLAllowed(c.url, c.with_allowance), c.want) << c.url;
  }
  EXPECT_EQ(detail::ResolveLocation("https://a.example/x/y/f.zip?v=1", "g.zip"),
            "https://a.example/x/y/g.zip");
  EXPECT_EQ(detail::ResolveLocation("https://a.example/x/f.zip", "/g.zip"),
            "https://a.example/g.zip");
  EXPECT_EQ(detail::ResolveLocation("https://a.example/x", "//b.example/g"), "https://b.example/g");
  EXPECT_EQ(detail::ResolveLocation("https://a.example/x", "http://b.example/g"),
            "http://b.example/g");
}

TEST_F(InstallerTest, FailedSwapPutsTheOldProgramBack) {
  struct Case {
    std::string name;
    bool fail_restore;
    std::string error;
  } cases[] = {
      {"restored", false, "the previous program was kept: move refused"},
      {"restore fails too", true,
       "the previous program could not be put back and is at " + target_ + ".old-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = options();
    opts.rename_file = [&](const std::string& from, const std::string& to) -> Status {
      bool staged = fs::path(from).filename().string().starts_with(".kestrova-update-");
      bool restore = fs::path(from).filename().string().starts_with("kestrova.old-");
      if (staged || (restore && c.fail_restore)) return Fail("move refused");
      fs::rename(from, to);
      return Ok();
    };
    auto st = run({.update = true}, opts);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(c.error));
    if (!c.fail_restore) {
      expectUntouched();
      continue;
    }
    // The old program waits under its backup name; nothing else is left.
    auto left = leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(ReadAll(left[0]), ProgramScript("1.0.0"));
    fs::rename(left[0], target_);
  }
}

TEST_F(InstallerTest, NewProgramSetsUpTheBackgroundService) {
  const std::string log = config_.Root() + "/service.log";
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string prefs;
    std::string want_log;
    std::string error;
  } cases[] = {
      {"service set up", {}, "", "service install\n", ""},
      {"set-up fails after the swap",
       {"KV_TEST_SERVICE_EXIT=3"},
       "",
       "service install\n",
       "binary updated, but service restart failed - retry with: kestrova service install"},
      {"turned off in the preferences", {}, R"({"background_enabled":"false"})", "", ""},
      {"unreadable preferences do not count", {}, "{not json", "service install\n", ""},
  };
  const auto base_env = env_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = base_env;
    std::erase(env_, "KV_NO_SERVICE=1");
    env_.insert(env_.end(), c.env.begin(), c.env.end());
    fs::remove(log);
    fs::create_directories(config_.ConfigDir());
    WriteAll(config_.ConfigDir() + "/prefs.json", c.prefs);
    WriteProgram(target_, ProgramScript("1.0.0"));
    auto st = run();
    EXPECT_EQ(ReadAll(target_), ProgramScript("9.9.9"));
    EXPECT_EQ(ReadAll(log), c.want_log);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
      // The installer stopped before removing the old program.
      auto left = leftovers();
      ASSERT_EQ(left.size(), 2u);
      EXPECT_EQ(ReadAll(left[1]), ProgramScript("1.0.0"));
      fs::remove(left[1]);
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    if (c.want_log.empty()) {
      EXPECT_THAT(out_, HasSubstr("note: background service disabled - skipped service setup"));
    } else {
      EXPECT_THAT(out_, HasSubstr("==> Setting up the background service...\n"
                                  "==> Background service active - the web panel runs without a "
                                  "terminal.\n"));
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{target_});
  }
}

TEST_F(InstallerTest, FallsBackToGitHubReleases) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string note;
  } cases[] = {
      {"versions document unavailable",
       [&] {
         host_.Kestrova().Route("GET /api/versions", FakeResponse{500, "oops", {}});
       },
       "note: versions API unavailable - trying GitHub releases\n"},
      {"download missing at the maker's folder",
       [&] {
         host_.Kestrova().Route("GET /cli/" + archive_, FakeResponse{404, "", {}});
       },
       "note: download failed - trying GitHub releases\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteProgram(target_, ProgramScript("1.0.0"));
    host_.PublishCli("9.9.9", archive_, zip_);
    host_.PublishCliOnGitHub("9.9.9", archive_, zip_);
    c.arrange();
    host_.GitHub().ClearRequests();
    ASSERT_TRUE(run()) << out_;
    EXPECT_THAT(out_, HasSubstr(c.note));
    EXPECT_EQ(ReadAll(target_), ProgramScript("9.9.9"));
    EXPECT_EQ(host_.GitHub().Count("/kestrova/kestrova-cli/releases/download/v9.9.9/checksums.txt"),
              1);
  }
}

TEST_F(InstallerTest, InstallsAGivenVersionIntoAFreshFolder) {
  fs::remove_all(dir_);
  env_.push_back("KV_VERSION=9.9.9");
  host_.Kestrova().Route("GET /api/versions", FakeResponse{500, "", {}});
  ASSERT_TRUE(run({})) << out_;
  EXPECT_EQ(ReadAll(target_), ProgramScript("9.9.9"));
  EXPECT_THAT(out_, ::testing::StartsWith("==> Downloading " + archive_));
  EXPECT_EQ(host_.Kestrova().Count("/api/versions"), 0);
}

TEST_F(InstallerTest, UninstallRemovesTheProgramAndAsksAboutTheConfiguration) {
  struct Case {
    std::string name;
    Switches sw;
    std::vector<std::string> env;
    std::string answer;
    bool config_removed;
  } cases[] = {
      {"switch and -Yes", {.uninstall = true, .yes = true}, {}, "", true},
      {"variable, answered yes", {}, {"KV_UNINSTALL=1"}, " YES\n", true},
      {"answered no", {.uninstall = true}, {}, "n\n", false},
      {"no answer", {.uninstall = true}, {}, "", false},
  };
  const auto base_env = env_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_);
    WriteProgram(target_, ProgramScript("1.0.0"));
    fs::create_directories(config_.ConfigDir());
    WriteAll(config_.ConfigDir() + "/session.json", "{}");
    fs::remove(config_.Root() + "/service.log");
    env_ = base_env;
    env_.insert(env_.end(), c.env.begin(), c.env.end());
    in_.clear();
    in_.str(c.answer);
    auto scheduler = std::make_shared<CountingScheduler>();
    auto opts = options();
    opts.scheduler = scheduler;
    ASSERT_TRUE(run(c.sw, opts)) << out_;
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_FALSE(fs::exists(dir_));  // empty, so removed
    EXPECT_EQ(ReadAll(config_.Root() + "/service.log"), "service uninstall\n");
    EXPECT_EQ(scheduler->ends, 1);
    EXPECT_EQ(scheduler->deletes, 1);
    EXPECT_EQ(fs::exists(config_.ConfigDir()), !c.config_removed);
    EXPECT_THAT(out_,
                HasSubstr(c.config_removed ? "==> Removed " + config_.ConfigDir()
                                           : "note: kept configuration at " + config_.ConfigDir() +
                                                 " (pass -Yes to remove it)"));
    EXPECT_THAT(out_, HasSubstr("==> Kestrova was uninstalled.\nYour server files were kept in " +
                                config_.Home() + "/Kestrova Servers\n"));
  }
  // Nothing installed: said so, and the rest still runs.
  auto opts = options();
  opts.scheduler = std::make_shared<CountingScheduler>();
  ASSERT_TRUE(run({.uninstall = true, .yes = true}, opts));
  EXPECT_THAT(out_, HasSubstr("note: no installed binary found at " + target_));
  EXPECT_EQ(host_.Kestrova().Requests().size(), 0u);
}

}  // namespace
}  // namespace kv::update
