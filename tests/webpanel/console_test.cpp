#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

class ConsoleTest : public PanelTest {
 protected:
  // Starts server 11 through the panel and fills its console with the banner and `flood` lines.
  std::shared_ptr<local::Process> Running(Browser& owner, int flood) {
    auto r = owner.Post("/api/server/11/power", R"({"action":"start"})");
    EXPECT_EQ(r.status, 200) << r.body;
    auto p = manager_->Get(11);
    EXPECT_NE(p, nullptr);
    if (!p) return p;
    EXPECT_TRUE(WaitUntil([&] { return HasLine(*p, "fake game server ready"); }));
    // Its error stream is read on a thread of its own: under load the line the server writes
    // there at start could otherwise come after the flood.
    EXPECT_TRUE(WaitUntil([&] { return HasLine(*p, "fake game server: logging to stderr"); }));
    if (flood > 0) {
      r = owner.Post("/api/server/11/command",
                     base::DumpJson(base::Json{{"command", "flood " + std::to_string(flood)}}));
      EXPECT_EQ(r.status, 200);
      std::string last = "flood line " + std::to_string(flood - 1) + " " + std::string(64, 'x');
      EXPECT_TRUE(WaitUntil([&] { return HasLine(*p, last); }));
    }
    return p;
  }
  static bool HasLine(local::Process& p, const std::string& line) {
    auto lines = p.Tail(0);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Reads messages until one equals `line`; what came before is added to `seen`.
  static bool ReadUntil(WsClient& ws, const std::string& line,
                        std::vector<std::string>* seen = nullptr) {
    for (;;) {
      auto m = ws.Read();
      if (!m) return false;
      if (*m == line) return true;
      if (seen) seen->push_back(*m);
    }
  }
  WsClient Console(Browser& b, const std::string& target = "/api/server/11/console/ws") {
    return WsClient(Port(), target, b.Cookie());
  }
};

TEST_F(ConsoleTest, BacklogOfTheLastThousandLinesThenLiveLinesAndCommands) {
  Browser owner = Owner();
  auto p = Running(owner, 1500);
  auto expected = p->Tail(0);
  ASSERT_EQ(expected.size(), 1000u);
  // The command's echo is added once its write has returned, so the server's answer may come
  // before it.
  auto answer = expected;
  std::erase(answer, "> flood 1500");
  EXPECT_EQ(answer.back(), "flood line 1499 " + std::string(64, 'x'));

  WsClient ws = Console(owner);
  ASSERT_TRUE(ws.Ok()) << ws.Error().message();
  std::vector<std::string> backlog;
  for (size_t i = 0; i < expected.size(); ++i) {
    auto m = ws.Read();
    ASSERT_TRUE(m.has_value()) << i;
    backlog.push_back(*m);
  }
  EXPECT_EQ(backlog, expected);

  // The echo of the command and the server's answer, in whichever order they came.
  auto next_two = [&] {
    std::set<std::string> got;
    for (int i = 0; i < 2; ++i) {
      if (auto m = ws.Read()) got.insert(*m);
    }
    return got;
  };
  ASSERT_TRUE(ws.Write("  say hello  "));
  EXPECT_EQ(next_two(), (std::set<std::string>{"> say hello", "echo: say hello"}));

  ASSERT_TRUE(ws.Write("say binary", true));
  EXPECT_EQ(next_two(), (std::set<std::string>{"> say binary", "echo: say binary"}));

  // Blanks only: nothing is sent and the socket carries on.
  ASSERT_TRUE(ws.Write("   "));
  ASSERT_TRUE(ws.Write("after"));
  EXPECT_EQ(next_two(), (std::set<std::string>{"> after", "echo: after"}));
}

TEST_F(ConsoleTest, QueryParameterNamesTheServer) {
  Browser owner = Owner();
  Running(owner, 0);
  WsClient ws = Console(owner, "/api/console/ws?server=11");
  ASSERT_TRUE(ws.Ok());
  EXPECT_TRUE(ReadUntil(ws, "fake game server ready"));
  WsClient none = Console(owner, "/api/console/ws");
  EXPECT_FALSE(none.Ok());
  EXPECT_EQ(none.HandshakeStatus(), 400);
}

TEST_F(ConsoleTest, HandshakeRefusals) {
  Browser owner = Owner();
  Browser pal = Friend();
  Browser nobody = NewBrowser();
  struct Case {
    Browser* who;
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {&nobody, "/api/server/11/console/ws", 401}, {&owner, "/api/server/x/console/ws", 400},
      {&owner, "/api/console/ws?server=0", 400},   {&pal, "/api/server/14/console/ws", 403},
      {&owner, "/api/server/14/console/ws", 503},  // folder missing
      {&owner, "/api/server/13/console/ws", 503},  // another device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    WsClient ws = Console(*c.who, c.target);
    EXPECT_FALSE(ws.Ok());
    EXPECT_EQ(ws.HandshakeStatus(), c.status);
  }
}

TEST_F(ConsoleTest, CommandsNeedTheCommandPermission) {
  Browser owner = Owner();
  Running(owner, 0);
  api_.SetShares(11, base::Json::array({Share(kFriendID, {.files = 1})}));
  Browser pal = Friend();
  WsClient ws = Console(pal);
  ASSERT_TRUE(ws.Ok());
  ASSERT_TRUE(ReadUntil(ws, "fake game server ready"));

  int checks = api_.Count("GET /api/v1/servers/share");
  ASSERT_TRUE(ws.Write("op friend"));
  ASSERT_TRUE(WaitUntil([&] { return api_.Count("GET /api/v1/servers/share") > checks; }));
  ASSERT_EQ(owner.Post("/api/server/11/command", R"({"command":"marker"})").status, 200);
  std::vector<std::string> seen;
  ASSERT_TRUE(ReadUntil(ws, "echo: marker", &seen));  // still open
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "> op friend"), 0);
  EXPECT_FALSE(HasLine(*manager_->Get(11), "> op friend"));

  api_.SetShares(11, base::Json::array({Share(kFriendID, {.command = 1})}));
  ASSERT_TRUE(ws.Write("say friend"));
  EXPECT_TRUE(ReadUntil(ws, "echo: say friend"));
}

