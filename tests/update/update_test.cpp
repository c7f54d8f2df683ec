#include "update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/paths.h"
#include "support/fake_download_host.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "update/release.h"

namespace kv::update {
namespace {

namespace fs = std::filesystem;
using kv::testing::FakeDownloadHost;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::RunProgram;
using kv::testing::WriteAll;
using testing::ArchiveName;
using ::testing::HasSubstr;
using testing::MakeZip;
using testing::ProgramScript;

TEST(InstallerEnvironment, ReplacesTheInstallersVariables) {
  const std::vector<std::string> inherited = {"PATH=/usr/bin",       "kv_install_dir=/elsewhere",
                                              "KV_UPDATE_PID=1",     "PSMODULEPATH=/ps",
                                              "KV_UNINSTALL=1",      "KV_NO_SERVICE=1",
                                              "KV_VERSION=3.40.0.0", "KV_INSTALL_DIRECTORY=kept"};
  struct Case {
    bool background_disabled;
    std::vector<std::string> want;
  } cases[] = {
      // An inherited KV_NO_SERVICE stays while the background is enabled.
      {false,
       {"PATH=/usr/bin", "KV_NO_SERVICE=1", "KV_VERSION=3.40.0.0", "KV_INSTALL_DIRECTORY=kept",
        "KV_INSTALL_DIR=/opt/kv", "KV_UPDATE_PID=4242"}},
      {true,
       {"PATH=/usr/bin", "KV_VERSION=3.40.0.0", "KV_INSTALL_DIRECTORY=kept",
        "KV_INSTALL_DIR=/opt/kv", "KV_UPDATE_PID=4242", "KV_NO_SERVICE=1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstallerEnvironment(inherited, "/opt/kv/kestrova", 4242, c.background_disabled),
              c.want);
  }
}

// `kestrova update` run from a link of the built program in a folder of its own, against the
// local release host.
class UpdateCommandTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    dir_ = config_.Root() + "/bin";
    program_ = dir_ + "/" + platform::ProgramFileName();
    temp_ = config_.Root() + "/tmp";
    fs::create_directories(dir_);
    fs::create_directories(temp_);
    // A second name for the build output: the update replaces the name, never the file.
    placeProgram();
    archive_ = ArchiveName("9.9.9");
    zip_ = MakeZip(config_.Root() + "/zip", {{"kestrova/" + platform::ProgramFileName(), ProgramScript("9.9.9")}});
    host_.PublishCli("9.9.9", archive_, zip_);
    opts_.program = program_;
    opts_.env = config_.Env();
    for (const auto& [k, v] : std::map<std::string, std::string>{
             {"KESTROVA_VERSIONS_URL", host_.Kestrova().URL()},
             {"KESTROVA_DOWNLOAD_URL", host_.Kestrova().URL() + "/cli/"},
             {"KESTROVA_RELEASES_API_URL", host_.GitHub().URL()},
             {"KESTROVA_RELEASES_URL", host_.GitHub().URL()},
             {"KV_TEST_UPDATE_HTTP", "1"},
             {"KV_TEST_SERVICE_LOG", config_.Root() + "/service.log"},
             {"KV_INSTALL_DIR", config_.Root() + "/elsewhere"},
             {"TMPDIR", temp_},
             {"TMP", temp_},
             {"TEMP", temp_}}) {
      opts_.env[k] = v;
    }
  }

  // Where the system makes no hard links (Wine), a copy.
  void placeProgram() const {
    std::error_code ec;
    fs::create_hard_link(kv::testing::KestrovaBinaryPath(), platform::PathFromUTF8(program_), ec);
    if (ec) fs::copy_file(kv::testing::KestrovaBinaryPath(), platform::PathFromUTF8(program_));
  }

  // Paths, not their text: Windows joins with either separator.
  std::vector<fs::path> files() const {
    std::vector<fs::path> names;
    for (const auto& d : {dir_, temp_}) {
      for (const auto& e : fs::directory_iterator(platform::PathFromUTF8(d)))
        names.push_back(e.path());
    }
    return names;
  }

