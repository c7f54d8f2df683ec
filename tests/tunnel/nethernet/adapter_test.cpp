// The signalling proxy of the NetherNet adapter over real loopback sockets, against a fake BDS:
// the two passing requests, everything it refuses, BDS failures, caps and clean-up.
#include "tunnel/nethernet/adapter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/wine.h"
#include "tunnel/nethernet/adapter_fixture.h"
#include "tunnel/nethernet/descriptors.h"

namespace kv::tunnel::nethernet {
namespace {

using namespace testing;

using NetherNetAdapterTest = AdapterFixture;

// Error replies are compared with these texts in full, so a change of wording in the adapter also
// has to be made here.
constexpr const char* kNotFound = "Unknown NetherNet endpoint.";
constexpr const char* kFailed = "NetherNet negotiation failed.";

// Follows one join end to end: the offer goes through the adapter to the fake BDS, and the answer
// comes back rewritten. The test then checks what the player received, what BDS received, the
// counters and the log lines, in that order.
TEST_F(NetherNetAdapterTest, JoinIsRewrittenBothWaysAndRecorded) {
  auto& a = Start(Fast());
  // The request mixes headers with different fates. `Connection: X-Drop` declares X-Drop to be
  // hop-by-hop, so it must not be forwarded, and Keep-Alive is hop-by-hop by itself. X-Custom is
  // the control that has to pass. Accept-Encoding must be replaced rather than copied, and
  // Content-Language must be gone although HTTP does not class it as hop-by-hop.
  auto r = Exchange(a.TCPPort(), JoinRequest("abc?x=1", PlayerOffer(),
                                             "X-Custom: kept\r\nConnection: X-Drop\r\n"
                                             "X-Drop: gone\r\nAccept-Encoding: identity\r\n"
                                             "Content-Language: de\r\nKeep-Alive: 5\r\n"));
  ASSERT_EQ(r.Status(), 200) << r.raw;
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(r.Header("Content-Type"), "application/sdp");
  // Rewriting the candidates changes the body's size, so a length copied from BDS would not match.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body().size()));
  // The player sees the tunnel's public address as BDS's one candidate.
  const std::string answer = r.Body();
  EXPECT_NE(answer.find("a=candidate:farwire 1 UDP 2130706431 203.0.113.7 19132 typ host\r\n"),
            std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("a=candidate:1 "), std::string::npos);
  EXPECT_EQ(answer.find("203.0.113.50"), std::string::npos);
  // The media line and the connection line must name the same public address and port as the
  // candidate, so that a reader of either gets one consistent destination.
  EXPECT_NE(answer.find("m=application 19132 "), std::string::npos);
  EXPECT_NE(answer.find("c=IN IP4 203.0.113.7\r\n"), std::string::npos);

  // BDS sees one bridge socket of this PC as the player's one candidate.
  auto reqs = bds_.Http().Requests();
  // An assertion that ends the test, because the next line indexes the first element.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.target, "/v1/join/abc?x=1");
  EXPECT_EQ(req.Header("Content-Type"), "application/sdp");
  EXPECT_EQ(req.Header("Accept-Encoding"), "gzip, deflate, br");
  EXPECT_EQ(req.Header("X-Custom"), "kept");
  EXPECT_EQ(req.Header("X-Drop"), "");
  EXPECT_EQ(req.Header("Content-Language"), "");
  EXPECT_EQ(req.Header("Keep-Alive"), "");
  // The player sent `play.example`; BDS must see its own endpoint as the host instead.
  EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(bds_.HttpPort()));
  EXPECT_EQ(req.body.find("192.168.1.77"), std::string::npos);
  // The bridge's port is not known in advance, so it is read from the document and then used to
  // build the complete expected line. Split at spaces, that line has the address at index 4 and
  // the port at index 5, which CandidatePort returns; without such a candidate it returns 0 and
  // the check for a positive port fails.
  int bridge_port = CandidatePort(req.body);
  EXPECT_GT(bridge_port, 0) << req.body;
  EXPECT_NE(req.body.find("a=candidate:farwire 1 UDP 2130706431 127.0.0.1 " +
                          std::to_string(bridge_port) + " typ host\r\n"),
            std::string::npos);

