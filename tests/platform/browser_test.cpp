#include "platform/browser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/strings.h"
#include "platform/detach.h"
#include "platform/file_modes.h"
#include "platform/process.h"
#include "support/temp_config.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;
using kv::testing::ReadAll;

bool browserWaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// PATH leads to a stand-in xdg-open for the life of the fixture: it notes the address, leaves
// a child running a little longer than itself, and writes both ids.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    const std::string bin = tmp_.Root() + "/bin";
    std::filesystem::create_directories(bin);
    kv::testing::WriteAll(bin + "/xdg-open",
                          "#!/bin/sh\n"
                          "echo \"$1\" >> '" +
                              tmp_.Root() +
                              "/opened'\n"
                              "sleep 0.3 &\n"
                              "echo \"$$ $!\" > '" +
                              tmp_.Root() +
                              "/pids.tmp'\n"
                              "mv '" +
                              tmp_.Root() + "/pids.tmp' '" + tmp_.Root() + "/pids'\n");
    EXPECT_TRUE(kv::platform::SetMode(bin + "/xdg-open", kv::platform::kExecutableMode));
    path_.Set("PATH", bin + ":" + (path != nullptr ? path : ""));
  }

  std::string Opened() { return ReadAll(tmp_.Root() + "/opened"); }

  kv::testing::TempConfig tmp_;
  kv::testing::ScopedEnv path_;
};

TEST(WebAddress, OnlyPlainHttpAndHttps) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://kestrova.com/register", true},
      {"HTTP://localhost:8090/server/12?x=1&y=2#top", true},
      {"https://discord.com/oauth2/authorize?client_id=1&state=a%20b", true},
      {"http://192.168.1.20:8090", true},
      {"http://[::1]:8090/", true},
      {"https://user@example.com/", true},
      {"https://", false},
      {"https:///path", false},
      {"https://:8090/", false},
      {"http://host:/", false},
      {"http://host:0/", false},
      {"http://host:65536/", false},
      {"http://host:80x/", false},
      {"http://[zz]/", false},
      {"http://a%2fb/", false},
      {"file:///etc/hostname", false},
      {"FILE:///etc/hostname", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ftp://example.com/", false},
      {"/etc/passwd", false},
      {"https://a.b/x y", false},
      {"https://a.b/$(id)`x`", false},
      {"https://a.b/\"quoted\"", false},
      {"https://a.b/\nnext", false},
      {"https://a.b/\x1b[2J", false},
      {"-https://a.b", false},
      {" https://a.b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebAddress(c.url), c.ok) << c.url;
}

TEST_F(OpenerTest, OnlyWebAddressesReachTheOpener) {
  EXPECT_FALSE(OpenInBrowser("file:///etc/hostname"));
  EXPECT_FALSE(OpenInBrowser("javascript:alert(1)"));
  ASSERT_TRUE(OpenInBrowser("https://example.com/a?b=1"));
  ASSERT_TRUE(browserWaitUntil([&] { return !Opened().empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Opened(), "https://example.com/a?b=1\n");
}

// The opener and the child it left both come to the program when their starter ends; once they
// end they must be collected, not left as zombies (a zombie still takes signal 0). Runs in a
// child of the test program, whose reaping of orphans would change every later test.
int collectedRun(const std::string& root) {
  auto fail = [](const char* why) {
    std::fprintf(stderr, "%s\n", why);
    return 1;
  };
  if (!EnsureRootJob()) return fail("no root job");
  BrowserOpener opener(20ms);
  if (opener.Open("file:///etc/hostname")) return fail("a file was opened");
  if (!opener.Open("https://example.com/")) return fail("the web address was not opened");
  const std::string pids_file = root + "/pids";
  if (!browserWaitUntil([&] { return !ReadAll(pids_file).empty(); })) return fail("no opener");
  for (const auto& p : base::Split(std::string(base::TrimSpace(ReadAll(pids_file))), ' ')) {
    int pid = std::stoi(p);
    if (!browserWaitUntil([&] { return ::kill(pid, 0) != 0; })) return fail("left a zombie");
  }
  if (ReadAll(root + "/opened") != "https://example.com/\n") return fail("wrong address");
  if (CollectDetached() != 0) return fail("something still runs");
  // A folder shown in the file browser goes through the same opener, and is collected too.
  std::filesystem::remove(pids_file);
  if (!opener.Reveal(root, false)) return fail("the folder was not shown");
  if (!browserWaitUntil([&] { return !ReadAll(pids_file).empty(); })) return fail("no reveal");
  for (const auto& p : base::Split(std::string(base::TrimSpace(ReadAll(pids_file))), ' ')) {
    int pid = std::stoi(p);
    if (!browserWaitUntil([&] { return ::kill(pid, 0) != 0; })) return fail("reveal left a zombie");
  }
  if (ReadAll(root + "/opened") != "https://example.com/\n" + root + "\n") return fail("wrong path");
  return 0;
}

TEST_F(OpenerTest, WhatTheOpenerLeavesIsCollected) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(collectedRun(tmp_.Root())), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kv::platform
