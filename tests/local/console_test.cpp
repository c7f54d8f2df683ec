/*
 * Follows console output from raw bytes to its readers: chunks are cut into lines, prompts and
 * repeats are filtered, and Process keeps the newest lines and passes them to subscribers.
 * Subscribers come in two kinds, and the tests depend on the difference. A plain function is fed
 * from a queue on another thread, so tests must wait for its lines; a LineSink runs on the
 * emitting thread, so its lines are there when emit returns. The remaining tests cover the log
 * file on disk, with its rotation and its refusal of links and pipes, and the loop that reads a
 * pipe.
 */
#include "local/console.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "local/helpers.h"
#include "local/process.h"
#include "platform/spawn.h"
#include "support/hostile_folder.h"
#include "support/manual_clock.h"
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
  // Chunks are fed one after another, and what is complete is appended to the result. Carriage
  // returns directly before the newline go, however many there are ("b\r\r\n" gives "b"), while
  // one in the middle of a line stays.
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
    // Finish hands over a last line that had no newline; without it "a\nb" would give only "a".
    s.Finish(out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LineSplitter, CutsOverlongLinesAndKeepsGoing) {
  LineSplitter s;
  Lines out;
  // Ten bytes over the limit, fed in two chunks so that the limit is reached across a chunk
  // border. The first line is cut at exactly kMaxLineBytes, the ten bytes left over become a line
  // of their own, and "next" shows that the splitter carries on normally.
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
  // The phrases match anywhere in the line and in any case. "press any key" alone is not enough,
  // so a server's own message with those words is kept.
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
  // Time moves only through Advance, so the 250 ms window is tested exactly and without sleeping.
  auto clock = kv::testing::NewManualClock();
  CrossStreamDuplicateFilter f(250ms, clock);
  EXPECT_TRUE(f.shouldEmit(0, "a"));
  EXPECT_FALSE(f.shouldEmit(1, "a"));  // same text on stderr: once
  EXPECT_TRUE(f.shouldEmit(0, "a"));   // the third passes
  EXPECT_TRUE(f.shouldEmit(0, "b"));
  EXPECT_TRUE(f.shouldEmit(0, "b"));  // same stream twice: both
  clock->Advance(300ms);
  EXPECT_TRUE(f.shouldEmit(1, "b"));  // too late to be a duplicate
  clock->Advance(100ms);
  // The reference is now the "b" that stream 1 emitted at 300 ms. This one arrives at 400 ms, only
  // 100 ms later and from the other stream, so it is dropped.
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
  // Asking for more lines than there are, for zero or for a negative number returns the whole
  // buffer.
  EXPECT_EQ(p.Tail(2000).size(), 1000u);
  EXPECT_EQ(p.Tail(-1).size(), 1000u);
  p.EmitSystem("a");
  p.EmitFarwire("b");
  EXPECT_EQ(p.Tail(2), (Lines{"[kestrova] a", "[farwire] b"}));
}

TEST_F(ConsoleTest, SubscribersGetLinesOfTwoStreamsInTheOrderTheBufferKeeps) {
  // Output and error are read on two threads: a page that followed the console and then read
  // the buffer after a reconnect saw two lines swapped.
  Process p(1, ServerDir(), "valheim", 0);
  std::mutex mu;
  Lines seen;
  auto u = p.OnLine([&](const std::string& l) {
    std::lock_guard lk(mu);
    seen.push_back(l);
  });
  // Together within a subscriber's queue, so that one held back by a busy machine loses none.
  constexpr int kEach = static_cast<int>(Subscription::kMaxQueuedLines / 2) - 100;
  // Two threads emit at the same time, as the readers of output and error do. Which line comes
  // first is left to chance; the test only demands that subscriber and buffer agree on it.
  std::thread err([&] {
    for (int i = 0; i < kEach; ++i) p.emit("err " + std::to_string(i));
  });
  for (int i = 0; i < kEach; ++i) p.emit("out " + std::to_string(i));
  err.join();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return seen.size() == 2u * kEach;
  }));
  auto tail = p.Tail(0);
  std::lock_guard lk(mu);
  // The subscriber saw all the lines, the buffer keeps just the newest, so only the end of seen,
  // as long as the tail, can be compared.
  EXPECT_EQ(Lines(seen.end() - static_cast<std::ptrdiff_t>(tail.size()), seen.end()), tail);
}

