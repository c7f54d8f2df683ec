#include "local/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>

#include "local/helpers.h"
#include "local/process.h"
#include "platform/spawn.h"
#include "support/temp_config.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using testing::WaitUntil;
using Lines = std::vector<std::string>;

TEST(LineSplitter, CutsChunksIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines want;
  };
  std::vector<Case> cases = {
      {"plain", {"a\nb\n"}, {"a", "b"}},
      {"carriage returns", {"a\r\n", "b\r\r\n", "\r\n"}, {"a", "b", ""}},
      {"split across chunks", {"hel", "lo\nwor", "ld\n"}, {"hello", "world"}},
      {"unfinished last line", {"a\nb"}, {"a", "b"}},
      {"empty lines kept", {"\n\n"}, {"", ""}},
      {"noise dropped", {"x\nPress any key to continue . . .\r\ny\n"}, {"x", "y"}},
      {"inner carriage return kept", {"a\rb\n"}, {"a\rb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter s;
    Lines out;
    for (const auto& chunk : c.chunks) s.Feed(chunk, out);
    s.Finish(out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LineSplitter, CutsOverlongLinesAndKeepsGoing) {
  LineSplitter s;
  Lines out;
  std::string big(kMaxLineBytes + 10, 'a');
  s.Feed(big.substr(0, 1000), out);
  s.Feed(big.substr(1000) + "\nnext\n", out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].size(), kMaxLineBytes);
  EXPECT_EQ(out[1], std::string(10, 'a'));
  EXPECT_EQ(out[2], "next");
}

TEST(ConsoleNoise, KnownPromptsAndNoticesAnyCase) {
  struct Case {
    std::string line;
    bool noise;
  };
  std::vector<Case> cases = {
      {"Press any key to continue . . .", true},
      {"PRESS ANY KEY TO CONTINUE", true},
      {"[warn] Home-hosting FXServer is not recommended", true},
      {"You need to open the FXServer port 30120", true},
      {"please set up port forwarding on your router.", true},
      {"press any key", false},
      {"Done (3.2s)! For help, type \"help\"", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isConsoleNoise(c.line), c.noise) << c.line;
}

TEST(CrossStreamDuplicateFilter, DropsARepeatFromTheOtherStreamWithinTheWindow) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  CrossStreamDuplicateFilter f(250ms, [&] { return now; });
  EXPECT_TRUE(f.shouldEmit(0, "a"));
  EXPECT_FALSE(f.shouldEmit(1, "a"));  // same text on stderr: once
  EXPECT_TRUE(f.shouldEmit(0, "a"));   // the third passes
  EXPECT_TRUE(f.shouldEmit(0, "b"));
  EXPECT_TRUE(f.shouldEmit(0, "b"));  // same stream twice: both
  now += 300ms;
  EXPECT_TRUE(f.shouldEmit(1, "b"));  // too late to be a duplicate
  now += 100ms;
  EXPECT_FALSE(f.shouldEmit(0, "b"));
}

class ConsoleTest : public testing::RuntimeTest {};

TEST_F(ConsoleTest, TailKeepsTheNewestThousandLines) {
  Process p(1, ServerDir(), "valheim", 0);
  for (int i = 0; i < 1001; ++i) p.emit("line " + std::to_string(i));
  auto all = p.Tail(0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), "line 1");
  EXPECT_EQ(all.back(), "line 1000");
  EXPECT_EQ(p.Tail(5), (Lines{"line 996", "line 997", "line 998", "line 999", "line 1000"}));
  EXPECT_EQ(p.Tail(2000).size(), 1000u);
  EXPECT_EQ(p.Tail(-1).size(), 1000u);
  p.EmitSystem("a");
  p.EmitFarwire("b");
  EXPECT_EQ(p.Tail(2), (Lines{"[kestrova] a", "[farwire] b"}));
}

TEST_F(ConsoleTest, AThrowingSubscriberHarmsNeitherTheConsoleNorOthers) {
  Process p(1, ServerDir(), "valheim", 0);
  std::atomic<int> thrown{0};
  std::mutex mu;
  Lines seen;
  auto u1 = p.OnLine([&](const std::string&) {
    thrown++;
    throw std::runtime_error("boom");
  });
  auto u2 = p.OnLine([&](const std::string& l) {
    std::lock_guard lk(mu);
    seen.push_back(l);
  });
  for (int i = 0; i < 100; ++i) p.emit(std::to_string(i));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return seen.size() == 100;
  }));
  EXPECT_TRUE(WaitUntil([&] { return thrown.load() == 100; }));
  EXPECT_EQ(p.Tail(0).size(), 100u);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.front(), "0");
  EXPECT_EQ(seen.back(), "99");
}