  // Windows keeps a running program's file: the old one goes once the update has ended, by a
  // command left behind for it.
  std::vector<fs::path> settledFiles() const {
    for (int i = 0; i < 300 && files().size() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return files();
  }

  FakeDownloadHost host_;
  std::string dir_, program_, temp_, archive_, zip_;
  kv::testing::RunOptions opts_;
};

TEST_F(UpdateCommandTest, ReplacesTheRunningProgram) {
  struct Case {
    std::string name;
    std::string background_enabled;
    std::string service_log;
  } cases[] = {
      {"background disabled", "false", ""},
      {"background enabled", "true", "service install\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // The new program is a shell script, which Windows cannot run as `service install`.
    if (!c.service_log.empty()) continue;
#endif
    fs::remove(program_);
    placeProgram();
    fs::remove(config_.Root() + "/service.log");
    fs::create_directories(config_.ConfigDir());
    WriteAll(config_.ConfigDir() + "/prefs.json",
             R"({"background_enabled":")" + c.background_enabled + R"("})");
    opts_.env["KV_NO_SERVICE"] = "";

    auto r = RunProgram({"update"}, opts_);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::erase(r.out, '\r');  // Windows ends a console line with CR LF
    EXPECT_THAT(r.out, ::testing::StartsWith(
                           "Updating Kestrova. Your login, settings and server files are kept.\n"
                           "The background host will restart; running game servers may stop. "
                           "Reopen any other CLI sessions afterwards.\n"
                           "==> Current version: 3.37.8.0\n"));
    EXPECT_THAT(r.out, HasSubstr("==> Installed kestrova 9.9.9 -> " +
                                 fs::path(program_).make_preferred().string() + "\n"));
    EXPECT_EQ(ReadAll(program_), ProgramScript("9.9.9"));
    EXPECT_EQ(settledFiles(), std::vector<fs::path>{platform::PathFromUTF8(program_)});
    EXPECT_EQ(ReadAll(config_.Root() + "/service.log"), c.service_log);
    EXPECT_FALSE(fs::exists(config_.Root() + "/elsewhere"));
  }
  EXPECT_GT(fs::file_size(kv::testing::KestrovaBinaryPath()),
            1u << 20);  // the build output itself is untouched
}

// A user's folders may hold any letter (Windows reads narrow paths in the code page).
TEST_F(UpdateCommandTest, ReplacesAProgramInFoldersBeyondTheCodePage) {
  dir_ = config_.Root() + "/Serveur \xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c";
  program_ = dir_ + "/" + platform::ProgramFileName();
  temp_ = config_.Root() + "/Temp \xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c";
  fs::create_directories(platform::PathFromUTF8(dir_));
  fs::create_directories(platform::PathFromUTF8(temp_));
  placeProgram();
  for (const auto& k : {"TMPDIR", "TMP", "TEMP"}) opts_.env[k] = temp_;
  opts_.program = program_;
  opts_.env["KV_NO_SERVICE"] = "1";

  auto r = RunProgram({"update"}, opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadAll(program_), ProgramScript("9.9.9"));
  EXPECT_EQ(settledFiles(), std::vector<fs::path>{platform::PathFromUTF8(program_)});
}

TEST_F(UpdateCommandTest, BadChecksumKeepsTheProgram) {
  host_.Kestrova().Route("GET /cli/checksums.txt",
                         FakeResponse{200, FakeDownloadHost::ChecksumLine("x", archive_), {}});
  auto r = RunProgram({"update"}, opts_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("kestrova: update failed: checksum mismatch for " +
                                           archive_ + " (expected "));
  EXPECT_EQ(ReadAll(program_), ReadAll(kv::testing::KestrovaBinaryPath()));
  EXPECT_EQ(files(), std::vector<fs::path>{platform::PathFromUTF8(program_)});
}

TEST_F(UpdateCommandTest, TakesNoArguments) {
  auto r = RunProgram({"update", "now"}, opts_);
  EXPECT_EQ(r.exit_code, 1);
  std::string err = r.err;
  std::erase(err, '\r');  // Windows ends a console line with CR LF
  EXPECT_EQ(err, "kestrova: usage: kestrova update\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(host_.Kestrova().Requests().size(), 0u);
}

}  // namespace
}  // namespace kv::update