TEST_F(ConsoleTest, AThrowingSubscriberHarmsNeitherTheConsoleNorOthers) {
  Process p(1, ServerDir(), "valheim", 0);
  std::atomic<int> thrown{0};
  std::mutex mu;
  Lines seen;
  // Throws on each line. The count of 100 below shows that the subscription also goes on after an
  // exception, and does not end at the first one.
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
  // Ending a subscription twice is allowed, and the second call must not hit anybody else's.
  ub();
  // c joins after b has gone, so ending a later on must neither remove c nor bring b back.
  auto uc = p.OnLine([&](const std::string&) { c++; });
  p.emit("x");
  ASSERT_TRUE(WaitUntil([&] { return a.load() == 1 && c.load() == 1; }));
  EXPECT_EQ(b.load(), 0);
  ua();
  p.emit("y");
  // c receiving "y" proves that the line went out, so a's unchanged count means that a was
  // skipped.
  ASSERT_TRUE(WaitUntil([&] { return c.load() == 2; }));
  EXPECT_EQ(a.load(), 1);
  uc();
}

TEST_F(ConsoleTest, ASubscriberMayUnsubscribeItselfAndOutliveTheRecord) {
  // These variables are declared before the Process, so they outlive it; the callback and the last
  // call below both use them.
  std::function<void()> unsubscribe;
  std::atomic<int> calls{0};
  std::latch subscribed(1);
  {
    Process p(1, ServerDir(), "valheim", 0);
    unsubscribe = p.OnLine([&](const std::string&) {
      // The callback uses unsubscribe, which is set only once OnLine has returned. The latch makes
      // sure that the assignment has happened before another thread reads it.
      subscribed.wait();
      calls++;
      unsubscribe();
    });
    subscribed.count_down();
    p.emit("one");
    p.emit("two");
    // "two" may already be queued when the callback ends its own subscription during "one".
    // Neither it nor "three" may still be delivered.
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    p.emit("three");
  }
  unsubscribe();  // after the record is gone: nothing happens
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ConsoleTest, ASinkTakesEveryLineOnTheEmittingThread) {
  Process p(1, ServerDir(), "valheim", 0);
  const auto me = std::this_thread::get_id();
  Lines got;  // only touched on this thread: the sink runs here
  bool elsewhere = false;
  // got and elsewhere need no lock, because the sink is called on the thread that emits. If that
  // ever changed, elsewhere would report it.
  auto unsubscribe = p.OnLine(LineSink{[&](std::span<const std::string> lines) {
    elsewhere = elsewhere || std::this_thread::get_id() != me;
    got.insert(got.end(), lines.begin(), lines.end());
  }});
  int once = 0;
  std::function<void()> unsubscribe_once;
  unsubscribe_once = p.OnLine(LineSink{[&](std::span<const std::string>) {
    ++once;
    unsubscribe_once();  // from inside: no deadlock, no later call
  }});
  // Far more than a subscriber with a queue of its own keeps; none may be lost.
  const size_t n = 3 * Subscription::kMaxQueuedLines;
  for (size_t i = 0; i < n; ++i) p.emit(std::to_string(i));
  EXPECT_FALSE(elsewhere);
  // Checked without waiting: a sink has its lines by the time emit returns. The size has to be
  // right before the loop below reads got by index.
  ASSERT_EQ(got.size(), n);
  // Samples every 997th line, enough to notice a shift or a swap of blocks without thousands of
  // checks.
  for (size_t i = 0; i < n; i += 997) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(once, 1);
  unsubscribe();
  p.emit("after");
  EXPECT_EQ(got.size(), n);
  EXPECT_EQ(p.Tail(1), Lines{"after"});
}