TEST_F(ConsoleTest, UnsubscribingAffectsOnlyTheOwnSubscription) {
  Process p(1, ServerDir(), "valheim", 0);
  std::atomic<int> a{0}, b{0}, c{0};
  auto ua = p.OnLine([&](const std::string&) { a++; });
  auto ub = p.OnLine([&](const std::string&) { b++; });
  ub();
  ub();
  auto uc = p.OnLine([&](const std::string&) { c++; });
  p.emit("x");
  ASSERT_TRUE(WaitUntil([&] { return a.load() == 1 && c.load() == 1; }));
  EXPECT_EQ(b.load(), 0);
  ua();
  p.emit("y");
  ASSERT_TRUE(WaitUntil([&] { return c.load() == 2; }));
  EXPECT_EQ(a.load(), 1);
  uc();
}

TEST_F(ConsoleTest, ASubscriberMayUnsubscribeItselfAndOutliveTheRecord) {
  std::function<void()> unsubscribe;
  std::atomic<int> calls{0};
  std::latch subscribed(1);
  {
    Process p(1, ServerDir(), "valheim", 0);
    unsubscribe = p.OnLine([&](const std::string&) {
      subscribed.wait();
      calls++;
      unsubscribe();
    });
    subscribed.count_down();
    p.emit("one");
    p.emit("two");
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    p.emit("three");
  }
  unsubscribe();  // after the record is gone: nothing happens
  EXPECT_EQ(calls.load(), 1);
}

TEST(Subscription, AFullQueueDropsLinesForThatSubscriberOnly) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> got{0};
  std::atomic<bool> entered{false};
  Subscription s(
      [&](const std::string&) {
        entered = true;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return go; });
        got++;
      },
      10);
  auto batch = [](int n) { return std::make_shared<const Lines>(Lines(n, "l")); };
  s.Push(batch(1));  // taken at once; the function now waits
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  s.Push(batch(6));
  s.Push(batch(6));  // would exceed 10 queued lines
  EXPECT_EQ(s.Dropped(), 6u);
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitUntil([&] { return got.load() == 7; }));
  s.Cancel();
  EXPECT_TRUE(s.Finished());
}

TEST_F(ConsoleTest, ConsoleLogRotatesOnlyAboveTwoMebibytes) {
  struct Case {
    const char* name;
    std::uintmax_t size;
    bool rotated;
  };
  std::vector<Case> cases = {
      {"3 MiB", 3u << 20, true},
      {"exactly 2 MiB", 2u << 20, false},
      {"1 MiB", 1u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = ServerDir(c.name);
    fs::create_directories(dir + "/logs");
    std::string log = dir + "/logs/latest-cli-console.log";
    WriteAll(log + ".old", "older");
    WriteAll(log, std::string(c.size, 'x'));
    {
      auto f = openConsoleLog(dir);
      ASSERT_TRUE(f);
      std::fputs("new\n", f.get());
    }
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(log + ".old"), c.size);
      EXPECT_EQ(ReadAll(log), "new\n");
    } else {
      EXPECT_EQ(ReadAll(log + ".old"), "older");
      EXPECT_EQ(fs::file_size(log), c.size + 4);
    }
  }
}

TEST(PumpLines, EndsWhenToldEvenWhileAWriterLives) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::PipeReader reader{platform::NativeHandle(fds[0])};
  ASSERT_EQ(::write(fds[1], "a\nb\npartial", 11), 11);
  Lines got;
  std::thread pump([&] {
    pumpLines(reader, [&](Lines& lines) { got.insert(got.end(), lines.begin(), lines.end()); });
  });
  std::this_thread::sleep_for(50ms);
  reader.DrainAndStop();  // the write end stays open
  pump.join();
  EXPECT_EQ(got, (Lines{"a", "b", "partial"}));
  ::close(fds[1]);
}

}  // namespace
}  // namespace kv::local
