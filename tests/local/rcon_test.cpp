#include "local/rcon.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "local/helpers.h"
#include "local/manager.h"
#include "platform/files.h"
#include "support/fake_rcon.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::FakeGoldSrcRcon;
using kv::testing::FakeSourceRcon;
using kv::testing::RawTcpServer;
using kv::testing::SourcePacketBytes;
using kv::testing::WriteAll;

Result<std::string> session(int port, const std::string& password, const std::string& cmd) {
  auto conn = platform::TcpConn::Dial("127.0.0.1", port, 1s);
  if (!conn) return Fail(conn.error());
  return sourceRconSession(**conn, password, cmd, 4s);
}

TEST(SourceRcon, ReplySplitOverPacketsIsJoined) {
  FakeSourceRcon fake(
      {.reply = [](const std::string& c) { return "players: 0 of 16 for " + c; }, .split = 4});
  auto r = session(fake.Port(), "secret", "status");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, "players: 0 of 16 for status");
  EXPECT_EQ(fake.Commands(), std::vector<std::string>{"status"});
}

TEST(SourceRcon, AuthAnswerWithoutEmptyPacketFirst) {
  FakeSourceRcon fake({.empty_before_auth = false});
  auto r = session(fake.Port(), "secret", "x");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, "ran x");
}

TEST(SourceRcon, BadPassword) {
  FakeSourceRcon fake;
  auto r = session(fake.Port(), "wrong", "status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "RCON rejected the password");
  EXPECT_TRUE(fake.Commands().empty());
}

TEST(SourceRcon, ProtocolFaults) {
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {SourcePacketBytes(0, 0, "") + SourcePacketBytes(0, 0, "x"),
       "RCON did not answer authentication"},
      {std::string("\x09\x00\x00\x00", 4), "invalid RCON packet size 9"},
      {std::string("\x80\x84\x1e\x00", 4), "invalid RCON packet size 2000000"},
      {SourcePacketBytes(1, 2, "") + SourcePacketBytes(-1, 0, ""), "RCON rejected the command"},
  };
  for (const auto& c : cases) {
    RawTcpServer raw(c.bytes);
    auto r = session(raw.Port(), "secret", "status");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().What(), c.want);
  }
}

class RconProcessTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    dir_ = ServerDir();
    testing::WriteStartScript(dir_);
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    WriteAll(p.string(), text);
  }
  std::string dir_;
};

TEST_F(RconProcessTest, PasswordSources) {
  EXPECT_EQ(sourceRconPassword(dir_, "gmod"), "");
  Write("start.bat", "srcds.exe -console -game garrysmod +rcon_password fromscript -port 27020\n");
  Write("start.sh", "srcds_run -console -game garrysmod +rcon_password fromscript -port 27020\n");
  EXPECT_EQ(sourceRconPassword(dir_, "gmod"), "fromscript");
  EXPECT_EQ(sourceRconPassword(dir_, "cs2"), "");
  Write("server/garrysmod/cfg/server.cfg", "hostname x\nrcon_password \"\"\n");
  EXPECT_EQ(sourceRconPassword(dir_, "gmod"), "");
  Write("server/garrysmod/cfg/server.cfg", "RCON_PASSWORD first\nrcon_password \"the last\"\n");
  EXPECT_EQ(sourceRconPassword(dir_, "gmod"), "the last");
  Write("server/garrysmod/cfg/server.cfg", "rcon_password kept\nrcon_password //comment\n");
  EXPECT_EQ(sourceRconPassword(dir_, "gmod"), "kept");
}

TEST_F(RconProcessTest, GmodCommandsGoOverRcon) {
  FakeSourceRcon fake(
      {.reply =
           [](const std::string&) { return std::string("hostname: test\r\n\r\n  players : 0\n"); },
       .split = 5});
  Write("server/garrysmod/cfg/server.cfg", "rcon_password \"secret\"\n");
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(3, dir_, "gmod", fake.Port());
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(testing::WaitForLine(*p, "fake game server ready"));
  ASSERT_TRUE(p->SendCommand("status"));
  EXPECT_EQ(fake.Commands(), std::vector<std::string>{"status"});
  auto lines = p->Tail(0);
  auto at = std::find(lines.begin(), lines.end(), "> status");
  ASSERT_NE(at, lines.end());
  // The game's own output may land between the echo and the reply; the reply stays together.
  auto reply = std::find(at, lines.end(), "hostname: test");
  ASSERT_NE(reply, lines.end());
  ASSERT_GE(lines.end() - reply, 2);
  EXPECT_EQ(*(reply + 1), "  players : 0");
  // The command went to RCON, not to the game's standard input.
  EXPECT_FALSE(testing::ConsoleHas(*p, "echo: status"));
}