  auto stats = a.Stats();
  // The join counts as a negotiation but not yet as a session: no UDP has been sent, which is also
  // what the "awaiting authenticated UDP" line below says.
  EXPECT_EQ(stats.negotiations, 1u);
  EXPECT_EQ(stats.sessions, 0u);
  // The size in this line is that of the offer as the player sent it, before its candidates are
  // replaced.
  EXPECT_TRUE(WaitLine("[NetherNet] HTTP POST endpoint=join, query=true, body=" +
                       std::to_string(PlayerOffer().size()) + "B."));
  EXPECT_EQ(Count("[NetherNet] BDS endpoint=join returned HTTP 200."), 1);
  EXPECT_EQ(
      Count("[NetherNet] Negotiation #1 routed through 203.0.113.7:19132; internal UDP port " +
            std::to_string(bds_.UdpPort()) + "; awaiting authenticated UDP."),
      1);
  EXPECT_EQ(Lines().front(),
            "[NetherNet] Adapter started; one public UDP port, dynamic internal routing.");
}

// Discovery is passed through: status, body and content type come from the fake BDS, and the
// target must arrive there character for character, including a lone trailing question mark.
TEST_F(NetherNetAdapterTest, DiscoveryPassesUnchangedWithItsQuery) {
  auto& a = Start(Fast());
  for (const std::string target : {"/v1/join?x=1", "/v1/join?", "/v1/join"}) {
    auto r = Exchange(a.TCPPort(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.Status(), 200) << target;
    EXPECT_EQ(r.Body(), "{\"joins\":true}");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(bds_.Http().Requests().back().target, target);
  }
  // Both `?x=1` and the bare `?` count as having a query, which gives two lines with true and one
  // with false.
  EXPECT_EQ(Count("[NetherNet] HTTP GET endpoint=discovery, query=true, body=0B."), 2);
  EXPECT_EQ(Count("[NetherNet] HTTP GET endpoint=discovery, query=false, body=0B."), 1);
  EXPECT_EQ(a.Stats().negotiations, 0u);
  // Discovery carries no candidates, so the public address must not be asked for.
  EXPECT_EQ(advertised_.load(), 0);
}

TEST_F(NetherNetAdapterTest, OtherEndpointsGet404) {
  auto& a = Start(Fast());
  struct Case {
    std::string request;
    std::string line;
  } cases[] = {
      {JoinRequest("", "x"), "[NetherNet] HTTP POST endpoint=join, query=false, body=1B."},
      {JoinRequest("a/b", "xy"), "[NetherNet] HTTP POST endpoint=join, query=false, body=2B."},
      {"GET /v1/join/abc HTTP/1.1\r\n\r\n", "[NetherNet] HTTP GET endpoint=join, query=false"},
      {"POST /v1/join HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "[NetherNet] HTTP POST endpoint=discovery, query=false"},
      {"PUT /v1/join HTTP/1.1\r\n\r\n", "[NetherNet] HTTP unsupported endpoint=discovery"},
      {"GET /other HTTP/1.1\r\n\r\n", "[NetherNet] HTTP GET endpoint=unknown"},
  };
  // The log lines accumulate over the loop, so each expected text has to match one line of the
  // whole run. That is why the first two cases differ in body size, 1B and 2B. Several texts are
  // just the start of a line, which CountContaining allows. The endpoint in the line comes from
  // the path alone: a POST to `/v1/join` is logged as discovery and still gets 404.
  for (const auto& c : cases) {
    auto r = Exchange(a.TCPPort(), c.request);
    EXPECT_EQ(r.Status(), 404) << c.request;
    EXPECT_EQ(r.Body(), kNotFound);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_EQ(CountContaining(c.line), 1) << c.line;
  }
  EXPECT_TRUE(bds_.Http().Requests().empty());
  // An unknown endpoint is an ordinary reply and must not be logged as a signalling failure.
  EXPECT_EQ(CountContaining("failed"), 0);
  EXPECT_TRUE(WaitSockets(2));  // the listener and the router socket
}

TEST_F(NetherNetAdapterTest, RefusedRequestsGet400) {
  auto& a = Start(Fast());
  // The padding alone is 32 KiB, so the request line and the header's name push the head beyond
  // that size.
  std::string pad(32'768, 'p');
  struct Case {
    std::string request;
    std::string stage;
  } cases[] = {
      {"GET http://bds/v1/join HTTP/1.1\r\n\r\n", "headers"},
      {"GET /v1/join HTTP/2.0\r\n\r\n", "headers"},
      {"POST /v1/join/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "headers"},
      {"POST /v1/join/a HTTP/1.1\r\nContent-Length: 262145\r\n\r\n", "headers"},
      {"GET /v1/join HTTP/1.1\r\nX-Pad: " + pad + "\r\n\r\n", "headers"},
      {"GET /v1/join HTTP/1.1\nHost: a\n\n", "headers"},
      {JoinRequest("ab%zz", PlayerOffer()), "body"},
      {JoinRequest("abc", "v=0\r\nm=application 9 x\r\na=x:\xff\r\n"), "body"},
      {JoinRequest("abc", "v=0\r\na=ice-ufrag:abcd\r\n"), "body"},  // no media section
  };
  // The case that declares 262145 bytes, one more than 256 KiB, sends no body at all, so its
  // refusal must rest on the declared length. Waiting for the body would end in the 5 s client
  // deadline and a 408 instead of the 400 expected here.
  for (const auto& c : cases) {
    auto r = Exchange(a.TCPPort(), c.request);
    EXPECT_EQ(r.Status(), 400) << c.request.substr(0, 60);
    EXPECT_EQ(r.Body(), kFailed);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  }
  // These totals follow the table: its first six cases fail at the headers and its last three at
  // the body. A new case changes one of the two numbers.
  EXPECT_EQ(CountContaining("[NetherNet] Signaling failed at headers; headers="), 6);
  EXPECT_EQ(CountContaining("[NetherNet] Signaling failed at body; headers="), 3);
  EXPECT_TRUE(bds_.Http().Requests().empty());
  EXPECT_TRUE(WaitSockets(2));  // no bridge socket left behind
}

TEST_F(NetherNetAdapterTest, SilentClientsAndTlsProbes) {
  auto& a = Start(Fast());
  {
    // This client connects and leaves without a byte. It must cause neither a log line nor a
    // socket that stays open.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                            static_cast<unsigned short>(a.TCPPort())));
    s.close();
  }
  // The length is given explicitly because the bytes contain zeros: built from the literal alone,
  // the string would end after three bytes instead of eleven.
  auto tls = Exchange(a.TCPPort(), std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11));
  EXPECT_TRUE(tls.ended);
  EXPECT_EQ(tls.raw, "");
  EXPECT_TRUE(WaitLine(
      "[NetherNet] TLS/HTTPS probe received on HTTP signaling listener; connection closed (TLS is "
      "not configured)."));
  // Waiting for both client connections to go means that the line count below is taken after they
  // have been dealt with.
  EXPECT_TRUE(WaitSockets(2));
  // The adapter started; the probe line is the only other line.
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(NetherNetAdapterTest, SlowClientsGet408) {
  auto o = Fast();
  // Far below the fixture's 5 s, so that three clients can run into the deadline without slowing
  // the test.
  o.client_deadline = 300ms;
  auto& a = Start(o);
  // With an empty request Exchange writes nothing but still reads, so it sees the reply that the
  // deadline brings.
  auto nothing = Exchange(a.TCPPort(), "");
  EXPECT_EQ(nothing.Status(), 408);
  EXPECT_EQ(nothing.Body(), kFailed);
  auto half_head = Exchange(a.TCPPort(), "GET /v1/join HTTP/1.1\r\nHost: a");
  EXPECT_EQ(half_head.Status(), 408);
  // For this request the head takes 71 bytes, so cutting at 150 keeps 79 bytes of the offer. The
  // head is complete and the adapter is left waiting for the rest of the body, a different stage
  // from the two clients above.
  auto half_body = Exchange(a.TCPPort(), JoinRequest("abc", PlayerOffer()).substr(0, 150));
  EXPECT_EQ(half_body.Status(), 408);
  // Two clients fail at the headers, but the zero sizes match just the one that sent nothing; the
  // half head has bytes to report.
  EXPECT_EQ(CountContaining("[NetherNet] Signaling failed at headers; headers=0B, body=0/0B."), 1);
  EXPECT_EQ(CountContaining("[NetherNet] Signaling failed at body; "), 1);
  EXPECT_TRUE(WaitSockets(2));
}

TEST_F(NetherNetAdapterTest, BdsDownGets503AndIsReportedOnceEachWay) {
  // Atomic because the test changes it while the fake's handler may be reading it; the same holds
  // for the flags in the tests below.
  std::atomic<bool> broken{true};
  bds_.OnJoin([&](int n, net::Request&, net::ResponseWriter& w) {
    if (broken) {
      w.Abandon();  // BDS closes the connection without an answer
      return;
    }
    w.Reply(200, kv::testing::FakeBedrock::Answer(n, bds_.UdpPort()), "application/sdp");
  });
  auto& a = Start(Fast());
  // Each attempt has its own user fragment, so a clash between fragments cannot be what refuses
  // the second one.
  for (int i = 0; i < 2; ++i) {
    auto r = Join("abc", "Pl4yer0" + std::to_string(i));
    EXPECT_EQ(r.Status(), 503);
    EXPECT_EQ(r.Body(), "BDS unavailable. Start the server and try again.");
  }
  const std::string down =
      "[NetherNet] BDS unavailable at the configured local endpoint; returning HTTP 503. "
      "Start/check BDS and retry; the adapter remains available.";
  // Two failed joins but one line: the outage is reported when it begins, not for each request.
  EXPECT_EQ(Count(down), 1);
  broken = false;
  // The first success ends the outage and logs the recovery; the second must add no further line.
  EXPECT_EQ(Join("abc", "Pl4yer10").Status(), 200);
  EXPECT_EQ(Join("abc", "Pl4yer11").Status(), 200);
  EXPECT_EQ(Count("[NetherNet] BDS reachable again; signaling requests can resume."), 1);
  EXPECT_EQ(a.Stats().negotiations, 2u);
}

TEST_F(NetherNetAdapterTest, BdsNotListeningGets503) {
  // A port that nothing listens on: bound and closed again.
  unsigned short port;
  {
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acc.local_endpoint().port();
  }
  // Built directly because Start would point the adapter at the fake BDS. It also shows that the
  // line callback may be null. The local adapter is destroyed when the test body ends, while the
  // fixture's threads still run the I/O context.
  auto a = NewNetherNetAdapter(*io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                               FixedAdvertise(), nullptr, Fast());
  ASSERT_TRUE(a);
  auto r = Exchange((*a)->TCPPort(), "GET /v1/join HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.Status(), 503);
  auto j = Exchange((*a)->TCPPort(), JoinRequest("x", PlayerOffer()));
  EXPECT_EQ(j.Status(), 503);
  EXPECT_TRUE(kv::testing::WaitUntil([&] { return (*a)->Stats().open_sockets == 2; }));
}

// An answer from BDS other than success goes to the player as it is, with status, body and extra
// header. It records no negotiation and does not ask for the public address, since there is
// nothing to rewrite.
TEST_F(NetherNetAdapterTest, BdsRefusalIsRelayedWithoutNegotiation) {
  bds_.OnJoin([](int, net::Request&, net::ResponseWriter& w) {
    w.SetHeader("X-Bds", "1");
    w.Reply(400, "bad offer", "text/plain");
  });
  auto& a = Start(Fast());
  auto r = Join();
  EXPECT_EQ(r.Status(), 400);
  EXPECT_EQ(r.Body(), "bad offer");
  EXPECT_EQ(r.Header("X-Bds"), "1");
  EXPECT_EQ(a.Stats().negotiations, 0u);
  EXPECT_EQ(advertised_.load(), 0);
  EXPECT_EQ(Count("[NetherNet] BDS endpoint=join returned HTTP 400."), 1);
  // Listener, router and at most the pooled connection to BDS: the bridge socket is gone.
  EXPECT_TRUE(kv::testing::WaitUntil(
      [&] { return a.Stats().open_sockets == 2 + static_cast<long>(a.Stats().idle_backend); }));
}

// Compresses a whole string in one call, in gzip format.
std::string gzipOf(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer; MAX_WBITS alone would
  // give the zlib format, which is not what `Content-Encoding: gzip` announces.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound is asked for after deflateInit2 because it depends on the stream's settings. A
  // buffer of that size lets a single deflate with Z_FINISH complete the stream, so no loop is
  // needed.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case; it is cut to the bytes written, or padding would
  // follow the gzip trailer.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The fake compresses the answer with gzip both times and changes just the label. The adapter has
// to decode before it can rewrite candidates, so an encoding it did not offer to BDS must end the
// join.
TEST_F(NetherNetAdapterTest, CompressedAnswersReachThePlayerDecoded) {
  std::atomic<const char*> coding{"gzip"};
  bds_.OnJoin([&](int n, net::Request& req, net::ResponseWriter& w) {
    EXPECT_EQ(req.Header("Accept-Encoding"), "gzip, deflate, br");
    std::string answer = kv::testing::FakeBedrock::Answer(n, bds_.UdpPort());
    w.SetHeader("Content-Encoding", coding.load());
    w.Reply(200, gzipOf(answer), "application/sdp");
  });
  auto& a = Start(Fast());
  auto r = Join("abc", "Pl4yer01");
  ASSERT_EQ(r.Status(), 200) << r.raw;
  // The player gets plain SDP, so the encoding header must be gone and the length must be that of
  // the decoded, rewritten body.
  EXPECT_EQ(r.Header("Content-Encoding"), "");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body().size()));
  EXPECT_NE(r.Body().find("a=candidate:farwire 1 UDP 2130706431 203.0.113.7 19132 typ host"),
            std::string::npos);
  coding = "compress";
  auto bad = Join("abc", "Pl4yer02");
  EXPECT_EQ(bad.Status(), 400);
  EXPECT_EQ(bad.Body(), kFailed);
  EXPECT_EQ(CountContaining("[NetherNet] Signaling failed at backend response body;"), 1);
  EXPECT_EQ(a.Stats().negotiations, 1u);
}

TEST_F(NetherNetAdapterTest, HugeBdsAnswersAreRefusedWithoutHoldingThem) {
  bds_.OnJoin([](int, net::Request&, net::ResponseWriter& w) {
    w.Reply(200, std::string(262'145, 'x'), "application/sdp");
  });
  Start(Fast());
  auto r = Join();
  EXPECT_EQ(r.Status(), 400);
  // Two sockets are the listener and the router. Unlike the checks that add idle_backend, this one
  // leaves no room for a pooled connection: the one that carried the oversized answer must be
  // closed, not kept for reuse.
  EXPECT_TRUE(WaitSockets(2));
}

// Two joins fail after BDS has answered 200, at different steps: first the answer holds no usable
// candidate (400), then the public address cannot be resolved (502). In both cases the bridge
// socket is already open and has to be released.
TEST_F(NetherNetAdapterTest, UnusableAnswersAndFailedAdvertiseCloseTheBridge) {
  std::atomic<bool> srflx_only{true};
  bds_.OnJoin([&](int n, net::Request&, net::ResponseWriter& w) {
    std::string answer = kv::testing::FakeBedrock::Answer(n, bds_.UdpPort());
    if (srflx_only) {
      auto at = answer.find("a=candidate:1 ");
      // Removes the candidate with its line end: if the line starts at 100 and its CRLF is at 160,
      // the length is 160 + 2 - 100 = 62. Leaving the CRLF behind would put an empty line into the
      // SDP.
      answer.erase(at, answer.find("\r\n", at) + 2 - at);
    }
    w.Reply(200, answer, "application/sdp");
  });
  std::atomic<bool> advertise_fails{false};
  auto& a = Start(Fast(), [&](const Context&, PublicDone done) {
    if (advertise_fails) return done(Fail("NetherNet public ingress could not be resolved"));
    done(PublicAddress());
  });
  auto r = Join("abc", "Pl4yer01");
  EXPECT_EQ(r.Status(), 400);
  EXPECT_EQ(CountContaining("[NetherNet] Signaling failed at SDP routing;"), 1);
  // The answer is usable again, so the second failure can be put down to the resolver.
  srflx_only = false;
  advertise_fails = true;
  auto r2 = Join("abc", "Pl4yer02");
  EXPECT_EQ(r2.Status(), 502);
  EXPECT_EQ(CountContaining("[NetherNet] Signaling failed at public ingress resolution;"), 1);
  EXPECT_EQ(a.Stats().negotiations, 0u);
  EXPECT_TRUE(kv::testing::WaitUntil(
      [&] { return a.Stats().open_sockets == 2 + static_cast<long>(a.Stats().idle_backend); }));
}

TEST_F(NetherNetAdapterTest, NegotiationCapAndDuplicateUfragGet502) {
  auto o = Fast();
  // Low enough for the third join to meet the cap.
  o.max_negotiations = 2;
  auto& a = Start(o);
  EXPECT_EQ(Join("a", "Pl4yer01").Status(), 200);
  EXPECT_EQ(Join("b", "Pl4yer02").Status(), 200);
  auto full = Join("c", "Pl4yer03");
  EXPECT_EQ(full.Status(), 502);
  EXPECT_EQ(full.Body(), kFailed);
  EXPECT_EQ(a.Stats().negotiations, 2u);
  // Two bridges stay; the refused join's bridge is closed.
  EXPECT_TRUE(kv::testing::WaitUntil(
      [&] { return a.Stats().open_sockets == 4 + static_cast<long>(a.Stats().idle_backend); }));

  // BDS handing out a user fragment that is already recorded.
  bds_.OnJoin([&](int, net::Request&, net::ResponseWriter& w) {
    // The number passed is a fixed 1 instead of the handler's count, so both joins get the same
    // answer. The players' own fragments differ, which leaves BDS's fragment as the one that
    // clashes.
    w.Reply(200, kv::testing::FakeBedrock::Answer(1, bds_.UdpPort()), "application/sdp");
  });
  a.Close();
  auto o2 = Fast();
  // Start replaces adapter_ and so destroys the first adapter; `a` must not be used from here on.
  // The new options leave out the cap of 2, and the new adapter begins without negotiations.
  auto& b = Start(o2);
  EXPECT_EQ(Join("a", "Pl4yer01").Status(), 200);
  EXPECT_EQ(Join("b", "Pl4yer02").Status(), 502);
  EXPECT_EQ(b.Stats().negotiations, 1u);
}

TEST_F(NetherNetAdapterTest, ConnectionsToBdsAreReusedAndReopenedWhenBdsDroppedThem) {
  auto& a = Start(Fast());
  EXPECT_EQ(Join("a", "Pl4yer01").Status(), 200);
  EXPECT_EQ(Exchange(a.TCPPort(), "GET /v1/join HTTP/1.1\r\n\r\n").Status(), 200);
  auto reqs = bds_.Http().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].remote_addr, reqs[1].remote_addr);  // one connection, kept between requests
  EXPECT_EQ(a.Stats().idle_backend, 1u);

  // A BDS that closes idle connections quickly: the pooled one is found dead and replaced.
  net::HttpServer::Options quick;
  // The 500 ms sleeps below are ten times this timeout, so the pooled connection has been dropped
  // by BDS before each of the next requests.
  quick.keep_alive_timeout = 50ms;
  kv::testing::FakeBedrock bds(quick);
  auto b = NewNetherNetAdapter(*io_,
                               tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(bds.HttpPort())),
                               FixedAdvertise(), nullptr, Fast());
  ASSERT_TRUE(b);
  EXPECT_EQ(Exchange((*b)->TCPPort(), JoinRequest("a", PlayerOffer("Pl4yer01"))).Status(), 200);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Exchange((*b)->TCPPort(), JoinRequest("b", PlayerOffer("Pl4yer02"))).Status(), 200);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Exchange((*b)->TCPPort(), "GET /v1/join HTTP/1.1\r\n\r\n").Status(), 200);
  // Three requests sent, three seen: replacing a dead connection must neither lose a request nor
  // deliver it twice.
  EXPECT_EQ(bds.Http().Requests().size(), 3u);
}

TEST_F(NetherNetAdapterTest, TheThirtyThirdClientIsClosedWithoutAResponse) {
  auto& a = Start(Fast());
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<tcp::socket>(io));
    held.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                       static_cast<unsigned short>(a.TCPPort())));
  }
  // A connect succeeds as soon as the system has queued the connection, before the adapter accepts
  // it. Without this wait the next client might not be the thirty-third.
  ASSERT_TRUE(kv::testing::WaitUntil([&] { return a.Stats().clients == 32; }));
  auto r = Exchange(a.TCPPort(), "GET /v1/join HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.raw, "");
  EXPECT_EQ(a.Stats().clients, 32u);
  EXPECT_TRUE(bds_.Http().Requests().empty());
  held.clear();  // the 32 leave without a byte: silently
  EXPECT_TRUE(kv::testing::WaitUntil([&] { return a.Stats().clients == 0; }));
  EXPECT_TRUE(WaitSockets(2));
  // The places of the clients that left are free again, so a new one is served normally.
  EXPECT_EQ(Exchange(a.TCPPort(), "GET /v1/join HTTP/1.1\r\n\r\n").Status(), 200);
}

