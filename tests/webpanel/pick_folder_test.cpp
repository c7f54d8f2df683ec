#include "webpanel/detail/pick_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "platform/file_modes.h"
#include "platform/folder_picker.h"
#include "platform/process.h"
#include "support/temp_config.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadAll;
using kv::testing::ScopedEnv;
using kv::testing::WriteAll;

TEST(NativeFolderRequest, OnlyLoopbackPeersNamingThisPCByALocalName) {
  struct Case {
    const char* remote;
    const char* host;
    bool native;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:8090", true},     {"127.0.0.1:5000", "localhost:8090", true},
      {"127.0.0.1:5000", "LOCALHOST", true},          {"[::1]:5000", "[::1]:8090", true},
      {"127.0.0.1:5000", "127.9.9.9", true},          {"127.0.0.1:5000", "mypc:8090", false},
      {"127.0.0.1:5000", "192.168.1.20:8090", false}, {"127.0.0.1:5000", "", false},
      {"192.168.1.5:5000", "127.0.0.1:8090", false},  {"192.168.1.5:5000", "localhost:8090", false},
  };
  for (const auto& c : cases) {
    net::Request req;
    req.remote_addr = c.remote;
    if (*c.host != '\0') req.headers.emplace("Host", c.host);
    EXPECT_EQ(detail::isNativeFolderRequest(req), c.native) << c.remote << " " << c.host;
  }
}

TEST(WindowsFolderPicker, RunsTheEncodedScriptWithTheStartFolderInItsEnvironment) {
  auto cmd = platform::WindowsFolderPickerCommand("C:\\Servers\\Old one");
  EXPECT_EQ(cmd.program, "powershell.exe");
  ASSERT_EQ(cmd.args.size(), 4u);
  EXPECT_EQ(std::vector(cmd.args.begin(), cmd.args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-STA", "-EncodedCommand"}));
  auto decoded = base::Base64Decode(cmd.args[3]);
  ASSERT_TRUE(decoded);
  std::string script = platform::WindowsFolderPickerScript();
  ASSERT_EQ(decoded->size(), script.size() * 2);
  for (size_t i = 0; i < script.size(); ++i) {
    EXPECT_EQ((*decoded)[2 * i], script[i]);
    EXPECT_EQ((*decoded)[2 * i + 1], '\0');
  }
  EXPECT_NE(script.find("Select the existing server folder"), std::string::npos);
  EXPECT_NE(script.find("ShowNewFolderButton = $false"), std::string::npos);
  ASSERT_TRUE(cmd.env);
  EXPECT_EQ(cmd.env->back(), "KV_IMPORT_FOLDER=C:\\Servers\\Old one");
  EXPECT_EQ(platform::FolderPickerAnswer("\xEF\xBB\xBF  C:\\Games\\Srv \r\n"), "C:\\Games\\Srv");
}

// A stand-in dialog program alone on PATH: it records its arguments and start folder, then
// answers as the mode file says. The environment is set before the panel's threads start and
// never changed while they run: a variable added then can move the array another thread reads.
class PickFolderTest : public PanelTest {
 protected:
  void SetUp() override {
    bin_ = config_.Root() + "/bin";
    fs::create_directories(bin_);
    path_.Set("PATH", bin_);
    path_.Set("PICKER_LOG", config_.Root());
    PanelTest::SetUp();
  }

  void Mode(const std::string& mode) { WriteAll(config_.Root() + "/mode", mode); }

  void InstallPicker(const std::string& name) {
    std::string script =
        "#!/bin/bash\n"
        "PATH=/usr/bin:/bin\n"
        "printf '%s\\n' \"$@\" > \"$PICKER_LOG/args\"\n"
        "printf '%s' \"$KV_IMPORT_FOLDER\" > \"$PICKER_LOG/start\"\n"
        "case \"$(cat \"$PICKER_LOG/mode\")\" in\n"
        "  choose) printf '\\xef\\xbb\\xbf  /srv/chosen folder \\n' ;;\n"
        "  cancel) exit 1 ;;\n"
        "  fail) exit 5 ;;\n"
        "  wait) touch \"$PICKER_LOG/open\"; echo $$ > \"$PICKER_LOG/pid\"; exec sleep 60 ;;\n"
        "esac\n";
    WriteAll(bin_ + "/" + name, script);
    EXPECT_TRUE(kv::platform::SetMode(bin_ + "/" + name, kv::platform::kPrivateExecutableMode));
  }

  Reply Pick(Browser& b, const std::string& body = R"({"path":""})",
             net::Headers extra = {{"X-Native-Folder-Picker", "1"}}) {
    return b.Call("POST", "/api/create/pick-folder", body, std::move(extra));
  }

  std::string bin_;
  ScopedEnv path_;
};

TEST_F(PickFolderTest, ReturnsTheChosenFolderOrACancel) {
#ifdef _WIN32
  GTEST_SKIP() << "the dialogs are zenity and kdialog stand-ins written in bash; the Windows picker runs PowerShell, whose command the WindowsFolderPicker case checks";
#else
  InstallPicker("zenity");
  Browser owner = Owner();
  std::string start = config_.Root() + "/servers/s11";
  Mode("choose");
  auto r = Pick(owner, base::DumpJson(base::Json{{"PATH", start}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"path", "/srv/chosen folder"}, {"cancelled", false}}));
  EXPECT_EQ(ReadAll(config_.Root() + "/start"), start);
  EXPECT_EQ(ReadAll(config_.Root() + "/args"),
            "--file-selection\n--directory\n--title=Select the existing server folder\n"
            "--filename=" +
                start + "/\n");

  Mode("cancel");
  r = Pick(owner, R"({"path":"/no/such/folder"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"path", ""}, {"cancelled", true}}));
  // A start folder that does not exist opens the dialog without one.
  EXPECT_EQ(ReadAll(config_.Root() + "/args"),
            "--file-selection\n--directory\n--title=Select the existing server folder\n");
  EXPECT_EQ(ReadAll(config_.Root() + "/start"), "/no/such/folder");

  Mode("fail");
  r = Pick(owner);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Error(), "Native folder picker unavailable.");
#endif
}

TEST_F(PickFolderTest, FallsBackToKdialogAndAnswersUnavailableWithoutEither) {
#ifdef _WIN32
  GTEST_SKIP() << "the dialogs are zenity and kdialog stand-ins written in bash; the Windows picker runs PowerShell, whose command the WindowsFolderPicker case checks";
#else
  Browser owner = Owner();
  Mode("choose");
  auto none = Pick(owner);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.Error(), "Native folder picker unavailable.");

  InstallPicker("kdialog");
  // An existing folder named like an option.
  std::string start = "-pick" + std::to_string(platform::CurrentPID());
  fs::create_directories(fs::current_path() / start);
  auto r = Pick(owner, base::DumpJson(base::Json{{"path", start}}));
  fs::remove(fs::current_path() / start);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["path"], "/srv/chosen folder");
  EXPECT_EQ(ReadAll(config_.Root() + "/args"),
            "--title\nSelect the existing server folder\n--getexistingdirectory\n" +
                (fs::current_path() / start).string() + "\n");
