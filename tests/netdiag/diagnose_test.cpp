#include "netdiag/diagnose.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "support/run_binary.h"

namespace kv::netdiag {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes them) while it lives.
class OpenPort {
 public:
  OpenPort() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

TEST(DiagnoseTest, VerdictFollowsTheOutcomes) {
  struct Case {
    std::string_view control, internet, reference;
    const char* want;
  };
  const Case cases[] = {
      {kReachable, kNoResponse, kDialError, "connection works now"},
      {kRefused, kReachable, kNoResponse, "node is not accepting connections"},
      {kNoResponse, kReachable, kReachable, "tunnel port is being blocked"},
      {kNoResponse, kReachable, kRefused, "tunnel port is being blocked"},
      {kNoResponse, kReachable, kNoResponse, "this network is blocking our node"},
      {kNoResponse, kReachable, kDialError, "this network is blocking our node"},
      {kDialError, kReachable, kReachable, "inconclusive"},
      {kRefused, kRefused, kReachable, "no internet connection"},
      {kNoResponse, kDialError, kReachable, "no internet connection"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verdict(c.control, c.internet, c.reference), c.want)
        << c.control << " / " << c.internet << " / " << c.reference;
  }
}

TEST(DiagnoseTest, ErrorTextsMapToOutcomes) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"Connection refused", kRefused},
      {"i/o timeout", kNoResponse},
      {"context deadline exceeded", kNoResponse},
      {"Network is unreachable", kNoResponse},
      {"A connection attempt failed because the connected party did not properly respond",
       kNoResponse},
      {"Host not found (authoritative)", kDialError},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(OutcomeOfError(text), want) << text;
}

TEST(DiagnoseTest, RefusedNodeWithWorkingInternet) {
  OpenPort internet, reference;
  DiagnosisTargets t{.internet_host = "127.0.0.1",
                     .internet_port = internet.Port(),
                     .reference_port = reference.Port(),
                     .node_limit = 2s,
                     .internet_limit = 2s};
  int closed = kv::testing::FreePort();
  auto d = netdiag::Run(Context::Background(), "127.0.0.1", closed, t);
  EXPECT_EQ(d.control, kRefused);
  EXPECT_EQ(d.reference, kReachable);
  EXPECT_EQ(d.internet, kReachable);
  EXPECT_EQ(d.verdict, "node is not accepting connections");
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, closed);

  OpenPort control;
  d = netdiag::Run(Context::Background(), "127.0.0.1", control.Port(), t);
  EXPECT_EQ(d.verdict, "connection works now");

  t.internet_port = kv::testing::FreePort();
  d = netdiag::Run(Context::Background(), "127.0.0.1", closed, t);
  EXPECT_EQ(d.internet, kRefused);
  EXPECT_EQ(d.verdict, "no internet connection");
}

TEST(DiagnoseTest, ACancelledContextEndsEveryDial) {
  OpenPort open;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto started = std::chrono::steady_clock::now();
  auto d = netdiag::Run(
      ctx, "127.0.0.1", open.Port(),
      {.internet_host = "127.0.0.1", .internet_port = open.Port(), .reference_port = open.Port()});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(d.control, kDialError);
  EXPECT_EQ(d.internet, kDialError);
  EXPECT_EQ(d.verdict, "no internet connection");
}

TEST(DiagnoseTest, MaskHostKeepsOnlyWhatIsSafeToShow) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.45", "203.***.***.45"},
      {"node1.farwire.net", "nod***net"},
      {"123456789", "123***789"},  // 9 bytes
      {"12345678", "***"},         // 8 bytes
      {"300.1.1.1", "300***1.1"},  // no IPv4 address
      {"  ", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(MaskHost(host), want) << host;
}

}  // namespace
}  // namespace kv::netdiag