TEST_F(NetherNetAdapterTest, ShortOfDescriptorsRefusesJoinsWithAClearText) {
  // The adapter asks for this number through the option, so the test can simulate a shortage and
  // end it without opening real files.
  std::atomic<long> free{10};
  auto o = Fast();
  o.free_descriptors = [&] { return std::optional<long>(free.load()); };
  auto& a = Start(o);
  for (int i = 0; i < 2; ++i) {
    auto r = Join("abc", "Pl4yer0" + std::to_string(i));
    EXPECT_EQ(r.Status(), 503);
    EXPECT_EQ(r.Body(),
              "NetherNet negotiation refused: this PC has too many open files and connections. "
              "Try again shortly.");
  }
  // Like the BDS outage, the shortage is logged once although two joins were refused.
  EXPECT_EQ(CountContaining("[NetherNet] Too few free file descriptors for a new negotiation"), 1);
  EXPECT_TRUE(bds_.Http().Requests().empty());
  // Discovery opens no bridge socket, so it must keep working while joins are refused.
  EXPECT_EQ(Exchange(a.TCPPort(), "GET /v1/join HTTP/1.1\r\n\r\n").Status(), 200);
  free = 1000;
  EXPECT_EQ(Join("abc", "Pl4yer05").Status(), 200);
  // Wine keeps no count of a process's handles.
  if (!kv::testing::UnderWine()) {
    EXPECT_TRUE(FreeDescriptors().has_value());
  }
}

