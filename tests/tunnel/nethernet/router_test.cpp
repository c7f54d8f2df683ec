// The UDP router of the NetherNet adapter over real loopback sockets: a scripted player signals
// through the adapter to a fake BDS, then its UDP is admitted by an authenticated STUN check
// and relayed both ways; strangers are counted and dropped; sources rebind and move between
// negotiations; idle negotiations expire on the test's clock.
#include <gtest/gtest.h>

#include "tunnel/nethernet/adapter_fixture.h"
#include "tunnel/nethernet/stun_builder.h"

namespace kv::tunnel::nethernet {
namespace {

using namespace testing;
using kv::testing::FakeBedrock;
using kv::testing::WaitUntil;

class NetherNetRouterTest : public AdapterFixture {
 protected:
  struct Joined {
    std::string server_ufrag;
    std::string client_ufrag;
    int bridge_port = 0;
    std::string answer;
  };
  // A join that BDS accepts; what the player and BDS were told.
  Joined JoinAs(const std::string& client_ufrag) {
    auto r = Join("id-" + client_ufrag, client_ufrag);
    EXPECT_EQ(r.Status(), 200) << r.raw;
    Joined j;
    j.server_ufrag = FakeBedrock::Ufrag(bds_.Joins());
    j.client_ufrag = client_ufrag;
    j.bridge_port = CandidatePort(bds_.Offers().back());
    j.answer = r.Body();
    return j;
  }
  std::string Check(const Joined& j) {
    return StunCheck(j.server_ufrag, j.client_ufrag, FakeBedrock::kPassword);
  }
  // BDS got a datagram equal to `bytes` from `port`.
  bool BdsGot(const std::string& bytes, int port, std::chrono::milliseconds limit = 5s) {
    return WaitUntil(
        [&] {
          for (const auto& d : bds_.Received()) {
            if (d.bytes == bytes && d.from_port == port) return true;
          }
          return false;
        },
        limit);
  }
  bool Counters(std::uint64_t unknown, std::uint64_t invalid, std::uint64_t unassociated) {
    return WaitUntil([&] {
      auto s = adapter_->Stats();
      return s.unknown_stun == unknown && s.invalid_stun == invalid &&
             s.unassociated == unassociated;
    });
  }
};

TEST_F(NetherNetRouterTest, ScriptedPlayerJoinsAndTalksBothWays) {
  auto o = Fast();
  o.clean_interval = 200ms;
  auto& a = Start(o);
  Joined j = JoinAs("Pl4yer01");
  EXPECT_NE(j.answer.find("a=candidate:farwire 1 UDP 2130706431 203.0.113.7 19132 typ host\r\n"),
            std::string::npos);

  UdpPeer player;
  player.Send(a.UDPPort(), "hello before any check");  // counted and dropped
  EXPECT_TRUE(
      WaitLine("[NetherNet] Rejected UDP in last interval: unknown ICE=0, invalid integrity=0, "
               "unassociated=1."));
  EXPECT_TRUE(bds_.Received().empty());

  // The check itself goes to BDS through the bridge, and BDS's answer comes back.
  std::string check = Check(j);
  player.Send(a.UDPPort(), check);
  EXPECT_TRUE(BdsGot(check, j.bridge_port));
  auto stun_answer = player.Receive();
  ASSERT_TRUE(stun_answer);
  EXPECT_EQ(stun_answer->first.substr(0, 2), std::string("\x01\x01", 2));
  EXPECT_EQ(stun_answer->second, a.UDPPort());
  EXPECT_TRUE(WaitLine("[NetherNet] Negotiation #1: authenticated UDP established."));

  player.Send(a.UDPPort(), "ping1");
  EXPECT_TRUE(BdsGot("ping1", j.bridge_port));
  auto echo = player.Receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->first, "echo:ping1");
  bds_.SendTo(j.bridge_port, "from bds");
  auto pushed = player.Receive();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->first, "from bds");
  EXPECT_TRUE(WaitLine("[NetherNet] Negotiation #1: data in/out=1/2 packets (STUN excluded)."));
  EXPECT_EQ(a.Stats().sessions, 1u);
}

