// Visitors that reach the panel through a tunnel relay: they arrive from this machine's own
// address, and must never count as this machine.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/relay_ports.h"
#include "webpanel/detail/pick_folder.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// One request on a connection dialled the way a tunnel relay dials the panel.
Reply ViaTunnel(int port, const std::string& method, const std::string& target,
                const std::string& body, const net::Headers& headers = {}) {
  boost::asio::io_context ioc;
  tcp::socket s(ioc);
  s.open(tcp::v4());
  auto mark = platform::MarkTunnelRelay(s.native_handle());
  EXPECT_GT(mark.Port(), 0);
  s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
  std::string head = method + " " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\nContent-Type: " +
                     "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  boost::asio::write(s, boost::asio::buffer(head + "\r\n" + body));
  http::response<http::string_body> resp;
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  http::read(s, buf, resp, ec);
  Reply out;
  if (ec) {
    ADD_FAILURE() << method << " " << target << ": " << ec.message();
    return out;
  }
  out.status = resp.result_int();
  out.body = resp.body();
  for (const auto& f : resp)
    out.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  return out;
}

std::string Cookie(const Browser& b) { return std::string(kSessionCookie) + "=" + b.Cookie(); }

using TunnelVisitorsTest = PanelTest;

TEST_F(TunnelVisitorsTest, AVisitorIsNeverThisMachine) {
  Browser owner = Owner();
  const std::string reveal = "/api/server/11/files/reveal";
  const std::string body = R"({"path":"/nothing"})";
  // From this machine the reveal goes on to its path checks; through the tunnel it stops.
  EXPECT_EQ(owner.Post(reveal, body).Error(), "Not found.");
  auto r = ViaTunnel(Port(), "POST", reveal, body, {{"Cookie", Cookie(owner)}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "Only available on the local machine.");

  r = ViaTunnel(Port(), "POST", "/api/create/pick-folder", R"({"path":""})",
                {{"Cookie", Cookie(owner)}, {"X-Native-Folder-Picker", "1"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "Only available on the local machine.");

  net::Request req;
  req.remote_addr = "127.0.0.1:5000";
  req.headers.emplace("Host", "127.0.0.1:8090");
  EXPECT_TRUE(detail::isNativeFolderRequest(req));
  req.via_tunnel = true;
  EXPECT_FALSE(detail::isNativeFolderRequest(req));

  // The visitor is still served as a signed-in browser.
  r = ViaTunnel(Port(), "GET", "/api/me", "", {{"Cookie", Cookie(owner)}});
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(TunnelVisitorsTest, GuessedPasswordsThroughTheTunnelDoNotLockThisMachineOut) {
  const std::string wrong = base::DumpJson(base::Json{{"email", kOwner}, {"password", "guess"}});
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(ViaTunnel(Port(), "POST", "/api/auth/login", wrong).status, 401) << i;
  }
  // Visitors are counted per account typed, since the node does not say who they are.
  auto r = ViaTunnel(Port(), "POST", "/api/auth/login", wrong);
  EXPECT_EQ(r.status, 429);
  EXPECT_FALSE(r.Header("Retry-After").empty());
  // This machine's own browser signs in as before.
  Browser owner = NewBrowser();
  EXPECT_EQ(owner.Login(kOwner, "owner-pw").status, 200);
}

}  // namespace
}  // namespace kv::webpanel::testing