// Consoles opened while the server floods its output: each gets the newest lines and then every
// later one, with no line lost or repeated where the two meet.
TEST_F(ConsoleTest, FollowJoinsTheBacklogAndTheLiveLinesWithoutAGap) {
  Process p(1, ServerDir(), "valheim", 0);
  // What one console has seen. It needs a lock because the backlog arrives through the thread that
  // calls Follow, while live lines come from the flooding thread.
  struct Follower {
    std::mutex mu;
    std::vector<long> seen;
    std::function<void()> unsubscribe;
    void add(std::span<const std::string> lines) {
      std::lock_guard lk(mu);
      for (const auto& l : lines) seen.push_back(std::stol(l));
    }
  };
  std::atomic<bool> stop{false};
  std::atomic<long> emitted{0};
  std::jthread flood([&] {
    for (long i = 0; !stop.load(); ++i) {
      p.emit(std::to_string(i));
      // Stored only after emit has returned, so the count never runs ahead of the console. After
      // the join, emitted - 1 is the number of the last line.
      emitted.store(i + 1);
    }
  });
  // With more than 2000 lines out, the buffer is full before the first follower joins, so each one
  // must get at least kConsoleLines lines.
  ASSERT_TRUE(WaitUntil([&] { return emitted.load() > 2000; }));
  std::vector<std::unique_ptr<Follower>> followers;
  for (int i = 0; i < 200; ++i) {
    auto f = std::make_unique<Follower>();
    // The callbacks keep the bare pointer. It stays valid when the unique_ptr moves into the
    // vector, since the Follower itself does not move.
    auto* raw = f.get();
    f->unsubscribe = p.Follow(
        0, [raw](std::vector<std::string> backlog) { raw->add(backlog); },
        LineSink{[raw](std::span<const std::string> lines) { raw->add(lines); }});
    followers.push_back(std::move(f));
  }
  stop.store(true);
  flood.join();
  const long last = emitted.load() - 1;
  for (auto& f : followers) {
    f->unsubscribe();
    std::lock_guard lk(f->mu);
    ASSERT_GE(f->seen.size(), kConsoleLines);
    // No wait comes before this check: it relies on sinks having all their lines once Follow has
    // returned and the flood thread has ended.
    EXPECT_EQ(f->seen.back(), last);
    long gaps = 0;
    // Lines are consecutive numbers, so one test finds both errors: in 5, 6, 8 the 8 is not 7, and
    // in 5, 6, 6 the second 6 is not 7.
    for (size_t i = 1; i < f->seen.size(); ++i) gaps += f->seen[i] != f->seen[i - 1] + 1;
    EXPECT_EQ(gaps, 0) << "follower " << (&f - followers.data());
  }
}

// A line emitted while the backlog is being handed over comes after it, to a sink and to a
// subscriber with a queue of its own alike.
TEST_F(ConsoleTest, LinesEmittedDuringTheBacklogFollowIt) {
  for (bool sink : {true, false}) {
    SCOPED_TRACE(sink ? "sink" : "queued");
    Process p(1, ServerDir(), "valheim", 0);
    p.emit("old");
    std::mutex mu;
    Lines order;
    // Used by the backlog callback and by both kinds of subscriber, on different threads, hence
    // the lock. The plain function wraps its single line as a span of length one.
    auto record = [&](std::span<const std::string> lines) {
      std::lock_guard lk(mu);
      order.insert(order.end(), lines.begin(), lines.end());
    };
    // Declared outside the backlog callback because a jthread joins when it is destroyed. Inside,
    // the callback would have to wait for emit to finish before it could record the backlog.
    std::jthread writer;
    LineFunc fn = sink ? LineFunc(LineSink{record}) : LineFunc([&](const std::string& l) {
      record({&l, 1});
    });
    auto unsubscribe = p.Follow(
        0,
        [&](std::vector<std::string> backlog) {
          writer = std::jthread([&] { p.emit("new"); });
          // Room for the new line to overtake the backlog, were it not held back.
          std::this_thread::sleep_for(100ms);
          record(backlog);
        },
        fn);
    writer.join();
    // The sink and the queued subscriber share this check, and the queued one may get "new" only
    // after the writer has finished.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lk(mu);
      return order.size() == 2;
    }));
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (Lines{"old", "new"}));
    unsubscribe();
  }
}

TEST(Subscription, AFullQueueDropsLinesForThatSubscriberOnly) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> got{0};
  std::atomic<bool> entered{false};
  // The function blocks on its first line until go is set, so the queue behind it fills up in a
  // predictable way. The limit is 10 lines.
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
  // Six lines fit. The next six would make twelve, and that batch is dropped as a whole, not
  // filled up to the limit with four of its lines. So 1 + 6 = 7 lines are delivered in the end.
  s.Push(batch(6));
  s.Push(batch(6));  // would exceed 10 queued lines
  EXPECT_EQ(s.Dropped(), 6u);
  {
    // go changes under the mutex the waiting function uses; otherwise the wake-up could fall
    // between its look at go and its going to sleep, and be lost.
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
  // Only a size strictly above 2 MiB rotates; the middle case sits right on the border.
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
      // The inner block closes the file before its size and content are checked.
      auto f = openConsoleLog(dir);
      ASSERT_TRUE(f);
      ASSERT_TRUE(f->WriteAll("new\n"));
    }
    if (c.rotated) {
      // The oversized log has taken the place of the earlier .old file, whose text "older" is
      // gone, and the new log holds only the new line.
      EXPECT_EQ(fs::file_size(log + ".old"), c.size);
      EXPECT_EQ(ReadAll(log), "new\n");
    } else {
      EXPECT_EQ(ReadAll(log + ".old"), "older");
      // Without rotation the log is appended to: "new\n" adds four bytes.
      EXPECT_EQ(fs::file_size(log), c.size + 4);
    }
  }
}