TEST_F(NetherNetRouterTest, StrangersAreCountedAndDropped) {
  auto& a = Start(Fast());
  Joined j = JoinAs("Pl4yer01");
  const std::string pwd = FakeBedrock::kPassword;
  const std::string name = j.server_ufrag + ":" + j.client_ufrag;
  UdpPeer stranger;
  std::string bad_length = Check(j) + std::string(4, '\0');
  struct Case {
    const char* name;
    std::string datagram;
  } cases[] = {
      {"zero bytes", ""},
      {"data", "data"},
      {"Binding response", StunBuilder(0x0101).Username(name).Bytes()},
      {"unknown ufrag", StunCheck("Nobody01", j.client_ufrag, pwd)},
      {"wrong integrity", StunCheck(j.server_ufrag, j.client_ufrag, pwd + "x")},
      {"integrity of 16 bytes",
       StunBuilder().Username(name).Attr(0x0008, std::string(16, 'm')).Bytes()},
      {"no integrity", StunBuilder().Username(name).Fingerprint().Bytes()},
      {"integrity before USERNAME", StunBuilder().Integrity(pwd).Username(name).Bytes()},
      {"length field off", bad_length},
  };
  for (const auto& c : cases) stranger.Send(a.UDPPort(), c.datagram);
  EXPECT_TRUE(Counters(1, 4, 3));
  EXPECT_FALSE(bds_.WaitForDatagrams(1, 300ms));
  EXPECT_EQ(a.Stats().sessions, 0u);

  // Once the source is associated, the same malformed request is simply forwarded.
  stranger.Send(a.UDPPort(), Check(j));
  EXPECT_TRUE(BdsGot(Check(j), j.bridge_port));
  stranger.Send(a.UDPPort(), bad_length);
  EXPECT_TRUE(BdsGot(bad_length, j.bridge_port));
  EXPECT_TRUE(Counters(1, 4, 3));
}

TEST_F(NetherNetRouterTest, BdsIsHeardOnlyFromItsTargetAndOnlyAfterTheCheck) {
  auto& a = Start(Fast());
  bds_.SetQuiet(true);
  Joined j = JoinAs("Pl4yer01");
  UdpPeer player, other;
  bds_.SendTo(j.bridge_port, "too early");
  // Time for the adapter to take it off the bridge (it drops it: nobody is checked yet).
  std::this_thread::sleep_for(1s);
  player.Send(a.UDPPort(), Check(j));
  EXPECT_TRUE(BdsGot(Check(j), j.bridge_port));
  other.Send(j.bridge_port, "not from BDS");
  bds_.SendTo(j.bridge_port, "welcome");
  auto got = player.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "welcome");
  EXPECT_FALSE(player.Receive(300ms));
}

TEST_F(NetherNetRouterTest, ASourceRebindsAndRepliesFollowIt) {
  auto& a = Start(Fast());
  Joined j = JoinAs("Pl4yer01");
  UdpPeer first, second;
  first.Send(a.UDPPort(), Check(j));
  ASSERT_TRUE(first.Receive());
  EXPECT_TRUE(WaitLine("[NetherNet] Negotiation #1: authenticated UDP established."));

  second.Send(a.UDPPort(), Check(j));
  ASSERT_TRUE(second.Receive());
  EXPECT_TRUE(WaitLine(
      "[NetherNet] Negotiation #1: authenticated UDP (source rebound; backend socket preserved)."));
  bds_.SendTo(j.bridge_port, "for the player");
  auto got = second.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "for the player");
  EXPECT_FALSE(first.Receive(300ms));

  first.Send(a.UDPPort(), "old source");
  EXPECT_TRUE(Counters(0, 0, 1));
  second.Send(a.UDPPort(), "new source");
  EXPECT_TRUE(BdsGot("new source", j.bridge_port));  // the same bridge as before
  auto s = a.Stats();
  EXPECT_EQ(s.sessions, 1u);
  EXPECT_EQ(s.negotiations, 1u);
}

TEST_F(NetherNetRouterTest, ASourceThatChecksForAnotherJoinLeavesTheFirst) {
  auto& a = Start(Fast());
  Joined one = JoinAs("Pl4yer01");
  Joined two = JoinAs("Pl4yer02");
  UdpPeer player;
  player.Send(a.UDPPort(), Check(one));
  ASSERT_TRUE(player.Receive());
  const long before = a.Stats().open_sockets;
  player.Send(a.UDPPort(), Check(two));
  ASSERT_TRUE(player.Receive());
  EXPECT_TRUE(BdsGot(Check(two), two.bridge_port));
  EXPECT_TRUE(WaitUntil([&] { return a.Stats().negotiations == 1; }));
  EXPECT_EQ(a.Stats().open_sockets, before - 1);  // the first bridge is closed
  EXPECT_EQ(a.Stats().sessions, 1u);
  // The first join's user fragment is gone: its check is now unknown.
  player.Send(a.UDPPort(), Check(one));
  EXPECT_TRUE(Counters(1, 0, 0));
}

