#include "local/crash.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "base/strings.h"
#include "local/helpers.h"
#include "local/manager.h"
#include "support/wine.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

class CrashTest : public testing::RuntimeTest {
 protected:
  void SetUp() override { dir_ = ServerDir(); }
  std::string dir_;
};

TEST_F(CrashTest, ReportNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {{"crash-2024.log", true},   {"crashlog-x.txt", true},  {"..\\x.txt", false},
               {"crashlog-a.log", false},  {"CRASHLOG-a.txt", false}, {"", false},
               {"a/crashlog-x.txt", false}};
  for (const auto& c : cases) EXPECT_EQ(validCrashReportName(c.name), c.valid) << c.name;
}

TEST_F(CrashTest, WrittenReportListsAndReads) {
  auto path = writeCrashReportWithTail(dir_, 42, "minecraft", 3, {"line one", "line two"});
  ASSERT_TRUE(path) << path.error().What();
  std::string name = fs::path(*path).filename().string();
  EXPECT_TRUE(name.starts_with("crashlog-") && name.ends_with(".txt")) << name;
#ifndef _WIN32  // owner-only on Windows is an ACL, which Wine does not keep
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  auto text = ReadCrashReport(dir_, name);
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_TRUE(text->starts_with("Kestrova crash log\nServer : 42 (minecraft)\nTime   : "));
  EXPECT_NE(text->find("\nExit   : 3\n\n-- Recent console output --\nline one\nline two\n"),
            std::string::npos);

  auto list = ListCrashReports(dir_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].file, name);
  EXPECT_EQ((*list)[0].size, static_cast<std::int64_t>(text->size()));
}

TEST_F(CrashTest, MissingFolderAndLinkedFolder) {
  auto list = ListCrashReports(dir_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto missing = ReadCrashReport(dir_, "crashlog-x.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));

  EXPECT_EQ(ReadCrashReport(dir_, "../x.txt").error().What(), "invalid crash report");
  if (kv::testing::UnderWine()) return;  // Wine makes no symbolic links
  std::string other = ServerDir("elsewhere");
  WriteAll(other + "/crashlog-x.txt", "x");
  fs::create_directory_symlink(other, dir_ + "/crash-logs");
  EXPECT_EQ(ListCrashReports(dir_).error().What(), "invalid crash directory");
  EXPECT_EQ(ReadCrashReport(dir_, "crashlog-x.txt").error().What(), "invalid crash directory");
  EXPECT_EQ(ReadCrashReport(dir_, "../x.txt").error().What(), "invalid crash report");
  // Nor is a report written there.
  EXPECT_FALSE(writeCrashReportWithTail(dir_, 42, "minecraft", 3, {"secret console line"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
}

TEST_F(CrashTest, ListKeepsNewestHundred) {
  fs::create_directories(dir_ + "/crash-logs");
  auto base = fs::file_time_type::clock::now() - 1h;
  for (int i = 0; i < 150; ++i) {
    std::string p = dir_ + "/crash-logs/crash-" + std::to_string(i) + ".log";
    WriteAll(p, "x");
    fs::last_write_time(p, base + std::chrono::seconds(i));
  }
  WriteAll(dir_ + "/crash-logs/notes.txt", "x");
  auto list = ListCrashReports(dir_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ((*list)[0].file, "crash-149.log");
  EXPECT_EQ((*list)[99].file, "crash-50.log");
}

TEST_F(CrashTest, PreviewLimit) {
  fs::create_directories(dir_ + "/crash-logs");
  WriteAll(dir_ + "/crash-logs/crash-a.log", std::string(2'097'152, 'a'));
  WriteAll(dir_ + "/crash-logs/crash-b.log", std::string(2'097'153, 'b'));
  auto ok = ReadCrashReport(dir_, "crash-a.log");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2'097'152u);
  EXPECT_EQ(ReadCrashReport(dir_, "crash-b.log").error().What(),
            "crash report unavailable or exceeds the 2 MB preview limit");
}

TEST_F(CrashTest, Notice) {
  EXPECT_EQ(crashNotice(1, ""), "[kestrova] Server crashed (exit code 1).");
  EXPECT_EQ(crashNotice(-1, "crashlog-x.txt"),
            "[kestrova] Server crashed (exit code -1). \x1b]8;;kestrova-crash:crashlog-x.txt\a"
            "Click here to see the crash log.\x1b]8;;\a");
}

TEST_F(CrashTest, ServerEndingOnItsOwnLeavesReport) {
  testing::WriteStartScript(dir_);
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(5, dir_, "minecraft", 25565);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(testing::WaitForLine(*p, "fake game server ready"));
  ASSERT_TRUE(p->SendCommand("hello"));
  ASSERT_TRUE(testing::WaitForLine(*p, "echo: hello"));
  ASSERT_TRUE(p->SendCommand("crash"));
  std::string notice;
  ASSERT_TRUE(testing::WaitUntil([&] {
    notice = testing::LineStartingWith(*p, "[kestrova] Server crashed (exit code 3).");
    return !notice.empty();
  })) << kv::base::Join(p->Tail(0), "\n");
  auto list = ListCrashReports(dir_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_NE(notice.find("kestrova-crash:" + (*list)[0].file), std::string::npos);
  std::string text = *ReadCrashReport(dir_, (*list)[0].file);
  EXPECT_NE(text.find("Exit   : 3\n"), std::string::npos);
  EXPECT_NE(text.find("fake game server ready\n"), std::string::npos);
  EXPECT_NE(text.find("> hello\n"), std::string::npos);
  EXPECT_NE(text.find("fatal: crash requested\n"), std::string::npos);
}

TEST_F(CrashTest, UnwritableCrashFolderStillShowsNotice) {
  testing::WriteStartScript(dir_);
  WriteAll(dir_ + "/crash-logs", "a file in the way");
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(5, dir_, "minecraft", 25565);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(testing::WaitForLine(*p, "fake game server ready"));
  ASSERT_TRUE(p->SendCommand("exit 1"));
  EXPECT_TRUE(testing::WaitForLine(*p, "[kestrova] Server crashed (exit code 1)."));
}

TEST_F(CrashTest, UserStopWritesNoReport) {
  testing::WriteStartScript(dir_);
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(5, dir_, "minecraft", 25565);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(testing::WaitForLine(*p, "fake game server ready"));
  ASSERT_TRUE(p->Stop());
  ASSERT_TRUE(testing::WaitForLine(*p, "[kestrova] Server stopped."));
  EXPECT_FALSE(fs::exists(dir_ + "/crash-logs"));
}

}  // namespace
}  // namespace kv::local