TEST_F(ConsoleTest, SignOutClosesTheConsoleWithinASecond) {
  Browser owner = Owner();
  Running(owner, 0);
  Browser pal = Friend();
  WsClient mine = Console(owner);
  WsClient theirs = Console(pal);
  ASSERT_TRUE(mine.Ok() && theirs.Ok());
  ASSERT_TRUE(ReadUntil(mine, "fake game server ready"));
  ASSERT_TRUE(ReadUntil(theirs, "fake game server ready"));

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(pal.Post("/api/auth/logout").status, 200);
  EXPECT_TRUE(theirs.EndsWithin(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  // The owner's console is untouched.
  ASSERT_EQ(owner.Post("/api/server/11/command", R"({"command":"still here"})").status, 200);
  EXPECT_TRUE(ReadUntil(mine, "echo: still here"));

  // The host signs out: every console goes.
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->Logout());
  EXPECT_TRUE(mine.EndsWithin(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(ConsoleTest, AWithdrawnShareClosesAtTheNextMessage) {
  Browser owner = Owner();
  Running(owner, 0);
  Browser pal = Friend();
  WsClient ws = Console(pal);
  ASSERT_TRUE(ReadUntil(ws, "fake game server ready"));
  api_.SetShares(11, base::Json::array());
  ASSERT_TRUE(ws.Write("anything"));
  EXPECT_TRUE(ws.EndsWithin(3s));
}

// A share withdrawn while its console stays quiet ends that console at the watchdog's next
// recheck, which falls due by the host's clock.
TEST_F(ConsoleTest, AWithdrawnShareEndsAQuietConsoleOnceTheRecheckIsDue) {
  Browser owner = Owner();
  Running(owner, 0);
  api_.SetShares(11, base::Json::array({Share(kFriendID, {.command = 1})}));
  Browser pal = Friend();
  WsClient ws = Console(pal);
  ASSERT_TRUE(ReadUntil(ws, "fake game server ready"));
  api_.SetShares(11, base::Json::array());
  const int checks = api_.Count("GET /api/v1/servers/share");
  // The watchdog ticks every second; without the recheck due it asks nothing.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(api_.Count("GET /api/v1/servers/share"), checks);
  clock_->AdvanceSteady(3s);
  EXPECT_TRUE(ws.EndsWithin(2s));
}

TEST_F(ConsoleTest, OversizedMessagesCloseTheSocket) {
  Browser owner = Owner();
  Running(owner, 0);
  WsClient ws = Console(owner);
  ASSERT_TRUE(ReadUntil(ws, "fake game server ready"));
  ASSERT_TRUE(ws.Write(std::string(64 * 1024, 'a')));  // the largest that passes
  ASSERT_TRUE(ReadUntil(ws, "echo: " + std::string(64 * 1024, 'a')));
  (void)ws.Write(std::string(64 * 1024 + 1, 'b'));
  EXPECT_TRUE(ws.EndsWithin(3s));
  EXPECT_FALSE(HasLine(*manager_->Get(11), "> " + std::string(64 * 1024 + 1, 'b')));
}

TEST_F(ConsoleTest, AReaderThatStopsDoesNotHoldOthersUp) {
  Browser owner = Owner();
  Running(owner, 0);
  WsClient stalled = Console(owner);
  WsClient follower = Console(owner);
  ASSERT_TRUE(stalled.Ok() && follower.Ok());
  ASSERT_TRUE(ReadUntil(follower, "fake game server ready"));
  // The stalled client never reads again; the follower still gets every line of a flood.
  ASSERT_EQ(owner.Post("/api/server/11/command", R"({"command":"flood 20000"})").status, 200);
  std::vector<std::string> seen;
  ASSERT_TRUE(ReadUntil(follower, "flood line 19999 " + std::string(64, 'x'), &seen));
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& l) { return l.starts_with("flood line "); }),
            19999);
}

// Four hundred consoles opened while the server floods its output, sixteen at a time: the flood
// lines each one gets continue its backlog without a gap, or the console is closed. On Windows
// 128: where backlog and live lines meet is the same code there, and under Wine each console
// opened during the flood costs many times the processor time it costs on Linux.
TEST_F(ConsoleTest, ConsolesOpenedDuringAFloodMissNoLine) {
  constexpr long kFlood = 50'000;
#ifdef _WIN32
  constexpr int kBatches = 8;
#else
  constexpr int kBatches = 25;
#endif
  Browser owner = Owner();
  auto p = Running(owner, 0);
  ASSERT_NE(p, nullptr);
  // Floods one after another for as long as consoles open; the server answers each marker once
  // the flood before it is out.
  std::atomic<bool> opening{true};
  std::jthread flooder([&] {
    for (int k = 0; opening.load(); ++k) {
      (void)p->SendCommand("flood " + std::to_string(kFlood));
      const std::string marker = "end " + std::to_string(k);
      (void)p->SendCommand(marker);
      WaitUntil([&] { return !opening.load() || HasLine(*p, "echo: " + marker); });
    }
  });
  struct StopFlood {
    std::atomic<bool>& opening;
    ~StopFlood() { opening.store(false); }
  } stop_flood{opening};  // before the flooder is joined, however the test ends
  // The number of a flood line; -1 for any other.
  auto number = [](const std::string& line) -> long {
    if (!line.starts_with("flood line ")) return -1;
    return std::stol(line.substr(11));
  };
  ASSERT_TRUE(WaitUntil([&] {
    auto tail = p->Tail(0);
    return tail.size() == local::kConsoleLines && number(tail.front()) >= 0;
  }));

  int complete = 0, closed = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    // A session of its own for each sixteen; signing in ends the oldest sessions.
    Browser b = Owner();
    std::vector<std::unique_ptr<WsClient>> open;
    for (int i = 0; i < 16; ++i) {
      open.push_back(std::make_unique<WsClient>(Port(), "/api/server/11/console/ws", b.Cookie()));
    }
    for (auto& ws : open) {
      ASSERT_TRUE(ws->Ok()) << ws->Error().message();
      // The backlog (a thousand lines) and a hundred after it: a gap would be where they meet.
      constexpr int kRead = local::kConsoleLines + 100;
      long prev = -1;
      int gaps = 0, read = 0;
      for (; read < kRead; ++read) {
        auto m = ws->Read();
        if (!m) break;
        long n = number(*m);
        if (n < 0) continue;
        if (prev >= 0 && n != prev + 1 && !(prev == kFlood - 1 && n == 0)) ++gaps;
        prev = n;
      }
      // A console may be closed (it fell too far behind); one that only waits means the flood
      // has stopped.
      ASSERT_FALSE(ws->TimedOut()) << "no more lines";
      EXPECT_EQ(gaps, 0) << "console " << batch * 16 + (&ws - open.data());
      (read == kRead ? complete : closed)++;
    }
  }
  EXPECT_EQ(complete + closed, kBatches * 16);
  EXPECT_GT(complete, 0);
}