#endif
}

TEST_F(PickFolderTest, ChecksInOrderBeforeAnyDialogOpens) {
#ifdef _WIN32
  GTEST_SKIP() << "the dialogs are zenity and kdialog stand-ins written in bash; the Windows picker runs PowerShell, whose command the WindowsFolderPicker case checks";
#else
  InstallPicker("zenity");
  Mode("choose");
  Browser anon = NewBrowser();
  EXPECT_EQ(Pick(anon).status, 401);
  Browser fr = Friend();
  EXPECT_EQ(Pick(fr).Error(), "Owner only.");

  Browser owner = Owner();
  std::string host = "127.0.0.1:" + std::to_string(Port());
  struct Case {
    net::Headers headers;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {{}, R"({"path":""})", 403, "Only available on the local machine."},
      {{{"X-Native-Folder-Picker", "true"}},
       R"({"path":""})",
       403,
       "Only available on the local machine."},
      {{{"X-Native-Folder-Picker", "1"}, {"Host", "mypc:" + std::to_string(Port())}},
       R"({"path":""})",
       403,
       "Only available on the local machine."},
      {{{"X-Native-Folder-Picker", "1"}, {"Origin", "http://localhost:" + std::to_string(Port())}},
       R"({"path":""})",
       403,
       "Cross-origin panel operation denied."},
      {{{"X-Native-Folder-Picker", "1"}, {"Origin", "null"}},
       R"({"path":""})",
       403,
       "Cross-origin panel operation denied."},
      {{{"X-Native-Folder-Picker", "1"}}, "[]", 400, "Invalid request body."},
      {{{"X-Native-Folder-Picker", "1"}}, R"({"path":5})", 400, "Invalid request body."},
      {{{"X-Native-Folder-Picker", "1"}, {"Origin", "HTTP://" + host}}, R"({"path":""})", 200, ""},
      {{{"X-Native-Folder-Picker", "1"}, {"Host", "[::1]:" + std::to_string(Port())}},
       R"({"path":""})",
       200,
       ""},
  };
  for (auto& c : cases) {
    fs::remove(config_.Root() + "/args");
    auto r = owner.Call("POST", "/api/create/pick-folder", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Error(), c.error);
    EXPECT_EQ(fs::exists(config_.Root() + "/args"), c.status == 200) << c.error;
  }
#endif
}

TEST_F(PickFolderTest, OneDialogAtATimeAndAClosedTabClosesIt) {
#ifdef _WIN32
  GTEST_SKIP() << "the dialogs are zenity and kdialog stand-ins written in bash; the Windows picker runs PowerShell, whose command the WindowsFolderPicker case checks";
#else
  InstallPicker("zenity");
  Mode("wait");
  Browser owner = Owner();
  std::jthread first([&] {
    net::HttpClient http(net::HttpClient::Options{.timeout = std::chrono::milliseconds(1500)});
    net::HttpClient::Request r{
        .method = "POST",
        .url = owner.Base() + "/api/create/pick-folder",
        .headers = {{"X-Native-Folder-Picker", "1"},
                    {"Cookie", std::string(kSessionCookie) + "=" + owner.Cookie()}},
        .body = R"({"path":""})"};
    auto resp = http.Do(Context::Background(), r);
    EXPECT_FALSE(resp.has_value());  // the browser gives up while the dialog is open
  });
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(config_.Root() + "/pid"); }));
  auto busy = Pick(owner);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.Error(), "A folder picker is already open.");
  first.join();

  int pid = std::stoi(ReadAll(config_.Root() + "/pid"));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  Mode("choose");
  EXPECT_TRUE(WaitUntil([&] { return Pick(owner).status == 200; }));
#endif
}

}  // namespace
}  // namespace kv::webpanel::testing