TEST_F(ConsoleTest, TheConsoleLogIsNeverWrittenThroughALinkNorWaitedOnAsAPipe) {
#ifdef _WIN32
  GTEST_SKIP() << "the planted files are symbolic links and a POSIX named pipe (mkfifo)";
#else
  const std::string outside = ServerDir("outside");
  fs::create_directories(outside);
  WriteAll(outside + "/.bashrc", "mine\n");
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> plant;
  } cases[] = {
      {"the log linked to a file outside",
       [&](const std::string& dir) {
         fs::create_directories(dir + "/logs");
         fs::create_symlink(outside + "/.bashrc", dir + "/logs/latest-cli-console.log");
       }},
      {"the logs folder linked outside",
       [&](const std::string& dir) { fs::create_directory_symlink(outside, dir + "/logs"); }},
      {"the log a pipe",
       [&](const std::string& dir) {
         fs::create_directories(dir + "/logs");
         ASSERT_TRUE(kv::testing::MakeFifo(dir + "/logs/latest-cli-console.log"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = ServerDir(c.name);
    fs::create_directories(dir);
    c.plant(dir);
    // Starts as true, so the test also fails if the function below never gets to run.
    bool opened = true;
    // Opening a named pipe can block until somebody opens its other end. The call therefore runs
    // under a helper that checks that it comes back by itself.
    EXPECT_TRUE(kv::testing::ReturnsWithoutWriter(dir + "/logs/latest-cli-console.log", [&] {
      auto f = openConsoleLog(dir);
      opened = f != nullptr;
    }));
    EXPECT_FALSE(opened);
    EXPECT_EQ(ReadAll(outside + "/.bashrc"), "mine\n");
    // With the logs folder linked outside, an open that followed the link would create this file
    // there.
    EXPECT_FALSE(fs::exists(outside + "/latest-cli-console.log"));
  }
#endif
}

// The logs folder and a link to a folder outside trade places over and over while the log is
// opened and written: no open may land between a look at the folder and the open itself.
TEST_F(ConsoleTest, TheConsoleLogStaysInsideWhileItsFolderIsSwappedForALink) {
#ifdef _WIN32
  GTEST_SKIP() << "the folder trades places with a symbolic link (renameat2)";
#else
  const std::string outside = ServerDir("swap-outside");
  const std::string dir = ServerDir("swap");
  fs::create_directories(outside);
  fs::create_directories(dir + "/logs");
  fs::create_directory_symlink(outside, dir + "/swap-link");
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one atomic step, so "logs" exists at each moment,
  // either as the real folder or as the link.
  std::thread swapper([&] {
    const std::string a = dir + "/logs", b = dir + "/swap-link";
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int opened = 0;
  // Stops early as soon as a log turns up outside, since the test has failed by then.
  for (int i = 0; i < 3000 && !fs::exists(outside + "/latest-cli-console.log"); ++i) {
    if (auto f = openConsoleLog(dir)) {
      ++opened;
      (void)f->WriteAll("line\n");
    }
  }
  stop = true;
  swapper.join();
  EXPECT_FALSE(fs::exists(outside + "/latest-cli-console.log"));
  // Without at least one successful open the check above would prove nothing, as refusing each
  // attempt would pass it too.
  EXPECT_GT(opened, 0);
#endif
}

TEST(PumpLines, EndsWhenToldEvenWhileAWriterLives) {
#ifdef _WIN32
  GTEST_SKIP() << "the pipe is a POSIX one (pipe2); the platform tests stop a Windows pipe's reader";
#else
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::PipeReader reader{platform::NativeHandle(fds[0])};
  // Eleven bytes: two complete lines and "partial", which has no newline.
  ASSERT_EQ(::write(fds[1], "a\nb\npartial", 11), 11);
  Lines got;
  std::thread pump([&] {
    pumpLines(reader, [&](Lines& lines) { got.insert(got.end(), lines.begin(), lines.end()); });
  });
  // Gives the pump time to read what is there and settle into waiting for more.
  std::this_thread::sleep_for(50ms);
  // As long as fds[1] is open, the reader sees no end of file, so only this call can end the pump.
  // What was written before must still arrive, including the unfinished line.
  reader.DrainAndStop();  // the write end stays open
  pump.join();
  // Reading got without a lock is fine here because the pump thread has been joined.
  EXPECT_EQ(got, (Lines{"a", "b", "partial"}));
  ::close(fds[1]);
#endif
}

}  // namespace
}  // namespace kv::local