TEST_F(ConsoleTest, AMessageWithALineBreakIsNoCommand) {
  Browser owner = Owner();
  Running(owner, 0);
  WsClient ws = Console(owner);
  ASSERT_TRUE(ReadUntil(ws, "fake game server ready"));
  ASSERT_TRUE(ws.Write("say one\nsay two"));
  ASSERT_TRUE(ws.Write("say three\r\nsay four"));
  ASSERT_TRUE(ws.Write("say five\r"));  // trimmed: one line after all
  ASSERT_TRUE(ws.Write("marker"));
  std::vector<std::string> seen;
  ASSERT_TRUE(ReadUntil(ws, "echo: marker", &seen));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "echo: say five"), 1);
  for (const auto& word : {"one", "two", "three", "four"}) {
    EXPECT_EQ(
        std::count_if(seen.begin(), seen.end(),
                      [&](const std::string& l) { return l.find(word) != std::string::npos; }),
        0)
        << word;
  }
}

TEST_F(ConsoleTest, ASessionHoldsAtMostSixteenConsoles) {
  Browser owner = Owner();
  Running(owner, 0);
  const std::string target = "/api/server/11/console/ws";
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(std::make_unique<WsClient>(Port(), target, owner.Cookie()));
    ASSERT_TRUE(open.back()->Ok()) << i;
  }
  WsClient one_more(Port(), target, owner.Cookie());
  EXPECT_FALSE(one_more.Ok());
  EXPECT_EQ(one_more.HandshakeStatus(), 429);
  // Another session has its own share.
  Browser again = Owner();
  WsClient other(Port(), target, again.Cookie());
  EXPECT_TRUE(other.Ok());
  // A console that goes makes room.
  open.pop_back();
  EXPECT_TRUE(WaitUntil([&] { return WsClient(Port(), target, owner.Cookie()).Ok(); }));
}

}  // namespace
}  // namespace kv::webpanel::testing