TEST_F(NetherNetRouterTest, SourceCapHoldsButRebindsStillWork) {
  auto o = Fast();
  o.max_sessions = 1;
  auto& a = Start(o);
  Joined one = JoinAs("Pl4yer01");
  Joined two = JoinAs("Pl4yer02");
  UdpPeer p1, p2, p3;
  p1.Send(a.UDPPort(), Check(one));
  ASSERT_TRUE(p1.Receive());
  p2.Send(a.UDPPort(), Check(two));  // a second source would be over the cap: dropped, uncounted
  EXPECT_FALSE(p2.Receive(300ms));
  EXPECT_FALSE(BdsGot(Check(two), two.bridge_port, 100ms));
  EXPECT_TRUE(Counters(0, 0, 0));
  p3.Send(a.UDPPort(), Check(one));  // a rebind does not add a source
  ASSERT_TRUE(p3.Receive());
  EXPECT_TRUE(WaitLine(
      "[NetherNet] Negotiation #1: authenticated UDP (source rebound; backend socket preserved)."));
  EXPECT_EQ(a.Stats().sessions, 1u);
}

TEST_F(NetherNetRouterTest, IdleNegotiationsWarnOnceThenExpire) {
  auto o = Fast();
  o.clean_interval = 50ms;
  auto& a = Start(o);
  JoinAs("Pl4yer01");
  Joined two = JoinAs("Pl4yer02");
  UdpPeer player;
  player.Send(a.UDPPort(), Check(two));
  ASSERT_TRUE(player.Receive());
  player.Send(a.UDPPort(), "x");
  ASSERT_TRUE(player.Receive());  // "echo:x"
  const std::string traffic =
      "[NetherNet] Negotiation #2: data in/out=1/1 packets (STUN excluded).";
  const std::string warning =
      "[NetherNet] Negotiation #1: signaling succeeded but no authenticated UDP reached the "
      "adapter yet.";
  ASSERT_TRUE(WaitLine(traffic));
  EXPECT_EQ(Count(warning), 0);

  Advance(16s);
  EXPECT_TRUE(WaitLine(warning));
  int seen = Count(traffic);
  ASSERT_TRUE(WaitUntil([&] { return Count(traffic) >= seen + 3; }));  // later passes
  EXPECT_EQ(Count(warning), 1);

  // A join whose player never passed its check holds its bridge socket 30 s, not 120 s.
  Advance(13s);  // 29 s idle: not yet
  seen = Count(traffic);
  ASSERT_TRUE(WaitUntil([&] { return Count(traffic) >= seen + 3; }));
  EXPECT_EQ(a.Stats().negotiations, 2u);
  Advance(2s);  // 31 s
  EXPECT_TRUE(WaitLine(
      "[NetherNet] Negotiation #1: expired; authenticated=false, data in/out=0/0 packets."));
  EXPECT_EQ(a.Stats().negotiations, 1u);

  Advance(88s);  // 119 s idle: not yet
  seen = Count(traffic);
  ASSERT_TRUE(WaitUntil([&] { return Count(traffic) >= seen + 3; }));
  EXPECT_EQ(a.Stats().negotiations, 1u);

  Advance(2s);  // 121 s
  EXPECT_TRUE(WaitLine(
      "[NetherNet] Negotiation #2: expired; authenticated=true, data in/out=1/1 packets."));
  auto s = a.Stats();
  EXPECT_EQ(s.negotiations + s.sessions, 0u);
  EXPECT_TRUE(WaitUntil([&] {
    auto t = a.Stats();
    return t.open_sockets == 2 + static_cast<long>(t.idle_backend);
  }));
  // The expired join is gone for good: its player has to signal again.
  player.Send(a.UDPPort(), "y");
  EXPECT_FALSE(player.Receive(300ms));
}

TEST_F(NetherNetRouterTest, AJoinFloodGivesWayToNewJoinsWhenDescriptorsAreShort) {
  // Room for two bridge sockets beyond the reserve; each join that is recorded takes one.
  const std::string recorded = "awaiting authenticated UDP.";
  auto live = [&] {
    return CountContaining(recorded) - CountContaining("closed for a new join") -
           CountContaining("expired");
  };
  auto o = Fast();
  o.min_free_descriptors = 10;
  o.free_descriptors = [&] { return std::optional<long>(11 - live()); };
  auto& a = Start(o);
  Joined player = JoinAs("Pl4yer01");
  UdpPeer peer;
  peer.Send(a.UDPPort(), Check(player));
  ASSERT_TRUE(peer.Receive());
  (void)JoinAs("Fl00d001");
  // Both within their grace time: the next join waits.
  EXPECT_EQ(Join("id-Fl00d002", "Fl00d002").Status(), 503);

  Advance(6s);
  (void)JoinAs("Fl00d003");
  EXPECT_EQ(Count("[NetherNet] Negotiation #2: closed for a new join; the player never "
                  "authenticated."),
            1);
  // The authenticated player kept its negotiation and its flow.
  EXPECT_EQ(CountContaining("#1: closed"), 0);
  peer.Send(a.UDPPort(), "x");
  EXPECT_TRUE(peer.Receive());
  EXPECT_EQ(a.Stats().negotiations, 2u);
}

}  // namespace
}  // namespace kv::tunnel::nethernet