TEST_F(RconProcessTest, GmodBadPasswordAndNoPassword) {
  FakeSourceRcon fake;
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(3, dir_, "gmod", fake.Port());
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(testing::WaitForLine(*p, "fake game server ready"));
  auto st = p->SendCommand("status");
  ASSERT_FALSE(st);
  EXPECT_TRUE(testing::ConsoleHas(
      *p, "[kestrova] RCON is disabled; set an RCON password in Config and restart the server"));
  Write("server/garrysmod/cfg/server.cfg", "rcon_password wrong\n");
  st = p->SendCommand("status");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "RCON rejected the password");
  EXPECT_TRUE(testing::ConsoleHas(*p, "[kestrova] RCON failed: RCON rejected the password"));
}

TEST_F(RconProcessTest, GmodNotRunning) {
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(3, dir_, "gmod", 1);
  auto st = p->SendCommand("status");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "server not running");
}

TEST(GoldSrc, ChallengeParsing) {
  EXPECT_EQ(rconChallengeOf("\xFF\xFF\xFF\xFF"
                            "challenge rcon 123456789\n"),
            "123456789");
  EXPECT_EQ(rconChallengeOf("CHALLENGE RCON\t42"), "42");
  EXPECT_EQ(rconChallengeOf("challenge rcon none"), "");
  EXPECT_EQ(indexFoldASCII("xxABc", "abc"), 2);
  EXPECT_EQ(indexFoldASCII("ab", "abc"), -1);
}

TEST(GoldSrc, PlainReply) {
  FakeGoldSrcRcon fake;
  auto r = GoldSrcRcon("127.0.0.1", fake.Port(), "secret", "status", 0ms);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, "ran status");
  EXPECT_EQ(fake.Commands(), std::vector<std::string>{"status"});
}

TEST(GoldSrc, ReplyOverSeveralDatagrams) {
  FakeGoldSrcRcon fake({.datagrams = [](const std::string&) {
    return std::vector<std::string>{FakeGoldSrcRcon::Split(std::string(1391, 'a')),
                                    FakeGoldSrcRcon::Split(std::string(1391, 'b')),
                                    FakeGoldSrcRcon::Split(std::string(191, 'c'))};
  }});
  auto r = GoldSrcRcon("127.0.0.1", fake.Port(), "secret", "maps *", 4s);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, std::string(1391, 'a') + std::string(1391, 'b') + std::string(191, 'c'));
}

TEST(GoldSrc, ThousandBytesThenSilence) {
  FakeGoldSrcRcon fake({.datagrams = [](const std::string&) {
    return std::vector<std::string>{FakeGoldSrcRcon::Plain(std::string(995, 'x'))};
  }});
  auto r = GoldSrcRcon("127.0.0.1", fake.Port(), "secret", "x", 4s);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, std::string(995, 'x'));
}

TEST(GoldSrc, Refusals) {
  FakeGoldSrcRcon fake;
  auto bad = GoldSrcRcon("127.0.0.1", fake.Port(), "wrong", "status", 4s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "the server refused the RCON password in cstrike/server.cfg");
  auto none = GoldSrcRcon("127.0.0.1", fake.Port(), "  ", "status", 4s);
  EXPECT_EQ(none.error().What(), "this server has no rcon_password set, so it takes no commands");
  FakeGoldSrcRcon later({.datagrams = [](const std::string&) {
    return std::vector<std::string>{FakeGoldSrcRcon::Plain("note: Bad rcon_password. ok")};
  }});
  EXPECT_EQ(*GoldSrcRcon("127.0.0.1", later.Port(), "secret", "x", 4s),
            "note: Bad rcon_password. ok");
}

TEST(GoldSrc, NoChallengeAnswer) {
  FakeGoldSrcRcon fake({.challenge = ""});
  auto r = GoldSrcRcon("127.0.0.1", fake.Port(), "secret", "x", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "the server did not answer the RCON challenge");
}