TEST_F(NetherNetAdapterTest, CloseReleasesEverySocketOnce) {
  auto& a = Start(Fast());
  // What the process holds with the adapter's listener and router socket open.
  auto baseline = OpenDescriptors();
  EXPECT_EQ(Join("a", "Pl4yer01").Status(), 200);
  EXPECT_EQ(Join("b", "Pl4yer02").Status(), 200);
  {
    asio::io_context io;
    tcp::socket idle(io);
    idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(a.TCPPort())));
    // Close should meet a client that is connected but has sent nothing, so the test first waits
    // until the adapter has accepted it.
    ASSERT_TRUE(kv::testing::WaitUntil([&] { return a.Stats().clients == 1; }));
    // A lower bound, because a pooled connection to BDS may be open as well.
    EXPECT_GE(a.Stats().open_sockets, 5);  // listener, router, 2 bridges, the client
    a.Close();
    // The second call must change nothing; the single "stopped" line checked below shows that it
    // was not processed again.
    a.Close();
  }
  auto s = a.Stats();
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.open_sockets, 0);
  EXPECT_EQ(s.negotiations + s.sessions + s.clients + s.idle_backend, 0u);
  EXPECT_EQ(Count("[NetherNet] Adapter stopped; sessions released."), 1);
  // The system agrees: every descriptor the adapter took is back.
  if (baseline) {
    // The fake BDS lives in this process, so its ends of the connections are counted too, and it
    // may close them a little after the adapter does. The test's own client socket and I/O context
    // are already gone with the scope above.
    EXPECT_TRUE(kv::testing::WaitUntil([&] { return OpenDescriptors() == *baseline - 2; }))
        << *OpenDescriptors() << " vs " << *baseline - 2;
  }
}

