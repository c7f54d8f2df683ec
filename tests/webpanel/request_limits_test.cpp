// What one request may cost the panel: its header, its body, and the JSON inside it.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/peak_resident.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using kv::testing::PeakResident;
using kv::testing::PeakResidentGrowthSince;

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct RawReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// The answer to raw request bytes; status 0 when the connection ends without one.
RawReply RawAnswer(int port, const std::string& bytes) {
  boost::asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(bytes), ec);
  http::response<http::string_body> resp;
  boost::beast::flat_buffer buf;
  http::read(s, buf, resp, ec);
  if (ec) return {};
  return {static_cast<int>(resp.result_int()), std::string(resp[http::field::content_type]), resp.body()};
}

int RawStatus(int port, const std::string& bytes) { return RawAnswer(port, bytes).status; }

using RequestLimitsTest = PanelTest;

TEST_F(RequestLimitsTest, TheWholeHeaderIsCappedSmallAndABrowsersHeaderPasses) {
  Browser owner = Owner();
  auto head = [&](std::size_t cookie_bytes) {
    return "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " +
           std::string(kSessionCookie) + "=" + owner.Cookie() +
           "; other=" + std::string(cookie_bytes, 'c') + "\r\n\r\n";
  };
  // Cookies of other programs on this host, a browser's usual fields: well within.
  EXPECT_EQ(RawStatus(Port(), head(16 << 10)), 200);
  // Fifteen fields of 65 KB, or one large field: refused before they are kept.
  std::string many = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 15; ++i) {
    many += "X-Fill-" + std::to_string(i) + ": " + std::string(65'000, 'f') + "\r\n";
  }
  EXPECT_EQ(RawStatus(Port(), many + "\r\n"), 431);
  EXPECT_EQ(RawStatus(Port(), head(40 << 10)), 431);
  EXPECT_EQ(owner.Get("/api/me").status, 200);
}

TEST_F(RequestLimitsTest, EveryCapIsAnsweredWithTheJSONError) {
  Browser owner = Owner();
  const std::string big = std::string(1 << 20, ' ');
  const std::string cookie = "Cookie: " + std::string(kSessionCookie) + "=" + owner.Cookie();
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST /api/server/11/power HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + cookie +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       413},
      {"GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(40 << 10, 'f') +
           "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    RawReply r = RawAnswer(Port(), c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_TRUE(body["error"].is_string()) << r.body;
    EXPECT_EQ(body.size(), 1u) << r.body;
  }
}

TEST_F(RequestLimitsTest, SmallRoutesTakeSmallBodiesAndNestedJSONCostsNothing) {
  Browser owner = Owner();
  // A megabyte to a route that takes a few bytes of JSON: refused by its size.
  auto r = owner.Post("/api/server/11/power", std::string(1 << 20, '['));
  EXPECT_EQ(r.status, 413);
  // Nesting is refused as it is read: the body reads as empty and the route answers so.
  r = owner.Post("/api/server/11/power", std::string(60'000, '['));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Error(), "action must be start|stop|restart|kill");

  // 16 MB of "[" to the file editor's save, which takes that much: no tree is built of it, and
  // it saves nothing.
  std::uint64_t before = PeakResident();
  r = owner.Post("/api/server/11/files/write", std::string(16 << 20, '['));
  EXPECT_NE(r.status, 200) << r.body;
  std::uint64_t growth = PeakResidentGrowthSince(before);
  EXPECT_LT(growth, 128ull << 20) << "peak resident memory grew by " << growth;
}

// Saves from the editor are decoded into their staging files as they arrive: four 15 MB saves
// at once, more than the 48 MiB that bodies may hold in memory together, all go through, and
// the panel's memory hardly grows.
TEST_F(RequestLimitsTest, ConcurrentFileSavesAreNotHeldInMemory) {
  Browser owner = Owner();
  constexpr int kSaves = 4;
  const std::string text(15 << 20, 'x');
  std::vector<std::string> bodies;
  for (int i = 0; i < kSaves; ++i) {
    bodies.push_back(base::DumpJson(
        base::Json{{"path", "/save-" + std::to_string(i) + ".txt"}, {"content", text}}));
  }
  // The test's own bodies are made before the measure starts.
  std::uint64_t before = PeakResident();
  boost::asio::io_context ioc;
  std::vector<tcp::socket> socks;
  for (int i = 0; i < kSaves; ++i) {
    std::string head = "POST /api/server/11/files/write HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nCookie: " +
                       std::string(kSessionCookie) + "=" + owner.Cookie() +
                       "\r\nContent-Length: " + std::to_string(bodies[i].size()) + "\r\n\r\n";
    auto& s = socks.emplace_back(ioc);
    s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(Port())));
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(head), ec);
    // All but the last byte: every body is on its way at once.
    boost::asio::write(s, boost::asio::buffer(bodies[i].data(), bodies[i].size() - 1), ec);
  }
  for (int i = 0; i < kSaves; ++i) {
    boost::system::error_code ec;
    boost::asio::write(socks[i], boost::asio::buffer(bodies[i].data() + bodies[i].size() - 1, 1),
                       ec);
    http::response<http::string_body> resp;
    boost::beast::flat_buffer buf;
    http::read(socks[i], buf, resp, ec);
    EXPECT_FALSE(ec) << i << ": " << ec.message();
    EXPECT_EQ(resp.result_int(), 200) << i << ": " << resp.body();
    EXPECT_EQ(std::filesystem::file_size(Folder(11) + "/save-" + std::to_string(i) + ".txt"),
              text.size());
  }
  std::uint64_t growth = PeakResidentGrowthSince(before);
  RecordProperty("peak_growth_bytes", std::to_string(growth));
  EXPECT_LT(growth, 48ull << 20) << "peak resident memory grew by " << growth;
}

}  // namespace
}  // namespace kv::webpanel::testing