TEST_F(RconProcessTest, Cs16CommandsGoOverGoldSrc) {
  FakeGoldSrcRcon fake({.datagrams = [](const std::string& c) {
    return std::vector<std::string>{FakeGoldSrcRcon::Plain("map: de_dust2\n\nran " + c + "\n")};
  }});
  Write("server/cstrike/server.cfg", "// rcon_password commented\nrcon_password \"secret\"\n");
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(4, dir_, "cs16", fake.Port());
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(testing::WaitForLine(*p, "fake game server ready"));
  ASSERT_TRUE(p->SendCommand("status"));
  EXPECT_TRUE(testing::ConsoleHas(*p, "> status"));
  EXPECT_TRUE(testing::ConsoleHas(*p, "map: de_dust2"));
  EXPECT_TRUE(testing::ConsoleHas(*p, "ran status"));
  Write("server/cstrike/server.cfg", "rcon_password wrong\n");
  ASSERT_FALSE(p->SendCommand("status"));
  EXPECT_TRUE(testing::ConsoleHas(
      *p, "[kestrova] the server refused the RCON password in cstrike/server.cfg"));
}

TEST_F(RconProcessTest, Cs16PasswordRules) {
  struct Case {
    std::string text;
    bool changed;
    std::string want;  // with "PW" for the new password
  } cases[] = {
      {"hostname x\r\n\r\n", true, "hostname x\r\nrcon_password \"PW\"\r\n"},
      {"hostname x\n\n\n", true, "hostname x\nrcon_password \"PW\"\n"},
      {"", true, "rcon_password \"PW\"\r\n"},
      {"  rcon_password \"SWAPTHIS\"\nsv_lan 0", true, "rcon_password \"PW\"\nsv_lan 0"},
      {"rcon_password \"\"\n", false, "rcon_password \"\"\n"},
      {"rcon_password mine\n", false, "rcon_password mine\n"},
  };
  for (const auto& c : cases) {
    auto [text, changed] = cs16WithGeneratedRconPassword(c.text, "PW");
    EXPECT_EQ(changed, c.changed) << c.text;
    EXPECT_EQ(text, c.want) << c.text;
  }
  std::string pw = newRconPassword();
  EXPECT_EQ(pw.size(), 20u);
  EXPECT_EQ(pw.find_first_not_of("0123456789abcdef"), std::string::npos);

  Write("server/cstrike/server.cfg", "rcon_password swapthis\n");
  std::string set = CS16EnsureRconPassword(dir_);
  EXPECT_EQ(set.size(), 20u);
  EXPECT_EQ(CS16RconPassword(dir_), set);
  EXPECT_EQ(CS16EnsureRconPassword(dir_), "");
}

TEST_F(RconProcessTest, Cs16StartMap) {
  EXPECT_EQ(CS16StartMap(dir_), "de_dust2");
  Write("server/cstrike/liblist.gam", "game \"Counter-Strike\"\nstartmap \"de_aztec\"\n");
  EXPECT_EQ(CS16StartMap(dir_), "de_aztec");
  Write("server/cstrike/maps/de_inferno.bsp", "");
  EXPECT_EQ(CS16StartMap(dir_), "de_inferno");
  Write("server/cstrike/maps/DE_DUST2.BSP", "");
  EXPECT_EQ(CS16StartMap(dir_), "DE_DUST2");
  // A configured map that is not a plain name never reaches the start scripts.
  fs::remove_all(dir_ + "/server/cstrike/maps");
  Write("server/cstrike/liblist.gam", "startmap \"x & calc\"\n");
  EXPECT_EQ(CS16StartMap(dir_), "de_dust2");
}

TEST_F(RconProcessTest, Cs16StartScripts) {
  EXPECT_EQ(CS16ScriptWithStartMap("hlds.exe +map  de_dust2 +maxplayers 12", "de_aztec"),
            "hlds.exe +map de_aztec +maxplayers 12");
  EXPECT_EQ(CS16ScriptWithStartMap("hlds.exe -game cstrike", "de_aztec"), "hlds.exe -game cstrike");
  EXPECT_EQ(CS16ScriptWithStartMap("", "de_aztec"), "");
  Write("server/cstrike/liblist.gam", "startmap de_aztec\n");
  EXPECT_EQ(CS16EnsureStartMapInStartScript(dir_), "");  // start.sh has no +map
  Write("start.bat", "hlds.exe -game cstrike +map de_dust2\r\n");
  EXPECT_EQ(CS16EnsureStartMapInStartScript(dir_), "de_aztec");
  EXPECT_EQ(*platform::ReadFile(dir_ + "/start.bat"), "hlds.exe -game cstrike +map de_aztec\r\n");
  EXPECT_EQ(CS16EnsureStartMapInStartScript(dir_), "");
}

}  // namespace
}  // namespace kv::local
