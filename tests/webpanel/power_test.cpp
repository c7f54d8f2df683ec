/*
 * Drives a game server through the panel's routes for opening, power and console commands.
 * Requests go out through a Browser, and their effects are read back from the manager's process
 * record and its console lines. A start is followed by a wait for the ready line before commands
 * are sent, because output arrives on its own time. The remaining cases pin the refusals: bad
 * input, missing permissions and a server that cannot start or is not running.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

class PowerTest : public PanelTest {
 protected:
  std::shared_ptr<local::Process> Record(int id) { return manager_->Get(id); }

  // Matches whole lines only, so "echo: say hi" is not found in a longer line. A server without a
  // record has no lines.
  bool ConsoleHas(int id, const std::string& line) {
    auto p = Record(id);
    if (!p) return false;
    auto lines = p->Tail(0);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool WaitForLine(int id, const std::string& line) {
    return WaitUntil([&] { return ConsoleHas(id, line); });
  }
  // Sends the action unchanged, blanks and case included, so a test can see how the route reads
  // it.
  Reply Power(Browser& b, int id, const std::string& action) {
    return b.Post("/api/server/" + std::to_string(id) + "/power",
                  base::DumpJson(base::Json{{"action", action}}));
  }
};

TEST_F(PowerTest, OpenStartCommandStopAndKill) {
  Browser b = Owner();
  auto r = b.Post("/api/server/11/open");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}, {"session", true}}));
  ASSERT_NE(Record(11), nullptr);
  EXPECT_EQ(b.Get("/api/server/11").Json()["session"], true);

  r = Power(b, 11, "start");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}}));
  ASSERT_TRUE(WaitForLine(11, "fake game server ready"));
  // Relies on server 11 being the first row of the owner's list.
  auto row = b.Get("/api/servers").Json()["servers"][0];
  EXPECT_EQ(row["running"], true);
  EXPECT_EQ(row["hasSession"], true);
  EXPECT_TRUE(row["uptimeSeconds"].is_number());

  // The command goes out exactly as typed, blanks and all.
  r = b.Post("/api/server/11/command", R"({"Command":"  say hi  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The console shows "> " before the input and the server answers "echo: " before it, so the two
  // leading blanks make three after each mark. The key was sent as "Command" here and as "command"
  // elsewhere; the route takes both.
  EXPECT_TRUE(WaitForLine(11, ">   say hi  "));
  EXPECT_TRUE(WaitForLine(11, "echo:   say hi  "));

  // Blanks around a command are kept, but blanks alone count as no command.
  r = b.Post("/api/server/11/command", R"({"command":"   "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "command is required.");

  // The action is trimmed and its case ignored, so this reads as "stop".
  r = Power(b, 11, "  STOP ");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(WaitUntil([&] { return !Record(11)->IsRunning(); }));
  EXPECT_TRUE(ConsoleHas(11, "stopping"));  // it obeyed the stop command

  // Restarting a stopped server starts it, and it already runs when the reply arrives.
  ASSERT_EQ(Power(b, 11, "restart").status, 200);
  EXPECT_TRUE(Record(11)->IsRunning());
  r = Power(b, 11, "kill");
  ASSERT_EQ(r.status, 200) << r.body;
  // Checked without a wait: the process must be gone by the time the kill is answered.
  EXPECT_FALSE(Record(11)->IsRunning());
  EXPECT_TRUE(ConsoleHas(11, "[kestrova] Force kill requested."));

  // A kill of a server that does not run answers at once.
  EXPECT_EQ(Power(b, 11, "kill").status, 200);

  r = b.Post("/api/server/11/command", R"({"command":"list"})");
  // The command itself is valid, so the failure to deliver it gives 500 and not 400.
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.Error().empty());
}

TEST_F(PowerTest, ACommandIsOneLine) {
  Browser b = Owner();
  ASSERT_EQ(Power(b, 11, "start").status, 200);
  ASSERT_TRUE(WaitForLine(11, "fake game server ready"));
  // A line break at any place refuses the whole command: inside, at the end or at the start.
  // Passed on, "say hi\nstop" would give the server a second line that stops it.
  for (const char* command : {"say hi\nstop", "say hi\rstop", "say hi\r\n", "\nstop"}) {
    auto r = b.Post("/api/server/11/command", base::DumpJson(base::Json{{"command", command}}));
    EXPECT_EQ(r.status, 400) << command;
    EXPECT_EQ(r.Error(), "command must be a single line.") << command;
  }
  // None of them reached the server, which still runs and takes the next command.
  ASSERT_EQ(b.Post("/api/server/11/command", R"({"command":"say after"})").status, 200);
  ASSERT_TRUE(WaitForLine(11, "echo: say after"));
  // Checked after "say after" has echoed, so an earlier command that got through would already
  // show.
  EXPECT_FALSE(ConsoleHas(11, "echo: say hi"));
  EXPECT_FALSE(ConsoleHas(11, "stopping"));
  EXPECT_TRUE(Record(11)->IsRunning());
}

TEST_F(PowerTest, RefusalsOfThePowerAndCommandRoutes) {
  Browser b = Owner();
  auto r = Power(b, 11, "explode");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "action must be start|stop|restart|kill");
  r = b.Post("/api/server/11/power", "not json");
  EXPECT_EQ(r.status, 400);

  // A start that fails reports the runtime's sentence.
  std::filesystem::remove(Folder(12) + "/" + local::NativeStartScriptName());
  r = Power(b, 12, "start");
  EXPECT_EQ(r.status, 500);
  // Only this fragment is pinned, not the full sentence.
  EXPECT_NE(r.Error().find("start script"), std::string::npos) << r.Error();

  // Files only: may open, may neither power nor command.
  Browser pal = Friend();
  EXPECT_EQ(pal.Post("/api/server/12/open").status, 200);
  r = Power(pal, 12, "start");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "No power permission.");
  r = pal.Post("/api/server/12/command", R"({"command":"op me"})");
  // Permission is checked before the server's state; otherwise this stopped server would give 500,
  // as server 11 does below.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "No command permission.");
  // With the command permission but not power.
  r = pal.Post("/api/server/11/command", R"({"command":"say from a friend"})");
  EXPECT_EQ(r.status, 500);  // accepted, but the server is not running
  EXPECT_EQ(Power(pal, 11, "stop").status, 403);
}

}  // namespace
}  // namespace kv::webpanel::testing