TEST_F(NetherNetAdapterTest, CreationNeedsExplicitEndpoints) {
  const std::string want =
      "NetherNet requires an explicit reachable BDS endpoint and public ingress resolver";
  // Unspecified addresses are meant for listening and name no host to reach, so they are refused
  // like a zero port or a missing endpoint.
  auto any = tcp::endpoint(asio::ip::make_address("0.0.0.0"), 19132);
  auto any6 = tcp::endpoint(asio::ip::make_address("::"), 19132);
  auto zero_port = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  for (const auto& be : {std::optional<tcp::endpoint>(any), std::optional<tcp::endpoint>(any6),
                         std::optional<tcp::endpoint>(zero_port), std::optional<tcp::endpoint>()}) {
    auto a = NewNetherNetAdapter(*io_, be, FixedAdvertise(), nullptr, Fast());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().What(), want);
  }
  // The endpoint is valid here, so the missing resolver alone must cause the refusal, with the
  // same text.
  auto no_adv = NewNetherNetAdapter(*io_, BdsEndpoint(), nullptr, nullptr, Fast());
  ASSERT_FALSE(no_adv);
  EXPECT_EQ(no_adv.error().What(), want);
}

// Covers trimming of spaces, an IPv4-mapped address reduced to plain IPv4, the port limits 1 and
// 65535 with the values just outside them, and loopback or unspecified hosts, which are no use as
// a public address.
TEST(NetherNetResolveTest, PublicAddressTable) {
  const std::string needs =
      "NetherNet requires the tunnel's public connection_host and remote_port";
  const std::string unresolved = "NetherNet public ingress could not be resolved";
  struct Case {
    std::string host;
    int port;
    std::string want;  // "ip:port" or the error
  } cases[] = {
      {" 203.0.113.7 ", 19132, "203.0.113.7:19132"},
      {"::ffff:203.0.113.8", 1, "203.0.113.8:1"},
      {"2001:db8::7", 65535, "2001:db8::7:65535"},
      {"127.0.0.1", 19132, unresolved},
      {"localhost", 19132, unresolved},
      {"0.0.0.0", 19132, unresolved},
      {"203.0.113.7", 0, needs},
      {"203.0.113.7", 65536, needs},
      {"   ", 19132, needs},
  };
  for (const auto& c : cases) {
    auto got = ResolveNetherNetPublic(Context::Background(), c.host, c.port);
    // Success and failure are turned into one string so that a single column of the table can hold
    // either. IPv6 is written without brackets, hence `2001:db8::7:65535`.
    std::string text =
        got ? got->address().to_string() + ":" + std::to_string(got->port()) : got.error().What();
    EXPECT_EQ(text, c.want) << c.host;
    if (got) {
      EXPECT_EQ(got->address().is_v4(), c.want.find("::") == std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kv::tunnel::nethernet
